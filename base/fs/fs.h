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

namespace util::fs {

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
inline const Error ErrClosed = NewSentinel("file already closed");
inline const Error ErrNotExist = NewSentinel("file does not exist");
inline const Error ErrExist = NewSentinel("file already exists");

class PathError final : public ErrorInfo {
 public:
  PathError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  // A reason without an errno (`ErrClosed`, ...): the reason is the cause.
  PathError(std::string op, std::string path, Error reason)
      : ErrorInfo(std::move(reason)), op_(std::move(op)), path_(std::move(path)), errnum_(0) {}
  std::string Message() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};

Error MakePathError(std::string op, std::string path, int errnum);
Error MakePathError(std::string op, std::string path, Error reason);
// Along the cause chain: a PathError with ENOENT, or ErrNotExist.
bool IsNotExist(const Error& err);
// Along the cause chain: a PathError with EEXIST or ENOTEMPTY, or ErrExist.
bool IsExist(const Error& err);

class File : public Reader, public Writer {
 public:
  virtual const std::string& Name() const = 0;
  virtual Result<FileInfo> Stat() = 0;
  // Flushes written data to stable storage.
  virtual Error Sync() = 0;
  virtual Error Truncate(uint64_t size) = 0;
  // whence as for lseek; returns the new offset.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Error Close() = 0;
  // The descriptor of an operating-system file; -1 for any other file.
  int Fd() const override { return -1; }
};

using FilePtr = std::unique_ptr<File>;

class Fs {
 public:
  virtual ~Fs() = default;

  // flags as for open(2) (O_RDONLY, O_WRONLY|O_CREAT|O_EXCL, ...).
  virtual Result<FilePtr> OpenFile(const std::string& path, int flags, Mode perm) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // The entries of a directory, sorted by name.
  virtual Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  virtual Error Mkdir(const std::string& path, Mode perm) = 0;
  virtual Error MkdirAll(const std::string& path, Mode perm) = 0;
  virtual Error Remove(const std::string& path) = 0;
  virtual Error RemoveAll(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  virtual Error Chmod(const std::string& path, Mode perm) = 0;
  virtual Error Chown(const std::string& path, uint32_t uid, uint32_t gid) = 0;
  // As Chown, but changes a symbolic link itself instead of its target.
  virtual Error Lchown(const std::string& path, uint32_t uid, uint32_t gid);
  virtual Error Symlink(const std::string& target, const std::string& link) = 0;
  virtual Result<std::string> Readlink(const std::string& path) = 0;
  // Flushes a directory's entries (after a rename into it); a no-op where
  // nothing is persisted.
  virtual Error SyncDir(const std::string& path) = 0;
  // True for the operating system's filesystem.
  virtual bool IsOs() const = 0;

  Result<FilePtr> Open(const std::string& path);
  Result<FilePtr> Create(const std::string& path);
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
Result<std::string> ReadFile(Fs& fs, const std::string& path);
// As ReadFile, for a file of at most `limit` bytes; a longer one fails with
// "PATH is larger than 16 MiB, more than such a file may hold".
Result<std::string> ReadFileAtMost(Fs& fs, const std::string& path, size_t limit);
Error WriteFile(Fs& fs, const std::string& path, std::string_view data, Mode perm);
// False also when the check itself fails.
bool Exists(Fs& fs, const std::string& path);

// A new file "<dir>/<pattern with its last * replaced by nine random digits>"
// created exclusively with mode 0600 (other digits are tried while the name
// exists); `pattern` without "*" gets the digits appended; an empty `dir`
// means $TMPDIR or /tmp.
Result<FilePtr> TempFile(Fs& fs, const std::string& dir, std::string_view pattern);

// Visits `root` and everything below it in lexical order, without following
// symbolic links. `fn` gets the path, its Lstat information (or the error of
// reading it) and returns an error to stop the walk, or `SkipDir` to leave out
// a directory's contents.
inline const Error SkipDir = NewSentinel("skip this directory");
using WalkFunc = std::function<Error(const std::string& path, const Result<FileInfo>& info)>;
Error Walk(Fs& fs, const std::string& root, const WalkFunc& fn);

}  // namespace util::fs
