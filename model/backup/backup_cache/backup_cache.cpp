/*
 * Keeps in-memory catalogues of backups, one for plain records and one for incremental backups
 * with their versions, keyed by repository and backup name. Beside the current content in Backups,
 * each catalogue tracks changes in Added and Removed, which the mutating methods update in the
 * same locked step. Writers hold mux_ exclusively, while readers share it and return copies, so
 * results stay usable after the lock is released.
 */
#include "model/backup/backup_cache/backup_cache.h"

#include <mutex>

#include "base/core/textcompat.h"

namespace traskel::model::backup::backup_cache {
namespace {

// The change-set rules that both catalogues share; the caller holds the
// write lock.
template <class Map>
void PutAdded(Map& backups, Map& added, Map& removed, const BackupKey& key,
              const typename Map::mapped_type& value) {
  // Adding cancels an earlier removal of the same key, so the key does not stay in both change
  // sets. An existing entry is overwritten, which makes the last of several duplicates win.
  backups[key] = value;
  added[key] = value;
  removed.erase(key);
}

template <class Map>
void RemoveRepository(Map& backups, Map& added, Map& removed, const RepositoryID& repository) {
  for (auto it = backups.begin(); it != backups.end();) {
    if (it->first.RepositoryID != repository) {
      ++it;
      continue;
    }
    // The entry is copied to removed and dropped from added before the erase, because the erase
    // invalidates it and its key. The iterator that erase returns continues the scan without
    // skipping the next entry.
    removed[it->first] = it->second;
    added.erase(it->first);
    it = backups.erase(it);
  }
}

}  // namespace

void BackupCache::Add(const RepositoryID& repository, const std::vector<Backup>& records) {
  std::unique_lock lock(mux_);
  for (const Backup& record : records) {
    PutAdded(Backups, Added, Removed, BackupKey{repository, record.GetName()}, record);
  }
}

base::core::Error BackupCache::Remove(const RepositoryID& repository, const Backup& record) {
  std::unique_lock lock(mux_);
  BackupKey key{repository, record.GetName()};
  // The lookup goes by repository and name alone, so the other fields of the record need not match
  // the cached ones. An unknown key returns an error before either change set is touched.
  if (Backups.erase(key) == 0) {
    return base::core::Errorf("backup {} doesn't exist in {}", record.BackupPath, repository);
  }
  Added.erase(key);
  // Removed receives the caller's record, not the cached copy.
  Removed[key] = record;
  return {};
}

void BackupCache::RemoveAll(const RepositoryID& repository) {
  std::unique_lock lock(mux_);
  RemoveRepository(Backups, Added, Removed, repository);
}

std::vector<Backup> BackupCache::List(const RepositoryID& repository) const {
  std::shared_lock lock(mux_);
  std::vector<Backup> out;
  for (const auto& [key, record] : Backups) {
    if (key.RepositoryID == repository) out.push_back(record);
  }
  return out;
}

base::core::Result<Backup> BackupCache::Get(const RepositoryID& repository, const std::string& name) const {
  std::shared_lock lock(mux_);
  auto it = Backups.find(BackupKey{repository, name});
  if (it == Backups.end()) {
    return base::core::Errorf("backup {} does not exist in cache for repository {}", base::core::Quote(name),
                              base::core::Quote(repository));
  }
  return it->second;
}

// Stores the pointers themselves, so Backups and Added refer to the same object as the caller.
// Each pointer is dereferenced for its name and must not be null.
void IncrementalBackupCache::Add(const RepositoryID& repository,
                                 const std::vector<IncrementalBackupPtr>& backups) {
  std::unique_lock lock(mux_);
  for (const IncrementalBackupPtr& backup : backups) {
    PutAdded(Backups, Added, Removed, BackupKey{repository, backup->BackupName}, backup);
  }
}

// The version is taken by value because its DatabaseID is replaced with that of the known backup
// before it is stored. The first version of an unknown name creates the backup and keeps its own
// DatabaseID.
void IncrementalBackupCache::AddVersion(base::io::Logger& io, const RepositoryID& repository, Backup version) {
  std::unique_lock lock(mux_);
  BackupKey key{repository, version.GetName()};
  auto known = Backups.find(key);
  if (known == Backups.end()) {
    PutAdded(Backups, Added, Removed, key,
             std::make_shared<IncrementalBackup>(NewIncrementalBackup(version)));
    return;
  }
  IncrementalBackup& backup = *known->second;
  version.DatabaseID = backup.DatabaseID;
  // An existing ID is only logged, not refused. The test must come before AddVersion, while the
  // map still shows the earlier state.
  if (backup.Versions.contains(version.IncrBackupID)) {
    io.Sillyf("{} with incremental id {} already exists in cache. Overriding the cache content",
              base::core::Quote(key.BackupName), base::core::Quote(version.IncrBackupID));
  }
  backup.AddVersion(version);
  auto added = Added.find(key);
  if (added != Added.end()) {
    added->second->AddVersion(version);
  } else {
    // The backup was known but not yet in the change set, so Added gets a separate object built
    // from this version alone, not from the whole cached backup.
    Added[key] = std::make_shared<IncrementalBackup>(NewIncrementalBackup(version));
  }
}

base::core::Error IncrementalBackupCache::Remove(const RepositoryID& repository, const IncrementalBackup& backup) {
  std::unique_lock lock(mux_);
  BackupKey key{repository, backup.BackupName};
  if (Backups.erase(key) == 0) {
    return base::core::Errorf("backup {} doesn't exist in {}", base::core::Quote(backup.BackupName),
                              base::core::Quote(repository));
  }
  Added.erase(key);
  // A fresh copy keeps later changes to the caller's object out of the change set.
  Removed[key] = std::make_shared<IncrementalBackup>(backup);
  return {};
}

void IncrementalBackupCache::RemoveAll(const RepositoryID& repository) {
  std::unique_lock lock(mux_);
  RemoveRepository(Backups, Added, Removed, repository);
}

std::vector<IncrementalBackup> IncrementalBackupCache::List(const RepositoryID& repository) const {
  std::shared_lock lock(mux_);
  std::vector<IncrementalBackup> out;
  for (const auto& [key, backup] : Backups) {
    // Copies the object instead of handing out the pointer, since AddVersion modifies cached
    // objects in place under the write lock.
    if (key.RepositoryID == repository) out.push_back(*backup);
  }
  return out;
}

std::vector<Backup> IncrementalBackupCache::ListVersions(const RepositoryID& repository) const {
  std::shared_lock lock(mux_);
  std::vector<Backup> out;
  for (const auto& [key, backup] : Backups) {
    if (key.RepositoryID != repository) continue;
    // Flattens the backups into one list with an element per version; a repository without entries
    // gives an empty list.
    for (const auto& [id, version] : backup->Versions) out.push_back(version);
  }
  return out;
}

}  // namespace traskel::model::backup::backup_cache
