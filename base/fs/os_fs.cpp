// The operating system's filesystem, through POSIX calls. Error texts follow
// the "<op> <path>: <errno text>" form.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs/fs.h"
#include "base/fs/internal.h"

namespace traskel::base::fs {
namespace {

// Only the last element of the path becomes the name; mode keeps the file type bits along with the
// permissions.
FileInfo InfoFromStat(const std::string& path, const struct stat& st) {
  FileInfo info;
  info.name = Base(path);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mode = st.st_mode;
  // Seconds and nanoseconds are added before the cast to the clock's own unit: 5 s and 250000000
  // ns give 5.25 s after the epoch.
  info.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  return info;
}

// Owns the descriptor. A negative fd_ means closed, and the operations test it first, so that a
// closed file gives ErrClosed and not the EBADF of a system call.
class OsFile final : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
    // Covers files dropped without Close. An error from close is lost here, so a caller who needs
    // it must call Close.
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& Name() const override { return name_; }
  int Fd() const override { return fd_; }

  core::Result<size_t> Read(char* buffer, size_t size) override {
    if (fd_ < 0) return MakePathError("read", name_, ErrClosed);
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      // A short count is passed on as it is, and 0 means end of file; only an interrupted call is
      // repeated.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return MakePathError("read", name_, errno);
    }
  }

  core::Error Write(std::string_view data) override {
    if (fd_ < 0) return MakePathError("write", name_, ErrClosed);
    // write may take fewer bytes than offered: if 6 of 10 are taken, the loop goes on with the
    // other 4. After an error, part of the data may already be in the file.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return MakePathError("write", name_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  core::Result<FileInfo> Stat() override {
    if (fd_ < 0) return MakePathError("stat", name_, ErrClosed);
    struct stat st;
    if (::fstat(fd_, &st) != 0) return MakePathError("stat", name_, errno);
    return InfoFromStat(name_, st);
  }

  core::Error Sync() override {
    if (fd_ < 0) return MakePathError("sync", name_, ErrClosed);
    if (::fsync(fd_) != 0) return MakePathError("sync", name_, errno);
    return {};
  }

  core::Error Truncate(uint64_t size) override {
    if (fd_ < 0) return MakePathError("truncate", name_, ErrClosed);
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return MakePathError("truncate", name_, errno);
    }
    return {};
  }

  core::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return MakePathError("seek", name_, ErrClosed);
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) return MakePathError("seek", name_, errno);
    return static_cast<int64_t>(pos);
  }

  core::Error Close() override {
    if (fd_ < 0) return MakePathError("close", name_, ErrClosed);
    int fd = fd_;
    // Cleared before close, so neither a second Close nor the destructor can close the same number
    // again, which may by then belong to another file.
    fd_ = -1;
    // The descriptor is gone even when close reports an error (EINTR included).
    if (::close(fd) != 0) return MakePathError("close", name_, errno);
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

// Has no fields; what state there is lives in the kernel and in the OsFile objects it hands out.
class OsFs final : public Fs {
 public:
  core::Result<FilePtr> OpenFile(const std::string& path, int flags, Mode perm) override {
    int fd;
    do {
      // O_CLOEXEC is added to the caller's flags so that programs started by exec don't inherit
      // the descriptor. perm matters only when the call creates a file, and the kernel applies the
      // mask to it.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return MakePathError("open", path, errno);
    return FilePtr(std::make_unique<OsFile>(fd, path));
  }

  core::Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return MakePathError("stat", path, errno);
    return InfoFromStat(path, st);
  }

  core::Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return MakePathError("lstat", path, errno);
    return InfoFromStat(path, st);
  }

  core::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return MakePathError("open", path, errno);
    // On success the stream owns fd, and closedir closes it; on failure fd is still ours and must
    // be closed here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return MakePathError("readdirent", path, err);
    }
    std::vector<FileInfo> entries;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // must be cleared on each round, since the fstatat below can leave a value behind.
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) {
          int err = errno;
          ::closedir(dir);
          return MakePathError("readdirent", path, err);
        }
        break;
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // Looked up relative to the open directory, so the entries are those of the directory being
      // read even if its path is renamed meanwhile. Links are described themselves, not their
      // targets.
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        int err = errno;
        ::closedir(dir);
        return MakePathError("lstat", Join(path, name), err);
      }
      entries.push_back(InfoFromStat(std::string(name), st));
    }
    ::closedir(dir);
    // readdir gives no useful order; sorting by name matches the listing order of MemFs.
    std::sort(entries.begin(), entries.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return entries;
  }

  core::Error Mkdir(const std::string& path, Mode perm) override {
    if (::mkdir(path.c_str(), perm) != 0) return MakePathError("mkdir", path, errno);
    return {};
  }

  core::Error MkdirAll(const std::string& path, Mode perm) override { return MkdirAllOn(*this, path, perm); }

  core::Error Remove(const std::string& path) override {
    // The kind of entry isn't known, so both calls are tried. For a non-empty directory unlink
    // fails, then rmdir fails with ENOTEMPTY, and the latter is reported.
    if (::unlink(path.c_str()) == 0) return {};
    int unlink_err = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    int rmdir_err = errno;
    // rmdir of a non-directory says ENOTDIR: then unlink's error is the real one.
    return MakePathError("remove", path, rmdir_err == ENOTDIR ? unlink_err : rmdir_err);
  }

  core::Error RemoveAll(const std::string& path) override {
    if (path.empty()) return {};
    struct stat st;
    // lstat, not stat: a link to a directory must be unlinked itself, not have the target's
    // contents deleted.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return MakePathError("lstat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // ReadDir has closed its descriptor before the recursion starts, so a deep tree doesn't use
      // up descriptors.
      auto entries = ReadDir(path);
      if (!entries.ok()) return entries.error();
      for (const FileInfo& entry : *entries) {
        // The first failure stops the work; entries removed before it stay removed.
        if (core::Error err = RemoveAll(Join(path, entry.name))) return err;
      }
      // ENOENT means that someone else removed it first, which is the state wanted.
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
        return MakePathError("unlinkat", path, errno);
      }
      return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return MakePathError("unlinkat", path, errno);
    }
    return {};
  }

  core::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return MakePathError("rename", from + " " + to, errno);
    }
    return {};
  }

  core::Error Chmod(const std::string& path, Mode perm) override {
    if (::chmod(path.c_str(), perm & 07777) != 0) return MakePathError("chmod", path, errno);
    return {};
  }

  core::Error Chown(const std::string& path, uint32_t uid, uint32_t gid) override {
    if (::chown(path.c_str(), uid, gid) != 0) return MakePathError("chown", path, errno);
    return {};
  }

  core::Error Lchown(const std::string& path, uint32_t uid, uint32_t gid) override {
    if (::lchown(path.c_str(), uid, gid) != 0) return MakePathError("lchown", path, errno);
    return {};
  }

  core::Error Symlink(const std::string& target, const std::string& link) override {
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      return MakePathError("symlink", target + " " + link, errno);
    }
    return {};
  }

  core::Result<std::string> Readlink(const std::string& path) override {
    std::string buffer(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
      if (n < 0) return MakePathError("readlink", path, errno);
      // readlink cuts a long target without an error and adds no terminator, so a full buffer may
      // be a cut one. A 300-byte target fills the 256 bytes, is read again with 512 and then
      // trimmed to 300.
      if (static_cast<size_t>(n) < buffer.size()) {
        buffer.resize(static_cast<size_t>(n));
        return buffer;
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  core::Error SyncDir(const std::string& path) override {
    // Syncing a directory makes changes to its entries, such as a new or renamed file, durable.
    // O_DIRECTORY makes the open fail for anything else.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return MakePathError("open", path, errno);
    int rc = ::fsync(fd);
    // Kept before close can overwrite it; used only when rc is not 0.
    int err = errno;
    ::close(fd);
    if (rc != 0) return MakePathError("sync", path, err);
    return {};
  }

  bool IsOs() const override { return true; }
};

}  // namespace

std::unique_ptr<Fs> NewOsFs() { return std::make_unique<OsFs>(); }

}  // namespace traskel::base::fs
