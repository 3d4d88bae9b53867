#include "db/dravikctl/config/config.h"

#include <memory>

#include "base/fs/paths.h"

namespace dravikctl::config {
namespace {

// The fixed location, then the name beside and above the package directory.
std::vector<std::string> Defaults(const std::string& root, std::string fixed,
                                  std::string_view in_root) {
  return {std::move(fixed), util::fs::Join(root, in_root),
          util::fs::Join(root, "../" + std::string(in_root))};
}

util::Error Resolve(util::fs::Fs& fs, const std::vector<std::string>& overrides,
                    const std::vector<std::string>& defaults, std::string* field) {
  util::Result<std::string> path = util::ResolveFirstPath(fs, GetResolutionPaths(overrides, defaults));
  if (!path.ok()) return path.error();
  *field = std::move(path).value();
  return {};
}

}  // namespace

void ConfigFileV1::HclFields(util::hcl::Fields& f) {
  f("nodeMetadataFile", NodeMetadataFile, util::hcl::kOmitEmpty);
  f("defaultInstallDir", DefaultInstallDir, util::hcl::kOmitEmpty);
  f("user", User, util::hcl::kOmitEmpty);
  f("sslCaFile", SslCaFile, util::hcl::kOmitEmpty);
  f("dravikStderrLogging", StderrLogging, util::hcl::kOmitEmpty);
}

void StateFileNodeV1::HclFields(util::hcl::Fields& f) {
  f("dravikConfigPath", DravikConfigPath);
  f("password", Password);
  f("transactionMarker", TransactionMarker, util::hcl::kOmitEmpty);
}

void StateFileV1::HclFields(util::hcl::Fields& f) {
  f("node", Nodes);
  f("secure", Secure);
}

const util::VersionedFile& ConfigFile() {
  static const util::VersionedFile kFile =
      util::DefineVersionedFile({[] { return std::make_unique<ConfigFileV1>(); }});
  return kFile;
}

const util::VersionedFile& StateFile() {
  static const util::VersionedFile kFile =
      util::DefineVersionedFile({[] { return std::make_unique<StateFileV1>(); }});
  return kFile;
}

util::Result<ConfigFileV1> LoadConfigFileFromBytes(std::string_view bytes,
                                                   std::string_view dravikctl_config_path) {
  auto parsed = ConfigFile().UnmarshalAs<ConfigFileV1>(bytes);
  if (!parsed.ok()) return parsed.error();
  ConfigFileV1 config = **parsed;
  const std::string dir = util::fs::Dir(dravikctl_config_path);
  for (std::string* path : {&config.NodeMetadataFile, &config.DefaultInstallDir, &config.SslCaFile}) {
    if (!path->empty() && (*path)[0] != '/') *path = util::fs::Join(dir, *path);
  }
  return config;
}

std::vector<std::string> GetResolutionPaths(const std::vector<std::string>& overrides,
                                            const std::vector<std::string>& defaults) {
  for (const std::string& path : overrides) {
    if (!path.empty()) return {path};
  }
  return defaults;
}

std::vector<std::string> Paths::GetDefaultConfigPaths() const {
  return Defaults(RootPath, "/etc/dravik/dravikctl.hcl", "dravikctl.hcl");
}

std::vector<std::string> Paths::GetDefaultNodeMetadataPaths() const {
  return Defaults(RootPath, "/var/lib/dravik/nodes.hcl", "nodes/nodes.hcl");
}

std::vector<std::string> Paths::GetDefaultInstallDirPaths() const {
  return Defaults(RootPath, "/var/lib/dravik", "nodes");
}

util::Error Paths::ResolveConfigPath(util::fs::Fs& fs, const std::vector<std::string>& overrides) {
  return Resolve(fs, overrides, GetDefaultConfigPaths(), &ConfigPath);
}

util::Error Paths::ResolveNodeMetadataPath(util::fs::Fs& fs,
                                           const std::vector<std::string>& overrides) {
  return Resolve(fs, overrides, GetDefaultNodeMetadataPaths(), &NodeMetadataFile);
}

util::Error Paths::ResolveDefaultInstallDirPath(util::fs::Fs& fs,
                                                const std::vector<std::string>& overrides) {
  return Resolve(fs, overrides, GetDefaultInstallDirPaths(), &DefaultInstallDir);
}

}  // namespace dravikctl::config
