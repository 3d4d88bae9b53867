#include "ops/upgrade/package_steps.h"

#include <fmt/format.h>

#include <map>

#include "base/concurrency/worker_pool.h"
#include "base/io/api.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/system/tar.h"
#include "host/privilege_reason/privilege_reason.h"
#include "model/env/env.h"
#include "ops/package_utils/package_utils.h"
#include "ops/uninstall/uninstall.h"
#include "ops/upgrade/version_checks.h"

namespace traskel::ops::upgrade {
namespace {

namespace privilege = host::privilege;
namespace cm = fleet::connection_manager;
namespace pu = package_utils;
namespace pkg = fleet::pkg;
using fleet::system::HostPtr;

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The upgrade's package operations as the shared install and uninstall
// fan-outs call them.
class Forward : public pu::Installer, public uninstall::OneRemover {
 public:
  explicit Forward(PackageCommands& packages) : packages_(packages) {}
  base::core::Error Install(const base::core::ContextPtr& ctx, model::env::Env& env, const HostPtr& host,
                            pkg::Type type, const std::string& path, bool is_preinstalled, bool set_active) override {
    return packages_.Install(ctx, env, host, type, path, is_preinstalled, set_active);
  }
  base::core::Error UninstallOne(const base::core::ContextPtr& ctx, model::env::Env& env, const HostPtr& host,
                                 pkg::Type type, const std::string& version) override {
    return packages_.UninstallOne(ctx, env, host, type, version);
  }

 private:
  PackageCommands& packages_;
};

}  // namespace

base::core::Error ConnectAtAnyPrivilege(const base::core::ContextPtr& ctx, Env& env,
                                        const std::vector<HostPtr>& hosts) {
  // The hosts' SSH masters start side by side (as many at a time as the
  // workers allow), then each host is set to any user, side by side too.
  return cm::EachHostAtPrivilege(ctx, *env.ConnectionManager, *env.Io, hosts, {privilege::Unprivileged},
                                 {.Parallelism = env.Parallelism, .LoginsFirst = true});
}

base::core::Error PromptSudoForHosts(const base::core::ContextPtr& ctx, Env& env, const std::vector<HostPtr>& hosts) {
  // Side by side: the connection manager holds one password dialogue at a
  // time.
  return cm::EachHostAtPrivilege(ctx, *env.ConnectionManager, *env.Io, hosts,
                                 {privilege::Root, host::privilege_reason::kExecutePackageManager},
                                 {.Parallelism = env.Parallelism, .Connect = false});
}

std::string StepInstallPackage::Name() const {
  return fmt::format("Install quarneldb-server {} on all hosts", DestVersion.String());
}

base::core::Error StepInstallPackage::Execute(const base::core::ContextPtr& ctx, Env& env,
                                              base::concurrency::WarningTracker&) {
  auto hosts = env.State->Read();
  if (hosts.empty()) {
    env.Io->Println("There are no hosts to install quarneldb-server on").Ignore();
    return {};
  }
  if (base::core::Error err = ConnectAtAnyPrivilege(ctx, env, hosts)) return err;
  const bool preinstalled = !PreinstalledPath.empty();
  auto meta = preinstalled ? Packages->InspectPreinstalledPath(ctx, env, hosts, PreinstalledPath)
                           : Packages->InspectPackageFile(env, PackagePath);
  if (!meta.ok()) return meta.error();
  const pkg::Type type = meta->Type;
  if (type.EQ(pkg::Tar)) {
    if (base::core::Error err = fleet::system::CheckHostsHaveTarInstallDir(hosts, meta->Name)) return err;
  }
  auto listed = Packages->GetInstalledPackages(ctx, env, hosts, meta->Type);
  if (!listed.ok()) return listed.error();
  if (type.NeedsRoot() && !preinstalled) {
    if (base::core::Error err = PromptSudoForHosts(ctx, env, hosts)) return err;
  }

  Forward installer(*Packages);
  auto reports = std::make_shared<pu::InstallReports>(hosts.size());
  std::vector<base::concurrency::ParallelWorkUnit> units;
  const pkg::Metadata& pkg_meta = *meta;
  for (const auto& host : hosts) {
    units.push_back(pu::InstallHelper(env, host, pkg_meta, installer, reports, PackagePath, preinstalled, true));
  }
  auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units),
                                                               base::concurrency::NewDoneChan());
  if (base::core::Error err =
          pu::PrintInstallReports(env, pkg_meta, *reports, finished, static_cast<int>(hosts.size()))) {
    return err;
  }

  if (preinstalled) {
    // The node-control program of each host is now the one in the
    // directory; keep what the file holds for everything else.
    base::core::Error saved = env.State->Transaction(
        [&hosts](const std::vector<HostPtr>& stored) -> base::core::Result<std::vector<HostPtr>> {
          for (const auto& h : stored) {
            for (const auto& held : hosts) {
              if (held->ID() == h->ID()) h->SetDravikctlPath(held->DravikctlPath());
            }
          }
          return stored;
        });
    if (saved) return saved;
  }
  return CheckVersionPostInstall(ctx, env, *meta);
}

base::core::Error StepInstallPackage::CheckVersionPostInstall(const base::core::ContextPtr& ctx, Env& env,
                                                              const PackageMetadata& meta) {
  auto hosts = env.State->Read();
  auto installed = Packages->GetInstalledPackages(ctx, env, hosts, meta.Type);
  if (!installed.ok()) return installed.error();
  auto different = GetHostsWithDifferentVersion(hosts, *installed, DestVersion);
  if (different.empty()) {
    env.Io->Println(fmt::format("The dravikctl binary now has version {}", DestVersion.String())).Ignore();
    return {};
  }
  const std::string names = JoinNames(different);
  base::core::Error err = base::core::Errorf("failed to activate version {} on host(s) {}: {}", DestVersion.String(),
                                             names, kNotActivatedText);
  // Nothing of the running cluster changed, but the hosts did: say so in
  // place of "No operations performed.".
  std::string aftermath = fmt::format(
      "The running nodes were not restarted, but quarneldb-server {} was installed on the hosts where that "
      "worked, and it is not the active version on host(s) {}.",
      DestVersion.String(), names);
  return base::core::Make<UpgradeError>(err, false, std::move(aftermath));
}

namespace {

// "A on x, y; B on z": the keys of `by` in order, each with its names.
std::string Grouped(const std::map<std::string, std::vector<std::string>>& by) {
  std::string out;
  for (const auto& [key, names] : by) out += (out.empty() ? "" : "; ") + key + " on " + JoinNames(names);
  return out;
}

}  // namespace

std::string StepInstallPackage::LeftAfterRun(const base::core::ContextPtr& ctx, Env& env) {
  if (base::text::CompareSemVer(FromVersion, DestVersion) == 0) return "";
  const std::string target = DestVersion.String();
  std::string note =
      fmt::format("quarneldb-server {} stays installed on the hosts: a run keeps the packages it installed.", target);
  auto hosts = env.State->Read();
  auto type = Packages->DetectPackageManager(ctx, env, hosts);
  base::core::Result<InstalledPackages> installed = type.ok() ? Packages->GetInstalledPackages(ctx, env, hosts, *type)
                                                              : base::core::Result<InstalledPackages>(type.error());
  if (installed.ok()) {
    std::map<std::string, std::vector<std::string>> active;
    for (const auto& host : hosts) {
      auto it = installed->find(host->ID().String());
      std::string version = it == installed->end() ? "" : getActiveVersion(it->second);
      active[version.empty() ? "no version" : version].push_back(host->Hostname());
    }
    note += "\nActive on the hosts: " + Grouped(active);
  } else {
    note += "\nCould not list the hosts' packages: " + installed.error().Message();
  }
  bool known = true, on_target = false;
  auto runs = NodeRuns ? NodeRuns(ctx, env) : NodeVersions(ctx, env);
  if (runs.ok()) {
    std::map<std::string, std::vector<std::string>> running;
    for (const NodeRun& run : *runs) {
      known = known && !run.Err;
      running[run.Err ? "no version it could tell" : run.Version].push_back(run.Node);
      auto parsed = base::text::ParseSemVer(run.Version);
      on_target = on_target || (parsed.ok() && base::text::CompareSemVer(*parsed, DestVersion) == 0);
    }
    note += "\nThe nodes run: " + Grouped(running);
  } else {
    known = false;
    note += "\nCould not list the nodes: " + runs.error().Message();
  }
  if (!FinishCommand.empty()) note += "\nTo finish the upgrade: " + FinishCommand;
  if (known && !on_target) {
    note += fmt::format("\nTo go back to {} instead (no node runs {}): plenk-deploy uninstall --version {} --all",
                        FromVersion.String(), target, target);
  }
  return note;
}

std::string StepUninstallPackage::Name() const {
  return fmt::format("Uninstall old version of quarneldb-server {} on all hosts", OldVersion.String());
}

base::core::Error StepUninstallPackage::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                base::concurrency::WarningTracker& warnings) {
  // A node still on the old version (a restart that brought it back on it)
  // would lose its server: the package stays until no node runs it.
  auto still = NodesOnVersion ? NodesOnVersion(ctx, env, OldVersion) : NodesRunningVersion(ctx, env, OldVersion);
  if (!still.ok()) {
    warnings.AddWarnings(
        fmt::format("quarneldb-server {} was not uninstalled: could not check that no node runs it: {}",
                    OldVersion.String(), still.error().Message()),
        {});
    return {};
  }
  if (!still->empty()) {
    warnings.AddWarnings(fmt::format("quarneldb-server {} was not uninstalled: these nodes still run it: {}",
                                     OldVersion.String(), JoinNames(*still)),
                         {});
    return {};
  }
  if (base::core::Error err = tryUninstall(ctx, env, *Packages, OldVersion.String(), UpgradeToPreinstalled)) {
    warnings.AddWarnings(fmt::format("failed to uninstall server: {}", err.Message()), {});
  }
  return {};
}

base::core::Error tryUninstall(const base::core::ContextPtr& ctx, Env& env, PackageCommands& packages,
                               const std::string& version, bool upgradeToPreinstalled) {
  auto hosts = env.State->Read();
  if (hosts.empty()) {
    env.Io->Println(fmt::format("There are no hosts to uninstall quarneldb-server {} from", version)).Ignore();
    return {};
  }
  if (base::core::Error err = ConnectAtAnyPrivilege(ctx, env, hosts)) return err;
  auto detected = packages.DetectPackageManager(ctx, env, hosts);
  if (!detected.ok()) return detected.error();
  const pkg::Type type = *detected;
  if (type.NeedsRoot()) {
    if (upgradeToPreinstalled) {
      auto yes = env.Io->Confirm(
          fmt::format("Would you like to uninstall the old version of dravik-server({})? This action will require "
                      "root privileges",
                      version),
          true);
      if (!yes.ok()) return yes.error();
      if (!*yes) {
        env.Io->Println("Skipped uninstalling the old package").Ignore();
        return {};
      }
    }
    if (base::core::Error err = PromptSudoForHosts(ctx, env, hosts)) return err;
  }
  Forward remover(packages);
  auto reports = std::make_shared<uninstall::Reports>(hosts.size());
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& host : hosts) {
    units.push_back(uninstall::OneHelper(env, host, type, remover, reports, version));
  }
  auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units),
                                                               base::concurrency::NewDoneChan());
  return uninstall::PrintReports(env, *reports, finished, static_cast<int>(hosts.size()), version);
}

}  // namespace traskel::ops::upgrade
