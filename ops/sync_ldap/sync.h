// The planned action of one LDAP synchronisation: the plan step reads both
// sides and computes the changes; after confirmation the action step runs
// them in two phases and prints the result record.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/fs/fs.h"
#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "model/env/env.h"
#include "ops/sync_ldap/config/config.h"
#include "ops/sync_ldap/sql_client.h"
#include "ops/sync_ldap/state/state.h"

namespace traskel::ops::sync_ldap {

// Where a run writes down each user it makes, before its CREATE USER is
// sent, so that the run after an interrupt or a kill still makes the ones
// the database holds members of the internal group (model/journal, command
// "sync-ldap", per database); with no directory nothing is written down.
struct SyncRecord {
  base::fs::Fs* Fs = nullptr;
  std::string Dir;
  std::string Cluster;
};

// A direct connection (sql_client's host) without a password: refused before
// any connection, with no failure line.
inline const base::core::Error ErrHostWithoutPassword =
    base::core::NewSentinel("host may be specified only together with the password");

// Where the two sides come from.
struct SyncSides {
  std::function<base::core::Result<SQLClient>()> sql;
  std::function<base::core::Result<std::unique_ptr<state::LDAPClient>>()> ldap;
  SyncRecord record;
};

// The action with its plan, question and outputs ("LDAP users and groups are
// already synced" when there is nothing to do).
base::io::ActionWithPlanAndIOManager SyncLDAPAction(base::io::API& m, const base::core::ContextPtr& ctx,
                                                    const config::Sync& sync, SyncSides sides);

// The same with the sides of the environment: a direct connection when the
// configuration names a host, else `dravikctl query` on the master; the
// given LDAP state, else the directory.
base::io::ActionWithPlanAndIOManager SyncLDAPActionWithPlanAndIOManager(model::env::Env& env, const config::Sync& sync);

}  // namespace traskel::ops::sync_ldap
