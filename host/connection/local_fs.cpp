/*
 * Carries out a connection's file operations on this machine through a base::fs::Fs, and gives the
 * base class Fs its operations over several paths. Most of those are loops over single-path calls
 * such as Exists, ListDir and RemoveAll, so they work with whichever Fs they are called on.
 * LocalFs leaves its context parameters unnamed: a cancelled context does not stop a copy or a
 * read here. Content leaves either whole, through ReadFile, or as a stream that owns its open
 * file.
 */
#include <fcntl.h>

#include <algorithm>

#include "base/core/textcompat.h"
#include "base/proc/run_output.h"
#include "host/connection/connection.h"

namespace traskel::host::connection {
namespace {

// A file of this machine as a content stream.
class FileStream final : public ReadCloser {
 public:
  explicit FileStream(base::fs::FilePtr file) : file_(std::move(file)) {}
  ~FileStream() override { Close().Ignore(); }
  base::core::Result<size_t> Read(char* buffer, size_t size) override { return file_->Read(buffer, size); }
  int Fd() const override { return file_->Fd(); }
  // A second call does nothing and returns success, even if the first one failed. closed_ is set
  // before the file is closed, so the destructor never closes it again after an explicit Close.
  base::core::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    return file_->Close();
  }

 private:
  base::fs::FilePtr file_;
  bool closed_ = false;
};

}  // namespace

// Each call makes a new LocalFs over the same fs_, and the caller owns it.
std::unique_ptr<Fs> LocalConnection::Fs() const { return std::make_unique<LocalFs>(fs_); }

std::shared_ptr<LocalConnection> Local(base::proc::Commander exec, std::shared_ptr<base::fs::Fs> fs) {
  return std::make_shared<LocalConnection>(std::move(exec), std::move(fs));
}

// Only a not-exist error becomes false. Other failures of Stat, such as a path that runs through a
// regular file, come back as errors, so callers must check ok() before they read the value.
base::core::Result<bool> LocalFs::Exists(const base::core::ContextPtr&, const std::string& path) {
  base::core::Result<base::fs::FileInfo> info = fs_->Stat(path);
  if (info.ok()) return true;
  if (base::fs::IsNotExist(info.error())) return false;
  return info.error();
}

base::core::Result<DirListing> LocalFs::ListDir(const base::core::ContextPtr&, const std::string& dir) {
  base::core::Result<std::vector<base::fs::FileInfo>> entries = fs_->ReadDir(dir);
  if (!entries.ok()) return entries.error();
  DirListing listing;
  for (const auto& e : *entries) {
    if (e.name == "." || e.name == "..") continue;
    (e.IsDir() ? listing.dirs : listing.files).push_back(e.name);
  }
  // Sorting makes the result independent of the order in which ReadDir gives the entries. Names
  // compare byte by byte, so "B" comes before "a".
  std::sort(listing.files.begin(), listing.files.end());
  std::sort(listing.dirs.begin(), listing.dirs.end());
  return listing;
}

base::core::Error LocalFs::MkdirAll(const base::core::ContextPtr&, const std::string& path, Mode perm) {
  return fs_->MkdirAll(path, perm);
}

base::core::Result<std::string> LocalFs::ReadFile(const base::core::ContextPtr&, const std::string& path) {
  // Within the bound of a remote host's whole read: a device or a file
  // without end stops there as it does over SSH.
  return base::fs::ReadFileAtMost(*fs_, path, base::proc::kOutputLimit);
}

// Stops at the first gap: with /a present and /b missing, {/a, /b, /c} gives 1 and /c is not
// examined. A result equal to paths.size() means that nothing is missing, which for an empty list
// is 0.
base::core::Result<size_t> Fs::FirstMissing(const base::core::ContextPtr& ctx, const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    base::core::Result<bool> exists = Exists(ctx, paths[i]);
    if (!exists.ok()) return exists.error();
    if (!*exists) return i;
  }
  return paths.size();
}

// The result at index i belongs to paths[i]. With to_first_gap the list ends with the first path
// that was missing or failed, so it can be shorter than paths.
std::vector<Fs::Removal> Fs::RemoveEachExisting(const base::core::ContextPtr& ctx,
                                                const std::vector<std::string>& paths, bool to_first_gap) {
  std::vector<Removal> done;
  for (const std::string& path : paths) {
    base::core::Result<bool> exists = Exists(ctx, path);
    Removal r;
    if (!exists.ok()) {
      // existed stays false here, so it is err that tells a failed check from a path that is
      // simply absent.
      r.err = exists.error();
    } else if (*exists) {
      r.existed = true;
      r.err = RemoveAll(ctx, path);
    }
    // Worked out before r is moved into the list, since its fields cannot be relied on afterwards.
    const bool gap = !r.existed || r.err;
    done.push_back(std::move(r));
    if (to_first_gap && gap) break;
  }
  return done;
}

// Reads nothing: every path gets a default Head, which keeps the result index for index with
// paths.
std::vector<Fs::Head> Fs::ReadHeadEach(const base::core::ContextPtr& /*ctx*/, const std::vector<std::string>& paths,
                                       size_t /*bytes*/) {
  return std::vector<Head>(paths.size());
}

// A directory that fails keeps its error in its own place, and the ones after it are still listed.
std::vector<base::core::Result<DirListing>> Fs::ListDirEach(const base::core::ContextPtr& ctx,
                                                            const std::vector<std::string>& dirs) {
  std::vector<base::core::Result<DirListing>> listings;
  for (const std::string& dir : dirs) listings.push_back(ListDir(ctx, dir));
  return listings;
}

// Unlike ListDirEach, one error discards the results gathered so far. An entry equal to the length
// of its list means that the list has no gap.
base::core::Result<std::vector<size_t>> Fs::FirstMissingOfEach(const base::core::ContextPtr& ctx,
                                                               const std::vector<std::vector<std::string>>& lists) {
  std::vector<size_t> firsts;
  for (const std::vector<std::string>& paths : lists) {
    base::core::Result<size_t> first = FirstMissing(ctx, paths);
    if (!first.ok()) return first.error();
    firsts.push_back(*first);
  }
  return firsts;
}

// A missing file is a success holding a null pointer, so callers must test the pointer as well as
// ok().
base::core::Result<ReadCloserPtr> Fs::ReadFileStreamIfExists(const base::core::ContextPtr& ctx,
                                                             const std::string& path) {
  base::core::Result<bool> exists = Exists(ctx, path);
  if (!exists.ok()) return exists.error();
  if (!*exists) return ReadCloserPtr();
  return ReadFileStream(ctx, path);
}

// Holds one stream open at a time, and open must not succeed with a null pointer. The chunks share
// one 64 KiB buffer, so a view is valid only during its consume call. If reads fill the buffer,
// 150000 bytes arrive as 65536, 65536 and 18928; an empty stream causes no call. The first error
// ends the whole run.
base::core::Error ReadEachStream(size_t count, const StreamOpener& open, const ChunkSink& consume) {
  std::string buffer(1 << 16, '\0');
  for (size_t i = 0; i < count; ++i) {
    base::core::Result<ReadCloserPtr> stream = open(i);
    if (!stream.ok()) return stream.error();
    while (true) {
      base::core::Result<size_t> n = (*stream)->Read(buffer.data(), buffer.size());
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      if (base::core::Error err = consume(i, std::string_view(buffer.data(), *n))) return err;
    }
    (*stream)->Close().Ignore();
  }
  return {};
}

base::core::Error Fs::ReadEachFile(const base::core::ContextPtr& ctx, const std::vector<std::string>& paths,
                                   const ChunkSink& consume) {
  return ReadEachStream(paths.size(), [&](size_t i) { return ReadFileStream(ctx, paths[i]); }, consume);
}

base::core::Result<ReadCloserPtr> LocalFs::ReadFileStream(const base::core::ContextPtr&, const std::string& path) {
  base::core::Result<base::fs::FilePtr> file = fs_->Open(path);
  if (!file.ok()) return file.error();
  return ReadCloserPtr(std::make_unique<FileStream>(std::move(*file)));
}

base::core::Error LocalFs::Remove(const base::core::ContextPtr&, const std::string& path) { return fs_->Remove(path); }

base::core::Error LocalFs::RemoveAll(const base::core::ContextPtr&, const std::string& path) {
  return fs_->RemoveAll(path);
}

base::core::Error LocalFs::SendFile(const base::core::ContextPtr&, const std::string& source,
                                    const std::string& destination) {
  // Taken before the copy, for the mode of a new destination and the size that the byte count is
  // compared with.
  base::core::Result<base::fs::FileInfo> info = fs_->Stat(source);
  if (!info.ok()) return info.error();
  base::core::Result<base::fs::FilePtr> in = fs_->Open(source);
  if (!in.ok()) return in.error();
  // O_TRUNC drops the old content, or a longer destination would keep its tail. The mode counts
  // only when the file is created; an existing one keeps its own.
  base::core::Result<base::fs::FilePtr> out = fs_->OpenFile(destination, O_WRONLY | O_CREAT | O_TRUNC, info->Perm());
  if (!out.ok()) {
    (*in)->Close().Ignore();
    return out.error();
  }
  uint64_t copied = 0;
  base::core::Error copy_err;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    base::core::Result<size_t> n = (*in)->Read(buf.data(), buf.size());
    if (!n.ok()) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    if (base::core::Error err = (*out)->Write(std::string_view(buf.data(), *n))) {
      copy_err = err;
      break;
    }
    copied += *n;
  }
  // The result matters for the written file, because some file systems report a failed write only
  // on close.
  base::core::Error close_out = (*out)->Close();
  (*in)->Close().Ignore();
  if (!copy_err && close_out) copy_err = close_out;
  if (copied != info->size) {
    return base::core::Errorf("Copied only {} bytes out of {}", copied, info->size);
  }
  return copy_err;
}

base::core::Result<std::string> LocalFs::TempFile(const base::core::ContextPtr&, const std::string& dir,
                                                  const std::string& prefix, Mode perm) {
  base::core::Result<base::fs::FilePtr> file = base::fs::TempFile(*fs_, dir, prefix);
  if (!file.ok()) return file.error();
  std::string path = (*file)->Name();
  base::core::Error err = (*file)->Close();
  // The mode is set on the path once the file exists, so the umask does not narrow it. A failure
  // here or in Close removes the file, and the caller gets a path only for a finished one.
  if (!err) err = fs_->Chmod(path, perm);
  if (err) {
    if (base::core::Error rm = fs_->Remove(path)) {
      return base::core::Wrapf(err, "cleanup of temp file {} failed since 'close' and 'chmod' failed: {}", path,
                               rm.Message());
    }
    return err;
  }
  return path;
}

// Without O_TRUNC an existing file keeps its content, and perm applies only to a new one. Opening
// does not renew the timestamps of an existing file either, unlike the touch command.
base::core::Error LocalFs::Touch(const base::core::ContextPtr&, const std::string& path, Mode perm) {
  base::core::Result<base::fs::FilePtr> file = fs_->OpenFile(path, O_WRONLY | O_CREAT, perm);
  if (!file.ok()) return file.error();
  return (*file)->Close();
}

base::core::Error LocalFs::WriteFile(const base::core::ContextPtr&, const std::string& path, std::string_view data,
                                     Mode perm) {
  return base::fs::WriteFile(*fs_, path, data, perm);
}

}  // namespace traskel::host::connection
