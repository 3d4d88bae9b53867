// The plan of one run from its options and the compared versions: the
// version rules that refuse unsafe jumps, then the pre-check, main and final
// lists, and for an online run the offline fallback plan.
#pragma once

#include <memory>

#include "ops/upgrade/engine.h"
#include "ops/upgrade/records.h"

namespace traskel::ops::upgrade {

base::core::Result<std::shared_ptr<UpgradeSteps>> GetSteps(const base::core::ContextPtr& ctx, Env& env,
                                                           const UpgradeOptions& options, PackageCommandsPtr packages,
                                                           bool forRecovery, const CompareVersions& versions,
                                                           const PackageInfo& package);

// The plan as GetSteps builds it, before its steps are initialised.
base::core::Result<std::shared_ptr<UpgradeSteps>> BuildPlan(const UpgradeOptions& options, PackageCommandsPtr packages,
                                                            bool forRecovery, const CompareVersions& versions,
                                                            const PackageInfo& package);

// The target package from the release service, a package file or a
// preinstalled directory, compared with what the cluster runs.
base::core::Result<std::pair<PackageInfo, CompareVersions>> GetPackageInfo(const base::core::ContextPtr& ctx, Env& env,
                                                                           const UpgradeOptions& options,
                                                                           PackageCommandsPtr packages);

// The command line that runs an upgrade with `options` again.
std::string UpgradeCommandLine(const UpgradeOptions& options);

// Version rules.
bool upgradingToDravik7(const CompareVersions& versions);
base::core::Error checkTwoStepUpgradeNeeded(const CompareVersions& versions);
base::core::Error checkOnlineUpgradeRules(const CompareVersions& versions);
// Whether an online run from `current` locks the cluster down first.
bool NeedsLockdown(const base::text::SemVer& current);

}  // namespace traskel::ops::upgrade
