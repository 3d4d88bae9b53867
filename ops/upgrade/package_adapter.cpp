/*
 * Lets the upgrade steps run their package operations on the deploy tool's commands through the
 * upgrade's own interface. Most calls go through with arguments and result untouched; the listing
 * of installed packages is the exception, being refused when incomplete and then converted to the
 * upgrade's record types. The steps later look hosts up in that listing by the text of their ID.
 */
#include "ops/upgrade/package_adapter.h"

#include "ops/packages/commands.h"

namespace traskel::ops::upgrade {
namespace {

namespace pkg = fleet::pkg;

class DeployCommands : public PackageCommands {
 public:
  explicit DeployCommands(std::shared_ptr<packages::Commands> commands) : commands_(std::move(commands)) {}

  base::core::Result<pkg::Type> DetectPackageManager(const base::core::ContextPtr& ctx, Env& env,
                                                     const std::vector<fleet::system::HostPtr>& hosts) override {
    return commands_->DetectPackageManager(ctx, env, hosts);
  }

  base::core::Result<InstalledPackages> GetInstalledPackages(const base::core::ContextPtr& ctx, Env& env,
                                                             const std::vector<fleet::system::HostPtr>& hosts,
                                                             pkg::Type type) override {
    // The collected result can carry packages of some hosts beside failures of others, hence the
    // separate check before it is used.
    auto collected = commands_->GetInstalledPackages(ctx, env, hosts, type);
    // A host that did not answer may hold any version: never guess.
    if (base::core::Error err = collected.ErrWithUnlisted()) return err;
    InstalledPackages out;
    for (const auto& [id, packages] : collected.packages) {
      // Made before the packages are copied, so a host with none has an empty list instead of no
      // entry. The key must stay the ID's text, since the package steps search with the same
      // conversion.
      auto& list = out[id.String()];
      for (const auto& p : packages) list.push_back({p.Name, p.Version, p.Active});
    }
    return out;
  }

  base::core::Result<PackageMetadata> InspectPackageFile(Env& env, const std::string& path) override {
    return commands_->InspectPackageFile(env, path);
  }

  base::core::Result<PackageMetadata> InspectPreinstalledPath(const base::core::ContextPtr& ctx, Env& env,
                                                              const std::vector<fleet::system::HostPtr>& hosts,
                                                              const std::string& path) override {
    return commands_->InspectPreinstalledPath(ctx, env, hosts, path);
  }

  base::core::Error Install(const base::core::ContextPtr& ctx, Env& env, const fleet::system::HostPtr& host,
                            pkg::Type type, const std::string& path, bool preinstalled, bool make_active) override {
    return commands_->Install(ctx, env, host, type, path, preinstalled, make_active);
  }

  base::core::Error UninstallOne(const base::core::ContextPtr& ctx, Env& env, const fleet::system::HostPtr& host,
                                 pkg::Type type, const std::string& version) override {
    return commands_->UninstallOne(ctx, env, host, type, version);
  }

 private:
  // Shared with whoever passed it in, and kept alive by the adapter. The factory guarantees it is
  // not null.
  std::shared_ptr<packages::Commands> commands_;
};

}  // namespace

PackageCommandsPtr NewDeployPackageCommands(std::shared_ptr<packages::Commands> commands) {
  // A caller that passes nothing gets commands owned by this adapter alone.
  if (!commands) commands = std::make_shared<packages::Commands>();
  return std::make_shared<DeployCommands>(std::move(commands));
}

}  // namespace traskel::ops::upgrade
