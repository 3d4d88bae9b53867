// enable-systemd-client: the template unit dravik@.service and the script
// plenk-systemd-client on each chosen host, so that nodes are started and
// stopped as instances of the template.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/core/errors.h"
#include "base/fs/fs.h"
#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/proc/host_queries.h"
#include "base/resources_packer/resources_packer.h"
#include "base/text/outline/outline.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/config/config.h"
#include "fleet/system/dravikctl_config.h"
#include "fleet/systemd_client/systemd_client.h"
#include "host/connection/privileged.h"
#include "programs/admin/nodes/files_autostart.h"

namespace traskel::programs::admin::nodes {

using model::env::Env;
namespace connection = host::connection;
namespace reasons = host::privilege_reason;

namespace {

// Octal permission bits: 0744 lets the owner read, write and execute and everyone else only read;
// 0644 drops the execute bit, which a config file does not need.
constexpr connection::Mode kUnitMode = 0744;
constexpr connection::Mode kScriptMode = 0744;
constexpr connection::Mode kConfigMode = 0644;

// A tar install's dravikctl config that names no user gets the user that
// dravikctl runs as, once the user agrees. Host by host; the first error or
// refusal ends it, and hosts handled before keep their changed file.
base::core::Error PutUserInDravikctlConfig(Env& env, const HostConnections& hosts) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  for (const auto& [host, unused] : hosts) {
    // Hosts without a tar install directory are left alone, which is why the lookup below can do
    // without resolving non-tar installs.
    if (host->TarInstallDir().empty()) continue;
    base::core::Result<connection::ConnectionPtr> conn = env.ConnectionManager->Connection(host);
    if (!conn.ok()) return conn.error();
    base::core::Result<db::dravikctl::client::Config> paths =
        fleet::system::DravikctlConfig(ctx, **conn, host, env.Io.get(), /*resolve_non_tar=*/false);
    if (!paths.ok()) return paths.error();
    std::unique_ptr<connection::Fs> fs = (*conn)->Fs();
    base::core::Result<std::string> bytes = fs->ReadFile(ctx, paths->ConfigPath);
    if (!bytes.ok()) return bytes.error();
    // Decoded without resolving its relative paths, so that the file keeps
    // them as they were written.
    auto config = db::dravikctl::config::ConfigFile().UnmarshalAs<db::dravikctl::config::ConfigFileV1>(*bytes);
    if (!config.ok()) return config.error();
    // A user already named in the file is never replaced. This also makes a repeated run pass over
    // the hosts that an earlier, interrupted run completed, without asking again.
    if (!(*config)->User.empty()) continue;

    base::core::Result<db::dravikctl::outputv1::Env> ctl_env = db::dravikctl::client::New(**conn, *paths).Env(ctx);
    if (!ctl_env.ok()) return ctl_env.error();
    // An empty user must not reach the question or the file: writing it would leave the config as
    // incomplete as before.
    if (ctl_env->User.empty()) {
      return base::core::Errorf("dravikctl on host {} does not report the user it runs as", host->Hostname());
    }
    // Asked once per host, after everything needed has been read and before anything is written,
    // so a refusal leaves this host's file untouched.
    if (base::core::Error err = env.Io->CommitChanges(fmt::format(
            "Would you like to set {} as the dravikctl user on the host {}", ctl_env->User, host->Hostname()))) {
      return err;
    }
    (*config)->User = ctl_env->User;
    base::core::Result<std::string> text = db::dravikctl::config::ConfigFile().Marshal(**config);
    if (!text.ok()) return text.error();
    if (base::core::Error err = fs->WriteFile(ctx, paths->ConfigPath, *text, kConfigMode)) return err;
  }
  return base::core::Error();
}

// One host's unit: the template, the script, the template enabled. The
// script must then pass the check that the node commands make before they
// run it as root, or they would keep going around it.
base::core::Error EnableTemplateOnHost(const base::core::ContextPtr& ctx, const connection::Connection& conn,
                                       const HostPtr& host, const fleet::system::DravikService& service,
                                       const std::string& script) {
  // The content is fetched before the first write, so a failure here changes nothing on the host.
  base::core::Result<fleet::system::ServiceFileContent> content = service.GetContent();
  if (!content.ok()) return content.error();
  const std::string template_path = service.GetTemplatePath();
  if (base::core::Error err =
          connection::PrivilegedWriteFile(ctx, content->template_unit, conn, template_path, kUnitMode)) {
    return err;
  }
  // The script's place depends on the tar install directory, and the check at the end is given the
  // same directory, so the two must stay in step.
  const std::string script_path = fleet::systemd_client::ClientPath(host->TarInstallDir());
  if (base::core::Error err = connection::PrivilegedWriteFile(ctx, script, conn, script_path, kScriptMode)) return err;
  // Clears an earlier enablement before the new one. The result is not reported, so a host where
  // the template was never enabled still goes on. When the disable fails, copies of dravik.service
  // are removed; the template just written has another file name, dravik@.service, so it needs no
  // keep argument.
  DisableServiceOnHost(ctx, conn, "dravik@.service");
  if (base::core::Error err = base::proc::EnableService(ctx, conn.Commander(), template_path)) return err;
  base::core::Result<fleet::systemd_client::Client> trusted =
      fleet::systemd_client::FindTrustedClient(ctx, conn.Commander(), host->TarInstallDir());
  // An error here does not undo the steps above: the template stays enabled and the script stays
  // in place, but the host is reported as failed.
  if (!trusted.ok()) {
    return base::core::Wrapf(trusted.error(), "{} was installed but will not be used",
                             fleet::systemd_client::kScriptName);
  }
  return base::core::Error();
}

// The host set passes through several filters, each ending the command on failure or, with
// --force, leaving failed hosts out. Questions and reads come before the parallel part, which
// therefore never has to ask anything.
base::core::Error RunEnableSystemDClient(Env& env, EnableNodesAutostartOptions& o) {
  base::core::Result<HostConnections> hosts =
      model::host_selection::SelectHostConnections(env, o.Hosts, o.All, o.Force);
  if (!hosts.ok()) return hosts.error();
  hosts = FilterAvailableSystemctl(env, *hosts, o.Force, /*to_enable=*/true);
  if (!hosts.ok()) return hosts.error();
  // Takes the host set by reference and, with --force, drops the hosts whose definition could not
  // be had. That keeps the map and the set in step for the lookup below.
  base::core::Result<ServiceMap> services = GetServiceFiles(env, *hosts, o.Force, /*create_only=*/false);
  if (!services.ok()) return services.error();
  // Has its own question per host and writes the config files at once, so these changes remain
  // even if the main question further down is refused.
  if (base::core::Error err = PutUserInDravikctlConfig(env, *hosts)) return err;
  // Replaces each connection by one raised to root. The units below need these, since they write
  // the template and enable it.
  hosts = SetPrivileges(env, *hosts, o.Force, reasons::kEnableDravikService);
  if (!hosts.ok()) return hosts.error();
  // With --force every host may have dropped out; that ends in success, without a question about
  // an empty list.
  if (hosts->empty()) return base::core::Error();

  if (base::core::Error err = env.Io->CommitChanges(base::io::DryRunMessage(
          "Traskel will perform the following actions",
          base::text::outline::Outline({"Write the template unit file, copy the 'plenk-systemd-client' script, and "
                                        "enable the service on the following hosts",
                                        Hostnames(*hosts)})))) {
    return err;
  }
  // Read once, before a unit starts, so a script that cannot be loaded fails the command before
  // any template is written.
  base::core::Result<std::string> script = base::resources_packer::ReadAndReplace(
      "systemd_client/systemd_client.sh", base::resources_packer::Resources(), {});
  if (!script.ok()) return script.error();

  // Shared with the units, so the channel lives as long as the last holder, whichever of them or
  // this function ends first.
  auto reports = std::make_shared<base::core::Channel<HostReport>>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& [host, conn] : *hosts) {
    // The map lookup throws for an unknown host; it holds because the set has only shrunk since
    // the map was built. Each unit carries its own copies of the definition and the script, and
    // sends one report whether its host succeeded or failed.
    units.push_back(
        [reports, host, conn, service = services->at(host), script = *script](const base::core::ContextPtr& ctx) {
          reports->Send(HostReport{host, EnableTemplateOnHost(ctx, *conn, host, service, script)});
        });
  }
  base::concurrency::ParallelDoneChan finished = base::concurrency::ParallelExecuteWithCancel(
      env.BackgroundCtx, env.Parallelism, std::move(units), base::concurrency::NewDoneChan());
  // The host count equals the number of units, as the count of reports expects. One failed host
  // makes the command return an error even with --force, which only affects the filters before
  // this point.
  return ProcessReports(*env.Io, *reports, finished, static_cast<int>(hosts->size())).Err;
}

}  // namespace

Command EnableSystemDClient(Env& env) {
  // Shares its options type with enable-nodes-autostart. No flag here sets CreateServiceOnly, and
  // the run passes create_only as false outright.
  return cli::MakeCommand<EnableNodesAutostartOptions>(
      "enable-systemd-client", "Enable systemd to manage node state using the 'plenk-systemd-client' script",
      "\nIn Linux versions that support systemd, this command enables systemd to manage node state using the "
      "'plenk-systemd-client' script",
      [](CLI::App& cmd, EnableNodesAutostartOptions& o) {
        cmd.add_flag("--all", o.All, "Manage all nodes in the cluster via systemd");
        base::flags::AddFlag(cmd, "--host", o.HostsFlag,
                             "Specify the host(s) on which to manage their nodes via systemd");
        cmd.add_flag("--force", o.Force, "Ignore hosts that are not available and the associated copying errors");
      },
      [](EnableNodesAutostartOptions& o) { return base::core::CheckAllAndHostsOptions(o.Hosts, o.All); },
      [&env](EnableNodesAutostartOptions& o) { return RunEnableSystemDClient(env, o); });
}

}  // namespace traskel::programs::admin::nodes
