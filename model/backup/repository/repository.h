// One backup repository: its backend and the two backup catalogues. Every
// repository operation is a method: reading what the server wrote
// (preferring the catalogue), listing, validation, deletion, and keeping the
// catalogue file in step with the repository by a locked read-merge-write,
// so that concurrent processes keep each other's changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/io/api.h"
#include "model/backup/backup.h"
#include "model/backup/backup_cache/backup_cache.h"
#include "model/backup/backup_selector/backup_selector.h"
#include "model/backup/incremental_backup.h"
#include "model/backup/repository/backend.h"
#include "model/backup/repository/bucket.h"

namespace traskel::model::backup::repository {

using backup_cache::BackupCache;
using backup_cache::IncrementalBackupCache;
using backup_cache::IncrementalBackupPtr;

// Kinds of metadata read failures, found through any wrapping with As<>.
class ErrBackupMetadataDoesNotExist final : public base::core::ErrorInfo {
 public:
  std::string Message() const override { return "backup metadata file(BACKUP_COMPLETE or ID.fin) does not exist"; }
};
class ErrEmptyBackupMetadata final : public base::core::ErrorInfo {
 public:
  std::string Message() const override { return "backup metadata file(BACKUP_COMPLETE or ID.fin) file is empty"; }
};
class ErrFailedToParseBackupMetadata final : public base::core::ErrorInfo {
 public:
  explicit ErrFailedToParseBackupMetadata(std::string cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_; }

 private:
  std::string cause_;
};

// What a validation found wrong with a backup (an object missing, a
// checksum that differs, a malformed list), found with As<>; any other
// error of a validation is one of asking the store.
class BackupFaultError final : public base::core::ErrorInfo {
 public:
  explicit BackupFaultError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// An incremental backup that lost what a version just made into it needs
// (its ID files, or every version before it): a deletion of the backup ran
// while the version's statement did. Found with As<>.
class ChainGoneError final : public base::core::ErrorInfo {
 public:
  explicit ChainGoneError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// The largest metadata object read is one byte below this.
inline constexpr size_t kMaxMetadataSize = 1 << 20;

// What a reader of many objects of a bucket that reads many at once (a
// host's directory) reads ahead of their turn: the first kHeadAhead bytes
// of kObjectsAhead objects at a time (one command of a host's directory),
// 8 MiB at once, whatever the number of objects. An object that long is
// read alone at its turn.
inline constexpr size_t kObjectsAhead = 128;
inline constexpr size_t kHeadAhead = 64 << 10;
// The first `bytes` bytes of each of `keys` read at once
// (Bucket::ReadHeadEachAtOnce), a head for each key; one that long may go
// on, and is left unknown, to be read alone.
std::vector<Bucket::Head> ReadHeadsAhead(const base::core::ContextPtr& ctx, Bucket& bucket,
                                         const std::vector<std::string>& keys, size_t bytes);

// What is known of a metadata object ahead of its turn, asked for by key at
// its turn: its first bytes, as ReadHeadsAhead gives them, until the next
// question; nullptr, or a head not `known`, for one to be read alone.
using MetadataHeads = std::function<const Bucket::Head*(const std::string& key)>;

// Full backups and incremental backups found together.
struct Backups {
  std::vector<Backup> Full;
  std::vector<IncrementalBackupPtr> Incremental;
};
// What a deletion cut short or failed can leave of a backup once its
// metadata went: the ID markers of its incremental folders, the mark that
// the deletion put there before it removed any metadata, and folders
// emptied of their objects; beside the mark, whatever else the chain's
// folder holds (a version that a backup made while the deletion ran, an
// object that would not go). No listing shows it, and it keeps its name
// from a new backup; delete-backup finds it by the name and removes it. ID
// markers without the deletion's mark are those of an initial backup under
// way, no one's remains.
struct Remains {
  std::string Name;
  std::vector<std::string> Objects;             // beside the mark: removed first (in a directory, whole)
  std::vector<std::string> Markers;             // the ID files
  std::vector<std::string> DeletionMarks;       // the deletion's marks, removed after the markers
  std::vector<std::string> IncrementalFolders;  // empty but for the above
};

// The object that a deletion of an incremental backup puts into its
// incremental folder before it removes any version's metadata, and removes
// last: the sign that ID markers without a version are what the deletion
// left, and not the first objects of an initial backup the server is
// writing.
inline constexpr const char* kDeletionMark = ".dravik-deletion";

struct Found : Backups {
  std::vector<std::string> NotFound;
  std::vector<Remains> Remnants;  // of names not found, when asked for
};

struct ValidateOptions {
  Backup backup;
  bool Full = false;  // also verify the checksum
};

// The catalogue file. Waits for its lock end with the command's context;
// `sleep` paces them (none: real time).
struct CatalogueFile {
  base::fs::Fs* fs = nullptr;
  std::string path;
  base::core::SleepFunc sleep = nullptr;
};

// Whether a key of a backup's folder names an incremental backup's folder,
// as a backup's reading takes it.
bool IsIncrementalBackupFolder(const std::string& key);
// Whether the key of an incremental backup folder's listing is a version's
// metadata.
bool IsVersionMetadataKey(const std::string& key);
// The keys of the full backup records that a listing of a backup folder
// (`prefix`) points to, in the order they are read.
std::vector<std::string> FullMetadataKeys(std::string_view protocol, const std::string& prefix,
                                          const std::vector<ListEntry>& entries);

class Repository {
 public:
  Repository(BackendPtr backend, std::shared_ptr<BackupCache> full, std::shared_ptr<IncrementalBackupCache> incremental);

  RepositoryID ID() const { return RepositoryIDOf(*backend_); }
  const Backend& backend() const { return *backend_; }
  BackupCache& cache() { return *cache_; }
  IncrementalBackupCache& incrementalCache() { return *incrementalCache_; }

  // Reading (every log line at level 1).
  // `listed`, when given, is the prefix's List already asked; `folders`,
  // when given, holds the List of incremental backup folders already asked,
  // by key; `heads`, when given, the metadata objects already read, by key.
  base::core::Result<Backups> readBackupsFromPrefix(
      const base::core::ContextPtr& ctx, Bucket& bucket, base::io::API& io, const std::string& prefix,
      const base::core::Result<std::vector<ListEntry>>* listed = nullptr,
      const std::map<std::string, base::core::Result<std::vector<ListEntry>>>* folders = nullptr,
      const MetadataHeads* heads = nullptr);
  base::core::Result<std::optional<IncrementalBackup>> readIncrementalBackup(
      const base::core::ContextPtr& ctx, Bucket& bucket, base::io::API& io, const std::string& folder,
      const base::core::Result<std::vector<ListEntry>>* listed = nullptr, const MetadataHeads* heads = nullptr);
  // Exactly one backup of the name: full or incremental.
  base::core::Result<Backups> GetBackupFromBackend(const base::core::ContextPtr& ctx, base::io::API& io,
                                                   const std::string& name);
  // With `remains`, a name that holds no backup but what a deletion left of
  // one (FindRemains) is found as such.
  Found getBackupsFromBackend(const base::core::ContextPtr& ctx, base::io::API& io,
                              const std::vector<std::string>& names, bool remains = false);
  // From the catalogue, else from the repository (then catalogued).
  base::core::Result<Backup> GetFull(const base::core::ContextPtr& ctx, const std::string& name, const std::string& db);
  struct VersionLookup {
    base::core::Result<Backup> version = base::core::MakeError("not looked up");
    bool cacheChanged = false;  // save the catalogue, whatever the result
  };
  VersionLookup GetIncrementalBackup(const base::core::ContextPtr& ctx, base::io::API& io, const std::string& name,
                                     const std::string& incrBackupID);
  // The version `incrBackupID` of the incremental backup `name` (of the
  // database `db`) that a BACKUP statement has just made, read back from
  // the repository itself, whatever the catalogue knew of the chain, and
  // catalogued. ChainGoneError when the chain no longer holds what the
  // version needs: its ID files and, with `earlier`, a version before it.
  VersionLookup ReadBackVersion(const base::core::ContextPtr& ctx, base::io::API& io, const std::string& name,
                                const std::string& db, const std::string& incrBackupID, bool earlier);

  // Listing and the catalogue file.
  std::vector<Backup> ListFromSelector(base::io::API& io, const backup_selector::BackupSelector& selector) const;
  Found listFromCache(const std::vector<std::string>& names) const;
  Found ListFromBackupNames(const base::core::ContextPtr& ctx, base::io::API& io, const CatalogueFile& file,
                            const std::vector<std::string>& names, bool remains = false);
  base::core::Result<Backups> ListFromBackend(const base::core::ContextPtr& ctx, base::io::API& io);
  base::core::Error UpdateCache(const base::core::ContextPtr& ctx, const CatalogueFile& file, base::io::API& io);
  base::core::Error SaveCache(const base::core::ContextPtr& ctx, const CatalogueFile& file, base::io::API& io);
  bool cacheChanged() const;

  // Validation.
  base::core::Error Validate(const base::core::ContextPtr& ctx, const ValidateOptions& options);
  base::core::Error ValidateIncremental(const base::core::ContextPtr& ctx, const Backup& version);
  using ProcessBlob = std::function<base::core::Error(const base::core::ContextPtr&, Bucket&, const std::string& key)>;
  base::core::Error ProcessIncrementalBlobList(const base::core::ContextPtr& ctx, Bucket& bucket,
                                               const std::string& listKey, const std::string& folder,
                                               const ProcessBlob& processBlob);

  // Deletion, best effort: an object that fails to go is named and the rest
  // go on. The backup's metadata (each version's, for an incremental backup)
  // and then its catalogue entry go only once everything else has: a
  // deletion cut short or partly failed leaves a backup that is still listed
  // and that the next deletion finishes. An ended context stops it at the
  // next object.
  base::core::Error Delete(const base::core::ContextPtr& ctx, base::io::API& io, const Backup& backup);
  base::core::Error DeleteIncremental(const base::core::ContextPtr& ctx, base::io::API& io,
                                      const IncrementalBackup& backup);
  // The remains of the backup `name`, when its folder holds nothing else:
  // none when it holds anything more (or nothing at all).
  base::core::Result<std::optional<Remains>> FindRemains(const base::core::ContextPtr& ctx, const std::string& name);
  base::core::Error DeleteRemains(const base::core::ContextPtr& ctx, const Remains& remains);
  // Removes what a BACKUP statement that failed wrote into the folder of
  // `name`, which was empty before it: every object there, unless the
  // folder holds a backup that a listing shows (then nothing is touched).
  base::core::Error RemoveFailedBackup(const base::core::ContextPtr& ctx, base::io::API& io, const std::string& name);
  // Removes what a BACKUP statement of a differential backup that failed
  // wrote into the chain of `name`: the objects of the versions after the
  // chain's latest listed one (their snapshots, blob lists, the blobs those
  // lists name and an unreadable version metadata), never those of a listed
  // version. `latest`, when given, is set to the chain's latest version.
  base::core::Error RemoveFailedVersion(const base::core::ContextPtr& ctx, base::io::API& io, const std::string& name,
                                        std::string* latest = nullptr);
  // Removes what is left of the incremental backup `name` (of the database
  // `db`) after a deletion of it that ran beside a BACKUP statement into it
  // (ChainGoneError): its folder is marked as a deletion's, and its remains
  // go as a deletion's remains do. `findable`: what stays of it, if
  // anything, is found by the next delete-backup of the name.
  struct ChainRemoval {
    base::core::Error err;
    bool findable = false;
  };
  ChainRemoval RemoveChainDeletedMeanwhile(const base::core::ContextPtr& ctx, const std::string& name,
                                           const std::string& db);

 private:
  BackendPtr backend_;
  std::shared_ptr<BackupCache> cache_;
  std::shared_ptr<IncrementalBackupCache> incrementalCache_;
};

// A metadata object read before its turn comes; one that `heads` does not
// know of is opened then.
base::core::Result<Backup> readBackup(const base::core::ContextPtr& ctx, Bucket& bucket, const std::string& key,
                                      const MetadataHeads* heads = nullptr);
base::core::Result<std::vector<Backup>> readBackupFiles(const base::core::ContextPtr& ctx, Bucket& bucket,
                                                        base::io::API& io, const std::vector<std::string>& keys,
                                                        const std::string& databaseID,
                                                        const MetadataHeads* heads = nullptr);

// The CRC-32C (Castagnoli) of `data` continued from `crc` (0 to start).
uint32_t Crc32c(uint32_t crc, std::string_view data);
// 8 lower-case hexadecimal digits.
std::string FormatCrc(uint32_t crc);
// (term, LSN) of one 16-byte blob list record, little-endian.
std::pair<uint64_t, uint64_t> decodeBlob(const char* record);
// Appends the keys of the blobs that the blob list `listKey` of a
// partition's `folder` names, of a read of it that gave `list`; with
// `read_err` (the read failed there) only its complete blocks count and
// that error is the answer. A malformed list's keys up to its bad block.
base::core::Error ListedBlobs(std::string_view list, const base::core::Error& read_err, const std::string& listKey,
                              const std::string& folder, std::vector<std::string>& keys);
// The most a blob list may hold: a million blobs, far more than one
// version of one partition writes. A longer list is refused before its
// keys take the memory.
inline constexpr size_t kMaxBlobListBytes = size_t{16} << 20;
// The blob lists of partitions read at once where the bucket answers for
// many (a host's directory), each as far as kHeadAhead (ReadHeadsAhead);
// a reader asks for kObjectsAhead of them at a time. A longer list is read
// alone.
struct ListAhead {
  bool known = false;              // else read the list alone
  bool exists = false;             // it is there
  std::vector<std::string> blobs;  // as ListedBlobs gives them
  base::core::Error err;           // ListedBlobs's answer
};
std::vector<ListAhead> ReadBlobListsAhead(const base::core::ContextPtr& ctx, Bucket& bucket,
                                          const std::vector<std::string>& lists,
                                          const std::vector<std::string>& folders);

}  // namespace traskel::model::backup::repository
