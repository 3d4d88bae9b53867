// A cross-process write lock on a lock file (a POSIX record lock over the
// whole file). The lock belongs to the process: two threads of one process
// both obtain it, and closing any other descriptor of the file in the process
// drops it, so take it once per process around a read-modify-write. On a
// filesystem other than the operating system's nothing is locked.
#pragma once

#include <string>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/fs/userinfo.h"

namespace traskel::base::fs {

struct FileLockOptions {
  std::string Path;                // the lock file; created with mode 0640 when missing
  traskel::base::fs::Fs* Fs = nullptr;
  const UserInfo* User = nullptr;  // when set, a created lock file is handed to this user
  core::ContextPtr Ctx;            // the wait ends with it; none: waits until the lock is free
  core::SleepFunc Sleep;           // the pauses between tries; none: base::core::Sleep
};

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases a lock still held.
  ~FileLock();

  // Closes the lock file, which releases the lock. A second release fails
  // with "invalid argument" (nothing to release); on other filesystems it
  // does nothing.
  core::Error Release();

 private:
  friend core::Result<FileLock> AcquireFileWriteLock(const FileLockOptions& options);
  FileLock(traskel::base::fs::Fs* fs, traskel::base::fs::FilePtr file) : fs_(fs), file_(std::move(file)) {}
  traskel::base::fs::Fs* fs_;
  traskel::base::fs::FilePtr file_;
};

// Takes the write lock, waiting for as long as another process holds it and
// `Ctx` lives: the lock is tried again after pauses that grow from 5 ms to
// 200 ms. When `Ctx` ends first, "waiting for the lock on <path>: " and the
// context's error come back. The lock file is never written, truncated or
// removed.
core::Result<FileLock> AcquireFileWriteLock(const FileLockOptions& options);

}  // namespace traskel::base::fs
