/*
 * Turns the options of an upgrade and the compared versions into ordered lists of steps. The
 * version rules come first, so a refused jump ends before a step is created; the preliminary, main
 * and final lists are then filled in the order in which their steps are appended. An online plan
 * also carries a fallback, made by a second pass through the same builder with offline options.
 * Building needs neither context nor environment; GetSteps adds the initialisation that does. When
 * the old version is to be removed, the install and uninstall steps of one plan share a single
 * removal record.
 */
#include "ops/upgrade/step_lists.h"

#include <fmt/format.h>

#include <tuple>

#include "base/text/semver.h"
#include "base/text/shellquote.h"
#include "db/dravik/server_version.h"
#include "ops/upgrade/columnstore.h"
#include "ops/upgrade/config_steps.h"
#include "ops/upgrade/leaf_steps.h"
#include "ops/upgrade/package_steps.h"
#include "ops/upgrade/prechecks.h"
#include "ops/upgrade/prepare.h"
#include "ops/upgrade/restart_steps.h"
#include "ops/upgrade/work_steps.h"

namespace traskel::ops::upgrade {
namespace {

// Range bounds written with "-0" take every pre-release of their version,
// so they compare major, minor and patch alone.
auto Triple(const base::text::SemVer& v) { return std::tie(v.major, v.minor, v.patch); }
// Compares major first, then minor, then patch, so 7.0.14 is at least 6.8.19 although its minor
// and patch are lower.
bool AtLeast(const base::text::SemVer& v, uint64_t major, uint64_t minor, uint64_t patch) {
  return Triple(v) >= std::make_tuple(major, minor, patch);
}
bool Below(const base::text::SemVer& v, uint64_t major, uint64_t minor, uint64_t patch) {
  return !AtLeast(v, major, minor, patch);
}
bool Minor(const base::text::SemVer& v, uint64_t major, uint64_t minor) { return v.major == major && v.minor == minor; }

// The upper bound is open, and a pre-release of 7.0.0 already falls outside the line.
bool In6Line(const base::text::SemVer& v) { return AtLeast(v, 6, 0, 0) && Below(v, 7, 0, 0); }

// Returns the general StepPtr, so a step whose own fields must be set after construction is made
// with std::make_shared directly and appended afterwards.
template <class T, class... Args>
StepPtr MakeStep(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

// The lockdown stands before the early return: skipping the pre-checks drops the checks and the
// first snapshot, but an online run that needs the lock still takes it.
void SetPreliminarySteps(UpgradeSteps& plan, const UpgradeOptions& o, const CompareVersions& v) {
  if (o.Online && NeedsLockdown(v.CurrentVersion)) plan.preliminarySteps.Append({MakeStep<StepPrepareForOnlineUpgrade>()});
  if (o.SkipPreChecks) return;
  plan.preliminarySteps.Append({MakeStep<StepHealthCheck>(o.Online), MakeStep<StepCheckNoRebalance>()});
  if (upgradingToDravik7(v)) {
    plan.preliminarySteps.Append({MakeStep<StepCheckDurability>(), MakeStep<StepCheckDR>(), MakeStep<StepCheckColumnstore>()});
  }
  if (!o.PreinstalledPath.empty()) plan.preliminarySteps.Append({MakeStep<StepCheckPreinstalledPkg>(o.PreinstalledPath)});
  plan.preliminarySteps.Append({MakeStep<StepSnapshotDatabases>("before the upgrade")});
}

// `forRecovery` changes no order here. It is handed to the sync replication step and decides
// whether the offline path tolerates a refused variable.
void SetMainSteps(UpgradeSteps& plan, const UpgradeOptions& o, const CompareVersions& v, bool forRecovery) {
  const std::string leaf_failure_detection = v.NeedsUpgrade ? "OFF" : "";
  plan.mainSteps.Append({MakeStep<StepWriteTraskelVersion>()});
  if (upgradingToDravik7(v)) plan.mainSteps.Append({MakeStep<StepUpgradeDatabasesToSyncReplication>(forRecovery)});
  plan.mainSteps.Append({MakeStep<StepEscalatePrivilegesSystemd>()});
  auto config = std::make_shared<StepUpdateConfig>();
  config->LeafFailureDetection = leaf_failure_detection;
  if (o.Online) {
    config->AutoAttach = "OFF";
    config->AttachRebalanceDelaySeconds = "86400";
    config->DistributedConnectTimeout = "150";
    plan.mainSteps.Append({config});
    // Group 1 is detached, upgraded and attached again before group 2 is touched, so the two
    // groups are not taken out together. Running the detaches side by side would break that.
    for (int group : {1, 2}) {
      plan.mainSteps.Append({MakeStep<StepDetachLeaves>(group), MakeStep<StepUpgradeLeaves>(group, o.DisableAutoRestart),
                             MakeStep<StepAttachLeaves>(group)});
    }
    // Aggregators follow once both leaf groups are done, and the master comes last.
    plan.mainSteps.Append(
        {MakeStep<StepUpgradeAggregators>(o.DisableAutoRestart), MakeStep<StepUpgradeMaster>(o.DisableAutoRestart)});
  } else {
    // In the fallback a variable the master refuses is reported and passed over, so the cluster
    // upgrade after it still runs; in an offline run the user asked for, the same refusal ends the
    // step.
    config->IgnoreFailure = forRecovery;
    plan.mainSteps.Append({config, MakeStep<StepUpgradeCluster>(o.DisableAutoRestart)});
  }
}

// Packages are named by version: a build of the version the cluster runs
// replaces that version's package, which the nodes then run, so there is
// no old package to remove.
bool RemovesOldVersion(const UpgradeOptions& o, const CompareVersions& v) {
  return v.NeedsUpgrade && !o.SkipUninstall && base::text::CompareSemVer(v.CurrentVersion, v.NewVersion) != 0;
}

// `removal` is non-null exactly when RemovesOldVersion holds, because BuildPlan tests the same
// condition. Keep the two in agreement, or the uninstall step would be given a null record.
void SetFinalSteps(UpgradeSteps& plan, const UpgradeOptions& o, const CompareVersions& v,
                   const PackageCommandsPtr& packages, const OldVersionRemovalPtr& removal) {
  // With true the step also runs WAIT FOR UPGRADE on the master, which is wanted only when the run
  // crosses into the new major line.
  plan.finalSteps.Append({MakeStep<StepWaitForRecovery>(upgradingToDravik7(v))});
  if (upgradingToDravik7(v)) plan.finalSteps.Append({MakeStep<StepUpgradeVariables>()});
  plan.finalSteps.Append({MakeStep<StepSnapshotDatabases>("after the upgrade")});
  if (o.Online) plan.finalSteps.Append({MakeStep<StepRebalancePartitions>()});
  // Uninstalling is the last step, so the old package stays in place until the steps before it
  // have finished.
  if (RemovesOldVersion(o, v)) {
    auto uninstall = std::make_shared<StepUninstallPackage>(v.CurrentVersion, !o.PreinstalledPath.empty(), packages);
    uninstall->Removal = removal;
    plan.finalSteps.Append({uninstall});
  }
}

}  // namespace

std::string UpgradeCommandLine(const UpgradeOptions& o) {
  std::string line = "plenk-deploy upgrade";
  // The recovery plan runs offline; the run that was asked for is online.
  if (o.Online) line += " --online";
  // Only one package source is written, in the order file, version, preinstalled directory. Paths
  // are quoted so that one with a space remains a single argument.
  if (!o.FilePath.empty()) {
    line += " --file-path " + base::text::Shellquote(o.FilePath);
  } else if (o.Version.IsSet) {
    line += " --version " + base::text::Shellquote(ToBriselSpec(o.Version).String());
  } else if (!o.PreinstalledPath.empty()) {
    line += " --preinstalled-path " + base::text::Shellquote(o.PreinstalledPath);
  }
  if (o.ForcePackageFormat) line += " --force-package-format " + o.ForcePackageFormat->String();
  if (o.SkipVersionCheck) line += " --skip-version-check";
  if (o.DisableAutoRestart) line += " --disable-auto-restart";
  if (o.SkipUninstall) line += " --skip-uninstall";
  return line;
}

// True only when the run crosses the boundary version: the current one lies below it and the new
// one at or above it. Two versions on the same side give false.
bool upgradingToDravik7(const CompareVersions& v) {
  return base::text::CompareSemVer(v.CurrentVersion, kFirstRepllogVersion) < 0 &&
         base::text::CompareSemVer(v.NewVersion, kFirstRepllogVersion) >= 0;
}

// For example, 6.8.19 to 7.5.0 is refused, while 6.8.19 to 7.3.2 and 7.3.2 to 7.5.0 both pass.
base::core::Error checkTwoStepUpgradeNeeded(const CompareVersions& v) {
  if (In6Line(v.CurrentVersion) && AtLeast(v.NewVersion, 7, 5, 0)) {
    return base::core::Errorf(
        "direct upgrade from 6.x to 7.5+ is not supported, please do a two-step upgrade from {} to 7.3 and then to {}",
        v.CurrentVersion.String(), v.NewVersion.String());
  }
  return {};
}

base::core::Error checkOnlineUpgradeRules(const CompareVersions& v) {
  const base::text::SemVer& cur = v.CurrentVersion;
  // This depends on the current version alone: 7.0.7 is refused whatever the target, and 7.0.8
  // passes.
  if (AtLeast(cur, 7, 0, 0) && Below(cur, 7, 0, 8)) {
    return base::core::MakeError("online upgrade is disabled from all versions from 7.0.0 and below 7.0.8");
  }
  const bool into7_from6 = AtLeast(v.NewVersion, 7, 0, 0) && In6Line(cur);
  // Each minor has its own lowest patch, so 6.8.5 is refused although it is newer than 6.7.28. A
  // move within 6.x is not held to this.
  const bool allowed_from = (Minor(cur, 6, 7) && AtLeast(cur, 6, 7, 28)) || (Minor(cur, 6, 8) && AtLeast(cur, 6, 8, 19));
  if (into7_from6 && !allowed_from) {
    return base::core::MakeError("online upgrade from 6.x to 7.0+ is allowed only from 6.7.28+ or 6.8.19+");
  }
  if (into7_from6 && !AtLeast(v.NewVersion, 7, 0, 14)) {
    return base::core::MakeError("online upgrade from 6.x is allowed only to 7.0.14 or greater versions");
  }
  return {};
}

// The exempt ranges end at a different patch in each minor: 6.7.27, 6.8.18 and 7.0.15 go without
// the lock, while 6.7.28, 6.8.19, 7.0.16 and 7.1.0 take it.
bool NeedsLockdown(const base::text::SemVer& cur) {
  const bool exempt = Below(cur, 6, 7, 0) || (Minor(cur, 6, 7) && Below(cur, 6, 7, 28)) ||
                      (Minor(cur, 6, 8) && Below(cur, 6, 8, 19)) || (Minor(cur, 7, 0) && Below(cur, 7, 0, 16));
  return !exempt;
}

base::core::Result<std::shared_ptr<UpgradeSteps>> BuildPlan(const UpgradeOptions& o, PackageCommandsPtr packages,
                                                            bool forRecovery, const CompareVersions& v,
                                                            const PackageInfo& package) {
  auto plan = std::make_shared<UpgradeSteps>();
  plan->compareVersions = v;
  plan->online = o.Online;
  if (base::core::Error err = checkTwoStepUpgradeNeeded(v)) {
    return base::core::Wrapf(err, "Cannot perform upgrade from the current version {} to the new version {}",
                             v.CurrentVersion.String(), v.NewVersion.String());
  }
  if (o.Online) {
    if (base::core::Error err = checkOnlineUpgradeRules(v)) {
      return base::core::Wrapf(err, "Cannot perform online upgrade from the current version {} to the new version {}",
                               v.CurrentVersion.String(), v.NewVersion.String());
    }
  }
  const bool package_given = !o.FilePath.empty() || o.Version.IsSet || !o.PreinstalledPath.empty();
  // A null `packages` is accepted only for a plan with no version change and no package named.
  if ((v.NeedsUpgrade || package_given) && !packages)
    return base::core::MakeError("no package commands to upgrade with");
  SetPreliminarySteps(*plan, o, v);
  if (!o.PreCheckOnly) {
    // The install notes the old version's removal, which the last step
    // makes.
    auto removal = RemovesOldVersion(o, v) ? std::make_shared<OldVersionRemoval>() : nullptr;
    // A package that brings no upgrade adds no install step, and the remaining main steps still
    // run. When there is one, it heads the main list.
    if (v.NeedsUpgrade && package_given) {
      auto install =
          std::make_shared<StepInstallPackage>(package.PackagePath, package.Version, o.PreinstalledPath, packages);
      install->FromVersion = v.CurrentVersion;
      install->FinishCommand = UpgradeCommandLine(o);
      install->Removal = removal;
      plan->mainSteps.Append({install});
    }
    SetMainSteps(*plan, o, v, forRecovery);
    SetFinalSteps(*plan, o, v, packages, removal);
    if (o.Online) {
      UpgradeOptions offline;
      offline.Version = o.Version;
      offline.FilePath = o.FilePath;
      offline.PreinstalledPath = o.PreinstalledPath;
      offline.ForcePackageFormat = o.ForcePackageFormat;
      offline.DisableAutoRestart = o.DisableAutoRestart;
      offline.SkipUninstall = o.SkipUninstall;
      // The nested call creates its own steps and its own removal record, so the fallback shares
      // only `packages` with the online plan. It ends there, since only an online plan builds a
      // fallback.
      auto recovery = BuildPlan(offline, packages, true, v, package);
      if (!recovery.ok()) return recovery.error();
      (*recovery)->preliminarySteps.Clear();
      plan->recoverySteps = *recovery;
    }
  }
  return plan;
}

base::core::Result<std::shared_ptr<UpgradeSteps>> GetSteps(const base::core::ContextPtr& ctx, Env& env,
                                                           const UpgradeOptions& o, PackageCommandsPtr packages,
                                                           bool forRecovery, const CompareVersions& v,
                                                           const PackageInfo& package) {
  auto plan = BuildPlan(o, std::move(packages), forRecovery, v, package);
  if (!plan.ok()) return plan.error();
  // Initialises the fallback plan too.
  if (base::core::Error err = (*plan)->Init(ctx, env)) return err;
  return plan;
}

base::core::Result<std::pair<PackageInfo, CompareVersions>> GetPackageInfo(const base::core::ContextPtr& ctx, Env& env,
                                                                           const UpgradeOptions& options,
                                                                           PackageCommandsPtr packages) {
  // Must come before the dereference below. Unlike BuildPlan, this refuses null whatever the
  // options are.
  if (!packages) return base::core::MakeError("no package commands to upgrade with");
  return PrepareInstallation(ctx, env, options, *packages);
}

}  // namespace traskel::ops::upgrade
