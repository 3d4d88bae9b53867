// The tar package manager of a host: every installed server version unpacked
// side by side in the tar install directory, recorded in the host's package
// database (packages.hcl), one of them current. Runs without root.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/text/semver.h"
#include "fleet/pkg/tar/package_db.h"
#include "fleet/pkg/types.h"

namespace traskel::system::pkg {

// The node-control config that a tar install directory gets when it has none.
inline constexpr std::string_view kDefaultTarDravikctlConfig =
    "\nversion = 1\ndefaultInstallDir = \"nodes\"\nnodeMetadataFile = \"nodes/nodes.hcl\"\n";

// The warning of an install or uninstall whose unit refresh failed.
inline constexpr std::string_view kUpdateServicesWarning =
    "Failed to update the dravik.service file; error: {}. Consider running 'plenk-admin "
    "enable-nodes-autostart' to start all nodes on system startup";

struct PackageVersion {
  tar::Package Package;
  util::SemVer Version;
};

class TarHost final : public Manager {
 public:
  TarHost(const Host& host, connection::ConnectionPtr conn, io::API* io);

  connection::ConnectionPtr Connection;
  std::string InstallDir;
  std::string InstallState;
  std::string DravikctlPath;
  std::string DravikctlConfigPath;
  io::API* Io;

  util::Error Install(const util::ContextPtr& ctx, const std::string& path, bool is_preinstalled,
                      bool set_active) override;
  util::Result<std::vector<PackageInfo>> InstalledPackages(const util::ContextPtr& ctx) override;
  util::Result<std::string> Owner(const util::ContextPtr& ctx, const std::string& path) override;
  util::Error Uninstall(const util::ContextPtr& ctx, const std::string& path) override;

  // Package directory to the canonical text of its version.
  util::Result<std::map<std::string, std::string>> InstalledVersions(const util::ContextPtr& ctx);

 private:
  util::Result<std::vector<PackageVersion>> installedVersions(const util::ContextPtr& ctx);
  util::Result<std::string> activeDravikctlPath(const util::ContextPtr& ctx);
  util::Result<std::string> activeServerPackage(const util::ContextPtr& ctx);
  util::Error postInstall(const util::ContextPtr& ctx);
  // Points the node units at the active dravikctl; a failure becomes a
  // warning.
  void refreshServices(const util::ContextPtr& ctx);
  // Removes a package directory, refusing any path that is not one.
  util::Error removePackageDir(const util::ContextPtr& ctx, const std::string& path);

  tar::PackageDB db_;
};

// The top-level directory of a tarball's listing (`tar -tf`, one member a
// line): the first directory member with no other "/". Refuses a listing
// that has none, whose top level is "." or "..", or that names a member
// outside that directory (absolute, with a ".." component, or beside it).
util::Result<std::string> tarRootDir(std::string_view listing, std::string_view tarball);

// The entry of the highest version (Semantic Versioning precedence); of equal
// ones the later. `packages` must not be empty.
const PackageVersion& bestPackage(const std::vector<PackageVersion>& packages);

// Rewrites the host's existing node units to run `dravikctl_path` with
// `config_path`, keeping their user.
util::Error updateServices(const util::ContextPtr& ctx, const connection::Connection& conn,
                           const std::string& dravikctl_path, const std::string& config_path,
                           const std::string& install_dir);

}  // namespace traskel::system::pkg
