// The database side of the LDAP synchronisation: the groups, the host-less
// users ('name'@'%') with their groups, and apart the users bound to another
// host. The same client later runs the synchronisation's statements.
#pragma once

#include <optional>
#include <string>

#include "base/core/result.h"
#include "db/dravik/connection.h"
#include "db/sql/querier.h"
#include "model/env/env.h"
#include "ops/sync_ldap/state/state.h"

namespace sync_ldap {

class SQLClient {
 public:
  explicit SQLClient(traskel::sql::Querier querier) : querier_(std::move(querier)) {}

  // The groups ("SHOW GROUPS"), the users ("SHOW USERS"), and each host-less
  // user's groups ("SHOW GROUPS FOR USER", one statement per user, in
  // parallel). The first error is returned.
  util::Result<state::UsersGroupsWithUsersWithHosts> GetUsersGroups() const;

  const traskel::sql::Querier& querier() const { return querier_; }

 private:
  traskel::sql::Querier querier_;
};

// Through `dravikctl query` on the master aggregator, as `user`.
util::Result<SQLClient> NewSQLClient(traskel::config::Env& env, const std::string& user,
                                     const std::optional<std::string>& password);
// Over a direct connection to `node`, opened now.
util::Result<SQLClient> NewDirectSQLClient(traskel::config::Env& env, dravik::ConnectableNode& node);

}  // namespace sync_ldap
