// What plenk-admin's commands share to choose their targets and reach them:
// interactive choice of nodes, the host selection of all host commands
// (model/host_selection), the cluster as the statement library and the
// cluster checks reach it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/flags/text.h"
#include "db/dravik/node_enums.h"
#include "fleet/system/host.h"
#include "host/connection/connection.h"
#include "host/privilege/privilege.h"
#include "host/privilege_reason/privilege_reason.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "model/host_selection/host_selection.h"
#include "model/queries/cluster_access.h"
#include "ops/cluster_checks/cluster_checks.h"
#include "ops/cluster_checks/cluster_env.h"

namespace traskel::db::dravikctl::client {
class Client;
}

namespace traskel::programs::admin {

using fleet::system::HostPtr;

// The host selection of all host commands (model/host_selection), read
// unqualified here.
using fleet::connection_manager::PrivilegeWithReason;
using model::host_selection::ConnectAllHosts;
using model::host_selection::ConnectAllHostsNodeStateControl;
using model::host_selection::ConnectAndSetPrivilegeHosts;
using model::host_selection::ConnectHosts;
using model::host_selection::DelayedGetMasterAggFs;
using model::host_selection::EnvFetchHostsFromOptions;
using model::host_selection::FetchedHosts;
using model::host_selection::FetchHosts;
using model::host_selection::FilterConnections;
using model::host_selection::FilterHosts;
using model::host_selection::GetNodeStateControlPrivilege;
using model::host_selection::HostConnection;
using model::host_selection::HostConnections;
using model::host_selection::HostErrors;
using model::host_selection::HostListString;
using model::host_selection::Hostnames;
using model::host_selection::HostNamesFlag;
using model::host_selection::HostReport;
using model::host_selection::HostSplit;
using model::host_selection::MasterFsGetter;
using model::host_selection::RemoveLocalHosts;
using model::host_selection::SelectHostConnections;
using model::host_selection::SplitHostsOnAvailableAndUnavailable;
using model::host_selection::UniqueHosts;

// Chooses one node of `role` (SelectNodeByRole) and sets `dravik_id` to its
// full ID. Errors come back unchanged.
base::core::Error FillInteractivelyByRole(const base::core::ContextPtr& ctx, model::env::Env& env,
                                          db::dravik::Role role, base::flags::PflagDravikID& dravik_id);
// Chooses nodes (SelectNodes): several set `all`, one sets `dravik_id`.
base::core::Error FillMultinodeInteractively(const base::core::ContextPtr& ctx, model::env::Env& env,
                                             base::flags::PflagDravikID& dravik_id, bool& all);

// The names of the distributed databases, read through the node `dravik_id`.
base::core::Result<std::vector<std::string>> GetDatabaseNames(const base::core::ContextPtr& ctx,
                                                              db::dravikctl::client::Client& client,
                                                              const std::string& dravik_id);

// A command that changes the cluster's members waits its turn: while a run
// of another process (a rolling restart, an upgrade, a set-up) holds the
// cluster's undo journal, that run would restart, detach or undo around the
// change, so the command is refused, naming that run
// (model::journal::ErrAnotherRunHolds). Nothing is contacted.
base::core::Error RefuseWhileAnotherRunHolds(model::env::Env& env);

using model::host_selection::ClusterAccessOf;
// The environment's cluster as the cluster checks reach it.
using ops::cluster_checks::ClusterEnvOf;

}  // namespace traskel::programs::admin
