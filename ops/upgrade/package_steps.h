// The package work of an upgrade: the target package goes onto every
// registered host and becomes the active version before any node restarts;
// the old version is removed at the end. Neither has anything to undo.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/env/leftovers.h"
#include "ops/upgrade/engine.h"
#include "ops/upgrade/version_checks.h"

namespace traskel::ops::upgrade {

// The version check after the install fails with this text after the list
// of hosts where the target did not become active.
inline constexpr std::string_view kNotActivatedText =
    "the dravikctl binary is not linked to the target version.\nYou must reset dravikctlPath in the Traskel "
    "stateFile by either removing it or pointing it to the newly installed version.\nAlso check that the "
    "target version is marked as current in the tarInstallState file";

// The removal of the old version that an upgrade owes once its nodes have
// left it. It is written down on this machine before the target is
// installed and dropped once the old version is gone (or the operator chose
// to keep it). A run that ends before (killed, interrupted, failed in its
// last steps) leaves the note, and a later upgrade over the same cluster
// removes the old version once no node runs it (FinishOwedRemovals).
class OldVersionRemoval {
 public:
  // Writes the note (once; a note that cannot be written is only logged).
  void Note(Env& env, const base::text::SemVer& old_version, const base::text::SemVer& target);
  // The old version is gone: the note goes.
  void Done();
  bool Noted() const { return note_ != nullptr; }

 private:
  std::unique_ptr<model::env::RunNote> note_;
};
using OldVersionRemovalPtr = std::shared_ptr<OldVersionRemoval>;

// Where the notes of owed removals are kept: beside the undo journals in the
// tool's data directory; empty when none are kept.
std::string OwedRemovalsDir(const Env& env);

using NodesOnVersionFunc = std::function<base::core::Result<std::vector<std::string>>(const base::core::ContextPtr&,
                                                                                      Env&, const base::text::SemVer&)>;

// Before an upgrade: each old version that an earlier upgrade of this
// cluster owed and whose run is gone is removed from the hosts that hold
// it, once no node runs it (asked first; --yes removes it). A version no
// host holds any more is forgotten; one that nodes still run, or whose
// removal failed or was declined, stays owed. Nothing here stops the run.
void FinishOwedRemovals(const base::core::ContextPtr& ctx, Env& env, PackageCommands& packages,
                        const NodesOnVersionFunc& nodes_on_version = nullptr);

class StepInstallPackage : public Step {
 public:
  StepInstallPackage(std::string packagePath, base::text::SemVer destVersion, std::string preinstalledPath,
                     PackageCommandsPtr packages)
      : PackagePath(std::move(packagePath)),
        DestVersion(std::move(destVersion)),
        PreinstalledPath(std::move(preinstalledPath)),
        Packages(std::move(packages)) {}
  std::string PackagePath;
  base::text::SemVer DestVersion;
  std::string PreinstalledPath;
  PackageCommandsPtr Packages;
  // What the cluster ran before, and the command that runs this upgrade
  // again: for the note after a run that did not succeed.
  base::text::SemVer FromVersion;
  std::string FinishCommand;
  // What each node runs (NodeVersions when unset).
  std::function<base::core::Result<std::vector<NodeRun>>(const base::core::ContextPtr&, Env&)> NodeRuns;
  // The old version's removal that the run's last step makes, when it is
  // planned: noted before anything is installed.
  OldVersionRemovalPtr Removal;

  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override;
  // The package stays (a run keeps what it installed): which version is
  // active on which hosts, which nodes run which version, and the commands
  // that finish the upgrade or, while no node runs the target, go back.
  std::string LeftAfterRun(const base::core::ContextPtr& ctx, Env& env) override;
  // The target must be the active version on every registered host; a host
  // where it is not fails the run before anything restarts (an error that
  // is not retryable, and that says what was installed).
  base::core::Error CheckVersionPostInstall(const base::core::ContextPtr& ctx, Env& env, const PackageMetadata& meta);
};

class StepUninstallPackage : public Step {
 public:
  StepUninstallPackage(base::text::SemVer oldVersion, bool upgradeToPreinstalled, PackageCommandsPtr packages)
      : OldVersion(std::move(oldVersion)),
        UpgradeToPreinstalled(upgradeToPreinstalled),
        Packages(std::move(packages)) {}
  base::text::SemVer OldVersion;
  bool UpgradeToPreinstalled;
  PackageCommandsPtr Packages;
  // The nodes that run a version now ("'host':port"); the old version is
  // removed only when none does.
  NodesOnVersionFunc NodesOnVersion;
  // Noted by the install step; done once the old version is gone.
  OldVersionRemovalPtr Removal;

  // A failure only becomes a warning: the new version runs already.
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override;
};

base::core::Error tryUninstall(const base::core::ContextPtr& ctx, Env& env, PackageCommands& packages,
                               const std::string& version, bool upgradeToPreinstalled);

// Connects every host and lets any user run commands on it; the first
// failure is returned.
base::core::Error ConnectAtAnyPrivilege(const base::core::ContextPtr& ctx, Env& env,
                                        const std::vector<fleet::system::HostPtr>& hosts);
// Raises every host to root for the package manager; the first failure is
// returned and later hosts are not asked.
base::core::Error PromptSudoForHosts(const base::core::ContextPtr& ctx, Env& env,
                                     const std::vector<fleet::system::HostPtr>& hosts);

}  // namespace traskel::ops::upgrade
