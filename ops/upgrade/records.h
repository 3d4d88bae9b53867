// The records that pass between the upgrade command, the preparation of the
// target package, the version checks, the step lists and the steps: the
// options of one run, the compared versions, the prepared package and the
// package operations the steps need.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/text/semver.h"
#include "fleet/pkg/types.h"

namespace traskel::model::env {
struct Env;
}
namespace traskel::fleet::system {
class Host;
using HostPtr = std::shared_ptr<Host>;
}  // namespace traskel::fleet::system

namespace traskel::ops::upgrade {

using model::env::Env;

// A release to fetch: the channel ("production" when empty) and its tag.
struct ReleaseSpec {
  std::string Channel;
  std::string Tag;
  bool IsSet = false;
};

struct UpgradeOptions {
  ReleaseSpec Version;
  std::string FilePath;
  std::string PreinstalledPath;
  std::optional<fleet::pkg::Type> ForcePackageFormat;  // none: the hosts'
                                                       // package program
  bool Online = false;
  bool SkipPreChecks = false;
  bool SkipVersionCheck = false;
  bool SkipUninstall = false;
  bool PreCheckOnly = false;
  bool DisableAutoRestart = false;
};

// The zero value (0.0.0 to 0.0.0, no upgrade) is a rolling restart.
struct CompareVersions {
  bool NeedsUpgrade = false;
  base::text::SemVer CurrentVersion;
  base::text::SemVer NewVersion;
};

struct PackageInfo {
  base::text::SemVer Version;
  std::string PackagePath;  // empty: nothing to copy
  std::function<void()> DeleteFile;  // removes a downloaded file; may be empty
  bool PreinstalledPackage = false;
};

using PackageMetadata = fleet::pkg::Metadata;

struct InstalledPackage {
  std::string Name;
  std::string Version;
  bool Active = false;
};

// Installed server packages by host ID.
using InstalledPackages = std::unordered_map<std::string, std::vector<InstalledPackage>>;

// The package operations of the upgrade, implemented by the deploy tool's
// per-host package commands.
class PackageCommands {
 public:
  virtual ~PackageCommands() = default;
  virtual base::core::Result<fleet::pkg::Type> DetectPackageManager(
      const base::core::ContextPtr& ctx, Env& env, const std::vector<fleet::system::HostPtr>& hosts) = 0;
  virtual base::core::Result<InstalledPackages> GetInstalledPackages(const base::core::ContextPtr& ctx, Env& env,
                                                                     const std::vector<fleet::system::HostPtr>& hosts,
                                                                     fleet::pkg::Type type) = 0;
  virtual base::core::Result<PackageMetadata> InspectPackageFile(Env& env, const std::string& path) = 0;
  virtual base::core::Result<PackageMetadata> InspectPreinstalledPath(const base::core::ContextPtr& ctx, Env& env,
                                                                      const std::vector<fleet::system::HostPtr>& hosts,
                                                                      const std::string& path) = 0;
  virtual base::core::Error Install(const base::core::ContextPtr& ctx, Env& env, const fleet::system::HostPtr& host,
                                    fleet::pkg::Type type, const std::string& path, bool preinstalled,
                                    bool make_active) = 0;
  virtual base::core::Error UninstallOne(const base::core::ContextPtr& ctx, Env& env,
                                         const fleet::system::HostPtr& host, fleet::pkg::Type type,
                                         const std::string& version) = 0;
};
using PackageCommandsPtr = std::shared_ptr<PackageCommands>;

// The upgrade into the replication-log line starts here.
inline const base::text::SemVer kFirstRepllogVersion{7, 0, 0, "", ""};
// The lowest running server version the version checks accept.
inline const base::text::SemVer kMinVersion{6, 5, 0, "", ""};

}  // namespace traskel::ops::upgrade
