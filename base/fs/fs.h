// The filesystem seam: every file that the programs read or write goes
// through an `Fs`, the operating system's (`NewOsFs`) or one in memory
// (`NewMemFs`, for tests and for dry runs). Remote hosts offer the same
// operations through their connections.
//
// Failures are `PathError`s whose message reads "<op> <path>: <reason>"
// ("open /etc/x: no such file or directory"); `IsNotExist` and `IsExist`
// recognise them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/core/stream.h"

namespace traskel::base::fs {

// Mode bits as in st_mode: the file type (S_IFMT) and the permission bits.
using Mode = uint32_t;

struct FileInfo {
  std::string name;  // base name
  uint64_t size = 0;
  Mode mode = 0;
  std::chrono::system_clock::time_point mtime;
  uint32_t uid = 0;
  uint32_t gid = 0;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  Mode Perm() const { return mode & 07777; }
};

// Errors without an errno of their own, as reasons of a PathError.
inline const core::Error ErrClosed = core::NewSentinel("file already closed");
inline const core::Error ErrNotExist = core::NewSentinel("file does not exist");
inline const core::Error ErrExist = core::NewSentinel("file already exists");

class PathError final : public core::ErrorInfo {
 public:
  PathError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  // A reason without an errno (`ErrClosed`, ...): the reason is the cause.
  PathError(std::string op, std::string path, core::Error reason)
      : core::ErrorInfo(std::move(reason)), op_(std::move(op)), path_(std::move(path)), errnum_(0) {}
  std::string Message() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};

core::Error MakePathError(std::string op, std::string path, int errnum);
core::Error MakePathError(std::string op, std::string path, core::Error reason);
// Along the cause chain: a PathError with ENOENT, or ErrNotExist.
bool IsNotExist(const core::Error& err);
// Along the cause chain: a PathError with EEXIST or ENOTEMPTY, or ErrExist.
bool IsExist(const core::Error& err);

class File : public core::Reader, public core::Writer {
 public:
  virtual const std::string& Name() const = 0;
  virtual core::Result<FileInfo> Stat() = 0;
  // Flushes written data to stable storage.
  virtual core::Error Sync() = 0;
  virtual core::Error Truncate(uint64_t size) = 0;
  // whence as for lseek; returns the new offset.
  virtual core::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual core::Error Close() = 0;
  // The descriptor of an operating-system file; -1 for any other file.
  int Fd() const override { return -1; }
};

using FilePtr = std::unique_ptr<File>;

class Fs {
 public:
  virtual ~Fs() = default;

  // flags as for open(2) (O_RDONLY, O_WRONLY|O_CREAT|O_EXCL, ...).
  virtual core::Result<FilePtr> OpenFile(const std::string& path, int flags, Mode perm) = 0;
  virtual core::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual core::Result<FileInfo> Lstat(const std::string& path) = 0;
  // The entries of a directory, sorted by name.
  virtual core::Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  virtual core::Error Mkdir(const std::string& path, Mode perm) = 0;
  virtual core::Error MkdirAll(const std::string& path, Mode perm) = 0;
  virtual core::Error Remove(const std::string& path) = 0;
  virtual core::Error RemoveAll(const std::string& path) = 0;
  virtual core::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual core::Error Chmod(const std::string& path, Mode perm) = 0;
  virtual core::Error Chown(const std::string& path, uint32_t uid, uint32_t gid) = 0;
  // As Chown, but changes a symbolic link itself instead of its target.
  virtual core::Error Lchown(const std::string& path, uint32_t uid, uint32_t gid);
  virtual core::Error Symlink(const std::string& target, const std::string& link) = 0;
  virtual core::Result<std::string> Readlink(const std::string& path) = 0;
  // Flushes a directory's entries (after a rename into it); a no-op where
  // nothing is persisted.
  virtual core::Error SyncDir(const std::string& path) = 0;
  // True for the operating system's filesystem.
  virtual bool IsOs() const = 0;

  core::Result<FilePtr> Open(const std::string& path);
  core::Result<FilePtr> Create(const std::string& path);
};

std::unique_ptr<Fs> NewOsFs();
std::unique_ptr<Fs> NewMemFs();

// Lexical path helpers (as Go's path package): Clean collapses repeated
// separators and resolves "." and ".." ("." for an empty result); Join cleans
// "<a>/<b>"; Base is the last element ("/" for the root, "." for ""); Dir is
// everything but the last element, cleaned.
std::string Clean(std::string_view path);
std::string Join(std::string_view a, std::string_view b);
std::string Base(std::string_view path);
std::string Dir(std::string_view path);

// Whole-file helpers over any Fs.
core::Result<std::string> ReadFile(Fs& fs, const std::string& path);
// As ReadFile, for a file of at most `limit` bytes; a longer one fails with
// "PATH is larger than 16 MiB, more than such a file may hold". The file is
// read, never sized by its status: a device or a pipe (a FIFO, the shell's
// <(...)) that gives more stops at the bound as a regular file does.
core::Result<std::string> ReadFileAtMost(Fs& fs, const std::string& path, size_t limit);
// The most that a small file which the user names as input may hold (a
// hosts list, a certificate, a token, a configuration): far above any real
// one.
inline constexpr size_t kMaxNamedFileBytes = size_t{16} << 20;
core::Error WriteFile(Fs& fs, const std::string& path, std::string_view data, Mode perm);
// False also when the check itself fails.
bool Exists(Fs& fs, const std::string& path);

// A new file "<dir>/<pattern with its last * replaced by nine random digits>"
// created exclusively with mode 0600 (other digits are tried while the name
// exists); `pattern` without "*" gets the digits appended; an empty `dir`
// means $TMPDIR or /tmp.
core::Result<FilePtr> TempFile(Fs& fs, const std::string& dir, std::string_view pattern);

// Visits `root` and everything below it in lexical order, without following
// symbolic links. `fn` gets the path, its Lstat information (or the error of
// reading it) and returns an error to stop the walk, or `SkipDir` to leave out
// a directory's contents.
inline const core::Error SkipDir = core::NewSentinel("skip this directory");
using WalkFunc = std::function<core::Error(const std::string& path, const core::Result<FileInfo>& info)>;
core::Error Walk(Fs& fs, const std::string& root, const WalkFunc& fn);

}  // namespace traskel::base::fs
