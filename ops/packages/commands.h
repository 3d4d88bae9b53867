// The per-host package operations of plenk-deploy (and of plenk-admin's
// rolling restart). Stateless: every method reaches hosts through the
// environment's connection manager.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fleet/pkg/types.h"
#include "model/env/env.h"
#include "ops/package_utils/package_utils.h"

namespace traskel::ops::packages {

using fleet::pkg::Metadata;
using fleet::pkg::PackageInfo;
using fleet::pkg::Type;
using fleet::system::HostPtr;
using model::env::Env;

// The documentation page on the dravik group named when a user cannot be
// added to it.
inline constexpr std::string_view kDravikGroupDocsURL =
    "https://docs.quarneldb.com/db/latest/reference/traskel-reference/dravik-group/";

class Commands : public package_utils::Installer {
 public:
  base::core::Error CheckUninstallAll(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host, Type type,
                                      bool ignore_nodes);
  base::core::Error CheckUninstallOne(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host, Type type,
                                      const std::string& version);
  // The one package type of all hosts; with both dpkg and rpm on a host the
  // user chooses (ErrMultiplePackagesHelp when no one can be asked).
  base::core::Result<Type> DetectPackageManager(const base::core::ContextPtr& ctx, Env& env,
                                                const std::vector<HostPtr>& hosts);
  base::core::Result<Type> DetectPackageManagerOnHosts(const base::core::ContextPtr& ctx, Env& env,
                                                       const std::vector<HostPtr>& hosts);
  // The node-control default install directory of every host, or the error
  // of a host that did not answer.
  base::core::Result<std::map<HostPtr, std::string>> GetDefaultInstallDir(const base::core::ContextPtr& ctx, Env& env,
                                                                          const std::vector<HostPtr>& hosts);
  base::core::Result<std::vector<int>> GetFreePorts(const std::string& address, int first, int last, int count);
  // The hosts that answered, and an error naming each host that did not.
  package_utils::CollectedPackages GetInstalledPackages(const base::core::ContextPtr& ctx, Env& env,
                                                        const std::vector<HostPtr>& hosts, Type type);
  base::core::Result<Metadata> InspectPackageFile(Env& env, const std::string& path);
  base::core::Result<Metadata> InspectPreinstalledPath(const base::core::ContextPtr& ctx, Env& env,
                                                       const std::vector<HostPtr>& hosts, const std::string& path);
  // Copies a package file to a remote host first (removing the copy again
  // whatever happens). A preinstalled deb or rpm package's dravikctl becomes
  // the host's, in memory and in the host state file.
  base::core::Error Install(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host, Type type,
                            const std::string& path, bool is_preinstalled, bool set_active) override;
  base::core::Error UninstallAll(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host, Type type);
  base::core::Error UninstallOne(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host, Type type,
                                 const std::string& version);
  // Removes a deb server package of `version` that an installation cut
  // short left unpacked or half configured (the listings show only finished
  // ones), waiting a bounded while for a dpkg still under way (and removing
  // what it then finished); whether there was one. Other package types
  // finish or leave nothing half-way: false.
  base::core::Result<bool> RemoveUnfinishedInstall(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                                                   Type type, const std::string& version);
};

// A host with a tar install directory is Tar; any other is probed.
base::core::Result<Type> detect(const base::core::ContextPtr& ctx, const HostPtr& host,
                                const base::proc::Commander& comm);

// The one installed package of `version`: the exact version, else the one
// whose name (for tar the last path element) holds the version text as a
// whole version, not as part of a longer one.
base::core::Result<std::string> resolvePackageByVersion(const std::vector<PackageInfo>& packages,
                                                        const std::string& version);

// (name, version) of a preinstalled directory path: the directory name from
// the product name on (tar form), or the name deb and rpm know the package
// by (the "-" after "server" left out).
base::core::Result<std::pair<std::string, std::string>> NormalizeServerName(const std::string& path, bool tar_form);

bool IsInstalledBy(const base::core::ContextPtr& ctx, Type type, const HostPtr& host,
                   const host::connection::ConnectionPtr& conn, base::io::API* io, const std::string& name);

}  // namespace traskel::ops::packages
