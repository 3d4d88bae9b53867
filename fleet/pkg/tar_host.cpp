#include "fleet/pkg/tar_host.h"

#include <fmt/format.h>

#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/fs/paths.h"
#include "base/io/api.h"
#include "base/proc/host_queries.h"
#include "base/proc/run_output.h"
#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/config/config.h"
#include "fleet/pkg/inspect.h"
#include "fleet/system/service.h"
#include "fleet/system/tar.h"
#include "host/connection/temp_nodes.h"

namespace traskel::fleet::pkg {

namespace {

std::string DefaultConfigPath(const system::Host& host) {
  if (!host.DravikctlConfigPath().empty()) return host.DravikctlConfigPath();
  return base::fs::Join(host.TarInstallDir(), "dravikctl.hcl");
}

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The lines of a command's output, without empty ones and line-end CRs.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Whether `inner` is `outer` or lies below it (both clean and absolute).
bool Within(std::string_view inner, std::string_view outer) {
  if (outer == "/") return true;
  return inner == outer ||
         (inner.size() > outer.size() && inner.substr(0, outer.size()) == outer &&
          inner[outer.size()] == '/');
}

}  // namespace

TarHost::TarHost(const system::Host& host, host::connection::ConnectionPtr conn, base::io::API* io)
    : Connection(conn),
      InstallDir(host.TarInstallDir()),
      InstallState(host.TarInstallState()),
      DravikctlPath(host.DravikctlPath()),
      DravikctlConfigPath(DefaultConfigPath(host)),
      Io(io),
      db_(system::HostPackageDB(std::move(conn), host)) {}

base::core::Result<std::string> tarRootDir(std::string_view listing, std::string_view tarball,
                                           std::string_view warnings) {
  const std::vector<std::string_view> members = Lines(listing);
  std::string root;
  for (auto member : members) {
    if (member.size() > 1 && member.back() == '/' &&
        member.find('/') == member.size() - 1) {
      std::string_view name = member.substr(0, member.size() - 1);
      // "./" or "../" would make the install directory, or its parent, the
      // package directory.
      if (name == "." || name == "..") break;
      root = std::string(name);
      break;
    }
  }
  if (root.empty()) return base::core::Errorf("not identify top-level directory in {}", tarball);
  // Members beside the top-level directory would land in the install
  // directory itself (packages.hcl, dravikctl.hcl, the unit files).
  for (auto member : members) {
    auto parts = Components(member);
    bool inside = member.front() != '/' && !parts.empty() && parts.front() == root;
    for (auto part : parts) {
      if (part == "..") inside = false;
    }
    if (!inside) {
      return base::core::Errorf("{} holds {}, which lies outside its top-level directory {}", tarball,
                                base::core::Quote(member), root);
    }
  }
  // The names are all inside; what tar would still take apart on unpacking
  // (a hard link's target) it only warns of.
  for (std::string_view line : Lines(warnings)) {
    if (line.find("Removing leading") == std::string_view::npos) continue;
    const bool link = line.find("link targets") != std::string_view::npos;
    return base::core::Errorf("{} holds {} outside its top-level directory {} (tar: {})", tarball,
                              link ? "a hard link whose target lies" : "a member that lies", root,
                              base::core::Quote(line));
  }
  return root;
}

const PackageVersion& bestPackage(const std::vector<PackageVersion>& packages) {
  const PackageVersion* best = &packages.front();
  for (const auto& p : packages) {
    if (base::text::CompareSemVer(p.Version, best->Version) >= 0) best = &p;
  }
  return *best;
}

base::core::Result<std::vector<PackageVersion>> TarHost::installedVersions(const base::core::ContextPtr& ctx) {
  auto entries = db_.Read(ctx);
  if (!entries.ok()) return entries.error();
  std::vector<PackageVersion> versions;
  for (const auto& entry : *entries) {
    if (!entry.Status.empty()) continue;
    auto client =
        db::dravikctl::client::New(*Connection, {base::fs::Join(entry.Path, "dravikctl"), DravikctlConfigPath, Io});
    auto reported = client.Version(ctx);
    if (!reported.ok()) return reported.error();
    auto version = base::text::ParseSemVer(reported->Version);
    if (!version.ok()) {
      return base::core::Wrapf(version.error(), "could not parse version {}", reported->Version);
    }
    versions.push_back({entry, *version});
  }
  return versions;
}

base::core::Result<std::map<std::string, std::string>> TarHost::InstalledVersions(const base::core::ContextPtr& ctx) {
  auto versions = installedVersions(ctx);
  if (!versions.ok()) return versions.error();
  std::map<std::string, std::string> out;
  for (const auto& v : *versions) out[v.Package.Path] = v.Version.String();
  return out;
}

base::core::Result<std::vector<PackageInfo>> TarHost::InstalledPackages(const base::core::ContextPtr& ctx) {
  auto versions = installedVersions(ctx);
  if (!versions.ok()) return versions.error();
  // No current package (or no findable one) means none is active.
  auto active = activeServerPackage(ctx);
  std::vector<PackageInfo> packages;
  for (const auto& v : *versions) {
    packages.push_back(
        {v.Package.Path, v.Version.String(), active.ok() && *active == v.Package.Path});
  }
  // An uninstall that did not end (killed) left its entry "deleting": it is
  // listed, marked as such, so that removing it again finishes it. Its
  // directory may be gone with its dravikctl: the version is the one its
  // name ends in, when it ends in one.
  auto entries = db_.Read(ctx);
  if (!entries.ok()) return entries.error();
  for (const auto& entry : *entries) {
    if (entry.Status != tar::kStatusDeleting) continue;
    auto named = TarVersion(entry.Path);
    packages.push_back({entry.Path, named.ok() ? named->second : "", false, true});
  }
  return packages;
}

base::core::Result<std::string> TarHost::activeDravikctlPath(const base::core::ContextPtr& ctx) {
  if (!DravikctlPath.empty()) return DravikctlPath;
  auto current = db_.Current(ctx);
  if (!current.ok()) return base::core::Wrap(current.error(), "could not determine active dravikctl");
  return base::fs::Join(current->Path, "dravikctl");
}

base::core::Result<std::string> TarHost::activeServerPackage(const base::core::ContextPtr& ctx) {
  auto path = activeDravikctlPath(ctx);
  if (!path.ok()) return path.error();
  auto target = base::proc::Readlink(ctx, Connection->Commander(), *path);
  if (!target.ok()) return target.error();
  return Owner(ctx, *target);
}

base::core::Result<std::string> TarHost::Owner(const base::core::ContextPtr& ctx, const std::string& path) {
  auto entries = db_.Read(ctx);
  if (!entries.ok()) return entries.error();
  for (const auto& entry : *entries) {
    std::string rel = base::fs::RelativePath(entry.Path, path);
    if (rel.empty() || rel.front() != '/') {
      // RelativePath keeps a path outside the directory as it is; a relative
      // result lies inside, unless it climbs out.
      if (rel != ".." && rel.rfind("../", 0) != 0) return entry.Path;
    }
  }
  return base::core::Errorf("no tar packages own this path: {}", path);
}

base::core::Error TarHost::RemovePackageDir(const base::core::ContextPtr& ctx, const std::string& path) {
  std::string clean = base::fs::Clean(path);
  std::string install_dir = base::fs::Clean(InstallDir);
  std::string db_dir = base::fs::Dir(base::fs::Clean(InstallState));
  bool refused = clean.empty() || clean.front() != '/' || clean == "/" ||
                 (!InstallDir.empty() && Within(install_dir, clean)) ||
                 (!InstallState.empty() && Within(db_dir, clean));
  if (refused) {
    return base::core::Errorf("refusing to remove {}: it is not a package directory of {}", path, InstallDir);
  }
  auto fs = Connection->Fs();
  return fs->RemoveAll(ctx, clean);
}

base::core::Error TarHost::Install(const base::core::ContextPtr& ctx, const std::string& path, bool is_preinstalled,
                                   bool set_active) {
  std::string package_path = path;
  if (!is_preinstalled) {
    // Without a terminal, so that tar's warnings stay apart from the member
    // names they would otherwise be read as.
    auto cmd = Connection->Commander()(ctx, "tar", {"-tf", path});
    cmd->SetBinaryOutput();
    auto listing = std::make_shared<base::core::LimitedWriter>(base::proc::kOutputLimit);
    auto warnings = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit, nullptr, false);
    cmd->SetStdout(listing);
    cmd->SetStderr(warnings);
    base::proc::RunResult listed = cmd->Run();
    if (listing->Full()) {
      return base::core::Errorf("the listing of {} holds more than {}", path, base::core::BoundText(listing->Limit()));
    }
    if (!listed.ok()) return base::proc::WithOutput(listed.err, "", warnings->str());
    auto root = tarRootDir(listing->str(), path, warnings->str());
    if (!root.ok()) return root.error();
    package_path = base::fs::Join(InstallDir, *root);
  }

  auto entry = db_.GetPackage(ctx, package_path);
  if (!entry.ok()) {
    return base::core::Wrapf(entry.error(), "could not get package status for {}", package_path);
  }
  if (*entry) {
    const std::string& status = (*entry)->Status;
    if (status.empty()) {
      if (!set_active) return {};
      if (auto err = db_.SetCurrent(ctx, package_path)) return err;
      // The units must follow the mark, or they keep running the old dravikctl.
      RefreshServices(ctx);
      return {};
    }
    if (status == tar::kStatusInstalling || status == tar::kStatusDeleting) {
      if (is_preinstalled) {
        // The directory is the user's own; it is never removed.
        return base::core::Errorf(
            "{} was left {} by an interrupted run; check the directory and remove its entry "
            "from {} before installing it again",
            package_path, base::core::Quote(status), InstallState);
      }
      if (auto err = RemovePackageDir(ctx, (*entry)->Path)) return err;
    }
  }

  if (auto err = db_.SetPackageStatus(ctx, package_path, tar::kStatusInstalling)) return err;
  if (!is_preinstalled) {
    auto cmd = Connection->Commander()(ctx, "tar", {"-C", InstallDir, "-zxf", path});
    auto out = base::proc::RunAndGetOutput(*cmd);
    if (out.err) {
      // What it unpacked (links out of the directory among it) goes; the
      // entry stays "installing", which the next install of the tarball
      // takes for an unpack that did not end.
      if (auto removed = RemovePackageDir(ctx, package_path)) {
        return base::core::WrapWithMessage(out.err, fmt::format("{}; what it unpacked into {} could not be removed: {}",
                                                                out.err.Message(), package_path, removed.Message()));
      }
      return out.err;
    }
  }
  // An unpacked version counts as installed once the files its nodes need
  // are there: a run cut short before leaves it "installing", and the next
  // install of the tarball does it all again (an installed version is only
  // made current).
  if (!is_preinstalled) {
    if (auto err = prepareNodeFiles(ctx)) return err;
  }
  if (auto err = db_.SetPackageStatus(ctx, package_path, tar::kStatusInstalled)) return err;
  if (set_active) {
    if (auto err = db_.SetCurrent(ctx, package_path)) return err;
  }
  if (is_preinstalled) {
    if (auto err = prepareNodeFiles(ctx)) return err;
  }
  auto active = activeDravikctlPath(ctx);
  if (!active.ok()) return active.error();
  if (auto err = updateServices(ctx, *Connection, *active, DravikctlConfigPath, InstallDir)) {
    Io->Warn(fmt::format(kUpdateServicesWarning, err.Message())).Ignore();
  }
  return {};
}

base::core::Error TarHost::writeDefaultConfig(const base::core::ContextPtr& ctx) {
  // Written beside it and renamed into place, so that a run killed while it
  // writes leaves no half of it; what such a run left beside it goes.
  auto fs = system::NewConnectionContextFs(Connection);
  const std::string dir = base::fs::Dir(DravikctlConfigPath);
  const std::string prefix = base::fs::Base(DravikctlConfigPath) + ".";
  if (auto names = fs->ListFiles(ctx, dir); names.ok()) {
    for (const std::string& name : *names) {
      if (host::connection::IsLeftOfGoneRun(name, prefix)) fs->Remove(ctx, base::fs::Join(dir, name)).Ignore();
    }
  }
  const std::string tmp = DravikctlConfigPath + "." + host::connection::RunTag();
  base::core::Error err = fs->WriteFile(ctx, tmp, kDefaultTarDravikctlConfig, 0644);
  if (!err) err = fs->Rename(ctx, tmp, DravikctlConfigPath);
  if (err) fs->Remove(ctx, tmp).Ignore();
  return err;
}

base::core::Error TarHost::prepareNodeFiles(const base::core::ContextPtr& ctx) {
  auto fs = Connection->Fs();
  auto exists = fs->Exists(ctx, DravikctlConfigPath);
  if (!exists.ok()) return exists.error();
  if (!*exists) {
    if (auto err = writeDefaultConfig(ctx)) return err;
  }
  auto bytes = fs->ReadFile(ctx, DravikctlConfigPath);
  if (!bytes.ok()) return bytes.error();
  auto config = db::dravikctl::config::LoadConfigFileFromBytes(*bytes, DravikctlConfigPath);
  if (!config.ok()) return config.error();
  if (auto err = fs->MkdirAll(ctx, base::fs::Clean(config->DefaultInstallDir), 0755)) return err;
  if (auto err = fs->Touch(ctx, config->NodeMetadataFile, 0644)) return err;
  if (auto err = fs->Touch(ctx, config->NodeMetadataFile + ".lock", 0644)) return err;
  return {};
}

void TarHost::RefreshServices(const base::core::ContextPtr& ctx) {
  base::core::Error err;
  auto active = activeDravikctlPath(ctx);
  if (!active.ok()) {
    err = active.error();
  } else {
    err = updateServices(ctx, *Connection, *active, DravikctlConfigPath, InstallDir);
  }
  if (err) Io->Warn(fmt::format(kUpdateServicesWarning, err.Message())).Ignore();
}

base::core::Error TarHost::Uninstall(const base::core::ContextPtr& ctx, const std::string& path) {
  auto versions = installedVersions(ctx);
  if (!versions.ok()) return versions.error();
  auto entry = db_.GetPackage(ctx, path);
  if (!entry.ok()) return base::core::Wrapf(entry.error(), "could not get package status for {}", path);
  if (!*entry) return {};
  const std::string package_path = (*entry)->Path;

  if ((*entry)->Current) {
    std::vector<PackageVersion> others;
    for (const auto& v : *versions) {
      if (v.Package.Path != package_path) others.push_back(v);
    }
    if (!others.empty()) {
      if (auto err = db_.SetCurrent(ctx, bestPackage(others).Package.Path)) return err;
    }
  }
  if (auto err = db_.SetPackageStatus(ctx, package_path, tar::kStatusDeleting)) return err;
  if (auto err = RemovePackageDir(ctx, package_path)) return err;
  if (auto err = db_.Remove(ctx, package_path)) return err;
  // The units may still name the removed version's dravikctl: the current
  // mark moved here, or in a run cut short before it got this far.
  if (db_.Current(ctx).ok()) RefreshServices(ctx);
  return {};
}

base::core::Error updateServices(const base::core::ContextPtr& ctx, const host::connection::Connection& conn,
                                 const std::string& dravikctl_path, const std::string& config_path,
                                 const std::string& install_dir) {
  auto dir = system::GetDravikServicePath(ctx, conn.Commander(), dravikctl_path, install_dir);
  if (!dir.ok()) return dir.error();
  auto fs = conn.Fs();
  std::string main_path = base::fs::Join(*dir, "dravik.service");
  std::string template_path = base::fs::Join(*dir, "dravik@.service");
  auto has_main = fs->Exists(ctx, main_path);
  auto has_template = fs->Exists(ctx, template_path);
  if (!has_main.ok() || !has_template.ok()) {
    return base::core::MakeError("no service file available for update");
  }
  if (!*has_main && !*has_template) return {};
  auto unit = fs->ReadFile(ctx, *has_main ? main_path : template_path);
  if (!unit.ok()) return unit.error();
  auto user = system::GetUserOption(*unit);
  if (!user.ok()) return user.error();
  auto content = system::GetDravikServiceFileContent({dravikctl_path, config_path, *user});
  if (!content.ok()) return content.error();
  if (*has_main) {
    if (auto err = fs->WriteFile(ctx, main_path, content->main_unit, 0644)) return err;
  }
  if (*has_template) {
    if (auto err = fs->WriteFile(ctx, template_path, content->template_unit, 0644)) return err;
  }
  return {};
}

}  // namespace traskel::fleet::pkg
