// The commands that copy files to hosts, make nodes start with their host and
// install the systemd client: put-file, enable-nodes-autostart,
// disable-nodes-autostart and enable-systemd-client, with the per-host steps
// that the last three share.
//
// Host sets keep the order in which the hosts were chosen (the registration
// order with --all, the command line's order with --host), so plans and
// result lines come out in that order.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/flags/paths.h"
#include "base/flags/value.h"
#include "cli/root.h"
#include "fleet/system/service.h"
#include "host/connection/connection.h"
#include "model/env/env.h"
#include "programs/admin/selection.h"
#include "programs/admin/shape.h"

namespace traskel::base::io {
class API;
}

namespace traskel::programs::admin::nodes {

// Prints one line per report as it arrives until `finished` closes: the
// failure line naming the host and the error, or `success` followed by the
// quoted hostname; after each report the spinner shows `progress` of the
// reports so far and the successes among them. Returns the hosts that
// succeeded, in the order of their reports.
std::vector<HostPtr> PrintHostReports(base::io::API& io, base::core::Channel<HostReport>& reports,
                                      const base::concurrency::ParallelDoneChan& finished, std::string_view success,
                                      const std::function<std::string(int reported, int succeeded)>& progress);

// ---- put-file

struct PutFileOptions {
  std::vector<std::string> Hosts;
  HostNamesFlag HostsFlag{&Hosts};
  bool All = false;
  base::flags::PflagFilePath SourcePath;
  base::flags::PflagAbsPath TargetPath;
  bool Force = false;
};

Command PutFile(model::env::Env& env);

// The question before the upload: the heading naming the source, the
// hostnames below it, then "Would you like to continue?" (no empty line).
std::string ConfirmUploadMessage(const HostConnections& hosts, const std::string& source_path);

// What a batch of per-host work ends with: the closing line and, when some
// host failed, the command's error.
struct ReportsOutcome {
  std::string Message;
  base::core::Error Err;
};

// Prints one line per copy report as it arrives, under the spinner "Copying
// to %d hosts" (the hosts not yet copied successfully), until `finished`
// closes; `num_hosts` is the number of units.
ReportsOutcome PrintCopyReports(base::io::API& io, base::core::Channel<HostReport>& reports,
                                const base::concurrency::ParallelDoneChan& finished, int num_hosts);

// ---- enable-nodes-autostart, disable-nodes-autostart, enable-systemd-client

struct EnableNodesAutostartOptions {
  bool Force = false;
  std::vector<std::string> Hosts;
  HostNamesFlag HostsFlag{&Hosts};
  bool All = false;
  bool CreateServiceOnly = false;
};

struct DisableNodesAutostartOptions {
  bool Force = false;
  std::vector<std::string> Hosts;
  HostNamesFlag HostsFlag{&Hosts};
  bool All = false;
};

Command EnableNodesAutostart(model::env::Env& env);
Command DisableNodesAutostart(model::env::Env& env);
Command EnableSystemDClient(model::env::Env& env);

// The unit definition of each host of a run.
using ServiceMap = std::map<HostPtr, fleet::system::DravikService>;

// The hosts on which `systemctl` is found. The others are named in a
// warning; when enabling they end the command unless `force`.
base::core::Result<HostConnections> FilterAvailableSystemctl(model::env::Env& env, const HostConnections& hosts,
                                                             bool force, bool to_enable);

// Each host raised to root for `reason`, with its new connection. Hosts that
// fail are named in a warning and end the command unless `force`, which
// leaves them out.
base::core::Result<HostConnections> SetPrivileges(model::env::Env& env, const HostConnections& hosts, bool force,
                                                  const host::privilege_reason::PrivilegeReason& reason);

// The unit definition of every host. Failures are printed and end the command
// unless `force`, which also takes the failed hosts out of `hosts`.
base::core::Result<ServiceMap> GetServiceFiles(model::env::Env& env, HostConnections& hosts, bool force,
                                               bool create_only);

// The hosts whose service file was written, in the order of their reports.
struct WrittenHosts {
  std::vector<HostPtr> Hosts;
  base::core::Error Err;  // set when some host failed
};

// Prints one line per write report as it arrives, under the spinner, until
// `finished` closes; `num_hosts` is the number of units.
WrittenHosts ProcessReports(base::io::API& io, base::core::Channel<HostReport>& reports,
                            const base::concurrency::ParallelDoneChan& finished, int num_hosts);

// `systemctl disable <unit>` on the host. When that fails, copies of
// dravik.service are removed from the standard unit directories, ignoring
// errors, except `keep` (the unit file just written, which must stay for its
// enabling). Reports nothing.
void DisableServiceOnHost(const base::core::ContextPtr& ctx, const host::connection::Connection& conn,
                          const std::string& unit, const std::string& keep = "");

// One host's manual installation of a unit written in create-only mode.
struct ManualInstall {
  std::string Hostname;
  std::string Written;      // where the unit was written
  std::string Destination;  // where it belongs
};

// The warning that lists, per host, the commands that finish the
// installation by hand.
std::string ServiceEnablingSteps(const std::vector<ManualInstall>& installs);

}  // namespace traskel::programs::admin::nodes
