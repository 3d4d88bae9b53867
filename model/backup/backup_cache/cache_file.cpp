/*
 * Converts the maps of full and incremental backups to and from the HCL catalogue file, and takes
 * the lock that guards it. Loading turns each block into a record and gathers incremental ones
 * into one backup per repository and name; a block that fails to convert is noted as damage
 * without stopping the rest. Saving loads the file in place first and refuses to replace a damaged
 * one, then flattens both maps into sorted blocks. Neither loading nor saving takes the lock, so a
 * caller that merges must hold it from before the load until the save has returned.
 */
#include "model/backup/backup_cache/cache_file.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "base/core/textcompat.h"
#include "base/fs/userinfo.h"
#include "base/io/noop.h"

namespace traskel::model::backup::backup_cache {

namespace hcl = base::encoding::hcl;

// The order of these calls is the order of the keys in a written block, and the key texts are what
// existing files contain, so changing either changes the file format.
void BackupV1::HclFields(hcl::Fields& f) {
  f("Backup_Id", BackupID);
  f("Cluster_Name", ClusterName);
  f("Cluster_Id", ClusterID);
  f("Database_Name", DatabaseName);
  f("Start_Timestamp", StartTimestamp);
  f("End_Timestamp", EndTimestamp);
  f("Num_Partitions", NumPartitions);
  f("Backup_Path", BackupPath);
  f("Checksum", Checksum);
  f("Status", Status);
  f("Size", Size);
  f("Incr_Backup_Id", IncrBackupID);
  f("Type", Type);
  f("Server_Version", ServerVersion);
  f("Memory_Usage", MemoryUsage);
  f("Implementation", Implementation);
  f("Lockfree_Timestamp", LockfreeTimestamp);
  // An empty ID leaves the key out of the block altogether. MemoryUsage needs no such flag: it is
  // an optional, so an absent value and a 0 stay distinct.
  f("Database_Id", DatabaseID, hcl::kOmitEmpty);
}

void BackupCacheRepositoryRecordV1::HclFields(hcl::Fields& f) {
  f("id", ID);
  f("backup", Backups);
}

void BackupCacheFileV1::HclFields(hcl::Fields& f) { f("repository", Repositories); }

const base::fs::VersionedFile& BackupCacheFile() {
  // A function-local static is built once, on first use and safely across threads, and the
  // returned reference stays valid for the callers.
  static const base::fs::VersionedFile kFile =
      base::fs::DefineVersionedFile({[] { return std::make_unique<BackupCacheFileV1>(); }});
  return kFile;
}

// The inverse of BackupV1ToBackup; a new field has to be added to both and to HclFields, or it is
// lost on the next save. Numbers kept as text are written in decimal, so a SizeInMB of 12 becomes
// "12".
BackupV1 BackupToBackupV1(const Backup& b) {
  return BackupV1{
      .BackupID = b.BackupID,
      .ClusterName = b.ClusterName,
      .ClusterID = b.ClusterID,
      .DatabaseName = b.DatabaseName,
      .StartTimestamp = b.StartTimestamp.Format(),
      .EndTimestamp = b.EndTimestamp.Format(),
      .NumPartitions = b.NumPartitions,
      .BackupPath = b.BackupPath,
      .Checksum = b.Checksum,
      .Status = b.Status,
      .Size = std::to_string(b.SizeInMB),
      .IncrBackupID = b.IncrBackupID,
      .Type = b.Type,
      .ServerVersion = b.ServerVersion,
      .MemoryUsage = b.MemoryUsage,
      .Implementation = b.Implementation,
      .LockfreeTimestamp = std::to_string(b.LockfreeTimestamp),
      .DatabaseID = b.DatabaseID,
  };
}

namespace {

// Quoting the text keeps an empty value visible, as in: failed to parse "" as EndTimestamp.
base::core::Error ParseError(const std::string& text, std::string_view field) {
  return base::core::Errorf("failed to parse {} as {}", base::core::Quote(text), field);
}

// The parser expects a JSON string, so the bare text is quoted first. Its own error is replaced by
// one that names the field.
base::core::Error ParseTime(const std::string& text, base::text::ISOTimestamp* out, std::string_view field) {
  return out->UnmarshalJSONText(base::core::Quote(text)) ? ParseError(text, field) : base::core::Error();
}

// Writes `out` only on success. Text such as "12MB" or "-1" is refused, not cut short or wrapped
// round.
base::core::Error ParseUintField(const std::string& text, uint64_t* out, std::string_view field) {
  base::core::Result<uint64_t> n = base::core::ParseUint(text);
  if (!n.ok()) return ParseError(text, field);
  *out = *n;
  return {};
}

}  // namespace

base::core::Result<Backup> BackupV1ToBackup(const BackupV1& r) {
  Backup b;
  b.BackupID = r.BackupID;
  b.ClusterName = r.ClusterName;
  b.ClusterID = r.ClusterID;
  b.DatabaseName = r.DatabaseName;
  b.NumPartitions = r.NumPartitions;
  b.BackupPath = r.BackupPath;
  b.Checksum = r.Checksum;
  b.Status = r.Status;
  b.IncrBackupID = r.IncrBackupID;
  b.Type = r.Type;
  b.ServerVersion = r.ServerVersion;
  b.MemoryUsage = r.MemoryUsage;
  b.Implementation = r.Implementation;
  b.DatabaseID = r.DatabaseID;
  // The fields that can fail are checked in a fixed order and the first failure ends the
  // conversion, so a record with a bad size and a bad start time reports only the size.
  if (base::core::Error err = ParseUintField(r.Size, &b.SizeInMB, "SizeInMB")) return err;
  if (base::core::Error err = ParseTime(r.StartTimestamp, &b.StartTimestamp, "StartTimestamp")) return err;
  if (base::core::Error err = ParseTime(r.EndTimestamp, &b.EndTimestamp, "EndTimestamp")) return err;
  // An empty value is accepted here and leaves the default; the timestamps above have no such
  // exception.
  if (!r.LockfreeTimestamp.empty()) {
    if (base::core::Error err = ParseUintField(r.LockfreeTimestamp, &b.LockfreeTimestamp, "LockfreeTimestamp")) {
      return err;
    }
  }
  return b;
}

BackupMaps LoadBackupsFromDisk(base::fs::Fs& fs, const std::string& path, base::io::Logger& io) {
  BackupMaps maps;
  auto loaded = BackupCacheFile().LoadFromDisk(fs, path);
  if (!loaded.ok()) {
    io.Logf("Could not load backup cache from {}: {}", path, loaded.error().Message());
    // A missing file is not damage, so the first save can create it. Other failures set
    // Damage.File, which makes SaveBackupsToDisk refuse to replace the file.
    if (!base::fs::IsNotExist(loaded.error())) {
      maps.Damage.File = base::core::Wrapf(loaded.error(), "backup catalogue {} cannot be read", path);
    }
    return maps;
  }
  // The loaded object comes back as its base type. Anything but the V1 form counts as damage to
  // the whole file, which blocks later saves too.
  const auto* file = dynamic_cast<const BackupCacheFileV1*>(loaded->get());
  if (file == nullptr) {
    io.Logf("Unexpected version of backup cache file");
    maps.Damage.File = base::core::Errorf("backup catalogue {} cannot be read: unexpected version", path);
    return maps;
  }
  for (const BackupCacheRepositoryRecordV1& repository : file->Repositories) {
    for (const BackupV1& block : repository.Backups) {
      auto record = BackupV1ToBackup(block);
      if (!record.ok()) {
        io.Logf("failed to parse backup cache record: {}", record.error().Message());
        // The block is named by its Backup_Id, because without a converted record there is no
        // GetName to call.
        maps.Damage.Entries.push_back(fmt::format("repository {}: backup {}: {}", repository.ID,
                                                  block.BackupID, record.error().Message()));
        continue;
      }
      if (base::core::Error err = CheckRecordKeys(*record, false)) {
        // Not unreadable but unsafe: its names would lead keys and statements
        // out of the backup. Left out, and dropped by the next save.
        io.Logf("failed to parse backup cache record: {}", err.Message());
        continue;
      }
      // The key has to be built before the record is moved into the map below.
      BackupKey key{repository.ID, record->GetName()};
      // A second full block with the same repository and name overwrites the first, so the last
      // one in the file wins.
      if (!record->IsIncremental()) {
        maps.Full[key] = std::move(*record);
        continue;
      }
      // The first block of a name creates the backup and later ones join it as versions. The key
      // includes the repository, so equal names in two repositories stay apart.
      auto it = maps.Incremental.find(key);
      if (it != maps.Incremental.end()) {
        it->second->AddVersion(*record);
      } else {
        maps.Incremental[key] = std::make_shared<IncrementalBackup>(NewIncrementalBackup(*record));
      }
    }
  }
  return maps;
}

base::core::Error SaveBackupsToDisk(base::fs::Fs& fs, const std::string& path, const BackupMap& full,
                                    const IncrementalBackupMap& incremental, base::io::Logger& io) {
  // What the file holds now must survive: a save never drops what a reader
  // could not understand. The caller holds the catalogue's lock.
  base::io::NoOp quiet;
  // The file is read again on every save, with a silent logger, because the caller's maps cannot
  // show what the loader had to leave out.
  if (CatalogueDamage damage = LoadBackupsFromDisk(fs, path, quiet).Damage; damage.Any()) {
    std::string why = damage.File ? damage.File.Message()
                                  : fmt::format("{} unreadable entries: {}", damage.Entries.size(),
                                                fmt::join(damage.Entries, "; "));
    return base::core::Errorf("backup catalogue {} is damaged and is not overwritten: {}", path, why);
  }
  // The file's order carries no meaning; a sorted one keeps saves of the same
  // catalogue identical: repositories by ID, full backups by name, then each
  // incremental backup by name with its versions by ID.
  struct Entry {
    std::string name;
    bool incremental;
    std::string incr_id;
    // Points into the caller's maps to avoid copying records, so those maps must not change until
    // the blocks are built.
    const Backup* record;
  };
  std::map<std::string, std::vector<Entry>> by_repository;
  for (const auto& [key, record] : full) {
    by_repository[key.RepositoryID].push_back({key.BackupName, false, "", &record});
  }
  for (const auto& [key, backup] : incremental) {
    // The repository's list is created only inside this loop, so a backup without versions leaves
    // no trace in the file.
    for (const auto& [id, version] : backup->Versions) {
      by_repository[key.RepositoryID].push_back({key.BackupName, true, id, &version});
    }
  }
  // Numeric IDs by value, then any others by text.
  auto incr_order = [](const std::string& a, const std::string& b) {
    auto key = [](const std::string& id) {
      // The tuple puts numbers before other text: "3" gives (false, 3, "3"), "10" gives (false,
      // 10, "10") and "x" gives (true, 0, "x"), so they sort as 3, 10, x. Plain text order would
      // put 10 before 3. The text itself comes last to separate two spellings of one number.
      base::core::Result<int64_t> n = base::core::ParseInt(id);
      return std::make_tuple(!n.ok(), n.ok() ? *n : 0, id);
    };
    return key(a) < key(b);
  };
  BackupCacheFileV1 file;
  for (auto& [id, entries] : by_repository) {
    // Full entries have an empty `incr_id`, but their names are unique within a repository, so the
    // last comparison matters only between versions of one incremental backup.
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      if (a.incremental != b.incremental) return !a.incremental;
      if (a.name != b.name) return a.name < b.name;
      return incr_order(a.incr_id, b.incr_id);
    });
    BackupCacheRepositoryRecordV1 repository{.ID = id, .Backups = {}};
    for (const Entry& e : entries) repository.Backups.push_back(BackupToBackupV1(*e.record));
    file.Repositories.push_back(std::move(repository));
  }
  const base::fs::UserInfo owner = base::fs::GetCurrentUserInfo();
  return BackupCacheFile().SaveToDisk(fs, path, &owner, file);
}

BackupCaches LoadBackupCacheFromDisk(base::fs::Fs& fs, const std::string& path, base::io::Logger& io) {
  BackupMaps maps = LoadBackupsFromDisk(fs, path, io);
  return BackupCaches{std::make_shared<BackupCache>(std::move(maps.Full)),
                      std::make_shared<IncrementalBackupCache>(std::move(maps.Incremental)),
                      std::move(maps.Damage)};
}

std::string BackupCacheLockPath(const std::string& path) { return path + ".lock"; }

base::core::Result<base::fs::FileLock> LockBackupCacheFile(
    base::fs::Fs& fs, const std::string& path, base::core::ContextPtr ctx, base::core::SleepFunc sleep,
    const std::function<void(const std::string& lock)>& waiting) {
  const std::string lock = BackupCacheLockPath(path);
  if (waiting) {
    // One try first: a free lock is taken without a word.
    static const base::core::Error kHeld = base::core::NewSentinel("the lock is held by another process");
    // The sleep function passed here returns kHeld instead of sleeping, which turns the first wait
    // into a failure. `ctx` is copied, since the real attempt below still needs it.
    base::core::Result<base::fs::FileLock> taken = base::fs::AcquireFileWriteLock(
        {lock, &fs, nullptr, ctx, [](const base::core::ContextPtr&, base::core::Clock::duration) { return kHeld; }});
    // Only kHeld leads on to the wait. Success, or an error of another kind, goes straight back to
    // the caller and `waiting` is not called.
    if (taken.ok() || !taken.error().Is(kHeld)) return taken;
    waiting(lock);
  }
  return base::fs::AcquireFileWriteLock({lock, &fs, nullptr, std::move(ctx), std::move(sleep)});
}

}  // namespace traskel::model::backup::backup_cache
