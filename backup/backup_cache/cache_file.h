// The catalogue file "backup-cache.hcl": one `repository` block per
// repository that has records, each with one `backup` block per full backup
// and per version of an incremental backup. Replaced atomically on save; the
// writers of the repository hold the ".lock" file beside it around each
// read-merge-save (LockBackupCacheFile).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/backup.h"
#include "backup/backup_cache/backup_cache.h"
#include "io/api.h"
#include "util/core/result.h"
#include "util/file_lock.h"
#include "util/fs/fs.h"
#include "util/versioned_file.h"

namespace backup::backup_cache {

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

  void HclFields(util::hcl::Fields& f);
};

struct BackupCacheRepositoryRecordV1 {
  std::string ID;                 // "id"
  std::vector<BackupV1> Backups;  // repeated `backup` blocks

  void HclFields(util::hcl::Fields& f);
};

struct BackupCacheFileV1 final : util::Version {
  std::vector<BackupCacheRepositoryRecordV1> Repositories;  // repeated `repository` blocks

  int GetVersion() const override { return 1; }
  util::Error MigrateFrom(const util::Version& previous) override { return {}; }
  void HclFields(util::hcl::Fields& f) override;
};

// The definition of the catalogue file format (one version).
const util::VersionedFile& BackupCacheFile();

BackupV1 BackupToBackupV1(const Backup& backup);
// Fails with "failed to parse "<text>" as SizeInMB" (then StartTimestamp,
// EndTimestamp, LockfreeTimestamp; an empty lock-free timestamp is 0).
util::Result<Backup> BackupV1ToBackup(const BackupV1& record);

struct BackupMaps {
  BackupMap Full;
  IncrementalBackupMap Incremental;
};

// The catalogue as the file holds it. Never fails: a file that cannot be
// read or decoded (an empty path included) is logged at level 1 and gives
// empty maps; a record that cannot be converted is logged and skipped.
BackupMaps LoadBackupsFromDisk(util::fs::Fs& fs, const std::string& path, io::Logger& io);

// Writes both maps as the catalogue file, owned by this process's user.
util::Error SaveBackupsToDisk(util::fs::Fs& fs, const std::string& path, const BackupMap& full,
                              const IncrementalBackupMap& incremental, io::Logger& io);

struct BackupCaches {
  std::shared_ptr<BackupCache> Full;
  std::shared_ptr<IncrementalBackupCache> Incremental;
};

// New catalogues over LoadBackupsFromDisk, with empty change sets.
BackupCaches LoadBackupCacheFromDisk(util::fs::Fs& fs, const std::string& path, io::Logger& io);

// The lock file of the catalogue at `path`: the path followed by ".lock".
std::string BackupCacheLockPath(const std::string& path);
// Takes the exclusive write lock on the catalogue's lock file (created with
// mode 0640 when missing), waiting for as long as another process holds it.
util::Result<util::FileLock> LockBackupCacheFile(util::fs::Fs& fs, const std::string& path);

}  // namespace backup::backup_cache
