// The catalogue of the backups that each repository is known to hold: full
// and split backups in `BackupCache`, incremental ones (with all their
// versions) in `IncrementalBackupCache`. Each records what changed since it
// was loaded in `Added` and `Removed`, which the repository merges into the
// catalogue file under its lock; the catalogue never writes the file itself.
//
// Each catalogue has a readers-writer lock: changes hold it for writing, List,
// Get and ListVersions for reading. The maps themselves are public for the
// repository's merge, which runs while no other task changes the catalogue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/core/result.h"
#include "base/io/api.h"
#include "model/backup/backup.h"
#include "model/backup/incremental_backup.h"

namespace traskel::model::backup::backup_cache {

// A repository and a backup name (GetName of a record, BackupName of an
// incremental backup), compared case-sensitively.
struct BackupKey {
  backup::RepositoryID RepositoryID;
  std::string BackupName;
  bool operator==(const BackupKey&) const = default;
};

struct BackupKeyHash {
  size_t operator()(const BackupKey& key) const noexcept {
    size_t h = std::hash<std::string>()(key.RepositoryID);
    return h ^
           (std::hash<std::string>()(key.BackupName) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

using BackupMap = std::unordered_map<BackupKey, Backup, BackupKeyHash>;
using IncrementalBackupPtr = std::shared_ptr<IncrementalBackup>;
using IncrementalBackupMap = std::unordered_map<BackupKey, IncrementalBackupPtr, BackupKeyHash>;

// Full and split backups. Invariants: no key is in both Added and Removed;
// every Added key is in Backups.
class BackupCache {
 public:
  BackupCache() = default;
  explicit BackupCache(BackupMap backups) : Backups(std::move(backups)) {}

  BackupMap Backups;
  BackupMap Removed;
  BackupMap Added;

  // Puts each record into Backups and Added under {repository, GetName}.
  void Add(const RepositoryID& repository, const std::vector<Backup>& records);
  // Moves a known record to Removed; "backup <path> doesn't exist in <repository>"
  // otherwise.
  base::core::Error Remove(const RepositoryID& repository, const Backup& record);
  // Removes every record of exactly this repository.
  void RemoveAll(const RepositoryID& repository);
  // The repository's records, in no fixed order.
  std::vector<Backup> List(const RepositoryID& repository) const;
  // "backup "<name>" does not exist in cache for repository "<repository>"".
  base::core::Result<Backup> Get(const RepositoryID& repository, const std::string& name) const;

 private:
  mutable std::shared_mutex mux_;
};

// Incremental backups, held by shared reference: one backup may sit in
// Backups and in a change set.
class IncrementalBackupCache {
 public:
  IncrementalBackupCache() = default;
  explicit IncrementalBackupCache(IncrementalBackupMap backups) : Backups(std::move(backups)) {}

  IncrementalBackupMap Backups;
  IncrementalBackupMap Removed;
  IncrementalBackupMap Added;

  void Add(const RepositoryID& repository, const std::vector<IncrementalBackupPtr>& backups);
  // Adds one version to the backup of its name, taking that backup's
  // DatabaseID, and records it in Added. A version whose backup the
  // catalogue does not hold starts one, as Add would. Replacing a version is
  // logged at level 3.
  void AddVersion(base::io::Logger& io, const RepositoryID& repository, Backup version);
  // "backup "<name>" doesn't exist in "<repository>"" for an unknown backup.
  base::core::Error Remove(const RepositoryID& repository, const IncrementalBackup& backup);
  void RemoveAll(const RepositoryID& repository);
  // Copies of the repository's backups, in no fixed order.
  std::vector<IncrementalBackup> List(const RepositoryID& repository) const;
  // Every version of every backup of the repository, in no fixed order.
  std::vector<Backup> ListVersions(const RepositoryID& repository) const;

 private:
  mutable std::shared_mutex mux_;
};

}  // namespace traskel::model::backup::backup_cache
