// The target package of an upgrade: from a release of the release service
// (resolved, confirmed and downloaded with its digest checked), from a
// package file here, or from a directory that already holds the unpacked
// server on every host; and the comparison with what the cluster runs.
#pragma once

#include <utility>
#include <vector>

#include "fleet/brisel/brisel.h"
#include "ops/upgrade/records.h"

namespace traskel::ops::upgrade {

using PreparedPackage = std::pair<PackageInfo, CompareVersions>;

// Connects every registered host first. With no source given, the results
// are empty and there is no error.
base::core::Result<PreparedPackage> PrepareInstallation(const base::core::ContextPtr& ctx, Env& env,
                                                        const UpgradeOptions& options, PackageCommands& packages);

base::core::Result<PreparedPackage> PrepareInstallationWithVersion(const base::core::ContextPtr& ctx, Env& env,
                                                                   const UpgradeOptions& options,
                                                                   PackageCommands& packages,
                                                                   const std::vector<fleet::system::HostPtr>& hosts);
base::core::Result<PreparedPackage> PrepareInstallationWithPath(const base::core::ContextPtr& ctx, Env& env,
                                                                const UpgradeOptions& options,
                                                                PackageCommands& packages,
                                                                const std::vector<fleet::system::HostPtr>& hosts);
base::core::Result<PreparedPackage> PrepareInstallationWithPreinstalled(
    const base::core::ContextPtr& ctx, Env& env, const UpgradeOptions& options, PackageCommands& packages,
    const std::vector<fleet::system::HostPtr>& hosts);

// The question asked before a download.
std::string upgradeCommitMessageDownload(const UpgradeOptions& options, const fleet::brisel::PackageSpec& spec);

// The release flag value as the release client takes it.
fleet::brisel::ReleaseSpec ToBriselSpec(const ReleaseSpec& spec);

}  // namespace traskel::ops::upgrade
