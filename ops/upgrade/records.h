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

namespace traskel::config {
struct Env;
}
namespace traskel::system {
class Host;
using HostPtr = std::shared_ptr<Host>;
}  // namespace traskel::system

namespace upgrade_steps {

using traskel::config::Env;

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
  std::optional<traskel::system::pkg::Type> ForcePackageFormat;  // none: the hosts'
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
  util::SemVer CurrentVersion;
  util::SemVer NewVersion;
};

struct PackageInfo {
  util::SemVer Version;
  std::string PackagePath;  // empty: nothing to copy
  std::function<void()> DeleteFile;  // removes a downloaded file; may be empty
  bool PreinstalledPackage = false;
};

using PackageMetadata = traskel::system::pkg::Metadata;

struct InstalledPackage {
  std::string Name;
  std::string Version;
  bool Active = false;
};

// Installed server packages by host ID.
using InstalledPackages = std::unordered_map<std::string, std::vector<InstalledPackage>>;

// The package operations of the upgrade, implemented by the deploy tool's
// per-host package commands.
class LowLevelCommands {
 public:
  virtual ~LowLevelCommands() = default;
  virtual util::Result<traskel::system::pkg::Type> DetectPackageManager(
      const util::ContextPtr& ctx, Env& env, const std::vector<traskel::system::HostPtr>& hosts) = 0;
  virtual util::Result<InstalledPackages> GetInstalledPackages(
      const util::ContextPtr& ctx, Env& env, const std::vector<traskel::system::HostPtr>& hosts,
      traskel::system::pkg::Type type) = 0;
  virtual util::Result<PackageMetadata> InspectPackageFile(Env& env, const std::string& path) = 0;
  virtual util::Result<PackageMetadata> InspectPreinstalledPath(
      const util::ContextPtr& ctx, Env& env, const std::vector<traskel::system::HostPtr>& hosts,
      const std::string& path) = 0;
  virtual util::Error Install(const util::ContextPtr& ctx, Env& env,
                              const traskel::system::HostPtr& host, traskel::system::pkg::Type type,
                              const std::string& path, bool preinstalled, bool make_active) = 0;
  virtual util::Error UninstallOne(const util::ContextPtr& ctx, Env& env,
                                   const traskel::system::HostPtr& host,
                                   traskel::system::pkg::Type type, const std::string& version) = 0;
};
using LowLevelCommandsPtr = std::shared_ptr<LowLevelCommands>;

// The upgrade into the replication-log line starts here.
inline const util::SemVer kFirstRepllogVersion{7, 0, 0, "", ""};
// The lowest running server version the version checks accept.
inline const util::SemVer kMinVersion{6, 5, 0, "", ""};

}  // namespace upgrade_steps
