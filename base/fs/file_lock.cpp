/*
 * Obtains the lock by opening the file, optionally handing it to a user, and then retrying a
 * non-blocking fcntl call with sleeps in between. The open file carries the lock:
 * AcquireFileWriteLock moves it into the FileLock, and Release, move assignment or the destructor
 * closes it.
 */
#include "base/fs/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/core/textcompat.h"
#include "base/fs/file_helpers.h"

namespace traskel::base::fs {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (file_) Release().Ignore();
    fs_ = other.fs_;
    file_ = std::move(other.file_);
  }
  return *this;
}

FileLock::~FileLock() {
  if (file_) Release().Ignore();
}

core::Error FileLock::Release() {
  if (!fs_ || !fs_->IsOs()) return {};
  if (!file_) return core::MakeError(core::ErrnoText(EINVAL));
  core::Error err = file_->Close();
  // Dropped even when Close failed, so the destructor does not try again.
  file_.reset();
  return err;
}

core::Result<FileLock> AcquireFileWriteLock(const FileLockOptions& options) {
  traskel::base::fs::Fs* fs = options.Fs;
  if (!fs || !fs->IsOs()) return FileLock(fs, nullptr);
  auto file = fs->OpenFile(options.Path, O_RDWR | O_CREAT, 0640);
  if (!file.ok()) return file.error();
  if (options.User) {
    if (core::Error err = Chown(*fs, options.Path, options.User)) return err;
  }
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  const core::ContextPtr ctx = options.Ctx ? options.Ctx : core::Context::Background();
  const core::SleepFunc sleep = options.Sleep ? options.Sleep : core::SleepFunc(core::Sleep);
  core::Clock::duration pause = std::chrono::milliseconds(5);
  while (::fcntl((*file)->Fd(), F_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    // POSIX lets F_SETLK report a conflicting lock with either value.
    if (errno != EAGAIN && errno != EACCES) {
      // Built before Close, which may overwrite errno.
      core::Error err = core::MakeError(core::ErrnoText(errno));
      (*file)->Close().Ignore();
      return err;
    }
    // Another process holds it.
    if (core::Error err = sleep(ctx, pause)) {
      (*file)->Close().Ignore();
      return core::Wrapf(err, "waiting for the lock on {}", options.Path);
    }
    // Doubles up to the cap: 5, 10, 20, 40, 80, 160, then 200 ms, since 320 is cut.
    pause = std::min<core::Clock::duration>(pause * 2, std::chrono::milliseconds(200));
  }
  return FileLock(fs, std::move(*file));
}

}  // namespace traskel::base::fs
