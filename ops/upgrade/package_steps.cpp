/*
 * Installs the target server package on the hosts at the start of an upgrade and removes the old
 * one once no node runs it. The install step first writes a note that the old version's removal is
 * owed, and the uninstall step clears that note when the removal succeeds or the operator declines
 * it. If a run ends in between, FinishOwedRemovals finds the note in a later run and offers the
 * removal again. Both removal paths check the nodes' versions first and share one uninstall
 * fan-out. Failed removals are reported as warnings and do not fail the upgrade, whereas install
 * failures are returned as errors.
 */
#include "ops/upgrade/package_steps.h"

#include <fmt/format.h>

#include <map>

#include "base/concurrency/worker_pool.h"
#include "base/fs/fs.h"
#include "base/fs/paths.h"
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
  // Not owned: the package operations must outlive this object, which lives on the stack of the
  // function that runs the fan-out.
  PackageCommands& packages_;
};

// Removes `version` from `hosts` with the shared uninstall fan-out, each
// host's line and the summary printed.
base::core::Error UninstallOn(const base::core::ContextPtr& ctx, Env& env, PackageCommands& packages,
                              const std::string& version, const std::vector<HostPtr>& hosts, pkg::Type type) {
  // Has to stay in scope until the fan-out below has returned, because the work units are built
  // around it.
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

// An owed removal's note: the cluster (its host state file), the old
// version and the upgrade's target, a line each.
std::string OwedRemovalText(const std::string& cluster, const std::string& old_version, const std::string& target) {
  // NoteLines reads this back by position, so the order of the three lines is part of the format:
  // state file, old version, target.
  return cluster + "\n" + old_version + "\n" + target + "\n";
}

std::vector<std::string> NoteLines(const std::string& text) {
  std::vector<std::string> lines;
  // A final newline adds no empty line: "a\nb\nc\n" gives a, b and c, because start then equals
  // the text's size and the loop ends. Text without a final newline still yields its last line,
  // and empty lines in the middle are kept.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// The notes lie beside the journal directory, not in it. An empty result means that no journal
// directory is set, and then notes are neither written nor looked for.
std::string OwedRemovalsDir(const Env& env) {
  if (env.JournalDir.empty()) return "";
  return base::fs::Join(base::fs::Dir(env.JournalDir), "owed-removals");
}

void OldVersionRemoval::Note(Env& env, const base::text::SemVer& old_version, const base::text::SemVer& target) {
  // One note for each removal at a time: a repeated call while a note is held changes nothing.
  if (note_) return;
  const std::string dir = OwedRemovalsDir(env);
  if (dir.empty()) return;
  note_ = model::env::RunNote::Write(*env.Io, dir,
                                     OwedRemovalText(env.Paths.StateFilePath, old_version.String(), target.String()));
}

// Does nothing when no note was written, so callers need not know whether a journal directory was
// set.
void OldVersionRemoval::Done() {
  if (!note_) return;
  note_->Done();
  note_.reset();
}

void FinishOwedRemovals(const base::core::ContextPtr& ctx, Env& env, PackageCommands& packages,
                        const NodesOnVersionFunc& nodes_on_version) {
  const std::string dir = OwedRemovalsDir(env);
  if (dir.empty()) return;
  // The callback's result decides the note's fate: true settles it, false leaves the removal owed
  // for a later run. Failed checks therefore return false, while notes that can never be acted on
  // return true.
  model::env::FinishDeadRunNotes(*env.Io, dir, [&](const std::string& text) -> bool {
    const std::vector<std::string> lines = NoteLines(text);
    if (lines.size() < 3) return true;  // not a note of this kind
    // The directory can hold notes of several clusters. One that names another state file is left
    // for a run on that cluster.
    if (lines[0] != env.Paths.StateFilePath) return false;
    auto old_version = base::text::ParseSemVer(lines[1]);
    if (!old_version.ok()) return true;
    // The parsed version is turned back into text so that it has one spelling when compared with
    // the packages' versions below. The target is a reference into lines, which lives as long as
    // this call.
    const std::string old = old_version->String(), &target = lines[2];
    // Left by a run that did not get as far as its nodes' restart, or not
    // to the end of it: the upgrade that comes removes it.
    auto still =
        nodes_on_version ? nodes_on_version(ctx, env, *old_version) : NodesRunningVersion(ctx, env, *old_version);
    if (!still.ok()) {
      env.Io->Debugf("quarneldb-server {} stays owed: could not check that no node runs it: {}", old,
                     still.error().Message());
      return false;
    }
    if (!still->empty()) return false;
    auto hosts = env.State->Read();
    if (hosts.empty()) return true;
    // Both start as errors and are overwritten on the way through the chain below. A failure to
    // connect, detect or list ends up in the same variable, so one check afterwards covers all
    // three.
    base::core::Result<InstalledPackages> installed = base::core::MakeError("not listed");
    base::core::Result<pkg::Type> type = base::core::MakeError("not detected");
    if (base::core::Error err = ConnectAtAnyPrivilege(ctx, env, hosts)) {
      installed = err;
    } else if (type = packages.DetectPackageManager(ctx, env, hosts); !type.ok()) {
      installed = type.error();
    } else {
      installed = packages.GetInstalledPackages(ctx, env, hosts, *type);
    }
    if (!installed.ok()) {
      env.Io->Debugf("quarneldb-server {} stays owed: could not list the hosts' packages: {}", old,
                     installed.error().Message());
      return false;
    }
    std::vector<HostPtr> holding;
    std::vector<std::string> names;
    for (const auto& host : hosts) {
      auto it = installed->find(host->ID().String());
      // A host absent from the listing counts as not holding the old version.
      if (it == installed->end()) continue;
      for (const auto& p : it->second) {
        if (p.Version != old) continue;
        holding.push_back(host);
        names.push_back(host->Hostname());
        // One match is enough; going on could put the same host into both lists twice.
        break;
      }
    }
    // The package is already gone from the hosts, for instance through a manual uninstall, so
    // nothing is owed any more.
    if (holding.empty()) return true;
    env.Io
        ->Warn(fmt::format("An earlier upgrade to {} did not remove quarneldb-server {}, which no node runs now; it is "
                           "still installed on {}",
                           target, old, JoinNames(names)))
        .Ignore();
    auto yes = env.Io->Confirm(fmt::format("Would you like to uninstall quarneldb-server {} now?", old), true);
    if (!yes.ok() || !*yes) {
      // The operator keeps it.
      env.Io
          ->Println(fmt::format("quarneldb-server {} stays installed; plenk-deploy uninstall --version {} --all "
                                "removes it",
                                old, old))
          .Ignore();
      // A clear no settles the note, and the question is not asked again. If the question itself
      // failed, nothing was decided and the removal stays owed.
      return yes.ok();
    }
    base::core::Error err;
    // Passwords are asked for only after the operator's yes, and only on the hosts that hold the
    // package. If this fails, the uninstall is skipped and the error is reported below.
    if (type->NeedsRoot()) err = PromptSudoForHosts(ctx, env, holding);
    if (!err) err = UninstallOn(ctx, env, packages, old, holding, *type);
    if (err) {
      env.Io->Warn(fmt::format("quarneldb-server {} was not uninstalled: {}", old, err.Message())).Ignore();
      return false;
    }
    return true;
  });
}

base::core::Error ConnectAtAnyPrivilege(const base::core::ContextPtr& ctx, Env& env,
                                        const std::vector<HostPtr>& hosts) {
  // The hosts' SSH masters start side by side (as many at a time as the
  // workers allow), then each host is set to any user, side by side too.
  return cm::EachHostAtPrivilege(ctx, *env.ConnectionManager, *env.Io, hosts, {privilege::Unprivileged},
                                 {.Parallelism = env.Parallelism, .LoginsFirst = true});
}

// Opens no connections itself (Connect is false): the functions here call ConnectAtAnyPrivilege on
// the same hosts beforehand, and that order must be kept.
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
  // Before anything is installed: a run that ends before its last step
  // leaves the old version's removal owed.
  if (Removal) Removal->Note(env, FromVersion, DestVersion);
  if (base::core::Error err = ConnectAtAnyPrivilege(ctx, env, hosts)) return err;
  // A preinstalled path, when set, takes precedence over the package file: the metadata then comes
  // from the hosts instead of from the file.
  const bool preinstalled = !PreinstalledPath.empty();
  auto meta = preinstalled ? Packages->InspectPreinstalledPath(ctx, env, hosts, PreinstalledPath)
                           : Packages->InspectPackageFile(env, PackagePath);
  if (!meta.ok()) return meta.error();
  const pkg::Type type = meta->Type;
  // Checked while nothing is installed yet, so that a host without the needed directory stops the
  // step with all hosts unchanged.
  if (type.EQ(pkg::Tar)) {
    if (base::core::Error err = fleet::system::CheckHostsHaveTarInstallDir(hosts, meta->Name)) return err;
  }
  // Only success matters here; the list itself is not read. The check after the install needs the
  // same listing, so a host that cannot give one stops the step before any package is changed.
  auto listed = Packages->GetInstalledPackages(ctx, env, hosts, meta->Type);
  if (!listed.ok()) return listed.error();
  // A preinstalled server needs no package manager run at this point, so no root password is asked
  // for, even if the package type would need one.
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
          // Works on the hosts as stored now and copies over just the control program's path,
          // matched by ID. Writing back the copy read at the start would undo other changes made
          // to the file in the meantime.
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
  // Read anew, since the transaction before this may have stored new control program paths. An
  // install that reported success is not enough: the target must also be the version found on each
  // host.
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

// Describes the state after a run for the operator and suggests what to do next. Nothing here
// fails: a listing that cannot be had becomes a line of the note, and the advice that depends on
// it is held back. An upgrade to the same version gives an empty note.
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
      // A host missing from the listing is shown under "no version", together with hosts that have
      // no active package.
      std::string version = it == installed->end() ? "" : getActiveVersion(it->second);
      active[version.empty() ? "no version" : version].push_back(host->Hostname());
    }
    note += "\nActive on the hosts: " + Grouped(active);
  } else {
    note += "\nCould not list the hosts' packages: " + installed.error().Message();
  }
  // Together these choose the advice. All nodes on the target: no restart is needed. Some on it:
  // only the finish command. None on it: the finish command and the way back. If one node cannot
  // tell its version, known is false and only the finish command remains.
  bool known = true, on_target = false, all_on_target = true;
  auto runs = NodeRuns ? NodeRuns(ctx, env) : NodeVersions(ctx, env);
  if (runs.ok()) {
    std::map<std::string, std::vector<std::string>> running;
    for (const NodeRun& run : *runs) {
      known = known && !run.Err;
      running[run.Err ? "no version it could tell" : run.Version].push_back(run.Node);
      // A version that does not parse counts as not on the target, so it also prevents the claim
      // that every node runs it.
      auto parsed = base::text::ParseSemVer(run.Version);
      const bool on = parsed.ok() && base::text::CompareSemVer(*parsed, DestVersion) == 0;
      on_target = on_target || on;
      all_on_target = all_on_target && on;
    }
    note += "\nThe nodes run: " + Grouped(running);
  } else {
    known = false;
    note += "\nCould not list the nodes: " + runs.error().Message();
  }
  // The run did not get to removing the old version, which no node runs.
  bool old_held = false;
  // One host that still has the old version is enough. The comparison is on the version's exact
  // text.
  if (installed.ok()) {
    for (const auto& [host, packages] : *installed) {
      for (const auto& p : packages) old_held = old_held || p.Version == FromVersion.String();
    }
  }
  // on_target is needed beside all_on_target, which stays true for an empty list of nodes. Without
  // it, a cluster with no nodes would be told that every node runs the target.
  if (known && on_target && all_on_target) {
    // The upgrade command would restart every node once more, for nothing.
    note += fmt::format("\nEvery node runs {} already: no node needs the upgrade's restart again.", target);
    // The promise that the next upgrade removes the package rests on the owed-removal note, so it
    // is made only when this step has a Removal.
    if (Removal && old_held) {
      note += fmt::format(
          "\nquarneldb-server {} stays installed as well, and no node runs it: the next upgrade removes it, as does "
          "plenk-deploy uninstall --version {} --all",
          FromVersion.String(), FromVersion.String());
    }
  } else if (!FinishCommand.empty()) {
    note += "\nTo finish the upgrade: " + FinishCommand;
  }
  // Going back means uninstalling the target, which would take the server from a node already
  // running it. It is offered only when each listed node told its version and none is on the
  // target.
  if (known && !on_target) {
    note += fmt::format("\nTo go back to {} instead (no node runs {}): plenk-deploy uninstall --version {} --all",
                        FromVersion.String(), target, target);
  }
  return note;
}

std::string StepUninstallPackage::Name() const {
  return fmt::format("Uninstall old version of quarneldb-server {} on all hosts", OldVersion.String());
}

// Returns no error on any path: by now the old package is only a leftover, so problems become
// warnings. The early returns skip Done, which keeps the removal owed for a later run.
base::core::Error StepUninstallPackage::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                base::concurrency::WarningTracker& warnings) {
  // A node still on the old version (a restart that brought it back on it)
  // would lose its server: the package stays until no node runs it.
  auto still = NodesOnVersion ? NodesOnVersion(ctx, env, OldVersion) : NodesRunningVersion(ctx, env, OldVersion);
  // Not knowing is treated like a node still on the old version: the package stays.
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
    return {};
  }
  // Removed, or kept at the operator's word: nothing is owed.
  if (Removal) Removal->Done();
  return {};
}

// Success means removed, declined or no hosts to remove it from; the calling step clears the owed
// removal in all three cases. Only a failure along the way returns an error.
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
    // An upgrade to a preinstalled server has not asked for root so far, so the operator is asked
    // before this first need for it. With an ordinary package, the install step has already
    // prompted when root was needed. Types that need no root are removed without a question.
    if (upgradeToPreinstalled) {
      auto yes = env.Io->Confirm(
          fmt::format("Would you like to uninstall the old version of dravik-server({})? This action will require "
                      "root privileges",
                      version),
          true);
      // A question that could not be asked is an error and leaves the removal owed, unlike a no.
      if (!yes.ok()) return yes.error();
      if (!*yes) {
        env.Io->Println("Skipped uninstalling the old package").Ignore();
        return {};
      }
    }
    if (base::core::Error err = PromptSudoForHosts(ctx, env, hosts)) return err;
  }
  return UninstallOn(ctx, env, packages, version, hosts, type);
}

}  // namespace traskel::ops::upgrade
