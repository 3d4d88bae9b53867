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

namespace traskel::fleet::pkg {

// The node-control config that a tar install directory gets when it has none.
inline constexpr std::string_view kDefaultTarDravikctlConfig =
    "\nversion = 1\ndefaultInstallDir = \"nodes\"\nnodeMetadataFile = \"nodes/nodes.hcl\"\n";

// The warning of an install or uninstall whose unit refresh failed.
inline constexpr std::string_view kUpdateServicesWarning =
    "Failed to update the dravik.service file; error: {}. Consider running 'plenk-admin "
    "enable-nodes-autostart' to start all nodes on system startup";

struct PackageVersion {
  tar::Package Package;
  base::text::SemVer Version;
};

class TarHost final : public Manager {
 public:
  TarHost(const system::Host& host, host::connection::ConnectionPtr conn, base::io::API* io);

  host::connection::ConnectionPtr Connection;
  std::string InstallDir;
  std::string InstallState;
  std::string DravikctlPath;
  std::string DravikctlConfigPath;
  base::io::API* Io;

  base::core::Error Install(const base::core::ContextPtr& ctx, const std::string& path, bool is_preinstalled,
                            bool set_active) override;
  base::core::Result<std::vector<PackageInfo>> InstalledPackages(const base::core::ContextPtr& ctx) override;
  base::core::Result<std::string> Owner(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Error Uninstall(const base::core::ContextPtr& ctx, const std::string& path) override;

  // Package directory to the canonical text of its version.
  base::core::Result<std::map<std::string, std::string>> InstalledVersions(const base::core::ContextPtr& ctx);

 private:
  base::core::Result<std::vector<PackageVersion>> installedVersions(const base::core::ContextPtr& ctx);
  base::core::Result<std::string> activeDravikctlPath(const base::core::ContextPtr& ctx);
  base::core::Result<std::string> activeServerPackage(const base::core::ContextPtr& ctx);
  // The node-control config (the default one when there is none), the nodes
  // directory and the node metadata file with its lock file, each made when
  // missing.
  base::core::Error prepareNodeFiles(const base::core::ContextPtr& ctx);
  base::core::Error writeDefaultConfig(const base::core::ContextPtr& ctx);
  // Points the node units at the active dravikctl; a failure becomes a
  // warning.
  void RefreshServices(const base::core::ContextPtr& ctx);
  // Removes a package directory, refusing any path that is not one.
  base::core::Error RemovePackageDir(const base::core::ContextPtr& ctx, const std::string& path);

  tar::PackageDB db_;
};

// The top-level directory of a tarball's listing (`tar -tf`, one member a
// line): the first directory member with no other "/". Refuses a listing
// that has none, whose top level is "." or "..", or that names a member
// outside that directory (absolute, with a ".." component, or beside it),
// naming that member; and one whose `warnings` (tar's standard error) say
// that tar would strip a name or a hard link's target that leads out.
base::core::Result<std::string> tarRootDir(std::string_view listing, std::string_view tarball,
                                           std::string_view warnings = "");

// The entry of the highest version (Semantic Versioning precedence); of equal
// ones the later. `packages` must not be empty.
const PackageVersion& bestPackage(const std::vector<PackageVersion>& packages);

// Rewrites the host's existing node units to run `dravikctl_path` with
// `config_path`, keeping their user.
base::core::Error updateServices(const base::core::ContextPtr& ctx, const host::connection::Connection& conn,
                                 const std::string& dravikctl_path, const std::string& config_path,
                                 const std::string& install_dir);

}  // namespace traskel::fleet::pkg
