// The plan of the LDAP synchronisation, as shown before it runs, and its
// execution: phase 1 creates and drops users and groups, phase 2 grants and
// revokes memberships, each phase's statements in parallel.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/io/api.h"
#include "base/text/outline/outline.h"
#include "db/sql/querier.h"
#include "ops/sync_ldap/algo/algo.h"
#include "ops/sync_ldap/result.h"
#include "ops/sync_ldap/state/state.h"
#include "ops/sync_ldap/sync_action/sync_action.h"

namespace traskel::ops::sync_ldap {

// The summary plan ("Create 1 user", "Grant 3 groups", ...) and the detailed
// one (every name); empty when there is nothing to do.
base::text::outline::Tree GetExecutionPlan(const base::text::StringSet& groups, const algo::SyncOutput& out);
base::text::outline::Tree GetDetailedExecutionPlan(const base::text::StringSet& groups, const algo::SyncOutput& out);

// The SAML name of a directory user: name@domain with a domain text, else
// the principal name when there is one, else the name itself.
std::string GetSAMLName(const std::string& user, const std::string& domain, const std::string& principal);
// Every directory user under its SAML name; of two users with the same new
// name one remains.
void RenameSAMLUsers(state::UsersGroupsWithUserPrincipalName* directory, const std::string& domain);

// The users bound to hosts that drop-unmanaged drops: all of them but those
// named "root" or `sqlUser`, at any host.
base::text::StringSet UsersWithHostsToDrop(const base::text::StringSet& usersWithHosts, const std::string& sqlUser);

using UserCreator = std::function<std::string(const std::string& user)>;

// The phase-1 actions: users to create, groups to create, host-less users to
// drop, users with hosts to drop (as listed), groups to drop.
std::vector<sync_action::SyncAction> Phase1Actions(const algo::SyncOutput& out, const UserCreator& creator,
                                                   const base::text::StringSet& usersWithHostsToDrop);
// The phase-2 actions: grants, then revokes.
std::vector<sync_action::SyncAction> Phase2Actions(const algo::SyncOutput& out);

// Runs every action on the querier's pool; a failing statement prints a
// failure line and stops no other. When `ctx` ends first, prints
// "aborting (<cause>)" and fails with the context's error. Each result names
// its action's kind, user and group, not its statement.
base::core::Result<std::vector<sync_action::SyncActionWithResult>> ParallelExecuteSyncActions(
    const base::core::ContextPtr& ctx, base::io::API& m, const db::sql::Querier& querier,
    const std::vector<sync_action::SyncAction>& actions);

// What the record of a run hears of the users it makes and drops. Each
// hook is heard on the worker that sends the statement, before that worker
// sends another, and may be called from several workers at once.
struct UserHooks {
  // A user whose CREATE USER is about to be sent: before the statement, so
  // before its answer and before any grant. A run killed while the
  // statement is under way has heard of the user, whether or not the server
  // made it.
  std::function<void(const std::string& user)> creating;
  // A user whose CREATE USER the server itself refused while the run was
  // not interrupted: it was not made. A failure without the server's answer
  // (a lost connection, a deadline) leaves open whether it was, and is not
  // heard of.
  std::function<void(const std::string& user)> refused;
  // A user whose DROP USER succeeded.
  std::function<void(const std::string& user)> dropped;
};

// Both phases (phase 2 after all of phase 1, even when some of it failed) and
// the result record; a record with a failed statement is returned as the
// error. An interrupt names what was made and what is left (a list longer
// than 20 lines by its first lines and its count, both lists whole in a new
// file of the temporary directory that the text names); unless the users to
// create were `recorded` (written down for the next run), it says that a run
// again does not make the users made here members of the internal group.
base::core::Result<outputv1::SyncLDAP> ExecuteSync(const base::core::ContextPtr& ctx, base::io::API& m,
                                                   const db::sql::Querier& querier, const algo::SyncOutput& out,
                                                   const UserCreator& creator,
                                                   const base::text::StringSet& usersWithHostsToDrop,
                                                   const std::vector<std::string>& groups, bool showDetail,
                                                   bool recorded = true, const UserHooks& hooks = {});

}  // namespace traskel::ops::sync_ldap
