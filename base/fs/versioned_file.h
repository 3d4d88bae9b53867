// Versioned HCL files: the layer under every persistent record file.
//
// A file is "version = N", an empty line, and the HCL of the record of the
// latest version. Reading takes the record type of the file's version
// (missing, 0 or negative: 1; newer than known: the latest) and migrates it
// up to the latest version through each newer record's `MigrateFrom`. Saving
// writes a temporary file in the target's directory, flushes it, renames it
// over the target, flushes the directory, and hands the file to its user.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/encoding/hcl/record.h"
#include "base/fs/fs.h"
#include "base/fs/userinfo.h"

namespace traskel::base::fs {

// One version of a file's record.
class Version {
 public:
  virtual ~Version() = default;
  // The record's format version, from 1.
  virtual int GetVersion() const = 0;
  // Fills this fresh record of version N from `previous`, of version N - 1.
  virtual core::Error MigrateFrom(const Version& previous) = 0;
  // The record's HCL keys (base/encoding/hcl/record.h).
  virtual void HclFields(encoding::hcl::Fields& f) = 0;
};

using VersionPtr = std::unique_ptr<Version>;
// Makes a new, empty record of one version.
using VersionFactory = std::function<VersionPtr()>;

// The most a record file may hold (a state, configuration, cache or
// journal file), far above any real one: a larger file, or a device named in
// its place, is refused once read that far.
inline constexpr size_t kMaxRecordFileBytes = size_t{256} << 20;

class VersionedFile {
 public:
  // Reads the file, at most kMaxRecordFileBytes of it; "could not read file
  // <path>: <cause>" when it cannot.
  core::Result<VersionPtr> LoadFromDisk(traskel::base::fs::Fs& fs, const std::string& path) const;
  // Parses file text into a record of the latest version.
  core::Result<VersionPtr> Unmarshal(std::string_view b) const;
  // The file text of a record, migrated to the latest version first.
  core::Result<std::string> Marshal(const Version& version) const;
  // Marshal, the atomic replacement with mode 0640, then the hand-over to
  // `user` (Chown of base/fs/file_helpers.h). A failure after the rename (the
  // directory flush, the ownership) is returned with the new content in place.
  core::Error SaveToDisk(traskel::base::fs::Fs& fs, const std::string& path, const UserInfo* user,
                         const Version& version) const;

  int LatestVersion() const { return static_cast<int>(versions_.size()); }

  // The typed forms, for callers that know the latest record type.
  template <class T>
  core::Result<std::unique_ptr<T>> LoadFromDiskAs(traskel::base::fs::Fs& fs, const std::string& path) const {
    return Cast<T>(LoadFromDisk(fs, path));
  }
  template <class T>
  core::Result<std::unique_ptr<T>> UnmarshalAs(std::string_view b) const {
    return Cast<T>(Unmarshal(b));
  }

 private:
  friend VersionedFile DefineVersionedFile(std::vector<VersionFactory> versions);
  explicit VersionedFile(std::vector<VersionFactory> versions) : versions_(std::move(versions)) {}

  core::Result<VersionPtr> Migrate(VersionPtr record) const;
  template <class T>
  static core::Result<std::unique_ptr<T>> Cast(core::Result<VersionPtr> record) {
    if (!record.ok()) return record.error();
    auto* typed = dynamic_cast<T*>(record->get());
    if (!typed) throw std::logic_error("the latest version is not of the requested type");
    record->release();
    return std::unique_ptr<T>(typed);
  }

  std::vector<VersionFactory> versions_;
};

// The definition of one file format; `versions` oldest first, the factory at
// index i making records of version i + 1. A factory whose record reports
// another version is a programming error ("Expected <record> to have version
// <n>", thrown as std::logic_error).
VersionedFile DefineVersionedFile(std::vector<VersionFactory> versions);

// Replaces `path` with `data` atomically: a temporary file
// "<base>.<pid>.<9 digits>" in the same directory gets mode `perm` and the
// data, is flushed to stable storage, closed and renamed over `path`; then
// the directory is flushed. On a failure before the rename the old file is
// untouched and the temporary file is gone; `*replaced` (when given) tells
// whether the rename happened. The temporary files that killed writers left
// beside `path` (their process gone) are removed first. A `path` that is
// there and no regular file (a device, a pipe, a directory) is refused.
core::Error AtomicWrite(traskel::base::fs::Fs& fs, const std::string& path, std::string_view data,
                        traskel::base::fs::Mode perm, bool* replaced = nullptr);

// Removes the temporary files of AtomicWrite that killed writers left in
// `dir`: beside the file `base`, or beside any file when `base` is empty
// (for a directory whose files go away without another write).
void RemoveTemporariesOfGoneWriters(traskel::base::fs::Fs& fs, const std::string& dir, const std::string& base = "");

}  // namespace traskel::base::fs
