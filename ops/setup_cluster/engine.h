// The one routine behind every cluster set-up: read the running cluster,
// check the request against it, plan, show and confirm, execute with
// optional rollback, and print the final state.
#pragma once

#include "ops/setup_cluster/plan.h"

namespace deploy::setup_cluster {

// `requested` is the engine's own copy. Nothing on a host changes before the
// confirmation; a downloaded package file is removed before it returns.
util::Error SetupClusterYAML(Env& env, Commander& commander, ClusterConfig requested, bool rollback,
                             bool confirm);

// The deploy program's set-up operations: its package operations joined
// with the host registration of plenk-traskel-config.
class DeployCommander final : public Commander {
 public:
  util::Result<pkg::Type> DetectPackageManager(const util::ContextPtr& ctx, Env& env,
                                               const std::vector<HostPtr>& hosts) override;
  util::Result<std::map<HostPtr, std::string>> GetDefaultInstallDir(const util::ContextPtr& ctx, Env& env,
                                                                    const std::vector<HostPtr>& hosts) override;
  traskel::package_utils::CollectedPackages GetInstalledPackages(const util::ContextPtr& ctx, Env& env,
                                                                 const std::vector<HostPtr>& hosts,
                                                                 pkg::Type type) override;
  util::Result<pkg::Metadata> InspectPackageFile(Env& env, const std::string& path) override;
  util::Result<pkg::Metadata> InspectPreinstalledPath(const util::ContextPtr& ctx, Env& env,
                                                      const std::vector<HostPtr>& hosts,
                                                      const std::string& path) override;
  util::Error Install(const util::ContextPtr& ctx, Env& env, const HostPtr& host, pkg::Type type,
                      const std::string& path, bool is_preinstalled, bool set_active) override;
  util::Result<HostPtr> RegisterHost(Env& env, HostPtr host) override;
  util::Error UninstallOne(const util::ContextPtr& ctx, Env& env, const HostPtr& host, pkg::Type type,
                           const std::string& version) override;
  util::Error UnregisterHosts(Env& env, const std::vector<HostPtr>& hosts) override;
  util::Result<bool> RemoveUnfinishedInstall(const util::ContextPtr& ctx, Env& env, const HostPtr& host, pkg::Type type,
                                             const std::string& version) override;
};

}  // namespace deploy::setup_cluster
