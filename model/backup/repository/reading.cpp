/*
 * Turns the metadata objects of a repository into backup records, and looks single backups up
 * through the catalogue. A listing of a backup's folder yields metadata keys; each is read up to a
 * size bound, parsed, and kept only if the record names the backup it was found under. Missing,
 * empty and unparsable metadata is left out, while other read errors end the operation. The
 * lookups check their arguments before asking the store, and add what they read to the shared
 * catalogues; those returning a VersionLookup also tell the caller whether the catalogue needs
 * saving.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include <utility>

#include "base/core/textcompat.h"
#include "base/fs/paths.h"
#include "model/backup/repository/keys.h"
#include "model/backup/repository/repository.h"

namespace traskel::model::backup::repository {

namespace {

// The text from the last "." of the key's last element.
std::string Extension(const std::string& key) {
  // Only the last element counts, so a dot in a folder's name is no extension:
  // "b1/db1.incr_backup/7.fin" gives ".fin". A key that ends in a slash has an empty last element
  // and gives an empty string.
  std::string base = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

// The size is compared first because the subtraction would wrap around for a string shorter than
// the suffix.
bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// The catalogues are shared, not copied: what a lookup adds here is seen by whoever else holds
// them.
Repository::Repository(BackendPtr backend, std::shared_ptr<BackupCache> full,
                       std::shared_ptr<IncrementalBackupCache> incremental)
    : backend_(std::move(backend)), cache_(std::move(full)), incrementalCache_(std::move(incremental)) {}

namespace {

// The object's first kMaxMetadataSize bytes; ErrBackupMetadataDoesNotExist
// for an absent one.
base::core::Result<std::string> ReadMetadataHead(const base::core::ContextPtr& ctx, Bucket& bucket,
                                                 const std::string& key, const MetadataHeads* heads) {
  // Both levels are tested: the pointer may be null, and calling an empty std::function would
  // throw. A head that is absent or not `known` falls through to a read of the object alone.
  if (heads && *heads) {
    if (const Bucket::Head* head = (*heads)(key); head != nullptr && head->known) {
      if (!head->exists) return base::core::Make<ErrBackupMetadataDoesNotExist>();
      // Copied out, as the head is only good until the next question to `heads`.
      return head->bytes;
    }
  }
  // No more than the bound is fetched: a store can answer without end.
  base::core::Result<ReadCloserPtr> stream = bucket.OpenHead(ctx, key, kMaxMetadataSize);
  if (!stream.ok()) {
    // Absence gets its own error type because readBackupFiles passes over it, while other failures
    // to open stop the reading.
    if (stream.error().Is(kErrBlobNotFound)) return base::core::Make<ErrBackupMetadataDoesNotExist>();
    return stream.error();
  }
  std::string contents;
  char buffer[65536];
  base::core::Error read_err;
  // A read may return fewer bytes than asked for, so only a count of zero ends the object. The
  // last read is cut to the room left, so `contents` can reach kMaxMetadataSize but not pass it.
  while (contents.size() < kMaxMetadataSize) {
    base::core::Result<size_t> n = (*stream)->Read(buffer, std::min(sizeof buffer, kMaxMetadataSize - contents.size()));
    if (!n.ok()) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    contents.append(buffer, *n);
  }
  (*stream)->Close().Ignore();
  // Reported only after the stream is closed; the bytes read before the failure are dropped.
  if (read_err) return read_err;
  return contents;
}

}  // namespace

// Reads and parses one metadata object. The error types matter to readBackupFiles: absent, empty
// and unparsable have their own, and anything else, an oversized object included, is fatal there.
base::core::Result<Backup> readBackup(const base::core::ContextPtr& ctx, Bucket& bucket, const std::string& key,
                                      const MetadataHeads* heads) {
  base::core::Result<std::string> head = ReadMetadataHead(ctx, bucket, key, heads);
  if (!head.ok()) return head.error();
  const std::string& contents = *head;
  if (contents.empty()) return base::core::Make<ErrEmptyBackupMetadata>();
  // The read stops at the bound, so a full buffer means an object of that size or longer, possibly
  // cut off. 1048575 bytes are parsed, 1048576 are refused.
  if (contents.size() >= kMaxMetadataSize) {
    return base::core::Errorf("Backup metadata file at {} is way too large", base::core::Quote(key));
  }
  base::core::Result<Backup> record = ParseBackupMetadata(contents, key);
  // Keeps the parser's message but changes the type, by which readBackupFiles tells a bad record
  // from a failed read.
  if (!record.ok()) return base::core::Make<ErrFailedToParseBackupMetadata>(record.error().Message());
  return record;
}

// Reads the records of `keys` in their order, leaving out what is absent, empty or unparsable. The
// result can therefore be shorter than `keys`, or empty, without an error, and callers have to
// check for that. Any other error discards the records read so far.
base::core::Result<std::vector<Backup>> readBackupFiles(const base::core::ContextPtr& ctx, Bucket& bucket,
                                                        base::io::API& io, const std::vector<std::string>& keys,
                                                        const std::string& databaseID, const MetadataHeads* heads) {
  std::vector<Backup> records;
  for (const std::string& key : keys) {
    base::core::Result<Backup> record = readBackup(ctx, bucket, key, heads);
    if (record.ok()) {
      // The ID comes from the caller, since an incremental backup keeps it in the name of its
      // .dbId file. Full backups pass an empty string.
      record->DatabaseID = databaseID;
      records.push_back(std::move(*record));
      continue;
    }
    const base::core::Error& err = record.error();
    // Passed over without a log line: FullMetadataKeys proposes keys without checking that the
    // objects exist, so absence is ordinary here.
    if (err.As<ErrBackupMetadataDoesNotExist>() != nullptr) continue;
    if (err.As<ErrEmptyBackupMetadata>() != nullptr) {
      io.Logf("File {} is empty", key);
      continue;
    }
    // The warning names the backup by the key's first element: "b1/db1.incr_backup/7.fin" is
    // reported as "b1".
    if (err.As<ErrFailedToParseBackupMetadata>() != nullptr) {
      io.Logf("Error parsing {}: {}", key, err.Message());
      // Left out of every listing: the user hears which backup and why.
      io.Warn(fmt::format("the backup {} is left out: {}", base::core::Quote(key.substr(0, key.find('/'))),
                          err.Message()))
          .Ignore();
      continue;
    }
    return err;
  }
  return records;
}

// Builds one incremental backup from its folder: the .dbId file's name gives the database ID, and
// the .fin files give the versions. The answer is an empty optional, not an error, when no version
// can be read, as in a folder that holds only its ID file.
base::core::Result<std::optional<IncrementalBackup>> Repository::readIncrementalBackup(
    const base::core::ContextPtr& ctx, Bucket& bucket, base::io::API& io, const std::string& folder,
    const base::core::Result<std::vector<ListEntry>>* listed, const MetadataHeads* heads) {
  // A listing made earlier is used as it is, its error included, so a failed one is not asked for
  // again.
  base::core::Result<std::vector<ListEntry>> entries = listed ? *listed : bucket.List(ctx, folder);
  if (!entries.ok()) return entries.error();
  std::string databaseID;
  bool found_id = false;
  std::vector<std::string> fins;
  for (const ListEntry& entry : *entries) {
    std::string ext = Extension(entry.Key);
    if (ext == ".dbId") {
      // With two ID files there is no telling which database the versions belong to, so the whole
      // folder is refused.
      if (found_id) {
        return base::core::Errorf("incremental backup at {} is malformed: found more than one dbId file",
                                  base::core::Quote(folder));
      }
      base::core::Result<std::string> id =
          base::fs::ExtractFilename(TrimTrailingSlashes(entry.Key), ".dbId", "database id");
      if (!id.ok()) return id.error();
      // The ID is taken from an object's name, so it has to pass as a path element before a record
      // carries it.
      if (base::core::Error err = CheckPathElement("database ID", *id)) {
        return base::core::Wrapf(err, "incremental backup at {} is malformed", base::core::Quote(folder));
      }
      databaseID = *id;
      found_id = true;
    } else if (IsVersionMetadataKey(entry.Key)) {
      fins.push_back(entry.Key);
    }
  }
  // Decided after the loop because the ID file may be listed after the versions. A folder with
  // neither is no error and ends below as an empty optional.
  if (!found_id && !fins.empty()) {
    return base::core::Errorf("incremental backup at {} is malformed: dbId file is not found",
                              base::core::Quote(folder));
  }
  base::core::Result<std::vector<Backup>> records = readBackupFiles(ctx, bucket, io, fins, databaseID, heads);
  if (!records.ok()) return records.error();
  if (records->empty()) return std::optional<IncrementalBackup>();
  // Versions of another backup's name cannot belong here.
  std::vector<Backup> versions;
  // The first readable record decides which backup the folder belongs to. The name is a copy
  // because the loop moves that record away in its first pass.
  const std::string name = records->front().GetName();
  for (Backup& b : *records) {
    if (b.GetName() != name) {
      io.Logf("Error parsing {}: the version belongs to the backup {}, not {}", folder, base::core::Quote(b.GetName()),
              base::core::Quote(name));
      continue;
    }
    versions.push_back(std::move(b));
  }
  // There is at least one version here, as the first record matches its own name. "First" follows
  // the listing's order, not the version numbers.
  Backup first = versions.front();
  versions.erase(versions.begin());
  return std::optional<IncrementalBackup>(NewIncrementalBackup(first, versions));
}

// Has to agree with the branches of readBackupsFromPrefix: a caller that lists folders ahead with
// this test should ask for the same ones that are read there. The key counts with or without its
// trailing slash.
bool IsIncrementalBackupFolder(const std::string& key) {
  return !EndsWith(key, ".backup/") && EndsWith(TrimTrailingSlashes(key), ".incr_backup");
}

// "7.fin" is a version, while "7.fin/" is not, as a key ending in a slash has no extension.
bool IsVersionMetadataKey(const std::string& key) { return Extension(key) == ".fin"; }

std::vector<std::string> FullMetadataKeys(std::string_view protocol, const std::string& prefix,
                                          const std::vector<ListEntry>& entries) {
  // For the prefix "b1/" and the entry "b1/db1.backup/" the key is the BACKUP_COMPLETE in that
  // folder; on a file system the one directly in "b1/" is added last, even when the listing is
  // empty. These are candidates only, and may not exist.
  std::vector<std::string> keys;
  for (const ListEntry& entry : entries) {
    if (EndsWith(entry.Key, ".backup/")) keys.push_back(JoinKey({entry.Key, "BACKUP_COMPLETE"}));
  }
  if (protocol == kProtocolFile) keys.push_back(JoinKey({prefix, "BACKUP_COMPLETE"}));
  return keys;
}

// Collects whatever a backup folder holds, in two passes: incremental folders during the loop,
// then the full backups' records. How many backups are acceptable is left to the caller.
base::core::Result<Backups> Repository::readBackupsFromPrefix(
    const base::core::ContextPtr& ctx, Bucket& bucket, base::io::API& io, const std::string& prefix,
    const base::core::Result<std::vector<ListEntry>>* listed,
    const std::map<std::string, base::core::Result<std::vector<ListEntry>>>* folders, const MetadataHeads* heads) {
  base::core::Result<std::vector<ListEntry>> entries = listed ? *listed : bucket.List(ctx, prefix);
  if (!entries.ok()) return entries.error();
  // The prefix "b1/" gives "b1", the name that a record must carry to be kept.
  const std::string folder_name = TrimTrailingSlashes(prefix);
  Backups found;
  for (const ListEntry& entry : *entries) {
    // Not read here: FullMetadataKeys picks these folders out of the same listing after the loop.
    if (EndsWith(entry.Key, ".backup/")) {
      continue;
    } else if (EndsWith(TrimTrailingSlashes(entry.Key), ".incr_backup")) {
      const base::core::Result<std::vector<ListEntry>>* folder = nullptr;
      if (folders) {
        // Found by the exact key of the entry. A folder that was not asked for ahead leaves
        // `folder` null, and readIncrementalBackup lists it itself.
        if (auto it = folders->find(entry.Key); it != folders->end()) folder = &it->second;
      }
      base::core::Result<std::optional<IncrementalBackup>> incr =
          readIncrementalBackup(ctx, bucket, io, entry.Key, folder, heads);
      if (!incr.ok()) return incr.error();
      // A folder without a readable version counts as no backup, so it does not add to the count
      // that GetBackupFromBackend checks.
      if (!*incr) continue;
      if ((*incr)->BackupName != folder_name) {
        io.Logf("Error parsing {}: it names the backup {}", entry.Key, base::core::Quote((*incr)->BackupName));
        continue;
      }
      found.Incremental.push_back(std::make_shared<IncrementalBackup>(std::move(**incr)));
    }
  }
  const std::vector<std::string> candidates = FullMetadataKeys(backend_->Protocol(), prefix, *entries);
  base::core::Result<std::vector<Backup>> records = readBackupFiles(ctx, bucket, io, candidates, "", heads);
  if (!records.ok()) return records.error();
  for (Backup& b : *records) {
    // A record whose path names another backup would lead its deletion and
    // validation there.
    if (b.GetName() != folder_name) {
      io.Logf("Error parsing {}: it names the backup {}", prefix, base::core::Quote(b.GetName()));
      continue;
    }
    found.Full.push_back(std::move(b));
  }
  return found;
}

// Succeeds only with exactly one backup, so callers may take the front of whichever list is not
// empty.
base::core::Result<Backups> Repository::GetBackupFromBackend(const base::core::ContextPtr& ctx, base::io::API& io,
                                                             const std::string& name) {
  if (base::core::Error err = CheckPathElement("backup name", name)) return err;
  base::core::Result<BucketPtr> bucket = backend_->PrefixedBucket(ctx);
  if (!bucket.ok()) return bucket.error();
  // Declared after the bucket it points to, so it is destroyed first, on each return path below.
  BucketCloser closer{bucket->get()};
  // The slash keeps a search for "b1" from also matching the keys of "b10".
  base::core::Result<Backups> found = readBackupsFromPrefix(ctx, **bucket, io, name + "/");
  if (!found.ok()) {
    // A repository on a file system has no folder for a name it holds no
    // backup of, and its listing fails: that is the empty prefix of an
    // object store, and the command that listed is no part of the answer.
    // (An object store lists an absent prefix as empty, and has no object
    // of the name: there a failed listing is never "no backup".)
    if (backend_->Protocol() != kProtocolFile) return found.error();
    // Only a definite "not there" becomes "no backup found". If this question fails too, or the
    // folder exists, the listing's own error is returned.
    if (base::core::Result<bool> there = (*bucket)->Exists(ctx, name); there.ok() && !*there) {
      return base::core::Errorf("no backup found for {}", base::core::Quote(name));
    }
    return found.error();
  }
  // Full and incremental backups are counted together: one of each under the same name makes 2 and
  // is refused as ambiguous.
  size_t count = found->Full.size() + found->Incremental.size();
  if (count > 1) {
    return base::core::Errorf("single backup is expected for {}, but got {} backups instead", base::core::Quote(name),
                              count);
  }
  if (count == 0) return base::core::Errorf("no backup found for {}", base::core::Quote(name));
  return found;
}

// Looks the names up one after another and has no error of its own: a name ends up among the
// backups, in Remnants or in NotFound. A lookup that failed for another reason, such as a store
// that does not answer, also counts as not found, with its message shown.
Found Repository::getBackupsFromBackend(const base::core::ContextPtr& ctx, base::io::API& io,
                                        const std::vector<std::string>& names, bool remains) {
  Found found;
  for (const std::string& name : names) {
    io.Spin(fmt::format("Searching for backup {} in the backend", base::core::Quote(name))).Ignore();
    base::core::Result<Backups> one = GetBackupFromBackend(ctx, io, name);
    // Remains are sought only once the ordinary lookup has failed. If that search fails or finds
    // none, the name goes on to be reported with the lookup's error.
    if (!one.ok() && remains) {
      if (base::core::Result<std::optional<Remains>> left = FindRemains(ctx, name); left.ok() && *left) {
        io.Succeed(
              fmt::format("{} found in the backend: what a deletion cut short left of it", base::core::Quote(name)))
            .Ignore();
        found.Remnants.push_back(std::move(**left));
        continue;
      }
    }
    if (!one.ok()) {
      io.Fail(fmt::format("Error fetching backup {} from the backend: {}", base::core::Quote(name),
                          one.error().Message()))
          .Ignore();
      found.NotFound.push_back(name);
      continue;
    }
    io.Succeed(fmt::format("{} found in the backend", base::core::Quote(name))).Ignore();
    // The lookup gave exactly one backup, so just one of these two loops has something to move.
    for (Backup& b : one->Full) found.Full.push_back(std::move(b));
    for (IncrementalBackupPtr& b : one->Incremental) found.Incremental.push_back(std::move(b));
  }
  return found;
}

base::core::Result<Backup> Repository::GetFull(const base::core::ContextPtr& ctx, const std::string& name,
                                               const std::string& db) {
  // A catalogue hit returns at once, without asking the store whether the backup is still there.
  if (base::core::Result<Backup> cached = cache_->Get(ID(), name); cached.ok()) return cached;
  auto unable = [&](const base::core::Error& err) {
    return base::core::Wrapf(err, "unable to get {}", base::core::Quote(name));
  };
  if (base::core::Error err = CheckPathElement("backup name", name)) return unable(err);
  base::core::Result<BucketPtr> bucket = backend_->PrefixedBucket(ctx);
  if (!bucket.ok()) return unable(bucket.error());
  BucketCloser closer{bucket->get()};
  // The key is worked out from the name and the database, so no listing is needed. Absent or empty
  // metadata is an error here, unlike in readBackupFiles.
  base::core::Result<Backup> record = readBackup(ctx, **bucket, getBackupCompleteKey(backend_->Protocol(), name, db));
  if (!record.ok()) return unable(record.error());
  // Checked before the record is catalogued, or a later lookup under the name it carries would
  // find it.
  if (record->GetName() != name) {
    return unable(base::core::Errorf("its metadata names the backup {}", base::core::Quote(record->GetName())));
  }
  cache_->Add(ID(), {*record});
  return record;
}

namespace {

// " (<which> versions: 1, 2, 3)" of an incremental backup, in numeric order.
std::string VersionsNamed(const IncrementalBackup& b, const std::string& which) {
  std::vector<std::string> ids;
  for (const auto& [id, version] : b.Versions) ids.push_back(id);
  // A shorter number is the smaller one, and equal lengths compare as text: "9" comes before "10",
  // which a plain text sort would put first.
  std::sort(ids.begin(), ids.end(), [](const std::string& x, const std::string& y) {
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  // Without versions nothing is added, so the message does not end in an empty list.
  if (ids.empty()) return "";
  return fmt::format(" ({} versions: {})", which, fmt::join(ids, ", "));
}

}  // namespace

// Tries three sources, from the cheapest: the catalogued chain, then the single missing version of
// a catalogued chain, then the whole backup from the repository. `cacheChanged` is set in the last
// two once something was catalogued.
Repository::VersionLookup Repository::GetIncrementalBackup(const base::core::ContextPtr& ctx, base::io::API& io,
                                                           const std::string& name, const std::string& incrBackupID) {
  VersionLookup out;
  if (base::core::Error err = CheckPathElement("backup name", name)) {
    out.version = err;
    return out;
  }
  if (base::core::Error err = CheckIncrBackupID(incrBackupID)) {
    out.version = err;
    return out;
  }
  std::optional<IncrementalBackup> cached;
  for (const IncrementalBackup& b : incrementalCache_->List(ID())) {
    // Copied, because the chain is still needed after the loop for its database name and ID.
    if (b.BackupName == name) cached = b;
  }
  if (cached) {
    base::core::Result<Backup> version = cached->GetVersion(incrBackupID);
    if (version.ok()) {
      out.version = version;
      return out;
    }
    // Not final: the repository may hold a version that the catalogue does not know of yet, so the
    // search goes on there.
    io.Logf("Error fetching backup {} from cache: {}", base::core::Quote(name), version.error().Message());
  }
  base::core::Result<BucketPtr> bucket = backend_->PrefixedBucket(ctx);
  if (!bucket.ok()) {
    out.version = bucket.error();
    return out;
  }
  BucketCloser closer{bucket->get()};
  if (cached) {
    // The catalogued database name and ID are enough to form the key and complete the record, so
    // the folder is not listed.
    base::core::Result<std::vector<Backup>> records =
        readBackupFiles(ctx, **bucket, io, {getIDFinKey(name, cached->DatabaseName, incrBackupID)}, cached->DatabaseID);
    if (!records.ok()) {
      out.version = records.error();
      return out;
    }
    // Absent, empty and unparsable metadata all arrive here as an empty list, and so give the same
    // "not found" answer.
    if (records->empty() || records->front().GetName() != name) {
      out.version = base::core::Errorf("backup {} with incremental id {} not found at {}{}", base::core::Quote(name),
                                       base::core::Quote(incrBackupID), ID(), VersionsNamed(*cached, "its catalogued"));
      return out;
    }
    incrementalCache_->AddVersion(io, ID(), records->front());
    out.version = records->front();
    out.cacheChanged = true;
    return out;
  }
  base::core::Result<Backups> found = GetBackupFromBackend(ctx, io, name);
  if (!found.ok()) {
    out.version = found.error();
    return out;
  }
  // The name was found, but as a full backup, which has no versions.
  if (found->Incremental.empty()) {
    out.version = base::core::Errorf("backup {} not found at {}", base::core::Quote(name), ID());
    return out;
  }
  // The chain is catalogued before the version is looked up in it. When the version is missing,
  // the caller gets an error together with `cacheChanged`, and what was read is kept all the same.
  incrementalCache_->Add(ID(), {found->Incremental.front()});
  out.cacheChanged = true;
  out.version = found->Incremental.front()->GetVersion(incrBackupID);
  if (!out.version.ok()) {
    out.version =
        base::core::Errorf("{}{}", out.version.error().Message(), VersionsNamed(*found->Incremental.front(), "its"));
  }
  return out;
}

// Lists the chain's folder first and judges from that one listing whether the new version still
// has what it needs; only then is metadata read. The order of the checks decides between
// ChainGoneError and a plain error, which callers can tell apart with As<>.
Repository::VersionLookup Repository::ReadBackVersion(const base::core::ContextPtr& ctx, base::io::API& io,
                                                      const std::string& name, const std::string& db,
                                                      const std::string& incrBackupID, bool earlier) {
  VersionLookup out;
  for (const auto& [what, value] : {std::pair<std::string_view, const std::string*>{"backup name", &name},
                                    {"database name", &db}}) {
    if (base::core::Error err = CheckPathElement(what, *value)) {
      out.version = err;
      return out;
    }
  }
  if (base::core::Error err = CheckIncrBackupID(incrBackupID)) {
    out.version = err;
    return out;
  }
  // Versions are compared as numbers: as text, "9" would come after "10" and not count as an
  // earlier version.
  base::core::Result<int64_t> made = base::core::ParseInt(incrBackupID);
  if (!made.ok()) {
    out.version = base::core::Errorf("the server named the incremental backup ID {}, which is no number",
                                     base::core::Quote(incrBackupID));
    return out;
  }
  // Sets the error and returns the whole result, so a check can end the method in one statement.
  // It is used only before anything is catalogued, while `cacheChanged` is still false.
  auto gone = [&](const std::string& why) {
    out.version = base::core::Make<ChainGoneError>(
        fmt::format("the incremental backup {} was deleted while this backup ran: {}", base::core::Quote(name), why));
    return out;
  };
  base::core::Result<BucketPtr> bucket = backend_->PrefixedBucket(ctx);
  if (!bucket.ok()) {
    out.version = bucket.error();
    return out;
  }
  BucketCloser closer{bucket->get()};
  const std::string folder = getIDFinPath(name, db) + "/";
  base::core::Result<std::vector<ListEntry>> entries = (*bucket)->List(ctx, folder);
  if (!entries.ok()) {
    // Only on a file system does an absent folder make the listing fail. Elsewhere the failure
    // says nothing about the chain and is passed on as it is.
    if (backend_->Protocol() == kProtocolFile && base::fs::IsNotExist(entries.error())) return gone("its folder is gone");
    out.version = entries.error();
    return out;
  }
  // With version 7 just made and a folder holding 3.fin, 7.fin and an ID file, `there`, `before`
  // and `id_file` end up true. With 8.fin alone, all four stay false.
  bool id_file = false, before = false, there = false, marked = false;
  std::string database_id;
  for (const ListEntry& entry : *entries) {
    if (entry.IsDir) continue;
    // The slash in front makes the mark match as a whole last element, not as the end of a longer
    // name.
    marked = marked || EndsWith(TrimTrailingSlashes(entry.Key), std::string("/") + kDeletionMark);
    if (Extension(entry.Key) == ".dbId") {
      id_file = true;
      base::core::Result<std::string> id =
          base::fs::ExtractFilename(TrimTrailingSlashes(entry.Key), ".dbId", "database id");
      if (id.ok()) database_id = *id;
    }
    if (!IsVersionMetadataKey(entry.Key)) continue;
    const std::string file = TrimTrailingSlashes(entry.Key);
    const std::string base = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
    // Drops the four characters of ".fin", which the check above guarantees: "7.fin" gives "7". A
    // name that is not a number is passed over and counts neither as the version nor as an earlier
    // one.
    base::core::Result<int64_t> v = base::core::ParseInt(base.substr(0, base.size() - 4));
    if (!v.ok()) continue;
    there = there || *v == *made;
    before = before || *v < *made;
  }
  // Later versions do not count here: without this version or a lower one, the chain is taken as
  // gone.
  if (!there && !before) return gone("nothing of it is left, the version this backup made included");
  // Earlier versions remain, so the chain is not called gone, and this is a plain error.
  if (!there) {
    out.version = base::core::Errorf("the version {} that this backup made is not in {}: a deletion of {} may be under way",
                                     base::core::Quote(incrBackupID), ID(), base::core::Quote(name));
    return out;
  }
  if (!id_file) return gone("its database ID file is gone");
  // A missing earlier version matters only when the caller says through `earlier` that this
  // version builds on one.
  if (earlier && !before) return gone(fmt::format("its versions before {} are gone", incrBackupID));
  // The deletion's mark goes into the chain's folder before any version
  // does. Beside it, a version whose chain is still whole is not taken
  // either, and nothing of the chain is removed: the deletion that wrote
  // the mark is under way (and takes the version with the rest), or was
  // cut short (and the next one finishes it).
  if (marked && !earlier) return gone("a deletion of it is under way");
  // Here `earlier` is set and a lower version was found, so the answer is a plain error and not a
  // ChainGoneError.
  if (marked) {
    out.version = base::core::Errorf(
        "the incremental backup {} is being deleted, or a deletion of it was cut short (its folder holds the "
        "deletion's mark {}): the version {} is not taken",
        base::core::Quote(name), kDeletionMark, base::core::Quote(incrBackupID));
    return out;
  }
  // A chain that the catalogue knows gets the one version; another is read
  // whole, as a lookup reads it.
  bool cached = false;
  for (const IncrementalBackup& b : incrementalCache_->List(ID())) cached = cached || b.BackupName == name;
  if (cached) {
    // The key uses the caller's database name, and the ID comes from the listing just made, not
    // from the catalogue.
    base::core::Result<std::vector<Backup>> records =
        readBackupFiles(ctx, **bucket, io, {getIDFinKey(name, db, incrBackupID)}, database_id);
    if (!records.ok()) {
      out.version = records.error();
      return out;
    }
    // The metadata was listed a moment ago but may be gone, empty or unparsable by now;
    // readBackupFiles leaves it out in each case.
    if (records->empty() || records->front().GetName() != name) {
      out.version = base::core::Errorf("backup {} with incremental id {} not found at {}", base::core::Quote(name),
                                       base::core::Quote(incrBackupID), ID());
      return out;
    }
    incrementalCache_->AddVersion(io, ID(), records->front());
    out.version = records->front();
    out.cacheChanged = true;
    return out;
  }
  // Passing `entries` saves a second listing and builds the chain from the same one that the
  // checks above were made on.
  base::core::Result<std::optional<IncrementalBackup>> chain = readIncrementalBackup(ctx, **bucket, io, folder, &entries);
  if (!chain.ok()) {
    out.version = chain.error();
    return out;
  }
  if (!chain->has_value()) {
    out.version = base::core::Errorf("backup {} not found at {}", base::core::Quote(name), ID());
    return out;
  }
  // Taken before the chain is moved into the catalogue below, after which `chain` no longer holds
  // its versions.
  out.version = (*chain)->GetVersion(incrBackupID);
  // Unlike in GetIncrementalBackup, a chain that lacks the version is not catalogued, and
  // `cacheChanged` stays false.
  if (!out.version.ok()) {
    out.version = base::core::Errorf("{}{}", out.version.error().Message(), VersionsNamed(**chain, "its"));
    return out;
  }
  incrementalCache_->Add(ID(), {std::make_shared<IncrementalBackup>(std::move(**chain))});
  out.cacheChanged = true;
  return out;
}

}  // namespace traskel::model::backup::repository
