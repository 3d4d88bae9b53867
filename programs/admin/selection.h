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

namespace dravikctl::client {
class Client;
}

namespace admin::cmd {

using traskel::system::HostPtr;

// The host selection of all host commands (model/host_selection), read
// unqualified here.
using traskel::host_selection::ConnectAllHosts;
using traskel::host_selection::ConnectAllHostsNodeStateControl;
using traskel::host_selection::ConnectAndSetPrivilegeHosts;
using traskel::host_selection::ConnectHosts;
using traskel::host_selection::DelayedGetMasterAggFs;
using traskel::host_selection::EnvFetchHostsFromOptions;
using traskel::host_selection::FetchedHosts;
using traskel::host_selection::FetchHosts;
using traskel::host_selection::FilterConnections;
using traskel::host_selection::FilterHosts;
using traskel::host_selection::GetNodeStateControlPrivilege;
using traskel::host_selection::HostConnection;
using traskel::host_selection::HostConnections;
using traskel::host_selection::HostErrors;
using traskel::host_selection::HostListString;
using traskel::host_selection::Hostnames;
using traskel::host_selection::HostNamesFlag;
using traskel::host_selection::HostReport;
using traskel::host_selection::HostSplit;
using traskel::host_selection::MasterFsGetter;
using traskel::host_selection::PrivilegeWithReason;
using traskel::host_selection::RemoveLocalHosts;
using traskel::host_selection::SelectHostConnections;
using traskel::host_selection::SplitHostsOnAvailableAndUnavailable;
using traskel::host_selection::UniqueHosts;

// Chooses one node of `role` (SelectNodeByRole) and sets `dravik_id` to its
// full ID. Errors come back unchanged.
util::Error FillInteractivelyByRole(const util::ContextPtr& ctx, traskel::config::Env& env,
                                    dravik::Role role, util::PflagDravikID& dravik_id);
// Chooses nodes (SelectNodes): several set `all`, one sets `dravik_id`.
util::Error FillMultinodeInteractively(const util::ContextPtr& ctx, traskel::config::Env& env,
                                       util::PflagDravikID& dravik_id, bool& all);

// The names of the distributed databases, read through the node `dravik_id`.
util::Result<std::vector<std::string>> GetDatabaseNames(const util::ContextPtr& ctx,
                                                        dravikctl::client::Client& client,
                                                        const std::string& dravik_id);

using traskel::host_selection::ClusterAccessOf;
// The environment's cluster as the cluster checks reach it.
using traskel::cluster_checks::ClusterEnvOf;

}  // namespace admin::cmd
