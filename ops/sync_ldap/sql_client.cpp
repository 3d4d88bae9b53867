/*
 * Reads the groups, users and memberships of the database, and builds clients over either a master
 * connector or a direct connection. GetUsersGroups runs two listing statements in sequence, then
 * one statement per host-less user on a worker pool. The workers touch no shared result: they send
 * to a channel, and the calling thread alone fills the output. The first failure cancels the
 * remaining work and becomes the result.
 */
#include "ops/sync_ldap/sql_client.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <memory>

#include "base/concurrency/done_chan.h"
#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/text/redact.h"
#include "db/sql/user_statements.h"
#include "host/privilege/privilege.h"
#include "model/host_selection/connectors.h"
#include "model/host_selection/queriers.h"

namespace traskel::ops::sync_ldap {
namespace {

using db::sql::QuoteLiteral;

// Outcome of one per-user statement: `groups` counts only when `err` is empty. The user travels
// along because results arrive in the order the statements finish.
struct UserGroupResult {
  std::string user;
  base::text::StringSet groups;
  base::core::Error err;
};

// Captures the name only when the host is exactly '%': 'alice'@'%' gives alice, while
// 'app'@'10.0.%' does not match. The greedy group runs to the last '@'%', so quotes inside a name
// are kept as they are. The static is compiled once, on first use.
const re2::RE2& UserExtractor() {
  // A name may hold a line feed: "." matches it too.
  static const re2::RE2 re("(?s)^'(?P<User>.*)'@'%'$");
  return re;
}

// The values of `column` of every row.
base::core::Result<base::text::StringSet> Column(const db::sql::Querier& q, const std::string& sql,
                                                 const std::string& column) {
  // The lists of users and groups are reads, bounded as the read-only runs.
  auto result = q.Read(sql);
  if (!result.ok()) return result.error();
  base::text::StringSet out = base::text::NewStringSet({});
  for (const auto& row : result->Rows) {
    // A row without the column is skipped rather than reported, so a wrong column name gives an
    // empty set and no error.
    if (auto it = row.find(column); it != row.end()) out.Add(it->second);
  }
  return out;
}

// The name is quoted in the statement but stands raw in the column header: for ann the column is
// "Groups of user ann@%".
base::core::Result<base::text::StringSet> GroupsForUser(const db::sql::Querier& q, const std::string& user) {
  return Column(q, "SHOW GROUPS FOR USER " + db::sql::QuoteLiteral(user) + "@" + db::sql::QuoteLiteral("%"),
                fmt::format("Groups of user {}@%", user));
}

}  // namespace

base::core::Result<state::UsersGroupsWithUsersWithHosts> SQLClient::GetUsersGroups() const {
  state::UsersGroupsWithUsersWithHosts out;
  auto groups = Column(querier_, "SHOW GROUPS", "Groups");
  if (!groups.ok()) return groups.error();
  out.UsersGroups.Groups = std::move(*groups);

  auto listed = Column(querier_, "SHOW USERS", "User");
  if (!listed.ok()) return listed.error();
  std::vector<std::string> users;
  out.UsersWithHosts = base::text::NewStringSet({});
  for (const std::string& entry : listed->Elements()) {
    // An entry that yields no name is kept whole, quotes and host included, and gets no per-user
    // statement.
    std::string user = base::text::FindCapturingGroup(entry, "User", UserExtractor());
    if (user.empty()) {
      out.UsersWithHosts.Add(entry);
    } else {
      users.push_back(std::move(user));
    }
  }

  // Shared ownership keeps the channel alive for as long as any work unit still holds it.
  auto results = std::make_shared<base::core::Channel<UserGroupResult>>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const std::string& user : users) {
    // The unit captures its own copies of the user and the querier, so it does not depend on the
    // loop variable. Failures are sent as results too, since the unit itself returns nothing.
    units.push_back([results, user, q = querier_](const base::core::ContextPtr&) {
      auto groups = GroupsForUser(q, user);
      results->Send(groups.ok() ? UserGroupResult{user, std::move(*groups), {}} : UserGroupResult{user, {}, groups.error()});
    });
  }
  auto cancel = base::concurrency::NewDoneChan();
  base::concurrency::ParallelDoneChan finished = base::concurrency::ParallelExecuteWithCancel(
      querier_.context(), querier_.parallelism(), std::move(units), cancel);
  base::core::Error first;
  // Receiving is tied to the context of the pool's completion, which is what ends the loop; the
  // number of results is not counted, as cancelled units may send none.
  while (auto result = results->Receive(finished.Context())) {
    if (result->err) {
      // Only the first error is kept, and the guard also makes sure `cancel` is closed just once.
      // Later results are still received.
      if (!first) {
        first = result->err;
        cancel->Close();
      }
      continue;
    }
    out.UsersGroups.UserToGroups[result->user] = std::move(result->groups);
  }
  // After a failure the partly filled output is dropped, so callers never get a list with users
  // missing.
  if (first) return first;
  return out;
}

// Fails before any statement is run if no master connector can be made.
base::core::Result<SQLClient> NewSQLClient(model::env::Env& env, const std::string& user,
                                           const std::optional<std::string>& password) {
  auto master = model::host_selection::NewMasterConnector(env.BackgroundCtx, env, host::privilege::GroupDravik);
  if (!master.ok()) return master.error();
  return SQLClient(model::host_selection::NewQuerier(env, *master, user, password));
}

base::core::Result<SQLClient> NewDirectSQLClient(model::env::Env& env, db::dravik::ConnectableNode& node) {
  auto q = model::host_selection::NewDirectQuerier(env, node);
  if (!q.ok()) return q.error();
  return SQLClient(std::move(*q));
}

}  // namespace traskel::ops::sync_ldap
