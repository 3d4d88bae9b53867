/*
 * Turns the options of one upgrade run into the package to install and a comparison of its version
 * with the running one. PrepareInstallation reads the registered hosts, connects to them and hands
 * over to one of three ways, by the source the options name. Each way learns the target version,
 * has CheckVersions compare it, and returns at the first error. Only the release way downloads,
 * after asking the user; the file and preinstalled ways share CompareWithPackage, which takes
 * version and build from the package itself. The resulting PackageInfo says where the package lies
 * and how to remove a temporary file.
 */
#include "ops/upgrade/prepare.h"

#include <fmt/format.h>

#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/text/outline/outline.h"
#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "model/env/env.h"
#include "ops/package_utils/package_utils.h"
#include "ops/upgrade/package_steps.h"
#include "ops/upgrade/version_checks.h"

namespace traskel::ops::upgrade {
namespace {

using fleet::system::HostPtr;

// The production record of a file or preinstalled package; when it cannot
// be found out the user decides whether to go on without it.
base::core::Result<ProductionCommit> ProductionOfPackage(const base::core::ContextPtr& ctx, Env& env,
                                                         const std::string& name) {
  auto production = isVersionProduction(ctx, env, name);
  if (production.ok()) return *production;
  // The cause goes to the debug output only; the question below does not show it.
  env.Io->Debugf("{}", production.error().Message());
  // An error from the question ends the preparation. Without one the run goes on with an empty
  // record, so the version checks get no production commit from the lookup.
  if (base::core::Error err = env.Io->CommitChanges(
          "Cannot check whether your target version is production version of Quarnel DB. Would you like to "
          "continue?")) {
    return err;
  }
  return ProductionCommit{};
}

// Steps 3 to 5 of the file and the preinstalled ways.
base::core::Result<CompareVersions> CompareWithPackage(const base::core::ContextPtr& ctx, Env& env,
                                                       const UpgradeOptions& o, const PackageMetadata& meta,
                                                       base::text::SemVer& version) {
  auto parsed = base::text::ParseSemVer(meta.Version);
  if (!parsed.ok())
    return base::core::Wrapf(parsed.error(), "semver.Make failed for package with version {}", meta.Version);
  // Written through the reference before the later steps can fail, so the caller may use it only
  // when the result is ok.
  version = *parsed;
  // Runs whether or not SkipVersionCheck is set, so the question about the production version can
  // come up in both cases.
  auto production = ProductionOfPackage(ctx, env, meta.Name);
  if (!production.ok()) return production.error();
  // The build to compare with the installed one is the package's own when
  // its name says which: the production commit of its version is another
  // build's whenever the package is not the production one, and unknown
  // when the release service cannot be reached.
  ProductionCommit target = *production;
  // Only a commit of exactly ten characters replaces the looked-up hash; with none, or one of
  // seven, the looked-up hash stays. The production flag of the record is kept either way.
  if (auto commit = PackageNameVersionAndCommit(meta.Name).second; commit.size() == 10) target.CommitHash = commit;
  return CheckVersions(ctx, env, version, o.SkipVersionCheck, target);
}

}  // namespace

fleet::brisel::ReleaseSpec ToBriselSpec(const ReleaseSpec& spec) {
  fleet::brisel::ReleaseSpec out;
  // Channel "production" and tag "7.1" become "production:7.1"; without a channel the tag goes in
  // alone. An unset release leaves the result at its default.
  if (spec.IsSet) out.Set(spec.Channel.empty() ? spec.Tag : spec.Channel + ":" + spec.Tag).Ignore();
  return out;
}

std::string upgradeCommitMessageDownload(const UpgradeOptions& o, const fleet::brisel::PackageSpec& spec) {
  base::text::outline::Tree actions;
  actions.Add(fmt::format("Download quarneldb-server {}", package_utils::FormatVersion(ToBriselSpec(o.Version), spec)));
  actions.Add(std::string());
  return base::io::DryRunMessage("Traskel will perform the following actions:", actions);
}

// With several sources set the first match wins: the package file, then the release, then the
// preinstalled directory.
base::core::Result<PreparedPackage> PrepareInstallation(const base::core::ContextPtr& ctx, Env& env,
                                                        const UpgradeOptions& o, PackageCommands& packages) {
  auto hosts = env.State->Read();
  // Comes before the choice of a source, so a host that cannot be connected stops the run even
  // when no source is given.
  if (base::core::Error err = ConnectAtAnyPrivilege(ctx, env, hosts)) return err;
  if (!o.FilePath.empty()) return PrepareInstallationWithPath(ctx, env, o, packages, hosts);
  if (o.Version.IsSet) return PrepareInstallationWithVersion(ctx, env, o, packages, hosts);
  if (!o.PreinstalledPath.empty()) return PrepareInstallationWithPreinstalled(ctx, env, o, packages, hosts);
  return PreparedPackage{};
}

base::core::Result<PreparedPackage> PrepareInstallationWithVersion(const base::core::ContextPtr& ctx, Env& env,
                                                                   const UpgradeOptions& o, PackageCommands& packages,
                                                                   const std::vector<HostPtr>& hosts) {
  const std::string release = ToBriselSpec(o.Version).String();
  std::optional<fleet::pkg::Type> pkg_type = o.ForcePackageFormat;
  // A forced format wins, and the hosts are then not asked for their package program.
  if (!pkg_type) {
    auto detected = packages.DetectPackageManager(ctx, env, hosts);
    if (!detected.ok()) return detected.error();
    pkg_type = *detected;
  }
  // Asked ahead of resolving and downloading, so a failure here costs no download.
  if (pkg_type->NeedsRoot()) {
    if (base::core::Error err = PromptSudoForHosts(ctx, env, hosts)) return err;
  }
  auto service = fleet::brisel::DefaultService();
  if (!service.ok()) return service.error();
  auto spec = fleet::brisel::ResolveServerVersion(ctx, env.Io.get(), env.Downloader, *service, release, *pkg_type);
  if (!spec.ok()) return base::core::Wrapf(spec.error(), "could not resolve version {}", release);
  auto version = base::text::ParseSemVer(spec->Version);
  if (!version.ok()) return base::core::Wrapf(version.error(), "semver.Make failed for version {}", spec->Version);
  // The resolved release already carries its channel and build, so this way needs no separate
  // production lookup.
  const ProductionCommit target{spec->Channel == "production", spec->CommitHash};
  auto versions = CheckVersions(ctx, env, *version, o.SkipVersionCheck, target);
  if (!versions.ok()) return versions.error();
  // SkipVersionCheck also skips this shortcut: a version that is already installed is then
  // downloaded again.
  if (!o.SkipVersionCheck) {
    auto installed = packages.GetInstalledPackages(ctx, env, hosts, *pkg_type);
    if (!installed.ok()) return installed.error();
    // Both conditions are needed: the version may be active on all hosts while the comparison
    // still calls for an upgrade, and then the download goes on.
    if (IsVersionActiveOnAllHosts(hosts, *installed, *version) && !versions->NeedsUpgrade) {
      env.Io->Println("The selected version is already installed and active on all hosts.").Ignore();
      // PackagePath stays empty, which means nothing to copy, and DeleteFile stays an empty
      // function, so it must be tested before it is called.
      PackageInfo info;
      info.Version = *version;
      return PreparedPackage{info, *versions};
    }
  }
  // Nothing has been fetched up to here, so a refusal leaves no file to remove.
  if (base::core::Error err = env.Io->CommitChanges(upgradeCommitMessageDownload(o, *spec))) return err;
  env.Io->Spin(fmt::format("Downloading quarneldb-server {}", release)).Ignore();
  auto downloaded =
      fleet::brisel::DownloadServer(ctx, env.Io.get(), *env.Fs, *service, release, *pkg_type, env.Downloader);
  if (!downloaded.ok()) {
    env.Io->Fail(fmt::format("Failed to download quarneldb-server {}", release)).Ignore();
    return downloaded.error();
  }
  env.Io->Succeed(fmt::format("Downloaded quarneldb-server {}", release)).Ignore();
  PackageInfo info;
  info.Version = *version;
  info.PackagePath = downloaded->first;
  // The download supplies its own clean-up, which travels with the path because the file must
  // outlive this function.
  info.DeleteFile = downloaded->second;
  return PreparedPackage{info, *versions};
}

base::core::Result<PreparedPackage> PrepareInstallationWithPath(const base::core::ContextPtr& ctx, Env& env,
                                                                const UpgradeOptions& o, PackageCommands& packages,
                                                                const std::vector<HostPtr>& hosts) {
  auto meta = packages.InspectPackageFile(env, o.FilePath);
  if (!meta.ok()) return meta.error();
  // The package type comes from the file itself; neither ForcePackageFormat nor the hosts' package
  // program is consulted here.
  if (meta->Type.NeedsRoot()) {
    if (base::core::Error err = PromptSudoForHosts(ctx, env, hosts)) return err;
  }
  PackageInfo info;
  auto versions = CompareWithPackage(ctx, env, o, *meta, info.Version);
  if (!versions.ok()) return versions.error();
  info.PackagePath = o.FilePath;
  // The file belongs to the user, so the clean-up does nothing. It is still set, and can be called
  // as after a download.
  info.DeleteFile = [] {};
  return PreparedPackage{info, *versions};
}

base::core::Result<PreparedPackage> PrepareInstallationWithPreinstalled(const base::core::ContextPtr& ctx, Env& env,
                                                                        const UpgradeOptions& o,
                                                                        PackageCommands& packages,
                                                                        const std::vector<HostPtr>& hosts) {
  // The directory lies on the hosts, so the inspection needs them, unlike that of a local package
  // file.
  auto meta = packages.InspectPreinstalledPath(ctx, env, hosts, o.PreinstalledPath);
  if (!meta.ok()) return meta.error();
  PackageInfo info;
  auto versions = CompareWithPackage(ctx, env, o, *meta, info.Version);
  if (!versions.ok()) return versions.error();
  info.PackagePath = o.PreinstalledPath;
  info.DeleteFile = [] {};
  info.PreinstalledPackage = true;
  return PreparedPackage{info, *versions};
}

}  // namespace traskel::ops::upgrade
