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

namespace sync_ldap {
namespace {

using traskel::sql::QuoteLiteral;

struct UserGroupResult {
  std::string user;
  util::StringSet groups;
  util::Error err;
};

const re2::RE2& UserExtractor() {
  // A name may hold a line feed: "." matches it too.
  static const re2::RE2 re("(?s)^'(?P<User>.*)'@'%'$");
  return re;
}

// The values of `column` of every row.
util::Result<util::StringSet> Column(const traskel::sql::Querier& q, const std::string& sql,
                                     const std::string& column) {
  auto result = q.ExecuteOne(sql);
  if (!result.ok()) return result.error();
  util::StringSet out = util::NewStringSet({});
  for (const auto& row : result->Rows) {
    if (auto it = row.find(column); it != row.end()) out.Add(it->second);
  }
  return out;
}

util::Result<util::StringSet> GroupsForUser(const traskel::sql::Querier& q, const std::string& user) {
  return Column(q, "SHOW GROUPS FOR USER " + QuoteLiteral(user) + "@" + QuoteLiteral("%"),
                fmt::format("Groups of user {}@%", user));
}

}  // namespace

util::Result<state::UsersGroupsWithUsersWithHosts> SQLClient::GetUsersGroups() const {
  state::UsersGroupsWithUsersWithHosts out;
  auto groups = Column(querier_, "SHOW GROUPS", "Groups");
  if (!groups.ok()) return groups.error();
  out.UsersGroups.Groups = std::move(*groups);

  auto listed = Column(querier_, "SHOW USERS", "User");
  if (!listed.ok()) return listed.error();
  std::vector<std::string> users;
  out.UsersWithHosts = util::NewStringSet({});
  for (const std::string& entry : listed->Elements()) {
    std::string user = util::FindCapturingGroup(entry, "User", UserExtractor());
    if (user.empty()) {
      out.UsersWithHosts.Add(entry);
    } else {
      users.push_back(std::move(user));
    }
  }

  auto results = std::make_shared<util::Channel<UserGroupResult>>();
  std::vector<util::ParallelWorkUnit> units;
  for (const std::string& user : users) {
    units.push_back([results, user, q = querier_](const util::ContextPtr&) {
      auto groups = GroupsForUser(q, user);
      results->Send(groups.ok() ? UserGroupResult{user, std::move(*groups), {}} : UserGroupResult{user, {}, groups.error()});
    });
  }
  auto cancel = util::NewDoneChan();
  util::ParallelDoneChan finished =
      util::ParallelExecuteWithCancel(querier_.context(), querier_.parallelism(), std::move(units), cancel);
  util::Error first;
  while (auto result = results->Receive(finished.Context())) {
    if (result->err) {
      if (!first) {
        first = result->err;
        cancel->Close();
      }
      continue;
    }
    out.UsersGroups.UserToGroups[result->user] = std::move(result->groups);
  }
  if (first) return first;
  return out;
}

util::Result<SQLClient> NewSQLClient(traskel::config::Env& env, const std::string& user,
                                     const std::optional<std::string>& password) {
  auto master =
      traskel::host_selection::NewMasterConnector(env.BackgroundCtx, env, traskel::config::privilege::GroupDravik);
  if (!master.ok()) return master.error();
  return SQLClient(traskel::sql::NewQuerier(env, *master, user, password));
}

util::Result<SQLClient> NewDirectSQLClient(traskel::config::Env& env, dravik::ConnectableNode& node) {
  auto q = traskel::sql::NewDirectQuerier(env.BackgroundCtx, env.Parallelism, node);
  if (!q.ok()) return q.error();
  return SQLClient(std::move(*q));
}

}  // namespace sync_ldap
