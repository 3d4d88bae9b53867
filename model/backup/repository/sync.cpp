#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/core/textcompat.h"
#include "base/text/text_format.h"
#include "model/backup/backup_cache/cache_file.h"
#include "model/backup/repository/keys.h"
#include "model/backup/repository/repository.h"

namespace traskel::model::backup::repository {

namespace {

using backup_cache::BackupKey;

}  // namespace

std::vector<Backup> Repository::ListFromSelector(base::io::API& io,
                                                 const backup_selector::BackupSelector& selector) const {
  std::vector<Backup> all = cache_->List(ID());
  for (Backup& b : incrementalCache_->ListVersions(ID())) all.push_back(std::move(b));
  return selector.Select(all, io);
}

Found Repository::listFromCache(const std::vector<std::string>& names) const {
  Found found;
  std::vector<IncrementalBackup> incremental = incrementalCache_->List(ID());
  for (const std::string& name : names) {
    if (base::core::Result<Backup> b = cache_->Get(ID(), name); b.ok()) {
      found.Full.push_back(*b);
      continue;
    }
    bool hit = false;
    for (const IncrementalBackup& b : incremental) {
      if (b.BackupName == name) {
        found.Incremental.push_back(std::make_shared<IncrementalBackup>(b));
        hit = true;
        break;
      }
    }
    if (!hit) found.NotFound.push_back(name);
  }
  return found;
}

Found Repository::ListFromBackupNames(const base::core::ContextPtr& ctx, base::io::API& io, const CatalogueFile& file,
                                      const std::vector<std::string>& names, bool remains) {
  Found found = listFromCache(names);
  if (found.NotFound.empty()) return found;
  Found fetched = getBackupsFromBackend(ctx, io, found.NotFound, remains);
  found.NotFound = fetched.NotFound;
  found.Remnants = std::move(fetched.Remnants);
  if (fetched.Full.empty() && fetched.Incremental.empty()) return found;
  cache_->Add(ID(), fetched.Full);
  incrementalCache_->Add(ID(), fetched.Incremental);
  if (base::core::Error err = SaveCache(ctx, file, io)) io.Logf("Failed to save backup cache: {}", err.Message());
  for (Backup& b : fetched.Full) found.Full.push_back(std::move(b));
  for (IncrementalBackupPtr& b : fetched.Incremental) found.Incremental.push_back(std::move(b));
  return found;
}

namespace {

bool PermissionDenied(const base::core::Error& err) {
  return base::text::Lower(err.Message()).find("permission denied") != std::string::npos;
}

}  // namespace

base::core::Result<Backups> Repository::ListFromBackend(const base::core::ContextPtr& ctx, base::io::API& io) {
  base::core::Result<BucketPtr> bucket = backend_->PrefixedBucket(ctx);
  if (!bucket.ok()) return bucket.error();
  BucketCloser closer{bucket->get()};
  base::core::Result<std::vector<ListEntry>> entries = (*bucket)->List(ctx, "");
  if (!entries.ok()) return entries.error();
  // The backups' folders, each listed where the bucket lists many at once
  // (a host's directory: one command per few hundred folders, where a
  // folder that would not list is listed again alone, for its error).
  auto folder_name = [](const ListEntry& entry) {
    std::string name = entry.Key;
    while (!name.empty() && name.back() == '/') name.pop_back();
    return name;
  };
  std::vector<std::string> prefixes;
  for (const ListEntry& entry : *entries) {
    if (entry.IsDir && !CheckPathElement("backup name", folder_name(entry))) prefixes.push_back(entry.Key);
  }
  std::optional<std::vector<base::core::Result<std::vector<ListEntry>>>> listings =
      prefixes.empty() ? std::nullopt : (*bucket)->ListEachAtOnce(ctx, prefixes);
  // Then the incremental backups' folders in them, all at once too.
  std::map<std::string, base::core::Result<std::vector<ListEntry>>> incremental;
  if (listings) {
    std::vector<std::string> keys;
    for (const auto& listing : *listings) {
      if (!listing.ok()) continue;
      for (const ListEntry& entry : *listing) {
        if (IsIncrementalBackupFolder(entry.Key)) keys.push_back(entry.Key);
      }
    }
    auto listed = keys.empty() ? std::nullopt : (*bucket)->ListEachAtOnce(ctx, keys);
    for (size_t i = 0; listed && i < keys.size(); ++i) incremental.emplace(keys[i], (*listed)[i]);
  }
  // And the metadata objects that the listings point to, in the order the
  // folders read them, a window of them read ahead at a time
  // (ReadHeadsAhead): the next window once a folder asks for an object past
  // this one, so that no more than one window is held at once, whatever
  // the number of backups. An object longer than its read, or one that
  // would not read, is read alone at its turn, for its own answer or error.
  std::vector<std::string> keys;
  if (listings) {
    for (size_t i = 0; i < prefixes.size(); ++i) {
      if (!(*listings)[i].ok()) continue;
      for (const ListEntry& entry : *(*listings)[i]) {
        if (!IsIncrementalBackupFolder(entry.Key)) continue;
        auto listing = incremental.find(entry.Key);
        if (listing == incremental.end() || !listing->second.ok()) continue;
        for (const ListEntry& version : *listing->second) {
          if (IsVersionMetadataKey(version.Key)) keys.push_back(version.Key);
        }
      }
      for (std::string& key : FullMetadataKeys(backend_->Protocol(), prefixes[i], *(*listings)[i])) {
        keys.push_back(std::move(key));
      }
    }
  }
  std::unordered_map<std::string_view, size_t> place;
  for (size_t i = 0; i < keys.size(); ++i) place.emplace(keys[i], i);
  size_t from = 0;  // the window: keys[from, from + window.size())
  std::vector<Bucket::Head> window;
  MetadataHeads heads = [&](const std::string& key) -> const Bucket::Head* {
    auto at = place.find(key);
    if (at == place.end() || at->second < from) return nullptr;
    if (at->second >= from + window.size()) {
      from = at->second;
      window.clear();  // before the next is read
      std::vector<std::string> ahead;
      for (size_t i = from; i < keys.size() && i < from + kObjectsAhead; ++i) ahead.push_back(keys[i]);
      window = ReadHeadsAhead(ctx, **bucket, ahead, kHeadAhead);
    }
    return &window[at->second - from];
  };
  Backups all;
  size_t folder = 0;
  for (const ListEntry& entry : *entries) {
    if (!entry.IsDir) continue;
    if (base::core::Error err = CheckPathElement("backup name", folder_name(entry))) {
      io.Logf("Skipping {}: {}", base::core::Quote(entry.Key), err.Message());
      continue;
    }
    const size_t i = folder++;
    const base::core::Result<std::vector<ListEntry>>* listed = listings ? &(*listings)[i] : nullptr;
    base::core::Result<Backups> one = readBackupsFromPrefix(ctx, **bucket, io, entry.Key, listed, &incremental, &heads);
    if (!one.ok()) {
      // A folder this user may not read, such as the lost+found of a file
      // system's root, holds no backup this listing could use: passed
      // over. Any other failure, or one inside a readable folder, fails.
      if (PermissionDenied(one.error())) {
        base::core::Result<std::vector<ListEntry>> alone = (*bucket)->List(ctx, entry.Key);
        if (!alone.ok() && PermissionDenied(alone.error())) {
          io.Logf("Skipping {}: it cannot be read: {}", base::core::Quote(entry.Key), alone.error().Message());
          continue;
        }
      }
      return one.error();
    }
    for (Backup& b : one->Full) all.Full.push_back(std::move(b));
    for (IncrementalBackupPtr& b : one->Incremental) all.Incremental.push_back(std::move(b));
  }
  return all;
}

namespace {

// What a wait for the catalogue's lock shows: another run (of any backup
// command of this user) may hold it for as long as its listing takes.
std::function<void(const std::string&)> WaitingSaid(base::io::API& io) {
  return [&io](const std::string& lock) {
    io.Spin(fmt::format("waiting for another backup command to finish with the backup catalogue (it holds {})", lock))
        .Ignore();
  };
}

}  // namespace

base::core::Error Repository::UpdateCache(const base::core::ContextPtr& ctx, const CatalogueFile& file,
                                          base::io::API& io) {
  base::core::Result<base::fs::FileLock> lock =
      backup_cache::LockBackupCacheFile(*file.fs, file.path, ctx, file.sleep, WaitingSaid(io));
  if (!lock.ok()) return base::core::Wrap(lock.error(), "failed to create a lock for backup cache file");
  base::core::Result<Backups> listed = ListFromBackend(ctx, io);
  if (!listed.ok()) return listed.error();
  backup_cache::BackupCaches fresh = backup_cache::LoadBackupCacheFromDisk(*file.fs, file.path, io);
  fresh.Full->RemoveAll(ID());
  fresh.Full->Add(ID(), listed->Full);
  fresh.Incremental->RemoveAll(ID());
  fresh.Incremental->Add(ID(), listed->Incremental);
  if (base::core::Error err =
          backup_cache::SaveBackupsToDisk(*file.fs, file.path, fresh.Full->Backups, fresh.Incremental->Backups, io)) {
    io.Println(fmt::format("failed to update backup cache file: {}", err.Message())).Ignore();
  }
  // The changes are on disk now.
  cache_ = std::make_shared<BackupCache>(std::move(fresh.Full->Backups));
  incrementalCache_ = std::make_shared<IncrementalBackupCache>(std::move(fresh.Incremental->Backups));
  lock->Release().Ignore();
  return {};
}

namespace {

// Whether each key exists: one question for all of them where the bucket
// answers many at once (a host's directory), else key by key.
base::core::Result<std::vector<bool>> ExistEach(const base::core::ContextPtr& ctx, Bucket& bucket,
                                                const std::vector<std::string>& keys) {
  std::vector<bool> exist;
  if (keys.empty()) return exist;
  std::vector<std::vector<std::string>> lists;
  for (const std::string& key : keys) lists.push_back({key});
  base::core::Result<std::optional<std::vector<size_t>>> at_once = bucket.FirstAbsentOfEachAtOnce(ctx, lists);
  if (!at_once.ok()) return at_once.error();
  if (*at_once) {
    for (size_t first_absent : **at_once) exist.push_back(first_absent == 1);
    return exist;
  }
  for (const std::string& key : keys) {
    base::core::Result<bool> exists = bucket.Exists(ctx, key);
    if (!exists.ok()) return exists.error();
    exist.push_back(*exists);
  }
  return exist;
}

}  // namespace

bool Repository::cacheChanged() const {
  return !cache_->Added.empty() || !cache_->Removed.empty() || !incrementalCache_->Added.empty() ||
         !incrementalCache_->Removed.empty();
}

base::core::Error Repository::SaveCache(const base::core::ContextPtr& ctx, const CatalogueFile& file,
                                        base::io::API& io) {
  if (!cacheChanged()) return {};
  base::core::Result<base::fs::FileLock> lock =
      backup_cache::LockBackupCacheFile(*file.fs, file.path, ctx, file.sleep, WaitingSaid(io));
  if (!lock.ok()) return lock.error();
  base::core::Result<BucketPtr> bucket = backend_->PrefixedBucket(ctx);
  if (!bucket.ok()) return bucket.error();
  BucketCloser closer{bucket->get()};
  backup_cache::BackupMaps onDisk = backup_cache::LoadBackupsFromDisk(*file.fs, file.path, io);
  const std::string protocol = backend_->Protocol();
  // What this process added stays only while its metadata exists: another
  // process may have deleted the backup meanwhile.
  std::vector<std::string> metadata;
  for (const auto& [key, record] : cache_->Added) {
    metadata.push_back(getBackupMetadataKey(protocol, record, record.DatabaseName));
  }
  for (const auto& [key, backup] : incrementalCache_->Added) {
    for (const Backup& version : backup->ListVersions()) {
      metadata.push_back(getBackupMetadataKey(protocol, version, version.DatabaseName));
    }
  }
  base::core::Result<std::vector<bool>> exist = ExistEach(ctx, **bucket, metadata);
  if (!exist.ok()) return exist.error();
  size_t at = 0;
  for (const auto& [key, record] : cache_->Added) {
    if ((*exist)[at++]) onDisk.Full[key] = record;
  }
  for (const auto& [key, backup] : incrementalCache_->Added) {
    for (const Backup& version : backup->ListVersions()) {
      if (!(*exist)[at++]) continue;
      BackupKey k{ID(), backup->BackupName};
      if (auto it = onDisk.Incremental.find(k); it != onDisk.Incremental.end()) {
        auto copy = std::make_shared<IncrementalBackup>(*it->second);
        copy->AddVersion(version);
        it->second = copy;
      } else {
        onDisk.Incremental[k] = std::make_shared<IncrementalBackup>(NewIncrementalBackup(version));
      }
    }
  }
  for (const auto& [key, record] : cache_->Removed) onDisk.Full.erase(BackupKey{ID(), record.GetName()});
  for (const auto& [key, backup] : incrementalCache_->Removed) onDisk.Incremental.erase(BackupKey{ID(), backup->BackupName});
  base::core::Error err = backup_cache::SaveBackupsToDisk(*file.fs, file.path, onDisk.Full, onDisk.Incremental, io);
  lock->Release().Ignore();
  return err;
}

}  // namespace traskel::model::backup::repository
