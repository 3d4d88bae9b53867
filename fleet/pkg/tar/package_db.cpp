#include "fleet/pkg/tar/package_db.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "base/fs/fs.h"
#include "base/fs/paths.h"
#include "host/connection/temp_nodes.h"

namespace traskel::fleet::pkg::tar {

void Package::HclFields(base::encoding::hcl::Fields& f) {
  f("path", Path);
  f("current", Current, base::encoding::hcl::kOmitEmpty);
  f("status", Status, base::encoding::hcl::kOmitEmpty);
}

void PackageFileV1::HclFields(base::encoding::hcl::Fields& f) { f("package", Packages); }

const base::fs::VersionedFile& PackageFile() {
  static const base::fs::VersionedFile kFile =
      base::fs::DefineVersionedFile({[] { return std::make_unique<PackageFileV1>(); }});
  return kFile;
}

namespace {

// "<heading>\n<line>\n<line>..." with one line per group of more than one
// member, in the order of the groups' keys.
base::core::Error DuplicatesError(
    const std::map<std::string, std::vector<std::string>>& groups,
    const std::function<std::string(const std::string&, const std::vector<std::string>&)>& line) {
  std::vector<std::string> lines;
  for (const auto& [key, members] : groups) {
    if (members.size() > 1) lines.push_back(line(key, members));
  }
  if (lines.empty()) return {};
  return base::core::Errorf("duplicate entries in package list:\n{}", fmt::join(lines, "\n"));
}

}  // namespace

std::string PackageDB::Dir() const { return base::fs::Dir(db_path_); }

std::string PackageDB::ResolvePath(const std::string& path) const { return base::fs::ResolvePath(Dir(), path); }

base::core::Result<std::vector<Package>> PackageDB::Read(const base::core::ContextPtr& ctx) const {
  auto exists = fs_->Exists(ctx, db_path_);
  if (!exists.ok()) return exists.error();
  if (!*exists) return std::vector<Package>{};
  auto text = fs_->ReadFile(ctx, db_path_);
  if (!text.ok()) return text.error();
  auto file = PackageFile().UnmarshalAs<PackageFileV1>(*text);
  if (!file.ok()) return file.error();
  std::vector<Package> packages = std::move((*file)->Packages);

  std::vector<std::string> current;
  for (const Package& p : packages) {
    if (p.Current) current.push_back(p.Path);
  }
  if (current.size() > 1) {
    return base::core::Errorf("multiple packages marked current: {}", fmt::join(current, ", "));
  }

  std::map<std::string, std::vector<std::string>> stored_by_path;
  for (Package& p : packages) {
    std::string resolved = ResolvePath(p.Path);
    stored_by_path[resolved].push_back(p.Path);
    p.Path = std::move(resolved);
  }
  if (base::core::Error err = DuplicatesError(stored_by_path, [](const auto& path, const auto& stored) {
        return fmt::format("multiple paths resolve to {}: {}", path, fmt::join(stored, ", "));
      })) {
    return err;
  }
  return packages;
}

base::core::Error PackageDB::Transaction(const base::core::ContextPtr& ctx, const Transform& transform) const {
  auto packages = Read(ctx);
  if (!packages.ok()) return packages.error();
  auto next = transform(std::move(*packages));
  if (!next.ok()) return next.error();

  // Paths are compared resolved, so that two spellings of one directory,
  // which the next read would refuse, are never written.
  std::map<std::string, std::vector<std::string>> by_path;
  PackageFileV1 file;
  for (const Package& p : *next) {
    by_path[ResolvePath(p.Path)].push_back(p.Path);
    Package stored = p;
    stored.Path = base::fs::RelativePath(Dir(), p.Path);
    file.Packages.push_back(std::move(stored));
  }
  if (base::core::Error err = DuplicatesError(by_path, [](const auto& path, const auto&) {
        return fmt::format("multiple packages using path {}", path);
      })) {
    return err;
  }
  auto text = PackageFile().Marshal(file);
  if (!text.ok()) return text.error();
  if (base::core::Error err = fs_->MkdirAll(ctx, Dir(), 0755)) return err;
  return Write(ctx, *text);
}

namespace {

// A writer's temporary file is named after the database, this machine and
// the writing process, then the time of the write (seconds since 1970, ten
// digits) and nine random digits: "packages.hcl.<run tag>-<time><random>".
// Earlier writers used "packages.hcl<nine random digits>".
constexpr size_t kTimeDigits = 10;
constexpr size_t kRandomDigits = 9;
// A write and its rename take moments. Another machine's writer whose
// temporary file is older than this was killed between the two; the margin
// covers the clocks of two machines.
constexpr int64_t kAbandonedAfterSeconds = 15 * 60;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Whether `name` is a temporary file of the database `base` that its writer
// left: one of the earlier form, one of a process of this machine that is
// gone, or one another machine wrote long ago.
bool AbandonedTemporary(std::string_view name, std::string_view base, int64_t now) {
  if (!name.starts_with(base)) return false;
  std::string_view rest = name.substr(base.size());
  if (rest.size() == kRandomDigits && AllDigits(rest)) return true;
  const std::string prefix = std::string(base) + ".";
  if (!name.starts_with(prefix)) return false;
  if (name.substr(prefix.size()).starts_with(host::connection::MachineTag())) {
    return host::connection::IsLeftOfGoneRun(name, prefix);
  }
  const size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos) return false;
  std::string_view stamp = rest.substr(dash + 1);
  if (stamp.size() != kTimeDigits + kRandomDigits || !AllDigits(stamp)) return false;
  return now - std::stoll(std::string(stamp.substr(0, kTimeDigits))) > kAbandonedAfterSeconds;
}

}  // namespace

void PackageDB::RemoveAbandonedTemporaries(const base::core::ContextPtr& ctx) const {
  if (swept_) return;
  swept_ = true;
  auto names = fs_->ListFiles(ctx, Dir());
  if (!names.ok()) return;
  const std::string base = base::fs::Base(db_path_);
  const int64_t now = NowSeconds();
  for (const std::string& name : *names) {
    // What does not go now goes at a later write.
    if (AbandonedTemporary(name, base, now)) fs_->Remove(ctx, base::fs::Join(Dir(), name)).Ignore();
  }
}

base::core::Error PackageDB::Write(const base::core::ContextPtr& ctx, const std::string& text) const {
  // What a writer killed between its write and its rename left beside the
  // file goes with this process's first write.
  RemoveAbandonedTemporaries(ctx);
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = fmt::format("{}.{}-{:010}{:09}", db_path_, host::connection::RunTag(), NowSeconds(), random() % 1000000000);
    auto exists = fs_->Exists(ctx, tmp);
    if (!exists.ok()) return exists.error();
    if (!*exists) break;
    if (attempt == 9) return base::core::Errorf("no free temporary name beside {}", db_path_);
  }
  base::core::Error err = fs_->WriteFile(ctx, tmp, text, 0644);
  if (!err) err = fs_->Rename(ctx, tmp, db_path_);
  if (err) fs_->Remove(ctx, tmp).Ignore();
  return err;
}

base::core::Result<Package> PackageDB::Current(const base::core::ContextPtr& ctx) const {
  auto packages = Read(ctx);
  if (!packages.ok()) return packages.error();
  for (const Package& p : *packages) {
    if (p.Current) return p;
  }
  return ErrNoCurrentPackage;
}

base::core::Result<std::optional<Package>> PackageDB::GetPackage(const base::core::ContextPtr& ctx,
                                                                 const std::string& path) const {
  auto packages = Read(ctx);
  if (!packages.ok()) return packages.error();
  const std::string resolved = ResolvePath(path);
  for (const Package& p : *packages) {
    if (p.Path == resolved) return std::optional<Package>(p);
  }
  return std::optional<Package>();
}

base::core::Error PackageDB::SetCurrent(const base::core::ContextPtr& ctx, const std::string& path) const {
  const std::string resolved = ResolvePath(path);
  return Transaction(ctx, [&](std::vector<Package> packages) -> base::core::Result<std::vector<Package>> {
    bool found = false;
    for (Package& p : packages) {
      p.Current = p.Path == resolved;
      found = found || p.Current;
    }
    if (!found) return base::core::Errorf("no package found with path {}", path);
    return packages;
  });
}

base::core::Error PackageDB::SetPackageStatus(const base::core::ContextPtr& ctx, const std::string& path,
                                              std::string_view status) const {
  const std::string resolved = ResolvePath(path);
  return Transaction(ctx, [&](std::vector<Package> packages) -> base::core::Result<std::vector<Package>> {
    auto it = std::find_if(packages.begin(), packages.end(),
                           [&](const Package& p) { return p.Path == resolved; });
    if (it == packages.end()) {
      packages.push_back(Package{resolved, false, std::string(status)});
      return packages;
    }
    it->Status = std::string(status);
    if (!status.empty()) it->Current = false;
    return packages;
  });
}

base::core::Error PackageDB::Remove(const base::core::ContextPtr& ctx, const std::string& path) const {
  const std::string resolved = ResolvePath(path);
  return Transaction(ctx, [&](std::vector<Package> packages) -> base::core::Result<std::vector<Package>> {
    std::erase_if(packages, [&](const Package& p) { return p.Path == resolved; });
    return packages;
  });
}

PackageDB NewPackageDB(std::shared_ptr<ContextFs> fs, std::string db_path) {
  return PackageDB(std::move(fs), std::move(db_path));
}

}  // namespace traskel::fleet::pkg::tar
