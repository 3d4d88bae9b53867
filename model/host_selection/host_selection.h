// How the host commands of every program choose their hosts and reach them:
// host sets from --host/--all with their failure reports, connecting hosts
// at a privilege level (one result line per host), the node-state-control
// privilege, and the deferred filesystem of the master aggregator's host that
// the backup commands hand to their repositories.
//
// Everything here runs on the command's own thread and connects hosts one
// after the other; connections and escalations stay with the environment's
// connection manager for the later steps of the command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/flags/value.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/system/host.h"
#include "host/connection/connection.h"
#include "host/privilege/privilege.h"
#include "host/privilege_reason/privilege_reason.h"
#include "model/env/env.h"

namespace traskel::model::host_selection {

using fleet::system::HostPtr;

// The one report of a per-host work unit.
struct HostReport {
  HostPtr Host;
  base::core::Error Err;
};

// One entry per host, in the order the hosts were given: no error for a host
// connected at the wanted privilege.
using HostErrors = std::vector<std::pair<HostPtr, base::core::Error>>;

struct HostSplit {
  std::vector<HostPtr> Available;
  std::vector<HostPtr> Unavailable;
};

// --host: host names, the flag repeated or its value separated by commas;
// each name is trimmed of white space.
class HostNamesFlag final : public base::flags::FlagValue {
 public:
  explicit HostNamesFlag(std::vector<std::string>* names) : names_(names) {}
  std::string String() const override;
  base::core::Error Set(std::string_view text) override;
  std::string Type() const override { return "strings"; }

 private:
  std::vector<std::string>* names_;
};

// Connects and escalates each host in turn, printing "Successfully connected
// to host %s", "Failed to connect to host %s" or "Failed to update
// privileges on host %s" for each.
HostErrors ConnectAndSetPrivilegeHosts(const base::core::ContextPtr& ctx, env::Env& env,
                                       host::privilege::Privilege level, const std::vector<HostPtr>& hosts,
                                       const host::privilege_reason::PrivilegeReason& reason);
HostSplit SplitHostsOnAvailableAndUnavailable(const HostErrors& errors);
HostSplit ConnectHosts(const base::core::ContextPtr& ctx, env::Env& env, host::privilege::Privilege level,
                       const std::vector<HostPtr>& hosts, const host::privilege_reason::PrivilegeReason& reason);
// ConnectHosts over every registered host.
HostSplit ConnectAllHosts(const base::core::ContextPtr& ctx, env::Env& env, host::privilege::Privilege level,
                          const host::privilege_reason::PrivilegeReason& reason);

using fleet::connection_manager::PrivilegeWithReason;
// Root "to execute systemctl" when `plenk-systemd-client` exists on the host
// (in its tar install directory, else /usr/bin), else the dravikctl user "to
// execute dravikd_safe binary". Looks through the host's current connection;
// never fails (any doubt gives the dravikctl user).
PrivilegeWithReason GetNodeStateControlPrivilege(env::Env& env, const HostPtr& host);
// Connects the host and raises it to its node-state-control privilege; the
// first failing step's error comes back unchanged.
base::core::Error ConnectAtNodeStateControlPrivilege(const base::core::ContextPtr& ctx, env::Env& env,
                                                     const HostPtr& host);
// ConnectAllHosts, each host at its node-state-control privilege.
HostSplit ConnectAllHostsNodeStateControl(const base::core::ContextPtr& ctx, env::Env& env);

// "  · h1\n  · h2": one outline line per host; empty for no hosts.
std::string HostListString(const std::vector<HostPtr>& hosts);

struct FetchedHosts {
  std::vector<HostPtr> Hosts;
  // Host names that no registered host has, with the lookup's error.
  std::vector<std::pair<std::string, base::core::Error>> LookupErrors;
};
// All registered hosts, the named ones, or (neither given) the interactive
// choice; a failed choice is printed as a failure line and gives no hosts.
FetchedHosts EnvFetchHostsFromOptions(env::Env& env, bool all, const std::vector<std::string>& hostnames);
// EnvFetchHostsFromOptions; failed lookups are printed, then fail the
// command unless `force`.
base::core::Result<std::vector<HostPtr>> FetchHosts(env::Env& env, bool all, const std::vector<std::string>& hostnames,
                                                    bool force);
// Connects the hosts as any user; unreachable ones are printed, then fail the
// command unless `force`, which leaves them out.
base::core::Result<std::vector<HostPtr>> FilterHosts(const base::core::ContextPtr& ctx, env::Env& env,
                                                     const std::vector<HostPtr>& hosts, bool force);
// A chosen host and its connection as it stands (its privilege included).
using HostConnection = std::pair<HostPtr, host::connection::ConnectionPtr>;
using HostConnections = std::vector<HostConnection>;
// The current connection of each host; hosts without one are printed, then
// fail the command unless `force`, which leaves them out.
base::core::Result<HostConnections> FilterConnections(env::Env& env, const std::vector<HostPtr>& hosts, bool force);
// Host selection of the host commands: FetchHosts, each host once,
// FilterHosts and FilterConnections, each with `force`.
base::core::Result<HostConnections> SelectHostConnections(env::Env& env, const std::vector<std::string>& hostnames,
                                                          bool all, bool force);

// The hosts that are not the local host, in order.
std::vector<HostPtr> RemoveLocalHosts(const std::vector<HostPtr>& hosts);
// The hosts without repeats (a host named twice is one target), in the order
// of their first appearance.
std::vector<HostPtr> UniqueHosts(const std::vector<HostPtr>& hosts);
// The hostnames, in order.
std::vector<std::string> Hostnames(const HostConnections& hosts);

// Each call: the master aggregator's host, connected and raised to exactly
// the dravikctl user "to access the backup folder", and its filesystem. The
// first failing step's error comes back unchanged.
using MasterFsGetter = std::function<base::core::Result<std::shared_ptr<host::connection::Fs>>()>;
MasterFsGetter DelayedGetMasterAggFs(const base::core::ContextPtr& ctx, env::Env& env);

}  // namespace traskel::model::host_selection
