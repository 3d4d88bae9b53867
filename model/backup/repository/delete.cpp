#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/text/outline/outline.h"
#include "model/backup/repository/keys.h"
#include "model/backup/repository/repository.h"

namespace traskel::model::backup::repository {

namespace {

const base::core::Error kErrNotThere = base::core::NewSentinel("object not found");
// A version's answer when objects of it, or of a version before it, would
// not go: they are named once, in the deletion's list of failures.
const base::core::Error kErrObjectsStay = base::core::NewSentinel("objects of the version stay");

// Deletes one key; what fails to be deleted is recorded. Once the store
// stops answering (a request timed out), `stop` ends the deletion's
// context: it goes no further, whatever was left to ask.
class Deleter {
 public:
  Deleter(const base::core::ContextPtr& ctx, Bucket& bucket, std::string protocol,
          base::core::CancelFunc stop = nullptr)
      : ctx_(ctx), bucket_(bucket), protocol_(std::move(protocol)), stop_(std::move(stop)) {}

  base::core::Error TryDelete(const std::string& key) {
    std::vector<base::core::Error> errs = TryDeleteEach({key}, true);
    return errs.empty() ? base::core::Error() : errs.front();
  }

  // TryDelete of each key in order, asked of the bucket at once (a host's
  // directory answers many keys with one command); with `series`, up to the
  // first key that is absent or does not go. The errors TryDelete would
  // have returned, one per key tried. `ranks`, when given, places each
  // key's failure among the others (see Reserve).
  std::vector<base::core::Error> TryDeleteEach(const std::vector<std::string>& keys, bool series,
                                               const std::vector<size_t>* ranks = nullptr) {
    std::vector<base::core::Error> errs;
    if (keys.empty()) return errs;
    for (Bucket::Deletion& d : bucket_.DeleteEachExisting(ctx_, keys, series)) {
      const std::string& key = keys[errs.size()];
      const size_t rank = ranks ? (*ranks)[errs.size()] : next_++;
      const auto* stopped = d.err.As<StoreStoppedAnswering>();
      if (stopped != nullptr) Stop(d.err);
      // A key whose existence could not be asked is no more gone than one
      // that would not go: both are named, and nothing after them that
      // waits for them (a blob list, the metadata) goes. A key the store
      // was no longer asked about is no failure of its own.
      if (d.err && (stopped == nullptr || stopped->Asked())) {
        notDeleted_.push_back({rank, fmt::format("{} (error: {})", key, d.err.Message())});
      }
      errs.push_back(d.err ? d.err : d.existed ? base::core::Error() : kErrNotThere);
    }
    return errs;
  }

  // The deletion's context ends: its store stopped answering (`err`).
  void Stop(const base::core::Error& err) {
    if (!stopped_) stopped_ = err;
    if (stop_) stop_();
  }

  // What the deletion answers: `err`, or, once its store stopped answering
  // (seen here or in `err`), the failures so far and where it ended.
  base::core::Error Answer(const base::core::Error& err) {
    if (err.As<StoreStoppedAnswering>() != nullptr) Stop(err);
    if (!stopped_) return err;
    std::vector<base::core::Error> parts;
    if (base::core::Error failed = Failures()) parts.push_back(failed);
    parts.push_back(base::core::Errorf(
        "the store stopped answering ({}): the deletion ended there, and what it had not deleted stays; the next "
        "deletion of the backup goes on from there",
        stopped_.As<StoreStoppedAnswering>()->Cause().Message()));
    return base::core::Combine(parts);
  }

  // The ranks of `n` deletions that go together out of their order: a
  // failure is named where it would have been had they gone one by one.
  size_t Reserve(size_t n) {
    const size_t first = next_;
    next_ += n;
    return first;
  }

  // Only directories have folders to remove, and only empty ones go.
  void TryDeleteFolder(const std::string& path) { TryDeleteFolders({path}); }

  // TryDeleteFolder of each path in turn, the folders listed at once and
  // the empty ones removed at once.
  void TryDeleteFolders(const std::vector<std::string>& paths) {
    if (protocol_ != kProtocolFile || paths.empty()) return;
    std::vector<base::core::Result<std::vector<ListEntry>>> listed = Listings(paths);
    std::vector<std::string> empty;
    std::vector<size_t> ranks;
    const size_t first = Reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      if (listed[i].ok() && listed[i]->empty()) {
        empty.push_back(paths[i]);
        ranks.push_back(first + i);
      }
    }
    TryDeleteEach(empty, false, &ranks);
  }

  // List of each prefix, at once where the bucket lists many.
  std::vector<base::core::Result<std::vector<ListEntry>>> Listings(const std::vector<std::string>& prefixes) {
    if (prefixes.size() > 1) {
      if (auto at_once = bucket_.ListEachAtOnce(ctx_, prefixes)) return std::move(*at_once);
    }
    std::vector<base::core::Result<std::vector<ListEntry>>> listed;
    for (const std::string& prefix : prefixes) listed.push_back(bucket_.List(ctx_, prefix));
    return listed;
  }

  base::core::Error Failures() const { return FailuresBefore(SIZE_MAX); }

  // Failures() of the deletions ranked before `rank`: what it was when they
  // went one by one and the one of that rank came next.
  base::core::Error FailuresBefore(size_t rank) const {
    std::vector<std::pair<size_t, std::string>> ranked;
    for (const auto& failure : notDeleted_) {
      if (failure.first < rank) ranked.push_back(failure);
    }
    if (ranked.empty()) return {};
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (auto& [r, name] : ranked) names.push_back(std::move(name));
    return base::core::MakeError(
        base::text::outline::Outline({"Failed to delete the following blobs:", names}).Render());
  }

  Bucket& bucket() { return bucket_; }
  const std::string& Protocol() const { return protocol_; }

 private:
  const base::core::ContextPtr& ctx_;
  Bucket& bucket_;
  std::string protocol_;
  base::core::CancelFunc stop_;
  base::core::Error stopped_;  // the store's last answer, once it stopped answering
  size_t next_ = 0;
  std::vector<std::pair<size_t, std::string>> notDeleted_;
};

// Whether each of TryDeleteEach's answers says its key is gone.
bool AllGone(const std::vector<base::core::Error>& errs) {
  return std::all_of(errs.begin(), errs.end(),
                     [](const base::core::Error& err) { return !err || err.Is(kErrNotThere); });
}

base::core::Error DeletePartitionVersion(Repository& repo, const base::core::ContextPtr& ctx, Deleter& d,
                                         const std::string& folder, const std::string& v, const std::string& protocol) {
  d.TryDelete(JoinKey({folder, "snapshot" + v})).Ignore();
  const std::string list = JoinKey({folder, "list" + v});
  base::core::Result<bool> exists = d.bucket().Exists(ctx, list);
  if (!exists.ok()) return exists.error();
  if (!*exists) return {};
  std::vector<std::string> blobs;
  base::core::Error err = repo.ProcessIncrementalBlobList(
      ctx, d.bucket(), list, folder, [&blobs](const base::core::ContextPtr&, Bucket&, const std::string& key) {
        blobs.push_back(key);
        return base::core::Error();
      });
  const bool gone = AllGone(d.TryDeleteEach(blobs, false));
  if (protocol == kProtocolFile) d.TryDeleteFolder(JoinKey({folder, "blobs"}));
  // The list is what names its blobs to the next deletion: it goes only
  // once it was read whole and every blob it names has gone.
  if (!err && gone) d.TryDelete(list).Ignore();
  return err;
}

// DeletePartitionVersion of each partition folder with its version (`ids`),
// a window of kObjectsAhead partitions at a time, each window in four
// questions where the bucket answers many at once (a host's directory): the
// snapshots, the blob lists (read ahead, each as far as kHeadAhead), the
// blobs, then the emptied blob folders and the lists. A window's blobs are
// dealt with before the next window's lists are read, and a longer list is
// read alone, its blobs dealt with before the next: the lists, and the keys
// they name, of a window or of one partition are held at once, whatever the
// number of partitions. Each partition's objects go in their order; the
// answers are those of the partitions one by one, and a failure is ranked
// as its partition's deletion one by one would have come (its four steps
// from `ranks[i]` on: snapshot, blobs, blob folder, list).
std::vector<base::core::Error> DeletePartitionVersions(Repository& repo, const base::core::ContextPtr& ctx, Deleter& d,
                                                       const std::vector<std::string>& folders,
                                                       const std::vector<std::string>& ids,
                                                       const std::vector<size_t>& bases) {
  const size_t n = folders.size();
  std::vector<base::core::Error> errs(n);
  auto rank = [&](size_t i, size_t step) { return bases[i] + step; };
  std::vector<std::string> lists;
  for (size_t i = 0; i < n; ++i) lists.push_back(JoinKey({folders[i], "list" + ids[i]}));
  // The blobs of the partitions `of`, whose lists were read (`blobs[j]`:
  // what the list of `of[j]` names), then their emptied blob folders and
  // the lists that may go.
  auto delete_listed = [&](const std::vector<size_t>& of, std::vector<std::vector<std::string>> blobs) {
    std::vector<std::string> keys;
    std::vector<size_t> ranks, counts;
    for (size_t j = 0; j < of.size(); ++j) {
      counts.push_back(blobs[j].size());
      for (std::string& key : blobs[j]) {
        keys.push_back(std::move(key));
        ranks.push_back(rank(of[j], 1));
      }
    }
    blobs.clear();
    std::vector<base::core::Error> blob_errs = d.TryDeleteEach(keys, false, &ranks);
    keys.clear();
    ranks.clear();
    // Which partitions' blobs all went, by the partition each blob is of.
    std::vector<bool> blobs_gone(of.size(), true);
    for (size_t j = 0, k = 0; j < of.size(); ++j) {
      for (size_t b = 0; b < counts[j]; ++b, ++k) {
        if (k >= blob_errs.size() || (blob_errs[k] && !blob_errs[k].Is(kErrNotThere))) blobs_gone[j] = false;
      }
    }
    if (ctx->Err()) return;
    std::vector<std::string> blob_folders;
    for (size_t i : of) blob_folders.push_back(JoinKey({folders[i], "blobs"}));
    std::vector<base::core::Result<std::vector<ListEntry>>> contents = d.Listings(blob_folders);
    for (size_t j = 0; j < of.size(); ++j) {
      const size_t i = of[j];
      if (contents[j].ok() && contents[j]->empty()) {
        keys.push_back(blob_folders[j]);
        ranks.push_back(rank(i, 2));
      }
      // A list goes once it was read whole and what it names has gone.
      if (errs[i] || !blobs_gone[j]) continue;
      keys.push_back(lists[i]);
      ranks.push_back(rank(i, 3));
    }
    d.TryDeleteEach(keys, false, &ranks);
  };
  for (size_t from = 0; from < n; from += kObjectsAhead) {
    const size_t to = std::min(n, from + kObjectsAhead);
    std::vector<std::string> keys;
    std::vector<size_t> ranks;
    for (size_t i = from; i < to; ++i) {
      keys.push_back(JoinKey({folders[i], "snapshot" + ids[i]}));
      ranks.push_back(rank(i, 0));
    }
    d.TryDeleteEach(keys, false, &ranks);
    if (ctx->Err()) return errs;
    auto window = [&](const std::vector<std::string>& all) {
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                      all.begin() + static_cast<std::ptrdiff_t>(to));
    };
    std::vector<ListAhead> ahead = ReadBlobListsAhead(ctx, d.bucket(), window(lists), window(folders));
    std::vector<size_t> of;
    std::vector<std::vector<std::string>> blobs;
    for (size_t i = from; i < to; ++i) {
      ListAhead& known = ahead[i - from];
      if (!known.known || !known.exists) continue;
      of.push_back(i);
      blobs.push_back(std::move(known.blobs));
      errs[i] = known.err;
    }
    if (!of.empty()) delete_listed(of, std::move(blobs));
    if (ctx->Err()) return errs;
    // The lists not known ahead (longer than their read, or not read), each
    // read alone and done with before the next.
    for (size_t i = from; i < to; ++i) {
      if (ahead[i - from].known) continue;
      base::core::Result<bool> exists = d.bucket().Exists(ctx, lists[i]);
      if (!exists.ok()) {
        errs[i] = exists.error();
        continue;
      }
      if (!*exists) continue;
      std::vector<std::vector<std::string>> alone(1);
      errs[i] = repo.ProcessIncrementalBlobList(ctx, d.bucket(), lists[i], folders[i],
                                                [&](const base::core::ContextPtr&, Bucket&, const std::string& key) {
                                                  alone[0].push_back(key);
                                                  return base::core::Error();
                                                });
      delete_listed({i}, std::move(alone));
      if (ctx->Err()) return errs;
    }
  }
  return errs;
}

// A version's metadata goes after its objects, and only once they went: a
// version whose deletion was cut short stays listed, so that the next
// delete-backup finishes it.
base::core::Error DeleteIncrementalVersion(Repository& repo, const base::core::ContextPtr& ctx, const Backup& v,
                                           Deleter& d, const std::string& protocol) {
  const std::string name = v.GetName();
  const std::string& db = v.DatabaseName;
  std::vector<base::core::Error> errs;
  errs.push_back(
      DeletePartitionVersion(repo, ctx, d, getIncrementalPartitionPrefix(name, db, db), v.IncrBackupID, protocol));
  for (int64_t p = 0; p < v.NumPartitions && !ctx->Err(); ++p) {
    errs.push_back(DeletePartitionVersion(repo, ctx, d, getIncrementalPartitionPrefix(name, db, PartitionName(db, p)),
                                          v.IncrBackupID, protocol));
  }
  if (base::core::Error err = ctx->Err()) return err;
  if (base::core::Error err = base::core::Combine(errs)) return err;
  if (d.Failures()) return kErrObjectsStay;
  if (base::core::Error err = d.TryDelete(getIDFinKey(name, db, v.IncrBackupID)); err && !err.Is(kErrNotThere)) {
    return kErrObjectsStay;
  }
  return {};
}

// DeleteIncrementalVersion of each version in turn, one answer per version
// up to an interrupt, with every version's partitions asked at once
// (DeletePartitionVersions) and the metadata of the versions whose objects
// went removed at once; a version's metadata still goes only once its
// objects and those of the versions before it went.
std::vector<base::core::Error> DeleteIncrementalVersions(Repository& repo, const base::core::ContextPtr& ctx,
                                                         const std::vector<Backup>& versions, Deleter& d) {
  std::vector<std::string> folders, ids;
  std::vector<size_t> bases, fin_ranks, first_part;
  for (const Backup& v : versions) {
    const std::string name = v.GetName();
    const std::string& db = v.DatabaseName;
    first_part.push_back(folders.size());
    std::vector<std::string> parts = {db};
    for (int64_t p = 0; p < v.NumPartitions; ++p) parts.push_back(PartitionName(db, p));
    for (const std::string& part : parts) {
      folders.push_back(getIncrementalPartitionPrefix(name, db, part));
      ids.push_back(v.IncrBackupID);
      bases.push_back(d.Reserve(4));
    }
    fin_ranks.push_back(d.Reserve(1));
  }
  first_part.push_back(folders.size());
  const std::vector<base::core::Error> part_errs = DeletePartitionVersions(repo, ctx, d, folders, ids, bases);
  // What a version answers before its metadata is tried: none when it may go.
  auto before_fin = [&](size_t k) {
    const std::vector<base::core::Error> own(part_errs.begin() + static_cast<std::ptrdiff_t>(first_part[k]),
                                             part_errs.begin() + static_cast<std::ptrdiff_t>(first_part[k + 1]));
    if (base::core::Error err = base::core::Combine(own)) return err;
    return d.FailuresBefore(fin_ranks[k]) ? kErrObjectsStay : base::core::Error();
  };
  std::vector<base::core::Error> errs;
  for (size_t k = 0; k < versions.size();) {
    if (ctx->Err()) break;
    if (base::core::Error err = before_fin(k)) {
      errs.push_back(err);
      ++k;
      continue;
    }
    // This version's metadata and that of the versions after it that may go
    // as far as is known now, as one series: it stops at the first that is
    // absent (nothing to say) or will not go (the versions after it then
    // have a failure before theirs).
    std::vector<std::string> fins;
    std::vector<size_t> ranks;
    for (size_t j = k; j < versions.size() && (j == k || !before_fin(j)); ++j) {
      const Backup& v = versions[j];
      fins.push_back(getIDFinKey(v.GetName(), v.DatabaseName, v.IncrBackupID));
      ranks.push_back(fin_ranks[j]);
    }
    for (const base::core::Error& err : d.TryDeleteEach(fins, true, &ranks)) {
      errs.push_back(err && !err.Is(kErrNotThere) ? kErrObjectsStay : base::core::Error());
      ++k;
    }
  }
  return errs;
}

bool EndsWithText(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last element of a listed key.
std::string LastElement(std::string key);

// What a walk of a backup's folder finds there besides what it may hold
// (the deletion's marks): its objects, up to kNamedLeft of them (the walk
// ends with the level where it found the first).
struct LeftBehind {
  std::vector<std::string> objects;
  bool more = false;     // more objects than those named
  bool version = false;  // a version's metadata among them
};
constexpr size_t kNamedLeft = 10;

// Walks the folder `top` level by level, each level's folders listed at
// once where the bucket lists many. A folder that went meanwhile holds
// nothing.
base::core::Result<LeftBehind> WalkFolder(Deleter& d, const std::string& top,
                                          const std::vector<std::string>& allowed) {
  LeftBehind found;
  std::vector<std::string> level = {top + "/"};
  while (!level.empty()) {
    std::vector<base::core::Result<std::vector<ListEntry>>> listed = d.Listings(level);
    std::vector<std::string> next;
    for (size_t i = 0; i < level.size(); ++i) {
      if (!listed[i].ok()) {
        if (base::fs::IsNotExist(listed[i].error())) continue;
        return listed[i].error();
      }
      for (const ListEntry& entry : *listed[i]) {
        if (entry.IsDir) {
          next.push_back(entry.Key);
          continue;
        }
        const std::string key = JoinKey({entry.Key});
        if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
        if (found.objects.size() == kNamedLeft) {
          found.more = true;
          continue;
        }
        found.objects.push_back(key);
        found.version = found.version || IsVersionMetadataKey(key);
      }
    }
    if (!found.objects.empty()) break;
    level = std::move(next);
  }
  return found;
}

// What stays of the backup `name` when its deletion ends short of removing
// its folder. `findable`: the next deletion finds it by the name (the
// chain still lists, or the deletion's mark is there).
base::core::Error LeftBehindError(const std::string& name, const LeftBehind& left, bool findable) {
  std::vector<std::string> lines = left.objects;
  if (left.more) lines.emplace_back("and more");
  std::string text =
      base::text::outline::Outline(
          {fmt::format("the deletion of {} is not done: its folder still holds", base::core::Quote(name)), lines})
          .Render();
  if (left.version) {
    text += fmt::format("\nA version among them was made while the deletion ran (a backup of {} into it)",
                        base::core::Quote(name));
  }
  text += findable ? fmt::format("\nThe next deletion of {} removes them, once no backup of it runs",
                                 base::core::Quote(name))
                   : "\nNo listing shows them and no deletion finds them: remove them by hand";
  return base::core::MakeError(text);
}

// Ends the deletion of a chain once its versions and ID markers went (or,
// of remains, once their objects did): its deletion is done when its
// folder is gone. Whatever else stays there (a version a backup made while
// it ran, an object or a folder that would not go) is named, and the
// deletion's marks stay with it, so that the next deletion of the name
// finds it (`marked`: the marks are there). In a directory that holds
// nothing but emptied folders and the marks, the backup's folder goes
// whole: what a cut of that removal leaves is still found as remains (the
// marks, or folders that hold nothing). On an object store the marks go,
// and nothing may be listed under the name after them.
base::core::Error FinishFolders(Deleter& d, const Remains& remains, bool marked) {
  if (base::core::Error failed = d.Failures()) return failed;
  base::core::Result<LeftBehind> left = WalkFolder(d, remains.Name, remains.DeletionMarks);
  if (!left.ok()) return left.error();
  if (!left->objects.empty()) return LeftBehindError(remains.Name, *left, marked);
  if (d.Protocol() == kProtocolFile) {
    // Gone once its removal says so.
    d.TryDeleteEach({remains.Name}, false);
    return d.Failures();
  }
  d.TryDeleteEach(remains.DeletionMarks, false);
  if (base::core::Error failed = d.Failures()) return failed;
  base::core::Result<LeftBehind> after = WalkFolder(d, remains.Name, {});
  if (!after.ok()) return after.error();
  if (!after->objects.empty()) return LeftBehindError(remains.Name, *after, false);
  return {};
}

// The last element of a listed key.
std::string LastElement(std::string key) {
  while (!key.empty() && key.back() == '/') key.pop_back();
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// The version number N of an object named `prefix` N `suffix`.
std::optional<int64_t> VersionIn(const std::string& name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      !EndsWithText(name, suffix)) {
    return std::nullopt;
  }
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  base::core::Result<int64_t> n = base::core::ParseInt(digits);
  if (!n.ok()) return std::nullopt;
  return *n;
}

// Removes the objects of the versions after `latest` (the latest listed
// one) in an incremental backup's folder: what a BACKUP statement that did
// not end left there. Only a directory's emptied blob folders go, and never
// a listed version's objects.
base::core::Error DeleteVersionsAfter(Repository& repo, const base::core::ContextPtr& ctx, Deleter& d,
                                      const std::string& chain_folder, const std::string& latest) {
  base::core::Result<int64_t> last = base::core::ParseInt(latest);
  if (!last.ok()) return base::core::Wrapf(last.error(), "the latest version of {} is no number", chain_folder);
  auto after = [&](const std::optional<int64_t>& v) { return v && *v > *last; };
  base::core::Result<std::vector<ListEntry>> inside = d.bucket().List(ctx, chain_folder);
  if (!inside.ok()) return base::fs::IsNotExist(inside.error()) ? base::core::Error() : inside.error();
  std::vector<std::string> fins, partitions;
  for (const ListEntry& entry : *inside) {
    // A version's metadata that its statement began (a listed one reads, so
    // it is no later than the latest).
    if (!entry.IsDir && after(VersionIn(LastElement(entry.Key), "", ".fin"))) fins.push_back(entry.Key);
    if (entry.IsDir) partitions.push_back(entry.Key);
  }
  std::vector<base::core::Result<std::vector<ListEntry>>> listed = d.Listings(partitions);
  std::vector<std::string> blobs, objects, blob_folders;
  std::vector<base::core::Error> errs;
  struct ReadList {
    std::string key;
    size_t first_blob, end_blob;  // its blobs in `blobs`
    bool whole;                   // read to its end
  };
  std::vector<ReadList> read_lists;
  for (size_t i = 0; i < partitions.size(); ++i) {
    if (!listed[i].ok()) return listed[i].error();
    const std::string folder = JoinKey({partitions[i]});
    for (const ListEntry& object : *listed[i]) {
      if (object.IsDir) continue;
      const std::string base = LastElement(object.Key);
      if (after(VersionIn(base, "snapshot", ""))) objects.push_back(object.Key);
      if (!after(VersionIn(base, "list", ""))) continue;
      const size_t first = blobs.size();
      errs.push_back(
          repo.ProcessIncrementalBlobList(ctx, d.bucket(), object.Key, folder,
                                          [&blobs](const base::core::ContextPtr&, Bucket&, const std::string& key) {
                                            blobs.push_back(key);
                                            return base::core::Error();
                                          }));
      read_lists.push_back({object.Key, first, blobs.size(), !errs.back()});
      blob_folders.push_back(JoinKey({folder, "blobs"}));
    }
  }
  if (base::core::Error err = ctx->Err()) return err;
  // The blobs before the lists that name them (a list only once it was read
  // whole and its blobs went), and the metadata last.
  const std::vector<base::core::Error> blob_errs = d.TryDeleteEach(blobs, false);
  for (const ReadList& list : read_lists) {
    bool gone = list.whole && list.end_blob <= blob_errs.size();
    for (size_t k = list.first_blob; gone && k < list.end_blob; ++k) {
      gone = !blob_errs[k] || blob_errs[k].Is(kErrNotThere);
    }
    if (gone) objects.push_back(list.key);
  }
  d.TryDeleteFolders(blob_folders);
  d.TryDeleteEach(objects, false);
  d.TryDeleteEach(fins, false);
  if (base::core::Error err = ctx->Err()) return err;
  if (base::core::Error err = base::core::Combine(errs)) return err;
  return d.Failures();
}

// The deletion of an incremental backup, on the bucket of `d`; its answer,
// before Deleter::Answer.
base::core::Error DeleteChain(Repository& repo, const base::core::ContextPtr& ctx, base::io::API& io, Deleter& d,
                              const IncrementalBackup& backup) {
  const std::string& name = backup.BackupName;
  const std::string& db = backup.DatabaseName;
  const std::string protocol = d.Protocol();
  const std::string chain_folder = getIDFinPath(name, db) + "/";
  // Before anything of the chain goes, the mark that tells what a cut
  // leaves from the start of an initial backup of the name (a directory
  // that is gone already holds nothing to tell apart), and that tells a
  // backup into the chain which reads its version back beside it that its
  // chain is going. A version that such a backup made before the mark is
  // the chain's latest, and goes with the rest. A store that does
  // not let it be written (a key that may delete but not write) gets the
  // deletion as it was before the mark: only what a cut leaves of such a
  // chain is then not found by its name.
  const std::string mark = JoinKey({chain_folder, kDeletionMark});
  bool marked = true;
  if (base::core::Error err = d.bucket().Touch(ctx, mark)) {
    if (err.As<StoreStoppedAnswering>() != nullptr) return err;
    base::core::Result<bool> there =
        protocol == kProtocolFile ? d.bucket().Exists(ctx, chain_folder) : base::core::Result<bool>(true);
    marked = false;
    if (!there.ok() || *there) {
      io.Logf("The deletion of {} goes on without its mark {}, which could not be written ({}): should it be cut "
              "short, what it leaves of the backup is not found by the name",
              base::core::Quote(name), mark, err.Message());
    }
  }
  // What a BACKUP statement of a version after the latest left (a failed
  // differential backup, or one that ended before the mark) goes next: a
  // deletion that stops here leaves the chain listed, for the next one to
  // finish.
  if (base::core::ParseInt(backup.LatestID).ok()) {
    if (base::core::Error err = DeleteVersionsAfter(repo, ctx, d, chain_folder, backup.LatestID)) return err;
  }
  std::vector<base::core::Error> errs;
  if (protocol == kProtocolFile) {
    errs = DeleteIncrementalVersions(repo, ctx, backup.ListVersions(), d);
  } else {
    for (const Backup& v : backup.ListVersions()) {
      if (ctx->Err()) break;
      errs.push_back(DeleteIncrementalVersion(repo, ctx, v, d, protocol));
    }
  }
  if (base::core::Error err = ctx->Err()) return err;
  // The objects that would not go are named once, after what could not be
  // read.
  std::vector<base::core::Error> own;
  for (const base::core::Error& err : errs) {
    if (err && !err.Is(kErrObjectsStay)) own.push_back(err);
  }
  if (base::core::Error failed = d.Failures()) own.push_back(failed);
  if (base::core::Error err = base::core::Combine(own)) return err;
  // Every version's metadata that the deletion knew of is gone. A version
  // that a backup made meanwhile keeps the ID files, which a listing needs
  // while any version is there: the chain stays whole and listed, for the
  // next deletion.
  Remains rest;
  rest.Name = name;
  rest.Markers = {getClusterIDKey(name, db, backup.ClusterID), getDatabaseIDKey(name, db, backup.DatabaseID)};
  rest.IncrementalFolders = {getIDFinPath(name, db)};
  if (marked) rest.DeletionMarks = {mark};
  base::core::Result<std::vector<ListEntry>> inside = d.bucket().List(ctx, chain_folder);
  if (!inside.ok() && !base::fs::IsNotExist(inside.error())) return inside.error();
  LeftBehind made;
  for (const ListEntry& entry : inside.ok() ? *inside : std::vector<ListEntry>()) {
    if (entry.IsDir || !IsVersionMetadataKey(entry.Key)) continue;
    made.version = true;
    if (made.objects.size() < kNamedLeft) {
      made.objects.push_back(JoinKey({entry.Key}));
    } else {
      made.more = true;
    }
  }
  // The versions the catalogue held are gone, whatever was made meanwhile.
  if (base::core::Error err = repo.incrementalCache().Remove(repo.ID(), backup)) {
    io.Sillyf("Error occurred while deleting {} from cache: {}", base::core::Quote(name), err.Message());
  }
  if (!made.objects.empty()) return LeftBehindError(name, made, true);
  // From here on no listing shows the backup: what a cut leaves of it is
  // its remains (FindRemains), which the next delete-backup of its name
  // removes.
  d.TryDeleteEach(rest.Markers, false);
  if (base::core::Error err = ctx->Err()) return err;
  base::core::Error finished = FinishFolders(d, rest, marked);
  // A folder that an interrupt kept from going stays: no success then.
  if (base::core::Error err = ctx->Err()) return err;
  return finished;
}

// The deletion of a full or split backup, on the bucket of `d`; its answer,
// before Deleter::Answer.
base::core::Error DeleteFull(Repository& repo, const base::core::ContextPtr& ctx, base::io::API& io, Deleter& d,
                             const Backup& backup) {
  const std::string name = backup.GetName();
  const std::string protocol = d.Protocol();
  const std::string& db = backup.DatabaseName;
  // The backup-complete object is what makes the folder a backup to every
  // later listing: it goes last, and the catalogue entry after it, so that a
  // deletion cut short (an interrupt, a kill, an object that would not go)
  // leaves a backup that the next delete-backup still finds and finishes.
  d.TryDeleteEach({getReferencePartitionKey(protocol, name, db), getManifestKey(protocol, name, db, db)}, false);
  // The series of columnstore objects ends at the first absent one, and is
  // no longer than its level lists: a store that says every key exists
  // cannot keep this deleting.
  const std::string folder = GetColumnstoreFolder(protocol, name, db);
  // A folder that is gone already (a second delete) holds nothing to delete.
  base::core::Result<std::vector<ListEntry>> listed = d.bucket().List(ctx, folder + "/");
  if (!listed.ok() && !base::fs::IsNotExist(listed.error())) {
    return base::core::Wrapf(listed.error(), "cannot list the objects of backup {}", base::core::Quote(name));
  }
  const int64_t longest = listed.ok() ? static_cast<int64_t>(listed->size()) : 0;
  for (int64_t p = 0; p < backup.NumPartitions && !ctx->Err(); ++p) {
    d.TryDeleteEach(
        {getRowstoreSnapshotKey(protocol, name, db, p), getManifestKey(protocol, name, db, PartitionName(db, p))},
        false);
    std::vector<std::string> series;
    for (int64_t j = 0; j < longest; ++j) series.push_back(getColumnstoreKey(protocol, name, db, p, j));
    d.TryDeleteEach(series, true);
  }
  if (base::core::Error err = ctx->Err()) return err;
  if (base::core::Error failed = d.Failures()) return failed;
  if (base::core::Error err = d.TryDelete(getBackupCompleteKey(protocol, name, db)); err && !err.Is(kErrNotThere)) {
    return d.Failures() ? d.Failures() : err;
  }
  if (base::core::Error err = repo.cache().Remove(repo.ID(), backup)) {
    io.Sillyf("Error occurred while deleting {} from cache: {}", base::core::Quote(name), err.Message());
  }
  d.TryDeleteFolder(name);
  // A folder that an interrupt kept from going stays: no success then.
  if (base::core::Error err = ctx->Err()) return err;
  return d.Failures();
}

}  // namespace

base::core::Error Repository::Delete(const base::core::ContextPtr& outer, base::io::API& io, const Backup& backup) {
  // Names that would lead out of the backup are refused before anything.
  if (base::core::Error err = CheckRecordKeys(backup)) return err;
  base::core::Result<BucketPtr> opened = backend_->PrefixedBucket(outer);
  if (!opened.ok()) return opened.error();
  BucketCloser closer{opened->get()};
  auto [ctx, stop] = base::core::WithCancel(outer);
  Deleter d(ctx, **opened, backend_->Protocol(), stop);
  base::core::Error err = DeleteFull(*this, ctx, io, d, backup);
  stop();
  if (base::core::Error ended = outer->Err()) return ended;
  return d.Answer(err);
}


base::core::Error Repository::DeleteIncremental(const base::core::ContextPtr& outer, base::io::API& io,
                                                const IncrementalBackup& backup) {
  for (const std::string_view what : {"backup name", "database name", "cluster ID", "database ID"}) {
    const std::string& value = what == "backup name"     ? backup.BackupName
                               : what == "database name" ? backup.DatabaseName
                               : what == "cluster ID"    ? backup.ClusterID
                                                         : backup.DatabaseID;
    if (base::core::Error err = CheckPathElement(what, value)) return err;
  }
  for (const Backup& v : backup.ListVersions()) {
    if (base::core::Error err = CheckRecordKeys(v)) return err;
  }
  base::core::Result<BucketPtr> opened = backend_->PrefixedBucket(outer);
  if (!opened.ok()) return opened.error();
  BucketCloser closer{opened->get()};
  const std::string protocol = backend_->Protocol();
  auto [ctx, stop] = base::core::WithCancel(outer);
  Deleter d(ctx, **opened, protocol, stop);
  base::core::Error err = DeleteChain(*this, ctx, io, d, backup);
  stop();
  // An interrupt that came meanwhile is the deletion's end.
  if (base::core::Error ended = outer->Err()) return ended;
  return d.Answer(err);
}

base::core::Result<std::optional<Remains>> Repository::FindRemains(const base::core::ContextPtr& ctx,
                                                                   const std::string& name) {
  if (base::core::Error err = CheckPathElement("backup name", name)) return err;
  base::core::Result<BucketPtr> opened = backend_->PrefixedBucket(ctx);
  if (!opened.ok()) return opened.error();
  BucketCloser closer{opened->get()};
  Bucket& bucket = **opened;
  const bool file = backend_->Protocol() == kProtocolFile;
  auto none = [] { return base::core::Result<std::optional<Remains>>(std::optional<Remains>()); };
  base::core::Result<std::vector<ListEntry>> top = bucket.List(ctx, name + "/");
  if (!top.ok()) {
    if (base::fs::IsNotExist(top.error())) return none();
    return top.error();
  }
  // An object store has no empty folders: nothing listed is nothing left.
  if (top->empty() && !file) return none();
  Remains rest;
  rest.Name = name;
  for (const ListEntry& entry : *top) {
    if (!IsIncrementalBackupFolder(entry.Key)) return none();
    // A folder that another removal took away since the listing above is
    // no part of what is left.
    base::core::Result<std::vector<ListEntry>> inside = bucket.List(ctx, entry.Key);
    if (!inside.ok() && base::fs::IsNotExist(inside.error())) continue;
    if (!inside.ok()) return inside.error();
    std::vector<std::string> markers;
    std::vector<ListEntry> others;
    bool marked = false;
    for (const ListEntry& e : *inside) {
      if (!e.IsDir && LastElement(e.Key) == kDeletionMark) {
        rest.DeletionMarks.push_back(JoinKey({e.Key}));
        marked = true;
      } else if (!e.IsDir && (EndsWithText(e.Key, ".dbId") || EndsWithText(e.Key, ".clusterId"))) {
        markers.push_back(e.Key);
      } else {
        others.push_back(e);
      }
    }
    rest.Markers.insert(rest.Markers.end(), markers.begin(), markers.end());
    // The folder of a chain whose deletion had begun: whatever it holds is
    // the deletion's to remove, a version that a backup made meanwhile
    // too. In a directory each entry goes whole; on an object store every
    // object under it, level by level.
    if (marked) {
      std::vector<std::string> levels;
      for (const ListEntry& e : others) (file || !e.IsDir ? rest.Objects : levels).push_back(e.Key);
      for (size_t i = 0; i < levels.size(); ++i) {
        base::core::Result<std::vector<ListEntry>> listed = bucket.List(ctx, levels[i]);
        if (!listed.ok()) return listed.error();
        for (const ListEntry& e : *listed) (e.IsDir ? levels : rest.Objects).push_back(e.Key);
      }
      rest.IncrementalFolders.push_back(entry.Key);
      continue;
    }
    // The ID markers come first of what the server writes of an initial
    // backup: without the deletion's mark they may be a backup being made.
    if (!markers.empty()) return none();
    for (const ListEntry& e : others) {
      // A partition folder whose objects all went (the folders it holds,
      // its blobs', hold nothing); on an object store a listed level always
      // holds objects.
      if (!e.IsDir || !file) return none();
      base::core::Result<std::vector<ListEntry>> partition = bucket.List(ctx, e.Key);
      if (!partition.ok() && base::fs::IsNotExist(partition.error())) continue;
      if (!partition.ok()) return partition.error();
      for (const ListEntry& inner : *partition) {
        if (!inner.IsDir) return none();
        base::core::Result<std::vector<ListEntry>> deeper = bucket.List(ctx, inner.Key);
        if (!deeper.ok() && base::fs::IsNotExist(deeper.error())) continue;
        if (!deeper.ok()) return deeper.error();
        if (!deeper->empty()) return none();
      }
    }
    rest.IncrementalFolders.push_back(entry.Key);
  }
  return std::optional<Remains>(std::move(rest));
}

base::core::Error Repository::DeleteRemains(const base::core::ContextPtr& outer, const Remains& remains) {
  if (base::core::Error err = CheckPathElement("backup name", remains.Name)) return err;
  base::core::Result<BucketPtr> opened = backend_->PrefixedBucket(outer);
  if (!opened.ok()) return opened.error();
  BucketCloser closer{opened->get()};
  auto [ctx, stop] = base::core::WithCancel(outer);
  Deleter d(ctx, **opened, backend_->Protocol(), stop);
  d.TryDeleteEach(remains.Objects, false);
  if (!d.Failures() && !ctx->Err()) d.TryDeleteEach(remains.Markers, false);
  base::core::Error err = ctx->Err() ? ctx->Err() : FinishFolders(d, remains, !remains.DeletionMarks.empty());
  stop();
  // A folder that an interrupt kept from going stays: no success then.
  if (base::core::Error ended = outer->Err()) return ended;
  return d.Answer(err);
}

Repository::ChainRemoval Repository::RemoveChainDeletedMeanwhile(const base::core::ContextPtr& ctx,
                                                                  const std::string& name, const std::string& db) {
  ChainRemoval out;
  for (const auto& [what, value] : {std::pair<std::string_view, const std::string*>{"backup name", &name},
                                    {"database name", &db}}) {
    if (base::core::Error err = CheckPathElement(what, *value)) {
      out.err = err;
      return out;
    }
  }
  base::core::Result<BucketPtr> opened = backend_->PrefixedBucket(ctx);
  if (!opened.ok()) {
    out.err = opened.error();
    return out;
  }
  BucketCloser closer{opened->get()};
  Bucket& bucket = **opened;
  // The mark makes whatever the chain's folder holds a deletion's remains.
  if (base::core::Error err = bucket.Touch(ctx, JoinKey({getIDFinPath(name, db), kDeletionMark}))) {
    // A folder that is gone holds nothing to remove.
    base::core::Result<std::vector<ListEntry>> top = bucket.List(ctx, name + "/");
    if (!top.ok() && base::fs::IsNotExist(top.error())) return out;
    if (top.ok() && top->empty()) return out;
    out.err = base::core::Wrapf(err, "its folder cannot be marked as a deletion's");
    return out;
  }
  out.findable = true;
  base::core::Result<std::optional<Remains>> left = FindRemains(ctx, name);
  if (!left.ok()) {
    out.err = left.error();
  } else if (!left->has_value()) {
    out.err = base::core::MakeError("its folder holds more than what the deletion left");
    out.findable = false;
  } else {
    out.err = DeleteRemains(ctx, **left);
  }
  return out;
}

base::core::Error Repository::RemoveFailedBackup(const base::core::ContextPtr& ctx, base::io::API& io,
                                                 const std::string& name) {
  if (base::core::Error err = CheckPathElement("backup name", name)) return err;
  base::core::Result<BucketPtr> opened = backend_->PrefixedBucket(ctx);
  if (!opened.ok()) return opened.error();
  BucketCloser closer{opened->get()};
  Bucket& bucket = **opened;
  base::core::Result<Backups> found = readBackupsFromPrefix(ctx, bucket, io, name + "/");
  if (!found.ok() && !base::fs::IsNotExist(found.error())) return found.error();
  if (found.ok() && (!found->Full.empty() || !found->Incremental.empty())) {
    return base::core::MakeError("it holds a backup that another run made");
  }
  Deleter d(ctx, bucket, backend_->Protocol());
  if (backend_->Protocol() == kProtocolFile) {
    // A directory's folder goes whole.
    d.TryDeleteEach({name}, false);
    return d.Failures();
  }
  // An object store's keys, level by level (a backup's folder is two or
  // three levels deep).
  std::vector<std::string> levels = {name + "/"}, keys;
  for (size_t i = 0; i < levels.size() && !ctx->Err(); ++i) {
    base::core::Result<std::vector<ListEntry>> listed = bucket.List(ctx, levels[i]);
    if (!listed.ok()) return listed.error();
    for (const ListEntry& entry : *listed) (entry.IsDir ? levels : keys).push_back(entry.Key);
  }
  if (base::core::Error err = ctx->Err()) return err;
  d.TryDeleteEach(keys, false);
  return d.Failures();
}

base::core::Error Repository::RemoveFailedVersion(const base::core::ContextPtr& ctx, base::io::API& io,
                                                  const std::string& name, std::string* latest) {
  if (base::core::Error err = CheckPathElement("backup name", name)) return err;
  base::core::Result<BucketPtr> opened = backend_->PrefixedBucket(ctx);
  if (!opened.ok()) return opened.error();
  BucketCloser closer{opened->get()};
  Bucket& bucket = **opened;
  base::core::Result<std::vector<ListEntry>> top = bucket.List(ctx, name + "/");
  if (!top.ok()) return base::fs::IsNotExist(top.error()) ? base::core::Error() : top.error();
  Deleter d(ctx, bucket, backend_->Protocol());
  for (const ListEntry& chain_folder : *top) {
    if (!IsIncrementalBackupFolder(chain_folder.Key)) continue;
    base::core::Result<std::optional<IncrementalBackup>> chain =
        readIncrementalBackup(ctx, bucket, io, chain_folder.Key);
    if (!chain.ok()) return chain.error();
    // Without a listed version nothing there is known to be the failed run's.
    if (!chain->has_value()) continue;
    if (latest) *latest = (*chain)->LatestID;
    if (base::core::Error err = DeleteVersionsAfter(*this, ctx, d, chain_folder.Key, (*chain)->LatestID)) return err;
  }
  return {};
}

}  // namespace traskel::model::backup::repository
