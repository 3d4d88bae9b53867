/*
 * Lets the upgrade steps use the package commands of the deploy code through the LowLevelCommands
 * interface. DeployCommands forwards each call to one shared Commands object, converting package
 * types on the way in and results on the way out. Errors of the commands are passed on unchanged.
 * Calls that take a package type go through Required first, so none of them reaches a host without
 * one.
 */
#include "upgrade_steps/lowlevel_adapter.h"

#include "deploy/lowlevel/commands.h"

namespace upgrade_steps {
namespace {

namespace pkg = traskel::system::pkg;

// PackageType::None has no counterpart in pkg::Type; it becomes an error here instead of a default
// that might pick the wrong package manager.
util::Result<pkg::Type> Required(PackageType type) {
  auto t = ToPkgType(type);
  if (!t) return util::MakeError("no package type given");
  return *t;
}

PackageMetadata FromMetadata(const pkg::Metadata& m) { return {m.Name, m.Version, FromPkgType(m.Type)}; }

class DeployCommands : public LowLevelCommands {
 public:
  explicit DeployCommands(std::shared_ptr<deploy::lowlevel::Commands> commands) : commands_(std::move(commands)) {}

  util::Result<PackageType> DetectPackageManager(const util::ContextPtr& ctx, Env& env,
                                                 const std::vector<traskel::system::HostPtr>& hosts) override {
    auto type = commands_->DetectPackageManager(ctx, env, hosts);
    if (!type.ok()) return type.error();
    return FromPkgType(*type);
  }

  util::Result<InstalledPackages> GetInstalledPackages(const util::ContextPtr& ctx, Env& env,
                                                       const std::vector<traskel::system::HostPtr>& hosts,
                                                       PackageType type) override {
    auto t = Required(type);
    if (!t.ok()) return t.error();
    auto collected = commands_->GetInstalledPackages(ctx, env, hosts, *t);
    // A host that did not answer may hold any version: never guess.
    if (util::Error err = collected.ErrWithUnlisted()) return err;
    InstalledPackages out;
    for (const auto& [id, packages] : collected.packages) {
      // operator[] creates the entry even when a host reports no packages. The host then appears
      // with an empty list, which callers can tell apart from a host that is absent. Keys are the
      // text form of the host ID.
      auto& list = out[id.String()];
      for (const auto& p : packages) list.push_back({p.Name, p.Version, p.Active});
    }
    return out;
  }

  util::Result<PackageMetadata> InspectPackageFile(Env& env, const std::string& path) override {
    auto meta = commands_->InspectPackageFile(env, path);
    if (!meta.ok()) return meta.error();
    return FromMetadata(*meta);
  }

  util::Result<PackageMetadata> InspectPreinstalledPath(const util::ContextPtr& ctx, Env& env,
                                                        const std::vector<traskel::system::HostPtr>& hosts,
                                                        const std::string& path) override {
    auto meta = commands_->InspectPreinstalledPath(ctx, env, hosts, path);
    if (!meta.ok()) return meta.error();
    return FromMetadata(*meta);
  }

  util::Error Install(const util::ContextPtr& ctx, Env& env, const traskel::system::HostPtr& host, PackageType type,
                      const std::string& path, bool preinstalled, bool make_active) override {
    auto t = Required(type);
    if (!t.ok()) return t.error();
    // The path and both flags go through untouched; only the type is converted.
    return commands_->Install(ctx, env, host, *t, path, preinstalled, make_active);
  }

  util::Error UninstallOne(const util::ContextPtr& ctx, Env& env, const traskel::system::HostPtr& host,
                           PackageType type, const std::string& version) override {
    auto t = Required(type);
    if (!t.ok()) return t.error();
    return commands_->UninstallOne(ctx, env, host, *t, version);
  }

 private:
  // Not null: the factory below, the one place that creates this class, puts in a default object
  // when it is given none. The methods rely on that and do not check.
  std::shared_ptr<deploy::lowlevel::Commands> commands_;
};

}  // namespace

// The result is optional because None maps to nothing. The switch has no default label, so
// compilers can warn when an enumerator is added but not handled; a value outside the enumeration
// also ends in nullopt.
std::optional<pkg::Type> ToPkgType(PackageType type) {
  switch (type) {
    case PackageType::Dpkg:
      return pkg::Dpkg;
    case PackageType::RPM:
      return pkg::RPM;
    case PackageType::Tar:
      return pkg::Tar;
    case PackageType::None:
      break;
  }
  return std::nullopt;
}

// The inverse of ToPkgType for Dpkg, RPM and Tar. The None at the end is reached only by a kind
// outside these three, and Required would then refuse it in a later call.
PackageType FromPkgType(const pkg::Type& type) {
  switch (type.kind()) {
    case pkg::Type::Kind::Dpkg:
      return PackageType::Dpkg;
    case pkg::Type::Kind::RPM:
      return PackageType::RPM;
    case pkg::Type::Kind::Tar:
      return PackageType::Tar;
  }
  return PackageType::None;
}

LowLevelCommandsPtr NewDeployLowLevelCommands(std::shared_ptr<deploy::lowlevel::Commands> commands) {
  // Passing null selects the standard commands; a caller can hand in its own object to replace
  // them, and shares ownership of it.
  if (!commands) commands = std::make_shared<deploy::lowlevel::Commands>();
  return std::make_shared<DeployCommands>(std::move(commands));
}

}  // namespace upgrade_steps
