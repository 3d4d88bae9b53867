/*
 * Forwards the upgrade's package operations to the deploy commands, arguments unchanged, so that
 * the upgrade depends on its own interface alone. Results pass straight back except for the
 * installed-package listing, which is checked for completeness and rebuilt as a map from the host
 * ID's text to that host's packages. The adapter keeps no state besides its shared hold on the
 * commands.
 */
#include "ops/upgrade/lowlevel_adapter.h"

#include "ops/packages/commands.h"

namespace upgrade_steps {
namespace {

namespace pkg = traskel::system::pkg;

class DeployCommands : public LowLevelCommands {
 public:
  explicit DeployCommands(std::shared_ptr<deploy::lowlevel::Commands> commands) : commands_(std::move(commands)) {}

  util::Result<pkg::Type> DetectPackageManager(const util::ContextPtr& ctx, Env& env,
                                               const std::vector<traskel::system::HostPtr>& hosts) override {
    return commands_->DetectPackageManager(ctx, env, hosts);
  }

  // Gives either a listing of the hosts or an error, not a partial map: the completeness check
  // comes before the first entry is copied.
  util::Result<InstalledPackages> GetInstalledPackages(const util::ContextPtr& ctx, Env& env,
                                                       const std::vector<traskel::system::HostPtr>& hosts,
                                                       pkg::Type type) override {
    auto collected = commands_->GetInstalledPackages(ctx, env, hosts, type);
    // A host that did not answer may hold any version: never guess.
    if (util::Error err = collected.ErrWithUnlisted()) return err;
    InstalledPackages out;
    for (const auto& [id, packages] : collected.packages) {
      // Looking the entry up creates it, so a host that answered with no packages still appears,
      // with an empty list.
      auto& list = out[id.String()];
      for (const auto& p : packages) list.push_back({p.Name, p.Version, p.Active});
    }
    return out;
  }

  util::Result<PackageMetadata> InspectPackageFile(Env& env, const std::string& path) override {
    return commands_->InspectPackageFile(env, path);
  }

  util::Result<PackageMetadata> InspectPreinstalledPath(const util::ContextPtr& ctx, Env& env,
                                                        const std::vector<traskel::system::HostPtr>& hosts,
                                                        const std::string& path) override {
    return commands_->InspectPreinstalledPath(ctx, env, hosts, path);
  }

  util::Error Install(const util::ContextPtr& ctx, Env& env, const traskel::system::HostPtr& host, pkg::Type type,
                      const std::string& path, bool preinstalled, bool make_active) override {
    return commands_->Install(ctx, env, host, type, path, preinstalled, make_active);
  }

  util::Error UninstallOne(const util::ContextPtr& ctx, Env& env, const traskel::system::HostPtr& host,
                           pkg::Type type, const std::string& version) override {
    return commands_->UninstallOne(ctx, env, host, type, version);
  }

 private:
  // Not null: the factory below fills in a missing pointer before constructing the adapter, and
  // the methods dereference it unchecked.
  std::shared_ptr<deploy::lowlevel::Commands> commands_;
};

}  // namespace

LowLevelCommandsPtr NewDeployLowLevelCommands(std::shared_ptr<deploy::lowlevel::Commands> commands) {
  if (!commands) commands = std::make_shared<deploy::lowlevel::Commands>();
  return std::make_shared<DeployCommands>(std::move(commands));
}

}  // namespace upgrade_steps
