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

namespace traskel::ops::sync_ldap {

class SQLClient {
 public:
  explicit SQLClient(db::sql::Querier querier) : querier_(std::move(querier)) {}

  // The groups ("SHOW GROUPS"), the users ("SHOW USERS"), and each host-less
  // user's groups ("SHOW GROUPS FOR USER", one statement per user, in
  // parallel). The first error is returned.
  base::core::Result<state::UsersGroupsWithUsersWithHosts> GetUsersGroups() const;

  const db::sql::Querier& querier() const { return querier_; }

 private:
  db::sql::Querier querier_;
};

// Through `dravikctl query` on the master aggregator, as `user`.
base::core::Result<SQLClient> NewSQLClient(model::env::Env& env, const std::string& user,
                                           const std::optional<std::string>& password);
// Over a direct connection to `node`, opened now.
base::core::Result<SQLClient> NewDirectSQLClient(model::env::Env& env, db::dravik::ConnectableNode& node);

}  // namespace traskel::ops::sync_ldap
