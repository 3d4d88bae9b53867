#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/core/interrupt.h"
#include "base/io/exit.h"
#include "base/io/manager.h"
#include "base/proc/signals.h"
#include "base/text/outline/outline.h"
#include "base/text/shellquote.h"
#include "fleet/system/tar.h"
#include "model/outputv1/common.h"
#include "ops/package_utils/package_utils.h"
#include "programs/deploy/commands.h"
#include "programs/deploy/hosts.h"

namespace traskel::programs::deploy {

namespace pkg = fleet::pkg;
namespace pu = ops::package_utils;
using pkg::Metadata;
using pkg::PackageInfo;

namespace {

bool checkActiveVersionInstalled(const std::map<fleet::system::HostID, std::vector<PackageInfo>>& installed) {
  for (const auto& [id, packages] : installed) {
    for (const auto& p : packages) {
      if (p.Active) return true;
    }
  }
  return false;
}

std::string installCommitMessageFile(const std::vector<HostPtr>& hosts, const Metadata& meta) {
  base::text::outline::Tree tree;
  for (const auto& h : hosts) {
    tree.Add(fmt::format("Install quarneldb-server {} on {}", meta.Version, h->Hostname()));
  }
  return base::io::DryRunMessage("Traskel will perform the following actions:", tree);
}

std::string installCommitMessageDownload(const std::vector<HostPtr>& hosts, const InstallOptions& o,
                                         const fleet::brisel::PackageSpec& spec) {
  std::string version = pu::FormatVersion(o.Version, spec);
  base::text::outline::Tree tree;
  tree.Add(fmt::format("Download quarneldb-server {}", version));
  tree.Add("");
  for (const auto& h : hosts) {
    tree.Add(fmt::format("Install quarneldb-server {} on {}", version, h->Hostname()));
  }
  return base::io::DryRunMessage("Traskel will perform the following actions:", tree);
}

// Runs `fn` when it goes.
struct Deferred {
  std::function<void()> fn;
  ~Deferred() {
    if (fn) fn();
  }
};

// The command that installs what this run installs on `hosts` alone.
std::string FinishInstallLine(const InstallOptions& o, const std::vector<std::string>& hosts) {
  std::string line = "plenk-deploy install";
  for (const std::string& h : hosts) line += " --host " + h;
  if (!o.FilePath.String().empty()) {
    line += " --file-path " + base::text::Shellquote(o.FilePath.String());
  } else if (!o.PreinstalledPath.String().empty()) {
    line += " --preinstalled-path " + base::text::Shellquote(o.PreinstalledPath.String());
  } else if (o.Version.IsSet()) {
    line += " --version " + base::text::Shellquote(o.Version.String());
  }
  if (!o.ForcePackageFormat.String().empty() && o.FilePath.String().empty()) {
    line += " --force-package-format " + o.ForcePackageFormat.String();
  }
  return line;
}

std::string FinishInstallHint(const InstallOptions& o, const std::vector<std::string>& hosts) {
  return fmt::format("The other hosts hold the package now. To finish the install, run '{}'.",
                     FinishInstallLine(o, hosts));
}

// What an interrupted install left: the package program on a host may have
// finished as the run was cut. The hosts that hold the package now are read
// again and named, with the command that removes it and the one that
// installs it on the others; nothing there: the bare interrupt.
base::core::Error InterruptedInstall(Env& env, ops::packages::Commands& commands, base::proc::UndoContext& undo,
                                     const std::vector<HostPtr>& hosts, const Metadata& meta, const InstallOptions& o,
                                     const base::core::Error& interrupted) {
  const base::core::ContextPtr ctx = undo.Begin(std::chrono::minutes(1));
  pu::CollectedPackages now = commands.GetInstalledPackages(ctx, env, hosts, meta.Type);
  std::vector<std::string> holding, lacking, unread;
  for (const auto& host : hosts) {
    auto it = now.packages.find(host->ID());
    if (it == now.packages.end()) {
      unread.push_back(host->Hostname());
      continue;
    }
    const bool holds = std::any_of(it->second.begin(), it->second.end(), [&](const PackageInfo& p) {
      return p.Version == meta.Version || p.Version.starts_with(meta.Version + "-");
    });
    (holds ? holding : lacking).push_back(host->Hostname());
  }
  if (holding.empty() && unread.empty()) return interrupted;
  std::string note = "Interrupted: ";
  if (!holding.empty()) {
    note += fmt::format("quarneldb-server {} is installed on {}", meta.Version, fmt::join(holding, ", "));
  }
  if (!unread.empty()) {
    note += fmt::format("{}the hosts {} could not be read again: quarneldb-server {} may be installed there",
                        holding.empty() ? "" : "; ", fmt::join(unread, ", "), meta.Version);
  }
  note += ".";
  std::vector<std::string> unfinished = lacking;
  unfinished.insert(unfinished.end(), unread.begin(), unread.end());
  if (!unfinished.empty()) note += "\nTo finish the install, run '" + FinishInstallLine(o, unfinished) + "'.";
  std::vector<std::string> to_remove = holding;
  to_remove.insert(to_remove.end(), unread.begin(), unread.end());
  std::string uninstall = "plenk-deploy uninstall --version " + meta.Version;
  for (const std::string& h : to_remove) uninstall += " --host " + h;
  note += "\nTo take it back, run '" + uninstall + "'.";
  return base::core::Make<base::core::InterruptedLeaving>(note);
}

}  // namespace

base::core::Error ValidateInstallOptions(const InstallOptions& o, base::io::API& io) {
  bool version = o.Version.IsSet();
  bool file = !o.FilePath.String().empty();
  bool pre = !o.PreinstalledPath.String().empty();
  if (version && file)
    return base::core::Make<base::core::IncompatibleFlagsError>("install", "--version", "--file-path");
  if (file && pre) {
    return base::core::Make<base::core::IncompatibleFlagsError>("install", "--preinstalled-path", "--file-path");
  }
  if (version && pre) {
    return base::core::Make<base::core::IncompatibleFlagsError>("install", "--preinstalled-path", "--version");
  }
  if (o.ForcePackageFormat.PackageManager() && file) {
    io.Warn("--force-package-format will be ignored, package format will be inferred from "
            "--file-path")
        .Ignore();
  }
  if (!o.Hosts.empty() && o.All) {
    return base::core::Make<base::core::IncompatibleFlagsError>("install", "--host", "--all");
  }
  return {};
}

base::core::Error RunInstall(Env& env, ops::packages::Commands& commands, InstallOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  // Heard from the start: the look at the hosts after an interrupt is ended
  // by the next one.
  base::proc::UndoContext undo;
  base::io::Manager& io = *env.Io;
  auto hosts = ChooseHosts(env, o.Hosts, o.All);
  if (!hosts.ok()) return hosts.error();
  if (hosts->empty()) return io.Println("There are no hosts to install quarneldb-server on");
  if (auto err = ConnectHosts(ctx, env, *hosts)) return err;

  bool pre = !o.PreinstalledPath.String().empty();
  bool file = !o.FilePath.String().empty();
  std::string package_path;
  Deferred cleanup;
  std::optional<pu::CollectedPackages> listed;

  if (file) {
    package_path = o.FilePath.String();
    auto meta = commands.InspectPackageFile(env, package_path);
    if (!meta.ok()) return meta.error();
    if (auto err = RaiseForPackageManager(ctx, env, *hosts, meta->Type)) return err;
    if (auto err = io.CommitChanges(installCommitMessageFile(*hosts, *meta))) return err;
  } else if (pre) {
    package_path = o.PreinstalledPath.String();
    auto meta = commands.InspectPreinstalledPath(ctx, env, *hosts, package_path);
    if (!meta.ok()) return meta.error();
    if (auto err = io.CommitChanges(installCommitMessageFile(*hosts, *meta))) return err;
  } else {
    std::string release = o.Version.IsSet() ? o.Version.String() : "latest";
    auto type = o.ForcePackageFormat.PackageManager();
    if (!type) {
      auto detected = commands.DetectPackageManager(ctx, env, *hosts);
      if (!detected.ok()) return detected.error();
      type = *detected;
    }
    listed = commands.GetInstalledPackages(ctx, env, *hosts, *type);
    if (auto err = listed->Err()) return err;
    if (checkActiveVersionInstalled(listed->packages) && !type->EQ(pkg::Tar)) {
      return base::core::Errorf(
          "Only one version of {} package may be installed at a time. To upgrade the Quarnel DB "
          "version, run 'plenk-deploy upgrade'",
          type->GetBriselPackageName());
    }
    if (auto err = RaiseForPackageManager(ctx, env, *hosts, *type)) return err;
    auto service = fleet::brisel::DefaultService();
    if (!service.ok()) return service.error();
    auto spec = fleet::brisel::ResolveServerVersion(ctx, &io, env.Downloader, *service, release, *type);
    if (!spec.ok()) return spec.error();
    if (auto err = io.CommitChanges(installCommitMessageDownload(*hosts, o, *spec))) return err;
    io.Spin(fmt::format("Downloading quarneldb-server {}", release)).Ignore();
    auto downloaded = fleet::brisel::DownloadServer(ctx, &io, *env.Fs, *service, release, *type, env.Downloader);
    if (!downloaded.ok()) {
      io.Fail(fmt::format("Failed to download quarneldb-server {}", release)).Ignore();
      return downloaded.error();
    }
    io.Succeed(fmt::format("Downloaded quarneldb-server {}", release)).Ignore();
    package_path = downloaded->first;
    cleanup.fn = downloaded->second;
  }

  auto meta = pre ? commands.InspectPreinstalledPath(ctx, env, *hosts, package_path)
                  : commands.InspectPackageFile(env, package_path);
  if (!meta.ok()) return meta.error();

  bool answered = listed && !listed->packages.empty();
  if (!answered) {
    listed = commands.GetInstalledPackages(ctx, env, *hosts, meta->Type);
    if (auto err = listed->Err()) return err;
  }
  const bool active = checkActiveVersionInstalled(listed->packages);
  // A tar host that has no active version gets this one as its active
  // version, whatever the others have: with none, nothing runs there (a run
  // cut between a host's install and its current mark leaves it so), and
  // only a host that has one keeps it. A host whose listing failed is taken
  // as the cluster is.
  std::map<fleet::system::HostID, bool> set_active;
  std::vector<std::string> made_active;
  for (const auto& host : *hosts) {
    auto it = listed->packages.find(host->ID());
    bool host_active = it == listed->packages.end() ? active
                                                    : std::any_of(it->second.begin(), it->second.end(),
                                                                  [](const PackageInfo& p) { return p.Active; });
    set_active[host->ID()] = !host_active;
    if (active && !host_active) made_active.push_back(host->Hostname());
  }
  if (meta->Type.EQ(pkg::Tar)) {
    if (auto err = fleet::system::CheckHostsHaveTarInstallDir(*hosts, package_path)) return err;
  }
  if (active) {
    if (!meta->Type.EQ(pkg::Tar)) {
      return base::core::MakeError(
          "An active version of Quarnel DB is already installed on this cluster. To safely "
          "upgrade the cluster, run the plenk-deploy upgrade command");
    }
    io.Warn("The cluster already has an active (or \"running\") version of Quarnel DB installed. A "
            "new version may be installed, but it will not be set as the active version. To "
            "install a new version and make it the active version, upgrade the cluster by running "
            "the \"plenk-deploy upgrade --preinstalled-path\" command.")
        .Ignore();
    if (!made_active.empty()) {
      io.Warn(fmt::format("{} {} no active version: {} becomes the active version there.", fmt::join(made_active, ", "),
                          made_active.size() == 1 ? "has" : "have", meta->Name))
          .Ignore();
    }
  }

  io.Spin(fmt::format("Installing {}", meta->Name)).Ignore();
  auto reports = std::make_shared<pu::InstallReports>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& host : *hosts) {
    units.push_back(pu::InstallHelper(env, host, *meta, commands, reports, package_path, pre, set_active[host->ID()]));
  }
  auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units),
                                                               base::concurrency::NewDoneChan());
  std::vector<std::string> failed;
  if (auto err = pu::PrintInstallReports(env, *meta, *reports, finished, static_cast<int>(hosts->size()), &failed)) {
    if (base::io::EndsAsInterrupted(err)) return InterruptedInstall(env, commands, undo, *hosts, *meta, o, err);
    // The hosts that took the package hold an active version now: the same
    // command would be refused for them. What finishes it is the install on
    // the hosts that failed alone.
    if (!failed.empty() && failed.size() < hosts->size() && !base::io::EndsAsInterrupted(err)) {
      return base::core::WrapWithMessage(err, err.Message() + "\n" + FinishInstallHint(o, failed));
    }
    return err;
  }
  return io.Output(model::outputv1::Success{});
}

}  // namespace traskel::programs::deploy
