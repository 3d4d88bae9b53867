// What plenk-admin's commands share to choose their targets and reach them:
// interactive choice of nodes, host sets from --host/--all with their failure
// reports, connecting hosts at a privilege level (one result line per host),
// the node-state-control privilege, and the deferred getters that the backup
// commands hand to their repositories.
//
// Everything here runs on the command's own thread and connects hosts one
// after the other; connections and escalations stay with the environment's
// connection manager for the later steps of the command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dravik/node_enums.h"
#include "traskel/cluster_checks/cluster_checks.h"
#include "traskel/config/env/env.h"
#include "traskel/config/privilege/privilege.h"
#include "traskel/config/privilege_reason/privilege_reason.h"
#include "traskel/queries/cluster_access.h"
#include "traskel/system/connection/connection.h"
#include "traskel/system/host.h"
#include "util/core/context.h"
#include "util/core/error.h"
#include "util/core/result.h"
#include "util/pflag_text.h"

namespace dravikctl::client {
class Client;
}

namespace admin::cmd {

using traskel::system::HostPtr;

// The one report of a per-host work unit.
struct HostReport {
  HostPtr Host;
  util::Error Err;
};

// One entry per host, in the order the hosts were given: no error for a host
// connected at the wanted privilege.
using HostErrors = std::vector<std::pair<HostPtr, util::Error>>;

struct HostSplit {
  std::vector<HostPtr> Available;
  std::vector<HostPtr> Unavailable;
};

// Chooses one node of `role` (SelectNodeByRole) and sets `dravik_id` to its
// full ID. Errors come back unchanged.
util::Error FillInteractivelyByRole(const util::ContextPtr& ctx, traskel::config::Env& env,
                                    dravik::Role role, util::PflagDravikID& dravik_id);
// Chooses nodes (SelectNodes): several set `all`, one sets `dravik_id`.
util::Error FillMultinodeInteractively(const util::ContextPtr& ctx, traskel::config::Env& env,
                                       util::PflagDravikID& dravik_id, bool& all);

// Connects and escalates each host in turn, printing "Successfully connected
// to host %s", "Failed to connect to host %s" or "Failed to update
// privileges on host %s" for each.
HostErrors ConnectAndSetPrivilegeHosts(const util::ContextPtr& ctx, traskel::config::Env& env,
                                       traskel::config::privilege::Privilege level,
                                       const std::vector<HostPtr>& hosts,
                                       const traskel::config::privilege_reason::PrivilegeReason& reason);
HostSplit SplitHostsOnAvailableAndUnavailable(const HostErrors& errors);
HostSplit ConnectHosts(const util::ContextPtr& ctx, traskel::config::Env& env,
                       traskel::config::privilege::Privilege level, const std::vector<HostPtr>& hosts,
                       const traskel::config::privilege_reason::PrivilegeReason& reason);
// ConnectHosts over every registered host.
HostSplit ConnectAllHosts(const util::ContextPtr& ctx, traskel::config::Env& env,
                          traskel::config::privilege::Privilege level,
                          const traskel::config::privilege_reason::PrivilegeReason& reason);

struct PrivilegeWithReason {
  traskel::config::privilege::Privilege Level;
  traskel::config::privilege_reason::PrivilegeReason Reason;
};
// Root "to execute systemctl" when `plenk-systemd-client` exists on the host
// (in its tar install directory, else /usr/bin), else the dravikctl user "to
// execute dravikd_safe binary". Looks through the host's current connection;
// never fails (any doubt gives the dravikctl user).
PrivilegeWithReason GetNodeStateControlPrivilege(traskel::config::Env& env, const HostPtr& host);
// ConnectAllHosts, each host at its node-state-control privilege.
HostSplit ConnectAllHostsNodeStateControl(const util::ContextPtr& ctx, traskel::config::Env& env);

// "  · h1\n  · h2": one outline line per host; empty for no hosts.
std::string HostListString(const std::vector<HostPtr>& hosts);

struct FetchedHosts {
  std::vector<HostPtr> Hosts;
  // Host names that no registered host has, with the lookup's error.
  std::vector<std::pair<std::string, util::Error>> LookupErrors;
};
// All registered hosts, the named ones, or (neither given) the interactive
// choice; a failed choice is printed as a failure line and gives no hosts.
FetchedHosts EnvFetchHostsFromOptions(traskel::config::Env& env, bool all,
                                      const std::vector<std::string>& hostnames);
// EnvFetchHostsFromOptions; failed lookups are printed, then fail the
// command unless `force`.
util::Result<std::vector<HostPtr>> FetchHosts(traskel::config::Env& env, bool all,
                                              const std::vector<std::string>& hostnames, bool force);
// Connects the hosts as any user; unreachable ones are printed, then fail the
// command unless `force`, which leaves them out.
util::Result<std::vector<HostPtr>> FilterHosts(const util::ContextPtr& ctx, traskel::config::Env& env,
                                               const std::vector<HostPtr>& hosts, bool force);
// The current connection of each host; hosts without one are printed, then
// fail the command unless `force`, which leaves them out.
util::Result<std::vector<std::pair<HostPtr, traskel::system::connection::ConnectionPtr>>>
FilterConnections(traskel::config::Env& env, const std::vector<HostPtr>& hosts, bool force);
// The hosts that are not the local host, in order.
std::vector<HostPtr> RemoveLocalHosts(const std::vector<HostPtr>& hosts);

// Each call: the master aggregator's host, connected and raised to exactly
// the dravikctl user "to access the backup folder", and its filesystem. The
// first failing step's error comes back unchanged.
using MasterFsGetter =
    std::function<util::Result<std::shared_ptr<traskel::system::connection::Fs>>()>;
MasterFsGetter DelayedGetMasterAggFs(const util::ContextPtr& ctx, traskel::config::Env& env);

// The names of the distributed databases, read through the node `dravik_id`.
util::Result<std::vector<std::string>> GetDatabaseNames(const util::ContextPtr& ctx,
                                                        dravikctl::client::Client& client,
                                                        const std::string& dravik_id);

// The environment's cluster as the statement library and the database
// snapshots reach it (master and node connectors of the host connectors).
queries::ClusterAccess ClusterAccessOf(traskel::config::Env& env);
// The environment's cluster as the cluster checks reach it.
traskel::cluster_checks::ClusterEnv ClusterEnvOf(traskel::config::Env& env);

}  // namespace admin::cmd
