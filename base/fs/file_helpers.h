// File helpers over the filesystem seam: the errors of executable look-ups
// (base::proc::LookPath, base/proc/look_path.h), single-file and
// parallel tree copies, file ownership and ownership-aware directory creation.
// Ownership changes and the ownership-aware creation act only on the
// operating system's filesystem; elsewhere they change nothing (or make plain
// directories).
#pragma once

#include <string>
#include <vector>

#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/fs/userinfo.h"

namespace traskel::base::fs {

inline const core::Error ErrExecNotFound = core::NewSentinel("executable file not found in $PATH");
inline const core::Error ErrPermission = core::NewSentinel("permission denied");

// "exec: <name in double quotes>: <cause>".
class ExecError final : public core::ErrorInfo {
 public:
  ExecError(std::string name, core::Error cause) : core::ErrorInfo(std::move(cause)), name_(std::move(name)) {}
  std::string Message() const override;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Copies the bytes of `source` to `destination` (created or truncated) and
// gives it the source's mode; ownership stays as it is.
core::Error CopyFile(traskel::base::fs::Fs& fs, const std::string& source, const std::string& destination);

// Copies the tree under the directory `source` into `destination` (created
// with its parents) with `numWorkers` workers. Directories get mode 0750,
// files 0640 (under the process's file-creation mask), and everything is
// handed to `user`. Symbolic links are copied as links with the same target
// text (never followed, at the source or at the destination); sockets, FIFOs
// and devices are left out. Entries that vanish, and files that change while
// they are copied, are left out without an error.
core::Error BestEffortParallelCopy(traskel::base::fs::Fs& fs, const std::string& source, const std::string& destination,
                                   const UserInfo* user, int numWorkers);

// Checks that every entry of the tree under `root` (symbolic links not
// followed while walking) belongs to `user`; the first mismatch is returned.
core::Error UnsafeAssertUIDGidAll(traskel::base::fs::Fs& fs, const std::string& root, const UserInfo* user);

// The owner IDs of `path`; only the operating system's filesystem has them.
core::Result<UserInfo> GetFileUIDGid(traskel::base::fs::Fs& fs, const std::string& path);

struct FileOwner {
  std::string user;
  std::string group;
};
// The names of the owner user and group of `path`.
core::Result<FileOwner> GetFileOwner(traskel::base::fs::Fs& fs, const std::string& path);

// Hands `path` to `user` on the operating system's filesystem when the user's
// ID differs from the process's real user ID (the group alone never causes a
// change). A null user fails with "Violated invariant: user must not be nil".
core::Error Chown(traskel::base::fs::Fs& fs, const std::string& path, const UserInfo* user);

// Creates `path` and its missing parents with `perm`, handing each directory
// it creates to `user`; existing directories keep their owner.
core::Error MkDirAndChownAll(traskel::base::fs::Fs& fs, const std::string& path, traskel::base::fs::Mode perm,
                             const UserInfo* user);

// "{UID:1000 GID:1000}", or "<nil>".
std::string UserInfoFields(const UserInfo* user);

}  // namespace traskel::base::fs
