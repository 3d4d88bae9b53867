// enable-nodes-autostart and disable-nodes-autostart: the unit dravik.service
// that starts every node of a host at boot, and the per-host steps that
// enable-systemd-client shares.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/proc/host_queries.h"
#include "base/text/outline/outline.h"
#include "base/text/text_format.h"
#include "fleet/connection_manager/at_privilege.h"
#include "host/connection/privileged.h"
#include "programs/admin/nodes/files_autostart.h"

namespace traskel::programs::admin::nodes {

using fleet::system::DravikService;
using model::env::Env;
namespace connection = host::connection;
namespace privilege = host::privilege;
namespace reasons = host::privilege_reason;

namespace {

constexpr const char* kMainUnit = "dravik.service";
// Octal: the owner may read, write and execute the unit file, and everyone else may only read it.
constexpr connection::Mode kAutostartUnitMode = 0744;
constexpr const char* kAutostartPlanHeading = "Traskel will perform the following actions";

// Where a copy of dravik.service may have been installed before.
const std::vector<std::string>& StandardUnitDirs() {
  // The list is built on the first call and lives until the program ends, so callers may hold the
  // returned reference. The two multi-user.target.wants directories are where systemd keeps the
  // links that make a unit start at boot; the other two hold unit files themselves.
  static const std::vector<std::string> dirs = {
      "/etc/systemd/system", "/etc/systemd/system/multi-user.target.wants", "/lib/systemd/system",
      "/lib/systemd/system/multi-user.target.wants"};
  return dirs;
}

// Prefixes a failure with its host, so that the messages of several hosts stay apart once they are
// joined into one error, as in "db1: connection refused".
std::string HostError(const HostPtr& host, const base::core::Error& err) {
  return host->Hostname() + ": " + err.Message();
}

// Scans the pairs in order and returns the address of the connection held inside `hosts`, or
// nullptr when the host is not among them. The pointer is good only while `hosts` lives and is not
// changed.
const connection::ConnectionPtr* ConnectionOf(const HostConnections& hosts, const HostPtr& host) {
  for (const auto& [h, conn] : hosts) {
    if (h == host) return &conn;
  }
  return nullptr;
}

// Shows the plan with the host names nested one level under `line` and asks for the commit. Both
// commands return the error they get from here before they write or disable any unit, so this is
// the last point at which a run leaves the units as they were.
base::core::Error CommitAutostartPlan(Env& env, const std::string& heading, const std::string& line,
                                      const std::vector<std::string>& hostnames) {
  return env.Io->CommitChanges(base::io::DryRunMessage(heading, base::text::outline::Outline({line, hostnames})));
}

// Writes each host's dravik.service in parallel and prints the reports.
// Writes each host's main unit; create-only units first get their private
// directory (which goes again when the write fails), and `services` then
// names where they went.
WrittenHosts PutServiceFile(Env& env, const HostConnections& hosts, ServiceMap& services, bool create_only) {
  // Channel and slots are held by shared pointers that every work unit copies, so they outlive
  // this function if a unit is still running when it returns.
  auto reports = std::make_shared<base::core::Channel<HostReport>>();
  // One slot per unit, written by that unit alone.
  auto placed = std::make_shared<std::vector<std::optional<DravikService>>>(hosts.size());
  std::vector<base::concurrency::ParallelWorkUnit> units;
  // The index ties a unit to its slot: the host at position i of `hosts` fills position i of
  // `placed`, and the loop after the reports relies on the same order.
  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto& [host, conn] = hosts[i];
    // Host, connection and service are copied into the unit, because it runs after this loop step
    // has ended. at() throws for a host without an entry, so `services` must cover every host in
    // `hosts`; GetServiceFiles leaves the two in step.
    units.push_back([reports, placed, i, host, conn, service = services.at(host),
                     create_only](const base::core::ContextPtr& ctx) {
      // In create-only mode the target is the same service moved into a new private directory,
      // made on the host itself. Otherwise the unit goes to the place that GetServiceFile already
      // settled.
      base::core::Result<DravikService> target =
          create_only ? fleet::system::InNewPrivateDirectory(ctx, *conn, service) : service;
      base::core::Error err;
      if (!target.ok()) {
        err = target.error();
      } else {
        // The content is taken from the target and not from the original service, since the two
        // can differ in where they live.
        base::core::Result<fleet::system::ServiceFileContent> content = target->GetContent();
        err = content.ok() ? connection::PrivilegedWriteFile(ctx, content->main_unit, *conn,
                                                             target->GetServicePath(), kAutostartUnitMode)
                           : content.error();
        // Only the directory made a few lines above may be removed. Without create-only the path
        // was not created by this unit, and removing it could take files that belong to others. A
        // failed removal is ignored so that the write error stays the one reported.
        if (err && create_only) conn->Fs()->RemoveAll(ctx, target->ServicePath()).Ignore();
        // The slot is filled before the report is sent, so whoever has received a successful
        // report finds the slot set. After a failure it stays empty.
        if (!err) (*placed)[i] = std::move(*target);
      }
      // One report goes out per unit that runs, with an empty error for success.
      reports->Send(HostReport{host, std::move(err)});
    });
  }
  base::concurrency::ParallelDoneChan finished = base::concurrency::ParallelExecuteWithCancel(
      env.BackgroundCtx, env.Parallelism, std::move(units), base::concurrency::NewDoneChan());
  WrittenHosts written = ProcessReports(*env.Io, *reports, finished, static_cast<int>(hosts.size()));
  // Runs on this thread once the reports are processed, so the map itself is never touched by the
  // parallel units. insert_or_assign is needed because each host already has an entry, which
  // emplace would leave at the old path. Hosts with an empty slot keep their old entry.
  for (size_t i = 0; i < hosts.size(); ++i) {
    if ((*placed)[i]) services.insert_or_assign(hosts[i].first, std::move(*(*placed)[i]));
  }
  return written;
}

// Disables any older unit and enables each written one by its full path,
// host by host; every host is tried.
WrittenHosts EnableService(Env& env, const std::vector<HostPtr>& written, const ServiceMap& services) {
  // The two fields of the result are independent: Hosts lists the successes and Err is set as soon
  // as one host failed, so with three hosts and one failure both are filled.
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<std::string> failures;
  WrittenHosts enabled;
  for (const HostPtr& host : written) {
    // The connection is asked for again by host, as this function gets only hosts and no
    // connections from its caller.
    base::core::Result<connection::ConnectionPtr> conn = env.ConnectionManager->Connection(host);
    if (!conn.ok()) {
      failures.push_back(HostError(host, conn.error()));
      continue;
    }
    const std::string path = services.at(host).GetServicePath();
    // The old unit has to be disabled before the new one is enabled. Both carry the same unit
    // name, so disabling afterwards would drop the boot link just made. Passing `path` keeps the
    // freshly written file from being deleted along with older copies.
    DisableServiceOnHost(ctx, **conn, kMainUnit, path);
    if (base::core::Error err = base::proc::EnableService(ctx, (*conn)->Commander(), path)) {
      failures.push_back(HostError(host, err));
      continue;
    }
    // Printed per host as soon as it is done, so the user sees progress even when a later host
    // fails.
    env.Io->Succeed("Successfully enabled nodes to start on reboot on host " + host->Hostname()).Ignore();
    enabled.Hosts.push_back(host);
  }
  if (!failures.empty()) {
    enabled.Err = base::core::Errorf("failed to enable nodes to start on reboot on the following hosts: {}",
                                     fmt::join(failures, "\n"));
  }
  return enabled;
}

// Under --force hosts drop out at every step, each step naming its own: the
// closing summary says, for every host chosen, whether the work was done, and
// the command fails when it was done on none.
base::core::Error SummarizeForced(Env& env, const HostConnections& chosen, const std::vector<HostPtr>& done,
                                  bool create_only) {
  // Goes through `chosen`, the list from before any filtering, so a host that dropped out early
  // still gets its line. With three chosen and two done the heading counts 2 of 3, and the third
  // host is listed as not enabled or not written.
  std::vector<std::string> lines;
  for (const auto& [host, conn] : chosen) {
    bool ok = std::find(done.begin(), done.end(), host) != done.end();
    lines.push_back(host->Hostname() + ": " +
                    (create_only ? (ok ? "service file written" : "service file not written")
                                 : (ok ? "nodes start on reboot" : "not enabled")));
  }
  env.Io
      ->Println(base::text::outline::Outline(
                    {fmt::format("Done on {} of {} {}:", done.size(), chosen.size(),
                                 base::text::Pluralize("host", static_cast<long long>(chosen.size()))),
                     lines})
                    .Render())
      .Ignore();
  // One host done is enough for success here; errors of single hosts are left to the caller.
  if (!done.empty()) return base::core::Error();
  return base::core::MakeError(create_only ? "the service file was not written to any host"
                                           : "nodes were not enabled to start on reboot on any host");
}

// The manual steps for the units written in create-only mode: each written
// host whose unit is still where it was written, with the unit's regular
// place as the destination.
base::core::Error WarnServiceEnablingSteps(Env& env, const HostConnections& hosts, const std::vector<HostPtr>& written,
                                           const ServiceMap& services) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<ManualInstall> installs;
  for (const HostPtr& host : written) {
    // Null only for a host that is in `written` but not in `hosts`; such a host is passed over,
    // not treated as an error.
    const connection::ConnectionPtr* conn = ConnectionOf(hosts, host);
    if (conn == nullptr) continue;
    const std::string unit = services.at(host).GetServicePath();
    // A unit that is gone, or whose presence can't be checked, is left out, since the first manual
    // step is to move that very file.
    base::core::Result<bool> exists = (*conn)->Fs()->Exists(ctx, unit);
    if (!exists.ok() || !*exists) continue;
    // `services` now holds the private path, so the regular place has to be worked out again, this
    // time with create_only false. Only its path is used; nothing is written there.
    base::core::Result<DravikService> regular =
        fleet::system::GetServiceFile(ctx, **conn, host, env.Io.get(), /*create_only=*/false);
    if (!regular.ok()) return regular.error();
    installs.push_back(ManualInstall{host->Hostname(), unit, regular->GetServicePath()});
  }
  env.Io->Warn(ServiceEnablingSteps(installs)).Ignore();
  return base::core::Error();
}

// Narrows the hosts step by step: selection, systemctl, privileges, service file. Each step
// returns the hosts that remain, and without --force a failing step ends the command instead.
// Units are written only after the plan is committed, and enabled only after they are written.
base::core::Error RunEnableNodesAutostart(Env& env, EnableNodesAutostartOptions& o) {
  base::core::Result<HostConnections> hosts =
      model::host_selection::SelectHostConnections(env, o.Hosts, o.All, o.Force);
  if (!hosts.ok()) return hosts.error();
  // A copy from before the filters, since `hosts` is overwritten by each of them. The closing
  // summary under --force needs the full list.
  const HostConnections chosen = *hosts;
  hosts = FilterAvailableSystemctl(env, *hosts, o.Force, /*to_enable=*/true);
  if (!hosts.ok()) return hosts.error();

  // A local copy, because declining the sudo question switches the mode for this run while the
  // options stay as the user gave them.
  bool create_only = o.CreateServiceOnly;
  if (!create_only) {
    base::core::Result<bool> sudo = env.Io->Confirm(
        "sudo privileges are required to run this command. Do you want to continue?\nIf this user "
        "does not have sudo privileges, select \"N\" and the command will continue with the "
        "'--create-service-only' flag.",
        true);
    if (!sudo.ok()) return sudo.error();
    if (*sudo) {
      // The result replaces `hosts` because it carries new connections; the later writes go
      // through these and not through the ones from the selection.
      hosts = SetPrivileges(env, *hosts, o.Force, reasons::kEnableDravikService);
      if (!hosts.ok()) return hosts.error();
    } else {
      env.Io->Warn("Continue with --create-service-only flag").Ignore();
      create_only = true;
    }
  }

  // Comes after the mode is settled, as the place of the unit depends on it. Under --force this
  // call also removes failed hosts from *hosts.
  base::core::Result<ServiceMap> services = GetServiceFiles(env, *hosts, o.Force, create_only);
  if (!services.ok()) return services.error();
  if (hosts->empty()) {
    // With --force and every host dropped, the summary runs with an empty list of done hosts and
    // therefore returns an error. If no host was chosen in the first place, there is nothing to
    // report and the command ends well.
    if (o.Force && !chosen.empty()) return SummarizeForced(env, chosen, {}, create_only);
    return base::core::Error();
  }

  if (base::core::Error err = CommitAutostartPlan(env, kAutostartPlanHeading,
                                                  create_only ? "Write the service file to the following hosts"
                                                              : "Write the service file and enable the service on "
                                                                "the following hosts",
                                                  model::host_selection::Hostnames(*hosts))) {
    return err;
  }
  WrittenHosts written = PutServiceFile(env, *hosts, *services, create_only);
  // Without --force one failed write stops the command before any unit is enabled, though units
  // already written stay on their hosts. With --force the write error goes no further than the
  // printed reports and the summary.
  if (written.Err && !o.Force) return written.Err;
  // In create-only mode the written hosts are the finished ones. Otherwise the list is replaced by
  // the hosts that were also enabled, so the summary counts only those.
  WrittenHosts done = written;
  base::core::Error err;
  if (!create_only) {
    done = EnableService(env, written.Hosts, *services);
    err = done.Err;
  } else {
    err = WarnServiceEnablingSteps(env, *hosts, written.Hosts, *services);
  }
  if (!o.Force) return err;
  // The summary's error, meaning no host was done, takes precedence over `err`. If some hosts were
  // done, an error from the enabling step or from the manual steps is still returned.
  if (base::core::Error summary = SummarizeForced(env, chosen, done.Hosts, create_only)) return summary;
  return err;
}

// Uses the same filters as enabling, but has no question about sudo and no mode without it: every
// host needs raised privileges, and the hosts are then handled one after another.
base::core::Error RunDisableNodesAutostart(Env& env, DisableNodesAutostartOptions& o) {
  base::core::Result<HostConnections> hosts =
      model::host_selection::SelectHostConnections(env, o.Hosts, o.All, o.Force);
  if (!hosts.ok()) return hosts.error();
  hosts = FilterAvailableSystemctl(env, *hosts, o.Force, /*to_enable=*/false);
  if (!hosts.ok()) return hosts.error();
  hosts = SetPrivileges(env, *hosts, o.Force, reasons::kDisableDravikService);
  if (!hosts.ok()) return hosts.error();
  // No host left, for example because none has systemctl, counts as success: there is nothing to
  // disable.
  if (hosts->empty()) return base::core::Error();

  if (base::core::Error err = CommitAutostartPlan(
          env, std::string(kAutostartPlanHeading) + ":",
          "Disable the service on the following hosts:", model::host_selection::Hostnames(*hosts))) {
    return err;
  }
  std::vector<std::string> failures;
  for (const auto& [host, unused] : *hosts) {
    // The connection in `hosts` is not used; the current one comes from the manager. Only a
    // failure to get it puts a host on the failure list, and the loop goes on with the next host.
    base::core::Result<connection::ConnectionPtr> conn = env.ConnectionManager->Connection(host);
    if (!conn.ok()) {
      failures.push_back(HostError(host, conn.error()));
      continue;
    }
    // No `keep` path is given, so no standard directory is spared.
    DisableServiceOnHost(env.BackgroundCtx, **conn, kMainUnit);
    env.Io->Succeed("Disabled node-restart on startup on host " + host->Hostname()).Ignore();
  }
  if (failures.empty()) return base::core::Error();
  return base::core::Errorf("Failed to disable node-restart on startup on the following hosts: {}",
                            fmt::join(failures, "\n"));
}

}  // namespace

// Splits the hosts by whether systemctl answers. Take three hosts, one without it: when disabling,
// two are returned with a warning, whatever `force` says; when enabling, the same two are returned
// only with `force`, and otherwise the call ends in an error.
base::core::Result<HostConnections> FilterAvailableSystemctl(Env& env, const HostConnections& hosts, bool force,
                                                             bool to_enable) {
  HostConnections available;
  std::vector<std::string> missing;
  for (const auto& [host, conn] : hosts) {
    if (base::proc::IsSystemctlEnabled(env.BackgroundCtx, conn->Commander())) {
      available.emplace_back(host, conn);
    } else {
      missing.push_back(host->Hostname());
    }
  }
  if (missing.empty()) return available;
  // A host without systemctl can't be starting nodes through it, so for disabling it is already in
  // the wanted state and no reason to stop.
  if (!to_enable) {
    env.Io
        ->Warn(base::text::outline::Outline(
                   {"Skipping the following hosts since node-restart on startup is disabled:", missing})
                   .Render())
        .Ignore();
    return available;
  }
  env.Io
      ->Warn(base::text::outline::Outline({"Starting nodes on reboot cannot be enabled on the following hosts as "
                                           "systemctl cannot be found:",
                                           missing})
                 .Render())
      .Ignore();
  if (!force) {
    return base::core::MakeError(
        "to ignore those hosts without systemctl and continue, rerun the command with the --force flag");
  }
  return available;
}

// Raises each host to root and returns the hosts with the connections that hold afterwards. All
// hosts are tried before `force` is looked at, so the warning names every failure at once.
base::core::Result<HostConnections> SetPrivileges(Env& env, const HostConnections& hosts, bool force,
                                                  const reasons::PrivilegeReason& reason) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  HostConnections raised;
  std::vector<std::string> failed;
  for (const auto& [host, unused] : hosts) {
    base::core::Error err = fleet::connection_manager::RaiseToPrivilege(ctx, *env.ConnectionManager, *env.Io, host,
                                                                        {privilege::Root, reason});
    if (!err) {
      // Fetched only after the raise, because the connection from before it need not carry the new
      // privilege. That is why the loop leaves the old one unused.
      base::core::Result<connection::ConnectionPtr> conn = env.ConnectionManager->Connection(host);
      if (conn.ok()) {
        raised.emplace_back(host, *conn);
        continue;
      }
      // A failed lookup joins the path of a failed raise, so both are logged and listed in the
      // same way.
      err = conn.error();
    }
    // The reason goes to the log, while the warning below lists just the host names.
    env.Io->Logf("Failed to set the privilege level for host {}: {}", host->Hostname(), err.Message());
    failed.push_back(host->Hostname());
  }
  if (failed.empty()) return raised;
  env.Io->Warn(fmt::format("Failed to set the privilege level for the following hosts: {}", fmt::join(failed, ",")))
      .Ignore();
  if (!force) {
    return base::core::MakeError(
        "to ignore those hosts that failed to have their privilege level set and continue, rerun the "
        "command with the --force flag");
  }
  return raised;
}

// `hosts` is both input and output. When this returns without an error, the map has an entry for
// each host left in `hosts`, which the at() calls of the later steps depend on. When it returns an
// error, `hosts` is unchanged.
base::core::Result<ServiceMap> GetServiceFiles(Env& env, HostConnections& hosts, bool force, bool create_only) {
  ServiceMap services;
  HostConnections prepared;
  std::vector<std::string> failures;
  for (const auto& [host, conn] : hosts) {
    base::core::Result<DravikService> service =
        fleet::system::GetServiceFile(env.BackgroundCtx, *conn, host, env.Io.get(), create_only);
    if (!service.ok()) {
      failures.push_back(HostError(host, service.error()));
      continue;
    }
    services.emplace(host, std::move(*service));
    prepared.emplace_back(host, conn);
  }
  // Without failures `prepared` would equal `hosts`, so the list is left alone.
  if (failures.empty()) return services;
  env.Io
      ->Println(base::text::outline::Outline({"The following errors occurred while preparing the service file on "
                                              "the available hosts:",
                                              failures})
                    .Render())
      .Ignore();
  if (!force) return base::core::MakeError("To ignore these errors and continue, rerun command with the --force flag");
  // Drops the failed hosts from the caller's list too; otherwise PutServiceFile would look up a
  // service that was never stored.
  hosts = std::move(prepared);
  return services;
}

// Follows the reports of the parallel writes and turns them into the list of successes plus one
// error for the rest.
WrittenHosts ProcessReports(base::io::API& io, base::core::Channel<HostReport>& reports,
                            const base::concurrency::ParallelDoneChan& finished, int num_hosts) {
  io.Spin(fmt::format("Writing the service file to {} host(s)", num_hosts)).Ignore();
  WrittenHosts written;
  // The spinner counts down on each report, failed ones included: with 8 hosts and 3 reports it
  // shows 5.
  written.Hosts = PrintHostReports(io, reports, finished, "Successfully wrote service file to ",
                                   [num_hosts](int reported, int) {
                                     return fmt::format("Writing service file to {} host(s)", num_hosts - reported);
                                   });
  // Failures are what is missing from the successes, so a host whose unit never reported counts as
  // failed as well. With 5 hosts and 3 written, the error says 2 out of 5.
  const int failed = num_hosts - static_cast<int>(written.Hosts.size());
  if (failed > 0) {
    written.Err = base::core::Errorf("failed to write service file to {} out of {} host(s)", failed, num_hosts);
  }
  return written;
}

// Shared by enabling, which passes the path of the new unit as `keep`, and disabling, which passes
// none. It gives no result back, so callers can't branch on how it went.
void DisableServiceOnHost(const base::core::ContextPtr& ctx, const connection::Connection& conn,
                          const std::string& unit, const std::string& keep) {
  if (!base::proc::DisableService(ctx, conn.Commander(), unit)) return;
  // Cleaned so that a differently spelled form of the same path still matches in the comparison
  // below. An empty `keep` stays an empty string, which equals none of the joined paths, so
  // nothing is spared.
  const std::string kept = keep.empty() ? "" : base::fs::Clean(keep);
  for (const std::string& dir : StandardUnitDirs()) {
    const std::string path = base::fs::Join(dir, kMainUnit);
    if (path == kept) continue;
    // Errors are ignored because a copy is normally absent from some of these directories, and one
    // failed removal must not keep the others from being tried.
    connection::PrivilegedRemoveFile(ctx, conn, path).Ignore();
  }
}

// Builds the text only and runs nothing. With the unit written to /tmp/x/dravik.service and the
// destination /etc/systemd/system/dravik.service, the first step reads 'sudo mv
// /tmp/x/dravik.service /etc/systemd/system/dravik.service'.
std::string ServiceEnablingSteps(const std::vector<ManualInstall>& installs) {
  base::text::outline::Tree steps;
  for (const ManualInstall& install : installs) {
    steps.Add("On host " + install.Hostname + " run:");
    // The order matters to the person who follows it: the file must be in place before systemctl
    // is given its path, and disabling first clears links left from an earlier unit.
    steps.Add(base::text::outline::Outline({"'sudo mv " + install.Written + " " + install.Destination + "'",
                                            "'sudo systemctl disable " + install.Destination + "'",
                                            "'sudo systemctl enable " + install.Destination + "'"}));
  }
  return fmt::format("To enable the {}, complete the following steps using sudo privileges:\n{}", kMainUnit,
                     steps.Render());
}

// The run callback keeps a reference to `env`, so `env` must outlive the returned command.
Command EnableNodesAutostart(Env& env) {
  return cli::MakeCommand<EnableNodesAutostartOptions>(
      "enable-nodes-autostart", "Use systemd to restart all nodes on the specified hosts on startup",
      "\nFor Linux versions that support systemd, use systemd to restart all nodes on the specified hosts "
      "on startup.\nTo run systemctl, the user must have sudo privileges on the specified hosts. The sudo "
      "privileges can be revoked after running the command.\nThis command may require additional steps "
      "for systems running SE Linux in enforcing mode.",
      [](CLI::App& cmd, EnableNodesAutostartOptions& o) {
        cmd.add_flag("--all", o.All, "Start all nodes in the cluster on system startup");
        // Given up front, this skips both the sudo question and the raising of privileges.
        cmd.add_flag("--create-service-only", o.CreateServiceOnly,
                     "Create the 'dravik.service' file on specified hosts without enabling the service");
        base::flags::AddFlag(cmd, "--host", o.HostsFlag, "Specify which host's nodes to restart on system startup");
        cmd.add_flag("--force", o.Force, "Ignore hosts that are not available and the associated copying errors");
      },
      [](EnableNodesAutostartOptions& o) { return base::core::CheckAllAndHostsOptions(o.Hosts, o.All); },
      [&env](EnableNodesAutostartOptions& o) { return RunEnableNodesAutostart(env, o); });
}

// Like the enabling command, this one holds `env` by reference and checks --all against --host
// with the same helper.
Command DisableNodesAutostart(Env& env) {
  return cli::MakeCommand<DisableNodesAutostartOptions>(
      "disable-nodes-autostart", "Disable the use of systemd for restarting all nodes on specified hosts at startup",
      "\nFor Linux versions that support systemd, disable the use of systemd for restarting all nodes on "
      "specified hosts at startup.\nTo run dravikctl, the user must have sudo privileges on the specified "
      "hosts. The sudo privileges can be revoked after running the command.",
      [](CLI::App& cmd, DisableNodesAutostartOptions& o) {
        cmd.add_flag("--all", o.All, "Disable starting nodes on all hosts in the cluster on startup");
        base::flags::AddFlag(cmd, "--host", o.HostsFlag,
                             "Specify the host(s) where nodes need not be started on startup");
        cmd.add_flag("--force", o.Force, "Ignore unavailable hosts if any");
      },
      [](DisableNodesAutostartOptions& o) { return base::core::CheckAllAndHostsOptions(o.Hosts, o.All); },
      [&env](DisableNodesAutostartOptions& o) { return RunDisableNodesAutostart(env, o); });
}

}  // namespace traskel::programs::admin::nodes
