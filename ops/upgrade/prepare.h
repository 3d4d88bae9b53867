// The target package of an upgrade: from a release of the release service
// (resolved, confirmed and downloaded with its digest checked), from a
// package file here, or from a directory that already holds the unpacked
// server on every host; and the comparison with what the cluster runs.
#pragma once

#include <utility>
#include <vector>

#include "fleet/brisel/brisel.h"
#include "ops/upgrade/records.h"

namespace upgrade_steps {

using PreparedPackage = std::pair<PackageInfo, CompareVersions>;

// Connects every registered host first. With no source given, the results
// are empty and there is no error.
util::Result<PreparedPackage> PrepareInstallation(const util::ContextPtr& ctx, Env& env, const UpgradeOptions& options,
                                                  LowLevelCommands& lowlevel);

util::Result<PreparedPackage> PrepareInstallationWithVersion(const util::ContextPtr& ctx, Env& env,
                                                             const UpgradeOptions& options, LowLevelCommands& lowlevel,
                                                             const std::vector<traskel::system::HostPtr>& hosts);
util::Result<PreparedPackage> PrepareInstallationWithPath(const util::ContextPtr& ctx, Env& env,
                                                          const UpgradeOptions& options, LowLevelCommands& lowlevel,
                                                          const std::vector<traskel::system::HostPtr>& hosts);
util::Result<PreparedPackage> PrepareInstallationWithPreinstalled(const util::ContextPtr& ctx, Env& env,
                                                                  const UpgradeOptions& options,
                                                                  LowLevelCommands& lowlevel,
                                                                  const std::vector<traskel::system::HostPtr>& hosts);

// The question asked before a download.
std::string upgradeCommitMessageDownload(const UpgradeOptions& options, const traskel::brisel::PackageSpec& spec);

// The release flag value as the release client takes it.
traskel::brisel::ReleaseSpec ToBriselSpec(const ReleaseSpec& spec);

}  // namespace upgrade_steps
