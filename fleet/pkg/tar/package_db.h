// The tar package database of one host: the file (by default "packages.hcl"
// in the host's tar install directory) that records each unpacked server
// version, which one is current, and which are being installed or removed.
//
// The file is read afresh by every operation. A transaction replaces it as a
// whole: the new text goes to a temporary file in the database's directory,
// which is then renamed over the file, so a write cut short leaves the
// previous file as it was; a temporary file that a killed writer left goes
// with a later write. Transactions are not locked against other processes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/fs/versioned_file.h"
#include "fleet/pkg/tar/context_fs.h"

namespace traskel::fleet::pkg::tar {

inline const base::core::Error ErrNoCurrentPackage = base::core::NewSentinel("no package marked current");

// Package statuses: installed (empty), or an install or uninstall under way.
inline constexpr std::string_view kStatusInstalled = "";
inline constexpr std::string_view kStatusInstalling = "installing";
inline constexpr std::string_view kStatusDeleting = "deleting";

// One entry. In memory `Path` is absolute; in the file it is relative to the
// database's directory when it lies inside it.
struct Package {
  std::string Path;      // "path"
  bool Current = false;  // "current", written only when true
  std::string Status;    // "status", written only when not empty

  void HclFields(base::encoding::hcl::Fields& f);
  bool operator==(const Package&) const = default;
};

struct PackageFileV1 final : base::fs::Version {
  std::vector<Package> Packages;  // repeated `package` blocks

  int GetVersion() const override { return 1; }
  base::core::Error MigrateFrom(const base::fs::Version& previous) override { return {}; }
  void HclFields(base::encoding::hcl::Fields& f) override;
};

// The definition of the database file format (one version).
const base::fs::VersionedFile& PackageFile();

class PackageDB {
 public:
  using Transform = std::function<base::core::Result<std::vector<Package>>(std::vector<Package>)>;

  PackageDB(std::shared_ptr<ContextFs> fs, std::string db_path)
      : fs_(std::move(fs)), db_path_(std::move(db_path)) {}

  // The entries in file order with absolute paths; a missing file is an
  // empty database. Fails for more than one current entry ("multiple packages
  // marked current: ...") and for stored paths that resolve to one directory
  // ("duplicate entries in package list:\n...").
  base::core::Result<std::vector<Package>> Read(const base::core::ContextPtr& ctx) const;

  // Reads, transforms and writes back; nothing is written when the read or
  // the transform fails, or when the new list names a directory twice.
  base::core::Error Transaction(const base::core::ContextPtr& ctx, const Transform& transform) const;

  // The first entry marked current, or ErrNoCurrentPackage.
  base::core::Result<Package> Current(const base::core::ContextPtr& ctx) const;
  // The entry of `path` (resolved against the database's directory), if any.
  base::core::Result<std::optional<Package>> GetPackage(const base::core::ContextPtr& ctx,
                                                        const std::string& path) const;
  // Marks the entry of `path` current and every other one not current; fails
  // with "no package found with path <path>" when there is no such entry.
  base::core::Error SetCurrent(const base::core::ContextPtr& ctx, const std::string& path) const;
  // Sets the status of the entry of `path`, adding an entry that is not
  // current when there is none; a status other than installed also clears
  // the entry's current mark.
  base::core::Error SetPackageStatus(const base::core::ContextPtr& ctx, const std::string& path,
                                     std::string_view status) const;
  // Drops the entries of `path`; a path without entry changes nothing.
  base::core::Error Remove(const base::core::ContextPtr& ctx, const std::string& path) const;

  const std::string& Path() const { return db_path_; }

 private:
  std::string Dir() const;
  std::string ResolvePath(const std::string& path) const;
  base::core::Error Write(const base::core::ContextPtr& ctx, const std::string& text) const;
  // Removes, once per database object, the temporary files that killed
  // writers left beside the file (a failure only leaves them for later).
  void RemoveAbandonedTemporaries(const base::core::ContextPtr& ctx) const;

  std::shared_ptr<ContextFs> fs_;
  std::string db_path_;
  mutable bool swept_ = false;
};

// The database at `db_path` (the host's TarInstallState) over `fs`.
PackageDB NewPackageDB(std::shared_ptr<ContextFs> fs, std::string db_path);

}  // namespace traskel::fleet::pkg::tar
