/*
 * Defines the upgrade command: its flags, the check of their combinations, and the run itself.
 * Parsed flags are checked first, where a missing package source is filled with the default
 * version, and then copied into the options that the upgrade steps take. The run finishes what
 * earlier runs left, finds the package, builds the steps, asks for confirmation and only then
 * executes them. An error from any of these stages that is checked ends the run and is returned.
 */
#include "programs/deploy/upgrade/upgrade_command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/core/errors.h"
#include "base/flags/paths.h"
#include "base/flags/value.h"
#include "base/io/api.h"
#include "fleet/brisel/brisel.h"
#include "fleet/pkg/types.h"
#include "model/cluster/snapshot.h"
#include "model/env/env.h"
#include "model/outputv1/common.h"
#include "ops/upgrade/package_steps.h"
#include "ops/upgrade/step_lists.h"
#include "ops/upgrade/undo_journal.h"

namespace traskel::programs::deploy::upgrade {

using model::env::Env;

namespace {

// Used only in the help text of --preinstalled-path; CheckFlags does not test the path against it.
constexpr std::string_view kPreinstalledForm =
    "must be of the form 'quarneldb-server-<version>*' or 'dravik-server-<version>*'";

// Filled by the command line parser through the bindings in Upgrade. A new flag needs a binding
// there and, to reach the steps, a line in OptionsOf.
struct Flags {
  base::flags::PflagAbsPath FilePath;
  fleet::pkg::PflagPackageType ForcePackageFormat;
  fleet::brisel::ReleaseSpec Version;
  base::flags::PflagAbsPath PreinstalledPath;
  bool Online = false;
  bool SkipPreChecks = false;
  bool SkipVersionCheck = false;
  bool PreCheckOnly = false;
  bool DisableAutoRestart = false;
  bool SkipUninstall = false;
};

base::core::Error Incompatible(const char* a, const char* b) {
  return base::core::Make<base::core::IncompatibleFlagsError>("upgrade", a, b);
}

// Takes the flags by mutable reference because it may set Version. RunUpgrade relies on that
// default, so the check has to come first.
base::core::Error CheckFlags(Env& env, Flags& f) {
  const bool file = !f.FilePath.Path().empty();
  const bool preinstalled = !f.PreinstalledPath.Path().empty();
  if (f.Version.IsSet() && file) return Incompatible("--version", "--file-path");
  if (f.Online && !env.Io->IsInteractive()) {
    return base::core::MakeError(
        "the online upgrade is not available in non-interactive mode, arguments --online and --yes cannot be used "
        "together");
  }
  // Only a run that names no source gets the default tag. With --preinstalled-path alone Version
  // stays unset, so the later test of Version against that path fires only for a version the
  // operator typed.
  if (!file && !f.Version.IsSet() && !preinstalled) f.Version.Set(fleet::brisel::kDefaultTag).Ignore();
  if (f.SkipPreChecks && f.PreCheckOnly) return Incompatible("--internal-skip-upgrade-precheck", "--precheck-only");
  if (file && preinstalled) return Incompatible("--file-path", "--preinstalled-path");
  if (f.Version.IsSet() && preinstalled) return Incompatible("--version", "--preinstalled-path");
  if (f.ForcePackageFormat.PackageManager() && preinstalled) {
    return Incompatible("--force-package-format", "--preinstalled-path");
  }
  return {};
}

ops::upgrade::UpgradeOptions OptionsOf(const Flags& f) {
  ops::upgrade::UpgradeOptions o;
  // Left at its initial value when no version is set, which after CheckFlags means that a file or
  // a preinstalled path is the source.
  if (f.Version.IsSet()) o.Version = {f.Version.Channel, f.Version.Tag, true};
  o.FilePath = f.FilePath.Path();
  o.PreinstalledPath = f.PreinstalledPath.Path();
  o.ForcePackageFormat = f.ForcePackageFormat.PackageManager();
  o.Online = f.Online;
  o.SkipPreChecks = f.SkipPreChecks;
  o.SkipVersionCheck = f.SkipVersionCheck;
  o.SkipUninstall = f.SkipUninstall;
  o.PreCheckOnly = f.PreCheckOnly;
  o.DisableAutoRestart = f.DisableAutoRestart;
  return o;
}

// Removes a downloaded package on every way out.
struct DeleteOnExit {
  // May be empty. Calling an empty std::function throws, and a throw from a destructor ends the
  // program, hence the test. Don't copy a filled object: each copy would call fn.
  std::function<void()> fn;
  ~DeleteOnExit() {
    if (fn) fn();
  }
};

// Expects flags that went through CheckFlags. The order matters: leftovers are settled before the
// cluster is judged, and nothing of the new upgrade's steps runs before the confirmation.
base::core::Error RunUpgrade(Env& env, const ops::upgrade::PackageCommandsPtr& packages, const Flags& flags) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  // What an unfinished run left is put back first: its values are not the
  // operator's, and a killed run may have left the master stopped.
  if (base::core::Error err = ops::upgrade::FinishUnfinishedRuns(ctx, env, ops::upgrade::Restorers(env))) return err;
  // A missing snapshot counts the same as a snapshot without a master.
  if (!env.Snapshot || !env.Snapshot->LookupHostByMaster(ctx).ok()) {
    return base::core::MakeError(
        "refusing to upgrade a cluster with no master aggregator, make sure that a master aggregator exists in this "
        "cluster and it shows up in 'plenk-admin list-nodes' before continuing");
  }
  // An old version that an earlier upgrade did not get to removing.
  if (packages) ops::upgrade::FinishOwedRemovals(ctx, env, *packages);
  // The pointer may be null, which skips the owed removals. Their outcome is not looked at here,
  // so it does not hold up the upgrade.
  const ops::upgrade::UpgradeOptions options = OptionsOf(flags);
  auto prepared = ops::upgrade::GetPackageInfo(ctx, env, options, packages);
  if (!prepared.ok()) return prepared.error();
  // These names refer into prepared, which therefore has to stay alive to the end of the function.
  auto& [package, versions] = *prepared;
  // Set up before the steps are built, so that a failed plan, a declined confirmation and a failed
  // run all delete the file too. Being declared before plan, it is destroyed after it, and the
  // steps are gone by the time the package is removed.
  DeleteOnExit cleanup{package.DeleteFile};
  auto plan = ops::upgrade::GetSteps(ctx, env, options, packages, false, versions, package);
  if (!plan.ok()) return plan.error();
  // Chosen by the same option as the call below, so the operator confirms the list that will run:
  // the pre-checks alone or the full upgrade.
  const std::string text = options.PreCheckOnly ? (*plan)->DryRunMessagePreChecks() : (*plan)->DryRunMessage();
  // An error here returns before the undo journal is opened, so an unconfirmed run leaves no
  // journal of its own.
  if (base::core::Error err = env.Io->CommitChanges(text)) return err;
  (*plan)->undo_journal = ops::upgrade::OpenJournal(env, "upgrade");
  base::core::Error err = options.PreCheckOnly ? (*plan)->RunPreChecks(ctx, env) : (*plan)->Run(ctx, env);
  if (err) return err;
  return env.Io->Output(model::outputv1::Success{});
}

}  // namespace

// The three lambdas bind the flags, check them and run the upgrade. They hold env by reference, so
// it must outlive the command, while packages is captured by value.
cli::Command Upgrade(Env& env, ops::upgrade::PackageCommandsPtr packages) {
  return cli::MakeCommand<Flags>(
      "upgrade", "Upgrade the version of `quarneldb-server` for an entire cluster", "",
      [](CLI::App& cmd, Flags& f) {
        base::flags::AddFlag(cmd, "--file-path", f.FilePath, "The quarneldb-server package to install");
        base::flags::AddFlag(cmd, "--force-package-format", f.ForcePackageFormat,
                             std::string(fleet::pkg::kForcePackageFormatDescription));
        base::flags::AddFlag(cmd, "--version", f.Version, "The version of quarneldb-server to install");
        base::flags::AddFlag(
            cmd, "--preinstalled-path", f.PreinstalledPath,
            fmt::format("The path to the folder ({}) that contains the quarneldb-server binaries. Depending "
                        "on the mode of cluster deployment, the folder contains either the unpacked tarball "
                        "file or the installed package file (Debian or RPM) of quarneldb-server. (ADVANCED)",
                        kPreinstalledForm));
        cmd.add_flag("--online", f.Online,
                     "Indicate whether an online upgrade should be performed. This requires High Availability to be "
                     "enabled on the cluster. Quarnel DB will be operational during the upgrade");
        // The empty group name hides the option from the help text; it is still parsed, and
        // CheckFlags refuses it together with --precheck-only.
        cmd.add_flag("--internal-skip-upgrade-precheck", f.SkipPreChecks, "Skip pre-checks")->group("");
        cmd.add_flag("--skip-version-check", f.SkipVersionCheck,
                     "Do not compare the version to be installed with the currently running quarneldb-server "
                     "version.\nUpgrading with this flag enabled may lead to an inoperative cluster and unrecoverable "
                     "data");
        cmd.add_flag("--precheck-only", f.PreCheckOnly,
                     "Check if the cluster is stable and an upgrade is possible but do not perform an upgrade");
        cmd.add_flag("--disable-auto-restart", f.DisableAutoRestart, "Disable automatic restart of dravikd on error");
        cmd.add_flag("--skip-uninstall", f.SkipUninstall,
                     "Do not remove the prior `dravik-server`/`quarneldb-server` version package after a successful "
                     "upgrade");
      },
      [&env](Flags& f) { return CheckFlags(env, f); },
      [&env, packages](Flags& f) { return RunUpgrade(env, packages, f); });
}

}  // namespace traskel::programs::deploy::upgrade
