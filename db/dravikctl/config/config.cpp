/*
 * Maps the two HCL files to structs and back, and settles which path to use for the configuration,
 * the node metadata and the install directory. The HclFields methods tie keys to fields, and the
 * two file definitions rely on them to read and write. For locations, default candidates are built
 * from RootPath, GetResolutionPaths lets an override displace them, and the first path that exists
 * goes into the field. RootPath therefore has to be set before resolving without an override.
 */
#include "db/dravikctl/config/config.h"

#include <memory>

#include "base/fs/paths.h"

namespace traskel::db::dravikctl::config {
namespace {

// The fixed location, then the name beside and above the package directory.
std::vector<std::string> Defaults(const std::string& root, std::string fixed,
                                  std::string_view in_root) {
  // Join folds the "..", so root "/opt/q/bin" with "dravikctl.hcl" gives
  // "/opt/q/bin/dravikctl.hcl" and "/opt/q/dravikctl.hcl". An empty root leaves both candidates
  // relative.
  return {std::move(fixed), base::fs::Join(root, in_root), base::fs::Join(root, "../" + std::string(in_root))};
}

base::core::Error Resolve(base::fs::Fs& fs, const std::vector<std::string>& overrides,
                          const std::vector<std::string>& defaults, std::string* field) {
  base::core::Result<std::string> path = base::fs::ResolveFirstPath(fs, GetResolutionPaths(overrides, defaults));
  // Returning before the assignment is what keeps an earlier value in the field when no candidate
  // exists.
  if (!path.ok()) return path.error();
  *field = std::move(path).value();
  return {};
}

}  // namespace

void ConfigFileV1::HclFields(base::encoding::hcl::Fields& f) {
  f("nodeMetadataFile", NodeMetadataFile, base::encoding::hcl::kOmitEmpty);
  f("defaultInstallDir", DefaultInstallDir, base::encoding::hcl::kOmitEmpty);
  f("user", User, base::encoding::hcl::kOmitEmpty);
  f("sslCaFile", SslCaFile, base::encoding::hcl::kOmitEmpty);
  f("dravikStderrLogging", StderrLogging, base::encoding::hcl::kOmitEmpty);
}

void StateFileNodeV1::HclFields(base::encoding::hcl::Fields& f) {
  f("dravikConfigPath", DravikConfigPath);
  f("password", Password);
  f("transactionMarker", TransactionMarker, base::encoding::hcl::kOmitEmpty);
}

void StateFileV1::HclFields(base::encoding::hcl::Fields& f) {
  f("node", Nodes);
  f("secure", Secure);
}

const base::fs::VersionedFile& ConfigFile() {
  // Built on the first call and shared from then on; the language guarantees one construction even
  // when threads race here.
  static const base::fs::VersionedFile kFile =
      base::fs::DefineVersionedFile({[] { return std::make_unique<ConfigFileV1>(); }});
  return kFile;
}

const base::fs::VersionedFile& StateFile() {
  static const base::fs::VersionedFile kFile =
      base::fs::DefineVersionedFile({[] { return std::make_unique<StateFileV1>(); }});
  return kFile;
}

base::core::Result<ConfigFileV1> LoadConfigFileFromBytes(std::string_view bytes,
                                                         std::string_view dravikctl_config_path) {
  auto parsed = ConfigFile().UnmarshalAs<ConfigFileV1>(bytes);
  if (!parsed.ok()) return parsed.error();
  ConfigFileV1 config = **parsed;
  const std::string dir = base::fs::Dir(dravikctl_config_path);
  // The empty check keeps an unset key empty; joined, it would become the configuration file's own
  // directory. For "/opt/x/dravikctl.hcl", "../data" turns into "/opt/data".
  for (std::string* path : {&config.NodeMetadataFile, &config.DefaultInstallDir, &config.SslCaFile}) {
    if (!path->empty() && (*path)[0] != '/') *path = base::fs::Join(dir, *path);
  }
  return config;
}

std::vector<std::string> GetResolutionPaths(const std::vector<std::string>& overrides,
                                            const std::vector<std::string>& defaults) {
  for (const std::string& path : overrides) {
    // Empty entries count as not given, so callers may pass unset values through. Existence is not
    // checked here: {"", "/a", "/b"} yields "/a" even if just "/b" exists.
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

base::core::Error Paths::ResolveConfigPath(base::fs::Fs& fs, const std::vector<std::string>& overrides) {
  return Resolve(fs, overrides, GetDefaultConfigPaths(), &ConfigPath);
}

base::core::Error Paths::ResolveNodeMetadataPath(base::fs::Fs& fs, const std::vector<std::string>& overrides) {
  return Resolve(fs, overrides, GetDefaultNodeMetadataPaths(), &NodeMetadataFile);
}

base::core::Error Paths::ResolveDefaultInstallDirPath(base::fs::Fs& fs, const std::vector<std::string>& overrides) {
  return Resolve(fs, overrides, GetDefaultInstallDirPaths(), &DefaultInstallDir);
}

}  // namespace traskel::db::dravikctl::config
