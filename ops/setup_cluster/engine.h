// The one routine behind every cluster set-up: read the running cluster,
// check the request against it, plan, show and confirm, execute with
// optional rollback, and print the final state.
#pragma once

#include "ops/setup_cluster/plan.h"

namespace traskel::ops::setup_cluster {

// `requested` is the engine's own copy. Nothing on a host changes before the
// confirmation; a downloaded package file is removed before it returns.
base::core::Error SetupClusterYAML(Env& env, Commander& commander, ClusterConfig requested, bool rollback,
                                   bool confirm);

// The deploy program's set-up operations: its package operations joined
// with the host registration of plenk-traskel-config.
class DeployCommander final : public Commander {
 public:
  base::core::Result<fleet::pkg::Type> DetectPackageManager(const base::core::ContextPtr& ctx, Env& env,
                                                            const std::vector<HostPtr>& hosts) override;
  base::core::Result<std::map<HostPtr, std::string>> GetDefaultInstallDir(const base::core::ContextPtr& ctx, Env& env,
                                                                          const std::vector<HostPtr>& hosts) override;
  package_utils::CollectedPackages GetInstalledPackages(const base::core::ContextPtr& ctx, Env& env,
                                                        const std::vector<HostPtr>& hosts,
                                                        fleet::pkg::Type type) override;
  base::core::Result<fleet::pkg::Metadata> InspectPackageFile(Env& env, const std::string& path) override;
  base::core::Result<fleet::pkg::Metadata> InspectPreinstalledPath(const base::core::ContextPtr& ctx, Env& env,
                                                                   const std::vector<HostPtr>& hosts,
                                                                   const std::string& path) override;
  base::core::Error Install(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host, fleet::pkg::Type type,
                            const std::string& path, bool is_preinstalled, bool set_active) override;
  base::core::Result<HostPtr> RegisterHost(Env& env, HostPtr host) override;
  base::core::Error UninstallOne(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                                 fleet::pkg::Type type, const std::string& version) override;
  base::core::Error UnregisterHosts(Env& env, const std::vector<HostPtr>& hosts) override;
  base::core::Result<bool> RemoveUnfinishedInstall(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                                                   fleet::pkg::Type type, const std::string& version) override;
};

}  // namespace traskel::ops::setup_cluster
