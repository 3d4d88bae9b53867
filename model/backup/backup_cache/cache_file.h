// The catalogue file "backup-cache.hcl": one `repository` block per
// repository that has records, each with one `backup` block per full backup
// and per version of an incremental backup. Replaced atomically on save; the
// writers of the repository hold the ".lock" file beside it around each
// read-merge-save (LockBackupCacheFile).
#pragma once

#include <functional>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/result.h"
#include "base/fs/file_lock.h"
#include "base/fs/fs.h"
#include "base/fs/versioned_file.h"
#include "base/io/api.h"
#include "model/backup/backup.h"
#include "model/backup/backup_cache/backup_cache.h"

namespace traskel::model::backup::backup_cache {

// One `backup` block; times "YYYY-MM-DD hh:mm:ss" in UTC, sizes as decimal
// strings.
struct BackupV1 {
  std::string BackupID;                // "Backup_Id"
  std::string ClusterName;             // "Cluster_Name"
  std::string ClusterID;               // "Cluster_Id"
  std::string DatabaseName;            // "Database_Name"
  std::string StartTimestamp;          // "Start_Timestamp"
  std::string EndTimestamp;            // "End_Timestamp"
  int64_t NumPartitions = 0;           // "Num_Partitions", a number
  std::string BackupPath;              // "Backup_Path"
  std::string Checksum;                // "Checksum"
  std::string Status;                  // "Status"
  std::string Size;                    // "Size"
  std::string IncrBackupID;            // "Incr_Backup_Id"
  std::string Type;                    // "Type"
  std::string ServerVersion;           // "Server_Version"
  std::optional<int64_t> MemoryUsage;  // "Memory_Usage", a number; absent when absent
  std::string Implementation;          // "Implementation"
  std::string LockfreeTimestamp;       // "Lockfree_Timestamp"
  std::string DatabaseID;              // "Database_Id", absent when empty

  void HclFields(base::encoding::hcl::Fields& f);
};

struct BackupCacheRepositoryRecordV1 {
  std::string ID;                 // "id"
  std::vector<BackupV1> Backups;  // repeated `backup` blocks

  void HclFields(base::encoding::hcl::Fields& f);
};

struct BackupCacheFileV1 final : base::fs::Version {
  std::vector<BackupCacheRepositoryRecordV1> Repositories;  // repeated `repository` blocks

  int GetVersion() const override { return 1; }
  base::core::Error MigrateFrom(const base::fs::Version& previous) override { return {}; }
  void HclFields(base::encoding::hcl::Fields& f) override;
};

// The definition of the catalogue file format (one version).
const base::fs::VersionedFile& BackupCacheFile();

BackupV1 BackupToBackupV1(const Backup& backup);
// Fails with "failed to parse "<text>" as SizeInMB" (then StartTimestamp,
// EndTimestamp, LockfreeTimestamp; an empty lock-free timestamp is 0).
base::core::Result<Backup> BackupV1ToBackup(const BackupV1& record);

// What was wrong with a catalogue file when it was loaded. The catalogue is
// the only record of the backups, so nothing of it is dropped silently.
struct CatalogueDamage {
  // The file exists but cannot be read or decoded: "backup catalogue <path>
  // cannot be read: <cause>". The maps are then empty.
  base::core::Error File;
  // The entries that could not be read and were left out:
  // "repository <id>: backup <Backup_Id>: <cause>".
  std::vector<std::string> Entries;

  bool Any() const { return File || !Entries.empty(); }
};

struct BackupMaps {
  BackupMap Full;
  IncrementalBackupMap Incremental;
  CatalogueDamage Damage;
};

// The catalogue as the file holds it. A missing file (an empty path
// included) gives empty maps and is logged at level 1. A file that cannot be
// read or decoded gives empty maps and `Damage.File`; a record that cannot be
// converted is skipped and listed in `Damage.Entries`; both are logged at
// level 1.
BackupMaps LoadBackupsFromDisk(base::fs::Fs& fs, const std::string& path, base::io::Logger& io);

// Writes both maps as the catalogue file, owned by this process's user. A
// file in place that is damaged (as LoadBackupsFromDisk judges it) is never
// replaced: "backup catalogue <path> is damaged and is not overwritten: ...".
base::core::Error SaveBackupsToDisk(base::fs::Fs& fs, const std::string& path, const BackupMap& full,
                                    const IncrementalBackupMap& incremental, base::io::Logger& io);

struct BackupCaches {
  std::shared_ptr<BackupCache> Full;
  std::shared_ptr<IncrementalBackupCache> Incremental;
  CatalogueDamage Damage;
};

// New catalogues over LoadBackupsFromDisk, with empty change sets.
BackupCaches LoadBackupCacheFromDisk(base::fs::Fs& fs, const std::string& path, base::io::Logger& io);

// The lock file of the catalogue at `path`: the path followed by ".lock".
std::string BackupCacheLockPath(const std::string& path);
// Takes the exclusive write lock on the catalogue's lock file (created with
// mode 0640 when missing), waiting for as long as another process holds it
// or until `ctx` ends (an interrupt). When another process holds it,
// `waiting` (when set) is told so once, with the lock file's path, before
// the wait.
base::core::Result<base::fs::FileLock> LockBackupCacheFile(
    base::fs::Fs& fs, const std::string& path, base::core::ContextPtr ctx = nullptr,
    base::core::SleepFunc sleep = nullptr, const std::function<void(const std::string& lock)>& waiting = nullptr);

}  // namespace traskel::model::backup::backup_cache
