#include <fmt/format.h>

#include "backup/repository/keys.h"
#include "backup/repository/repository.h"
#include "util/core/errors.h"
#include "util/core/textcompat.h"
#include "util/fs/fs.h"
#include "util/text/outline/outline.h"

namespace backup::repository {

namespace {

const util::Error kErrNotThere = util::NewSentinel("object not found");

// Deletes one key; what fails to be deleted is recorded.
class Deleter {
 public:
  Deleter(const util::ContextPtr& ctx, Bucket& bucket, std::string protocol)
      : ctx_(ctx), bucket_(bucket), protocol_(std::move(protocol)) {}

  util::Error TryDelete(const std::string& key) {
    util::Result<bool> exists = bucket_.Exists(ctx_, key);
    if (!exists.ok()) return exists.error();
    if (!*exists) return kErrNotThere;
    if (util::Error err = bucket_.Delete(ctx_, key)) {
      notDeleted_.push_back(fmt::format("{} (error: {})", key, err.Message()));
      return err;
    }
    return {};
  }

  // TryDelete of the keys of each list in order, each list up to its first
  // key that does not go (absent, or failed and recorded as TryDelete
  // records it). The bucket deletes many lists at once where it can; a key
  // that failed there is deleted again alone, which records its cause.
  void TryDeleteEach(const std::vector<std::vector<std::string>>& lists) {
    util::Result<std::vector<Bucket::Removal>> done = bucket_.DeleteEachOf(ctx_, lists);
    for (size_t i = 0; i < lists.size(); ++i) {
      size_t from = 0;
      if (done.ok()) {
        const Bucket::Removal& r = (*done)[i];
        if (r.stop != Bucket::Removal::Stop::kFailed) continue;
        from = r.removed;
      }
      for (size_t j = from; j < lists[i].size(); ++j) {
        if (TryDelete(lists[i][j])) break;
      }
    }
  }
  // TryDelete of each key on its own.
  void TryDeleteEachKey(const std::vector<std::string>& keys) {
    std::vector<std::vector<std::string>> lists;
    lists.reserve(keys.size());
    for (const std::string& key : keys) lists.push_back({key});
    TryDeleteEach(lists);
  }

  // Only directories have folders to remove, and only empty ones go, in
  // order (a folder emptied by an earlier one's removal goes too).
  void TryDeleteFolders(const std::vector<std::string>& paths) {
    if (protocol_ != kProtocolFile) return;
    for (const std::string& path : paths) {
      util::Result<std::vector<ListEntry>> entries = bucket_.List(ctx_, path);
      if (entries.ok() && entries->empty()) TryDelete(path).Ignore();
    }
  }

  util::Error Failures() const {
    if (notDeleted_.empty()) return {};
    return util::MakeError(outline::Outline({"Failed to delete the following blobs:", notDeleted_}).Render());
  }

  Bucket& bucket() { return bucket_; }

 private:
  const util::ContextPtr& ctx_;
  Bucket& bucket_;
  std::string protocol_;
  std::vector<std::string> notDeleted_;
};

// The objects of one version of the partitions' folders (the database's
// first): each folder's snapshot, the blobs its list names, its empty blob
// folder and the list; the error of each folder. Each step for all folders
// at once.
std::vector<util::Error> DeletePartitionVersions(Repository& repo, const util::ContextPtr& ctx, Deleter& d,
                                                 const std::vector<std::string>& folders, const std::string& v,
                                                 const std::string& protocol) {
  std::vector<util::Error> errs(folders.size());
  std::vector<std::string> snapshots, lists;
  for (const std::string& folder : folders) {
    snapshots.push_back(JoinKey({folder, "snapshot" + v}));
    lists.push_back(JoinKey({folder, "list" + v}));
  }
  d.TryDeleteEachKey(snapshots);
  if (ctx->Err()) return errs;
  // Which lists are there: one question for all where the bucket can.
  std::vector<bool> listed(folders.size(), false);
  std::vector<std::vector<std::string>> each;
  for (const std::string& list : lists) each.push_back({list});
  util::Result<std::optional<std::vector<size_t>>> at_once = d.bucket().FirstAbsentOfEachAtOnce(ctx, each);
  for (size_t i = 0; i < folders.size(); ++i) {
    if (at_once.ok() && at_once->has_value()) {
      listed[i] = (**at_once)[i] == 1;
      continue;
    }
    util::Result<bool> exists = d.bucket().Exists(ctx, lists[i]);
    if (!exists.ok()) {
      errs[i] = exists.error();
      continue;
    }
    listed[i] = *exists;
  }
  std::vector<std::string> blobs, folders_of_blobs, gone_lists;
  for (size_t i = 0; i < folders.size() && !ctx->Err(); ++i) {
    if (!listed[i]) continue;
    errs[i] = repo.ProcessIncrementalBlobList(ctx, d.bucket(), lists[i], folders[i],
                                              [&blobs](const util::ContextPtr&, Bucket&, const std::string& key) {
                                                blobs.push_back(key);
                                                return util::Error();
                                              });
    folders_of_blobs.push_back(JoinKey({folders[i], "blobs"}));
    gone_lists.push_back(lists[i]);
  }
  if (ctx->Err()) return errs;
  d.TryDeleteEachKey(blobs);
  d.TryDeleteFolders(folders_of_blobs);
  d.TryDeleteEachKey(gone_lists);
  return errs;
}

// A version's metadata goes after its objects, and only once they went: a
// version whose deletion was cut short stays listed, so that the next
// delete-backup finishes it.
util::Error DeleteIncrementalVersion(Repository& repo, const util::ContextPtr& ctx, const Backup& v, Deleter& d,
                                     const std::string& protocol) {
  const std::string name = v.GetName();
  const std::string& db = v.DatabaseName;
  std::vector<std::string> folders = {getIncrementalPartitionPrefix(name, db, db)};
  for (int64_t p = 0; p < v.NumPartitions; ++p) {
    folders.push_back(getIncrementalPartitionPrefix(name, db, PartitionName(db, p)));
  }
  std::vector<util::Error> errs = DeletePartitionVersions(repo, ctx, d, folders, v.IncrBackupID, protocol);
  if (util::Error err = ctx->Err()) return err;
  if (util::Error err = util::Combine(errs)) return err;
  if (util::Error failed = d.Failures()) return failed;
  if (util::Error err = d.TryDelete(getIDFinKey(name, db, v.IncrBackupID)); err && !err.Is(kErrNotThere)) return err;
  return {};
}

}  // namespace

util::Error Repository::Delete(const util::ContextPtr& ctx, io::API& io, const Backup& backup) {
  // Names that would lead out of the backup are refused before anything.
  if (util::Error err = CheckRecordKeys(backup)) return err;
  util::Result<BucketPtr> opened = backend_->PrefixedBucket(ctx);
  if (!opened.ok()) return opened.error();
  BucketCloser closer{opened->get()};
  const std::string name = backup.GetName();
  const std::string protocol = backend_->Protocol();
  const std::string& db = backup.DatabaseName;
  Deleter d(ctx, **opened, protocol);
  // The backup-complete object is what makes the folder a backup to every
  // later listing: it goes last, and the catalogue entry after it, so that a
  // deletion cut short (an interrupt, a kill, an object that would not go)
  // leaves a backup that the next delete-backup still finds and finishes.
  d.TryDeleteEachKey({getReferencePartitionKey(protocol, name, db), getManifestKey(protocol, name, db, db)});
  // The series of columnstore objects ends at the first absent one, and is
  // no longer than its level lists: a store that says every key exists
  // cannot keep this deleting.
  const std::string folder = getColumnstoreFolder(protocol, name, db);
  // A folder that is gone already (a second delete) holds nothing to delete.
  util::Result<std::vector<ListEntry>> listed = d.bucket().List(ctx, folder + "/");
  if (!listed.ok() && !util::fs::IsNotExist(listed.error())) {
    return util::Wrapf(listed.error(), "cannot list the objects of backup {}", util::Quote(name));
  }
  const int64_t longest = listed.ok() ? static_cast<int64_t>(listed->size()) : 0;
  // Partition after partition, in one go where the bucket can.
  std::vector<std::vector<std::string>> lists;
  for (int64_t p = 0; p < backup.NumPartitions; ++p) {
    lists.push_back({getRowstoreSnapshotKey(protocol, name, db, p)});
    lists.push_back({getManifestKey(protocol, name, db, PartitionName(db, p))});
    std::vector<std::string>& series = lists.emplace_back();
    for (int64_t j = 0; j < longest; ++j) series.push_back(getColumnstoreKey(protocol, name, db, p, j));
  }
  if (!ctx->Err()) d.TryDeleteEach(lists);
  if (util::Error err = ctx->Err()) return err;
  if (util::Error failed = d.Failures()) return failed;
  if (util::Error err = d.TryDelete(getBackupCompleteKey(protocol, name, db)); err && !err.Is(kErrNotThere)) {
    return d.Failures() ? d.Failures() : err;
  }
  if (util::Error err = cache_->Remove(ID(), backup)) {
    io.Sillyf("Error occurred while deleting {} from cache: {}", util::Quote(name), err.Message());
  }
  d.TryDeleteFolders({name});
  return d.Failures();
}

util::Error Repository::DeleteIncremental(const util::ContextPtr& ctx, io::API& io, const IncrementalBackup& backup) {
  for (const std::string_view what : {"backup name", "database name", "cluster ID", "database ID"}) {
    const std::string& value = what == "backup name"     ? backup.BackupName
                               : what == "database name" ? backup.DatabaseName
                               : what == "cluster ID"    ? backup.ClusterID
                                                         : backup.DatabaseID;
    if (util::Error err = CheckPathElement(what, value)) return err;
  }
  for (const Backup& v : backup.ListVersions()) {
    if (util::Error err = CheckRecordKeys(v)) return err;
  }
  util::Result<BucketPtr> opened = backend_->PrefixedBucket(ctx);
  if (!opened.ok()) return opened.error();
  BucketCloser closer{opened->get()};
  const std::string protocol = backend_->Protocol();
  Deleter d(ctx, **opened, protocol);
  std::vector<util::Error> errs;
  for (const Backup& v : backup.ListVersions()) {
    if (ctx->Err()) break;
    errs.push_back(DeleteIncrementalVersion(*this, ctx, v, d, protocol));
  }
  if (util::Error err = ctx->Err()) return err;
  if (util::Error err = util::Combine(errs)) return err;
  if (util::Error failed = d.Failures()) return failed;
  // Every version's metadata is gone: the ID files, which a listing needs
  // while any version is there, and the catalogue entry follow.
  const std::string& name = backup.BackupName;
  const std::string& db = backup.DatabaseName;
  d.TryDeleteEachKey({getClusterIDKey(name, db, backup.ClusterID), getDatabaseIDKey(name, db, backup.DatabaseID)});
  if (util::Error err = incrementalCache_->Remove(ID(), backup)) {
    io.Sillyf("Error occurred while deleting {} from cache: {}", util::Quote(backup.BackupName), err.Message());
  }
  std::vector<std::string> folders = {getIncrementalPartitionPrefix(name, db, db)};
  for (int64_t p = 0; p < backup.NumPartitions; ++p) {
    folders.push_back(getIncrementalPartitionPrefix(name, db, PartitionName(db, p)));
  }
  folders.push_back(getIDFinPath(name, db));
  folders.push_back(name);
  d.TryDeleteFolders(folders);
  return d.Failures();
}

}  // namespace backup::repository
