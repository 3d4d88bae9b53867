#include <optional>
#include <utility>
#include <vector>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "model/backup/repository/bucket.h"

namespace traskel::model::backup::repository {

namespace {

using host::connection::Fs;

class FsBucket final : public Bucket {
 public:
  FsBucket(std::shared_ptr<Fs> fs, std::string path) : fs_(std::move(fs)), path_(std::move(path)) {}

  base::core::Error Close() override { return {}; }

  base::core::Error Delete(const base::core::ContextPtr& ctx, const std::string& key) override {
    base::core::Result<std::string> path = PathInside(path_, key);
    if (!path.ok()) return path.error();
    return fs_->RemoveAll(ctx, *path);
  }

  base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& key) override {
    base::core::Result<std::string> path = PathInside(path_, key);
    if (!path.ok()) return path.error();
    return fs_->Exists(ctx, *path);
  }

  // One question for all keys (on a remote host one command). A key outside
  // the directory fails where Exists would have been asked for it.
  base::core::Result<size_t> FirstAbsent(const base::core::ContextPtr& ctx,
                                         const std::vector<std::string>& keys) override {
    std::vector<std::string> paths;
    base::core::Error refused;
    for (const std::string& key : keys) {
      base::core::Result<std::string> path = PathInside(path_, key);
      if (!path.ok()) {
        refused = path.error();
        break;
      }
      paths.push_back(std::move(*path));
    }
    base::core::Result<size_t> missing = fs_->FirstMissing(ctx, paths);
    if (!missing.ok()) return missing.error();
    if (*missing == paths.size() && refused) return refused;
    return *missing;
  }

  // One question for all lists, each list answered as FirstAbsent would.
  base::core::Result<std::optional<std::vector<size_t>>> FirstAbsentOfEachAtOnce(
      const base::core::ContextPtr& ctx, const std::vector<std::vector<std::string>>& lists) override {
    std::vector<std::vector<std::string>> paths(lists.size());
    std::vector<base::core::Error> refused(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      for (const std::string& key : lists[i]) {
        base::core::Result<std::string> path = PathInside(path_, key);
        if (!path.ok()) {
          refused[i] = path.error();
          break;
        }
        paths[i].push_back(std::move(*path));
      }
    }
    base::core::Result<std::vector<size_t>> missing = fs_->FirstMissingOfEach(ctx, paths);
    if (!missing.ok()) return missing.error();
    for (size_t i = 0; i < lists.size(); ++i) {
      if ((*missing)[i] == paths[i].size() && refused[i]) return refused[i];
    }
    return std::optional<std::vector<size_t>>(std::move(*missing));
  }

  base::core::Result<std::vector<ListEntry>> List(const base::core::ContextPtr& ctx,
                                                  const std::string& prefix) override {
    base::core::Result<std::string> dir = DirOf(prefix);
    if (!dir.ok()) return dir.error();
    return EntriesOf(prefix, fs_->ListDir(ctx, *dir));
  }

  // The directories in one question (on a remote host one command per few
  // hundred); a prefix outside the directory fails alone, as List fails
  // for it.
  std::optional<std::vector<base::core::Result<std::vector<ListEntry>>>> ListEachAtOnce(
      const base::core::ContextPtr& ctx, const std::vector<std::string>& prefixes) override {
    std::vector<base::core::Result<std::string>> dirs;
    std::vector<std::string> asked;
    for (const std::string& prefix : prefixes) {
      dirs.push_back(DirOf(prefix));
      if (dirs.back().ok()) asked.push_back(*dirs.back());
    }
    std::vector<base::core::Result<host::connection::DirListing>> listings = fs_->ListDirEach(ctx, asked);
    std::vector<base::core::Result<std::vector<ListEntry>>> entries;
    size_t next = 0;
    for (size_t i = 0; i < prefixes.size(); ++i) {
      if (!dirs[i].ok()) {
        entries.push_back(dirs[i].error());
      } else {
        entries.push_back(EntriesOf(prefixes[i], listings[next++]));
      }
    }
    return entries;
  }

  // The existence test and the read in one step: on a remote host one
  // command instead of two.
  base::core::Result<ReadCloserPtr> Open(const base::core::ContextPtr& ctx, const std::string& key) override {
    base::core::Result<std::string> path = PathInside(path_, key);
    if (!path.ok()) return path.error();
    base::core::Result<ReadCloserPtr> stream = fs_->ReadFileStreamIfExists(ctx, *path);
    if (!stream.ok()) return stream.error();
    if (!*stream) return kErrBlobNotFound;
    return stream;
  }

  // All objects with one read of the host's files (on a remote host one
  // command); a key outside the directory fails before anything is read.
  base::core::Error ReadEach(const base::core::ContextPtr& ctx, const std::vector<std::string>& keys,
                             const ChunkSink& consume) override {
    std::vector<std::string> paths;
    for (const std::string& key : keys) {
      base::core::Result<std::string> path = PathInside(path_, key);
      if (!path.ok()) return path.error();
      paths.push_back(std::move(*path));
    }
    return fs_->ReadEachFile(ctx, paths, consume);
  }

  // One question for many keys (on a remote host one command); a key
  // outside the directory makes it ask key by key, where that key fails
  // as Exists fails for it.
  std::vector<Deletion> DeleteEachExisting(const base::core::ContextPtr& ctx, const std::vector<std::string>& keys,
                                           bool to_first_gap) override {
    std::vector<std::string> paths;
    for (const std::string& key : keys) {
      base::core::Result<std::string> path = PathInside(path_, key);
      if (!path.ok()) return Bucket::DeleteEachExisting(ctx, keys, to_first_gap);
      paths.push_back(std::move(*path));
    }
    std::vector<Deletion> done;
    for (Fs::Removal& r : fs_->RemoveEachExisting(ctx, paths, to_first_gap)) done.push_back({r.existed, r.err});
    return done;
  }

  // One read of the host's files (on a remote host one command per few
  // hundred); a key outside the directory is left unknown, so that its
  // own open refuses it.
  std::vector<Head> ReadHeadEachAtOnce(const base::core::ContextPtr& ctx, const std::vector<std::string>& keys,
                                       size_t bytes) override {
    std::vector<std::string> paths;
    std::vector<size_t> asked;
    for (size_t i = 0; i < keys.size(); ++i) {
      base::core::Result<std::string> path = PathInside(path_, keys[i]);
      if (!path.ok()) continue;
      paths.push_back(std::move(*path));
      asked.push_back(i);
    }
    std::vector<Head> heads(keys.size());
    std::vector<Head> read = fs_->ReadHeadEach(ctx, paths, bytes);
    for (size_t j = 0; j < asked.size() && j < read.size(); ++j) heads[asked[j]] = std::move(read[j]);
    return heads;
  }

  // The repository's directory is there but on the first backup into it:
  // the file alone is one command, and only a file that could not be made
  // asks for the directory first.
  base::core::Error Touch(const base::core::ContextPtr& ctx, const std::string& key) override {
    base::core::Result<std::string> path = PathInside(path_, key);
    if (!path.ok()) return path.error();
    if (!fs_->Touch(ctx, *path, 0600)) return {};
    if (base::core::Error err = fs_->MkdirAll(ctx, path_, 0700)) return err;
    return fs_->Touch(ctx, *path, 0600);
  }

 private:
  // The directory that List lists for `prefix`.
  base::core::Result<std::string> DirOf(const std::string& prefix) const {
    if (base::fs::Clean(prefix).empty() || base::fs::Clean(prefix) == ".") return path_;
    return PathInside(path_, prefix);
  }

  // List's entries of a listing of the prefix's directory.
  static base::core::Result<std::vector<ListEntry>> EntriesOf(
      const std::string& prefix, const base::core::Result<host::connection::DirListing>& listing) {
    if (!listing.ok()) return listing.error();
    std::vector<ListEntry> entries;
    auto key = [&](const std::string& name) { return prefix.empty() ? name : base::fs::Join(prefix, name); };
    for (const std::string& name : listing->files) entries.push_back({key(name), false});
    for (const std::string& name : listing->dirs) entries.push_back({key(name), true});
    return entries;
  }

  std::shared_ptr<Fs> fs_;
  std::string path_;
};

}  // namespace

base::core::Error Bucket::ReadEach(const base::core::ContextPtr& ctx, const std::vector<std::string>& keys,
                                   const ChunkSink& consume) {
  return host::connection::ReadEachStream(
      keys.size(), [&](size_t i) { return Open(ctx, keys[i]); }, consume);
}

std::vector<Bucket::Deletion> Bucket::DeleteEachExisting(const base::core::ContextPtr& ctx,
                                                         const std::vector<std::string>& keys, bool to_first_gap) {
  std::vector<Deletion> done;
  for (const std::string& key : keys) {
    base::core::Result<bool> exists = Exists(ctx, key);
    Deletion d;
    if (!exists.ok()) {
      d.err = exists.error();
    } else if (*exists) {
      d.existed = true;
      d.err = Delete(ctx, key);
    }
    const bool gap = !d.existed || d.err;
    done.push_back(std::move(d));
    if (to_first_gap && gap) break;
  }
  return done;
}

base::core::Result<std::string> PathInside(const std::string& dir, const std::string& key) {
  const std::string base = base::fs::Clean(dir);
  const std::string path = base::fs::Clean(base + "/" + key);
  const std::string inside = base == "/" ? "/" : base + "/";
  if (path.size() <= inside.size() || path.compare(0, inside.size(), inside) != 0) {
    return base::core::Errorf("key {} is not inside the repository {}", base::core::Quote(key),
                              base::core::Quote(base));
  }
  return path;
}

BucketPtr NewFsBucket(std::shared_ptr<Fs> fs, std::string path) {
  return std::make_unique<FsBucket>(std::move(fs), std::move(path));
}

}  // namespace traskel::model::backup::repository
