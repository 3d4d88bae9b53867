/*
 * Copies single files and whole trees, and reads, checks and sets ownership, through the Fs
 * interface. A tree copy first walks the source into lists, then creates the directories one after
 * another, and only then lets workers copy files and links, so that a worker finds its parent
 * directory in place. In the walk and the workers a not-exist error counts as an entry that
 * vanished, not as a failure. Ownership changes do nothing off the operating system's filesystem
 * or when the user is the process's own.
 */
#include "base/fs/file_helpers.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/concurrency/worker_pool.h"
#include "base/core/textcompat.h"

namespace traskel::base::fs {

std::string ExecError::Message() const { return fmt::format("exec: {}: {}", core::Quote(name_), Cause().Message()); }

std::string UserInfoFields(const UserInfo* user) {
  if (!user) return "<nil>";
  return fmt::format("{{UID:{} GID:{}}}", user->UID, user->GID);
}

namespace {

const core::Error kErrNilUser = core::NewSentinel("Violated invariant: user must not be nil");

// Chown for a symbolic link itself.
core::Error ChownLink(traskel::base::fs::Fs& fs, const std::string& path, const UserInfo* user) {
  if (!user) return kErrNilUser;
  // Skips on the same terms as Chown. Lchown is needed below because a plain chown would follow
  // the link and change its target.
  if (!fs.IsOs() || user->UID == GetCurrentUserInfo().UID) return {};
  return fs.Lchown(path, static_cast<uint32_t>(user->UID), static_cast<uint32_t>(user->GID));
}

}  // namespace

core::Error CopyFile(traskel::base::fs::Fs& fs, const std::string& source, const std::string& destination) {
  auto in = fs.Open(source);
  if (!in.ok()) return in.error();
  auto info = (*in)->Stat();
  if (!info.ok()) return info.error();
  auto out = fs.Create(destination);
  if (!out.ok()) return out.error();
  char buffer[64 * 1024];
  for (;;) {
    auto n = (*in)->Read(buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (core::Error err = (*out)->Write(std::string_view(buffer, *n))) return err;
  }
  (*out)->Close().Ignore();
  (*in)->Close().Ignore();
  // Set explicitly from the mode read before copying, so a destination that already existed ends
  // with the source's bits too.
  return fs.Chmod(destination, info->Perm());
}

namespace {

// One regular file of the tree copy. A source that is no longer a regular file
// (replaced since the walk) counts as changed and is left out.
core::Error CopyFileAndChown(traskel::base::fs::Fs& fs, const std::string& source, const std::string& destination,
                             uint64_t size, const UserInfo* user) {
  // O_NOFOLLOW makes the open fail with ELOOP if a link now stands here, and O_NONBLOCK keeps it
  // from waiting for a writer if a FIFO does. Either can have replaced the file since the walk.
  auto in = fs.OpenFile(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!in.ok()) {
    auto* pe = in.error().As<traskel::base::fs::PathError>();
    if (pe && pe->Errno() == ELOOP) return {};
    return core::Wrapf(in.error(), "failed to Open(source={})", source);
  }
  // Asks the opened handle, not the path, so the answer is about the very file that will be read.
  auto info = (*in)->Stat();
  if (!info.ok()) return core::Wrapf(info.error(), "failed to Stat(source={})", source);
  if (!info->IsRegular()) return {};
  // An entry the walk saw as empty is held to its size at open instead: seen with 0 bytes and now
  // 12 long, it must yield 12.
  if (size == 0) size = info->size;

  auto out = fs.OpenFile(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0640);
  if (!out.ok()) {
    return core::Wrapf(out.error(), "failed to OpenFile(destination={}) for write", destination);
  }
  uint64_t copied = 0;
  core::Error copy_err;
  char buffer[64 * 1024];
  for (;;) {
    auto n = (*in)->Read(buffer, sizeof buffer);
    if (!n.ok()) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    if (core::Error err = (*out)->Write(std::string_view(buffer, *n))) {
      copy_err = err;
      break;
    }
    copied += *n;
  }
  // Both files are closed before any result is judged, so no return below leaves one open. A copy
  // error outranks the close errors.
  core::Error out_close = (*out)->Close();
  core::Error in_close = (*in)->Close();
  if (copy_err) {
    return core::Wrapf(copy_err, "failed to copy contents from source={} to destination={}", source, destination);
  }
  // The byte count decides whether the source held still. Seen with 3 bytes and read as 5, it
  // falls through to the removal below and no error is reported. Ownership changes only once the
  // content is complete.
  if (copied == size) {
    if (out_close) return core::Wrap(out_close, "failed to close writer while copying");
    if (in_close) return core::Wrap(in_close, "failed to close reader while copying");
    if (core::Error err = Chown(fs, destination, user)) {
      return core::Wrapf(err, "failed to Chown(destination={}, user={})", destination, UserInfoFields(user));
    }
    return {};
  }
  if (core::Error err = fs.Remove(destination)) {
    return core::Errorf("failed to copy {} to {}: the source is {} bytes but {} were copied and cleanup failed", source,
                        destination, size, copied);
  }
  return {};
}

// A symbolic link of the tree copy, copied as a link.
core::Error CopyLinkAndChown(traskel::base::fs::Fs& fs, const std::string& source, const std::string& destination,
                             const UserInfo* user) {
  // The target text is copied as it stands, so a relative link such as "a.txt" points into the new
  // tree and not back at the source.
  auto target = fs.Readlink(source);
  if (!target.ok()) return core::Wrapf(target.error(), "failed to Readlink(source={})", source);
  if (core::Error err = fs.Symlink(*target, destination)) {
    return core::Wrapf(err, "failed to Symlink(destination={})", destination);
  }
  if (core::Error err = ChownLink(fs, destination, user)) {
    return core::Wrapf(err, "failed to Chown(destination={}, user={})", destination, UserInfoFields(user));
  }
  return {};
}

struct FileEntry {
  std::string path;
  traskel::base::fs::FileInfo info;
};

}  // namespace

core::Error BestEffortParallelCopy(traskel::base::fs::Fs& fs, const std::string& source, const std::string& destination,
                                   const UserInfo* user, int numWorkers) {
  auto root = fs.Stat(source);
  if (!root.ok()) return core::Wrapf(root.error(), "failed to Stat(source={})", source);
  if (!root->IsDir()) {
    return core::Errorf("BestEffortParallelCopy expects source={} to be a directory, got a file", source);
  }

  std::vector<std::string> dirs;
  std::vector<FileEntry> files;
  core::Error walk_err = traskel::base::fs::Walk(
      fs, source, [&](const std::string& path, const core::Result<traskel::base::fs::FileInfo>& info) {
        if (!info.ok()) return traskel::base::fs::IsNotExist(info.error()) ? core::Error() : info.error();
        if (info->IsDir()) {
          dirs.push_back(path);
        } else if (info->IsRegular() || info->IsSymlink()) {
          files.push_back({path, *info});
        }
        // Sockets, FIFOs and devices are not copied: opening them could block
        // or touch a device.
        return core::Error();
      });
  if (walk_err) return core::Wrapf(walk_err, "failed to Walk(source={})", source);

  auto mapped = [&](const std::string& path) {
    std::string_view rest = path;
    // With source "/src", the path "/src/sub/b.bin" leaves "/sub/b.bin", which is then joined to
    // the destination.
    if (rest.substr(0, source.size()) == source) rest.remove_prefix(source.size());
    return traskel::base::fs::Join(destination, rest);
  };

  if (core::Error err = MkDirAndChownAll(fs, destination, 0750, user)) {
    return core::Wrapf(err, "failed to MkDirAndChownAll({}, 0750, user={})", destination, UserInfoString(user));
  }
  // Index 0 is the source itself, whose counterpart was just made. The loop relies on the walk
  // giving parents before children, since Mkdir makes a single level; it also fails if the
  // directory already exists.
  for (size_t i = 1; i < dirs.size(); ++i) {
    std::string dir = mapped(dirs[i]);
    if (core::Error err = fs.Mkdir(dir, 0750)) return core::Wrapf(err, "failed to Mkdir({}, 0750)", dir);
    if (core::Error err = Chown(fs, dir, user)) return core::Wrapf(err, "failed to Chown({})", dir);
  }

  // Sized for one error per file, the most the units can send.
  concurrency::ErrorChan errs(files.size());
  auto [ctx, cancel_ctx] = core::WithCancel(core::Context::Background());
  std::vector<concurrency::ParallelWorkUnit> units;
  units.reserve(files.size());
  for (const FileEntry& file : files) {
    // The unit points into files, which must not change or go away until Wait returns; the mapped
    // destination is held by value.
    units.push_back([&fs, &file, dest = mapped(file.path), user, sender = errs.Sender(),
                     cancel = cancel_ctx](const core::ContextPtr&) {
      core::Error err = file.info.IsSymlink() ? CopyLinkAndChown(fs, file.path, dest, user)
                                              : CopyFileAndChown(fs, file.path, dest, file.info.size, user);
      if (!err || traskel::base::fs::IsNotExist(err)) return;
      // Cancels the shared context, but a unit ignores the one it is given, so copies already
      // running finish and may add errors of their own.
      cancel();
      sender->Send(std::move(err));
    });
  }
  concurrency::ParallelExecuteWithCancel(ctx, numWorkers, std::move(units), concurrency::NewDoneChan()).Wait();
  cancel_ctx();

  // After Wait no unit is left to send, so draining until the channel is empty collects
  // everything.
  std::vector<core::Error> received;
  while (auto err = errs.channel().TryReceive()) received.push_back(std::move(*err));
  if (received.empty()) return {};
  std::string message = fmt::format("{} error(s) occurred when copying {} files from {} to {}:",
                                    received.size(), files.size(), source, destination);
  for (size_t i = 0; i < received.size(); ++i) {
    message += fmt::format("\n\terror #{}: {}", i + 1, received[i].Message());
  }
  // The last error is wrapped as the cause, so its text appears twice: numbered in the list and
  // again at the end.
  return core::Wrap(received.back(), message);
}

core::Result<UserInfo> GetFileUIDGid(traskel::base::fs::Fs& fs, const std::string& path) {
  auto info = fs.Stat(path);
  if (!info.ok()) return info.error();
  // The look-up above comes first, so a missing path reports not-exist on other filesystems too.
  if (!fs.IsOs()) return core::Errorf("Cannot get uid or gid of path '{}'", path);
  return UserInfo{info->uid, info->gid};
}

core::Result<FileOwner> GetFileOwner(traskel::base::fs::Fs& fs, const std::string& path) {
  auto ids = GetFileUIDGid(fs, path);
  if (!ids.ok()) return ids.error();
  auto account = UserInfoToUser(&*ids);
  if (!account.ok()) return account.error();
  std::vector<char> buffer(16384);
  struct group grp;
  struct group* found = nullptr;
  int rc;
  // ERANGE means the group record does not fit, so the buffer doubles, from 16384 to 32768 and so
  // on. The names in grp point into it, so it must outlive their use.
  while ((rc = getgrgid_r(static_cast<gid_t>(ids->GID), &grp, buffer.data(), buffer.size(),
                          &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) return core::Errorf("group: lookup groupid {}: {}", ids->GID, core::ErrnoText(rc));
  if (!found) return core::Errorf("group: unknown groupid {}", ids->GID);
  return FileOwner{account->Username, grp.gr_name};
}

namespace {

core::Error AssertUIDGid(traskel::base::fs::Fs& fs, const std::string& path, const UserInfo* user) {
  if (!user) return kErrNilUser;
  auto ids = GetFileUIDGid(fs, path);
  if (!ids.ok()) return ids.error();
  if (ids->UID != user->UID || ids->GID != user->GID) {
    return core::Errorf("Path '{}' uid: {}, gid: {} does not match target uid: {}, gid: {}", path, ids->UID, ids->GID,
                        user->UID, user->GID);
  }
  return {};
}

}  // namespace

// Fails off the operating system's filesystem, because GetFileUIDGid has no IDs to compare there.
// An entry that vanishes before or during its check is passed over.
core::Error UnsafeAssertUIDGidAll(traskel::base::fs::Fs& fs, const std::string& root, const UserInfo* user) {
  return traskel::base::fs::Walk(fs, root,
                                 [&](const std::string& path, const core::Result<traskel::base::fs::FileInfo>& info) {
                                   if (!info.ok())
                                     return traskel::base::fs::IsNotExist(info.error()) ? core::Error() : info.error();
                                   core::Error err = AssertUIDGid(fs, path, user);
                                   return traskel::base::fs::IsNotExist(err) ? core::Error() : err;
                                 });
}

core::Error Chown(traskel::base::fs::Fs& fs, const std::string& path, const UserInfo* user) {
  if (!user) return kErrNilUser;
  if (!fs.IsOs() || user->UID == GetCurrentUserInfo().UID) return {};
  return fs.Chown(path, static_cast<uint32_t>(user->UID), static_cast<uint32_t>(user->GID));
}

core::Error MkDirAndChownAll(traskel::base::fs::Fs& fs, const std::string& path, traskel::base::fs::Mode perm,
                             const UserInfo* user) {
  if (!fs.IsOs()) return fs.MkdirAll(path, perm);
  if (auto info = fs.Stat(path); info.ok()) {
    if (info->IsDir()) return {};
    return traskel::base::fs::MakePathError("mkdir", path, ENOTDIR);
  }
  // Without this "/a/b/" would yield "/a/b", the directory itself, as its parent.
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  std::string parent = slash == std::string_view::npos ? "" : std::string(trimmed.substr(0, slash));
  if (parent.size() > 1) {
    if (core::Error err = MkDirAndChownAll(fs, parent, perm, user)) return err;
  }
  if (core::Error err = fs.Mkdir(path, perm)) {
    // Another process may have made the directory since the check above; it then counts as
    // existing and keeps its owner.
    if (auto info = fs.Stat(path); info.ok() && info->IsDir()) return {};
    return err;
  }
  return Chown(fs, path, user);
}

}  // namespace traskel::base::fs
