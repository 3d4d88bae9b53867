/*
 * Moves a directory tree with a single rename where that works, and otherwise copies it entry by
 * entry and deletes the source. Copy looks at each entry's type and hands it to a helper, and
 * CopyDir calls back into Copy for its children. New files, directories and device nodes start
 * with owner-only modes; Finish sets owner, mode and times last, from the stat taken before the
 * source was read. The map of inodes already met lasts for the whole walk, so one Copier serves
 * one tree.
 */
#include "db/node_control/system/tree_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"

namespace traskel::db::node_control::system {

namespace fs = base::fs;

namespace {

// Closes its descriptor on leaving scope, which covers the early error returns of CopyFile and
// CopyDir. A failed open leaves -1 and nothing is closed. Two owners would close the same number
// twice, hence no copying.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

class Copier {
 public:
  base::core::Error Copy(const std::string& src, const std::string& dst) {
    struct stat st {};
    if (lstat(src.c_str(), &st) != 0) return fs::MakePathError("lstat", src, errno);
    if (S_ISDIR(st.st_mode)) return CopyDir(src, dst, st);
    if (S_ISLNK(st.st_mode)) return CopyLink(src, dst, st);
    if (st.st_nlink > 1) {
      // Inode numbers are unique just within one device, so the key holds both. With a and b
      // naming one inode, a is copied and recorded, then b becomes a link to the copy of a. It
      // needs no Finish, as the shared inode already has its attributes.
      auto it = links_.find({st.st_dev, st.st_ino});
      if (it != links_.end()) {
        if (link(it->second.c_str(), dst.c_str()) != 0) return fs::MakePathError("link", dst, errno);
        return {};
      }
      links_[{st.st_dev, st.st_ino}] = dst;
    }
    if (S_ISREG(st.st_mode)) return CopyFile(src, dst, st);
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      if (mknod(dst.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) {
        return fs::MakePathError("mknod", dst, errno);
      }
      return Finish(dst, st, -1);
    }
    return {};  // sockets belong to running processes
  }

 private:
  // Owner, mode and times: through the descriptor when there is one.
  static base::core::Error Finish(const std::string& dst, const struct stat& st, int fd) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (fd >= 0) {
      // Ownership goes first: chown can clear the set-user-ID and set-group-ID bits, which the
      // chmod after it puts back.
      if (fchown(fd, st.st_uid, st.st_gid) != 0) return fs::MakePathError("chown", dst, errno);
      if (fchmod(fd, st.st_mode & 07777) != 0) return fs::MakePathError("chmod", dst, errno);
      if (futimens(fd, times) != 0) return fs::MakePathError("utimes", dst, errno);
      return {};
    }
    if (fchownat(AT_FDCWD, dst.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return fs::MakePathError("lchown", dst, errno);
    }
    // With flag 0 fchmodat follows links, so calling it on a symbolic link would change the mode
    // of the link's target.
    if (!S_ISLNK(st.st_mode) && fchmodat(AT_FDCWD, dst.c_str(), st.st_mode & 07777, 0) != 0) {
      return fs::MakePathError("chmod", dst, errno);
    }
    if (utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return fs::MakePathError("utimes", dst, errno);
    }
    return {};
  }

  base::core::Error CopyFile(const std::string& src, const std::string& dst, const struct stat& st) {
    Fd in(open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) return fs::MakePathError("open", src, errno);
    Fd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return fs::MakePathError("open", dst, errno);
    for (;;) {
      // Null offsets make the kernel use and advance both file positions, so the next round, or
      // the read/write fallback below, carries on where this one stopped. A result of 0 means the
      // end of the source.
      ssize_t n = copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return fs::MakePathError("copy", dst, errno);
      }
      // A plain copy of the rest.
      std::vector<char> buf(1 << 20);
      for (;;) {
        ssize_t r = read(in.fd, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fs::MakePathError("read", src, errno);
        if (r == 0) break;
        for (ssize_t off = 0; off < r;) {
          ssize_t w = write(out.fd, buf.data() + off, r - off);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return fs::MakePathError("write", dst, errno);
          off += w;
        }
      }
      break;
    }
    // Write errors the kernel held back show up here, while MoveTree still has the source.
    if (fsync(out.fd) != 0) return fs::MakePathError("fsync", dst, errno);
    return Finish(dst, st, out.fd);
  }

  base::core::Error CopyLink(const std::string& src, const std::string& dst, const struct stat& st) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return fs::MakePathError("readlink", src, errno);
    target.resize(static_cast<size_t>(n));
    if (symlink(target.c_str(), dst.c_str()) != 0) return fs::MakePathError("symlink", dst, errno);
    return Finish(dst, st, -1);
  }

  base::core::Error CopyDir(const std::string& src, const std::string& dst, const struct stat& st) {
    // Mode 0700 lets this process add entries even where the source's own mode, say 0555, has no
    // write bit.
    if (mkdir(dst.c_str(), 0700) != 0) return fs::MakePathError("mkdir", dst, errno);
    DIR* d = opendir(src.c_str());
    if (d == nullptr) return fs::MakePathError("open", src, errno);
    // The names are gathered and the stream closed before recursing, so a deep tree does not hold
    // one open directory per level.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    for (const std::string& name : names) {
      if (base::core::Error err = Copy(src + "/" + name, dst + "/" + name)) return err;
    }
    // The directory is handed over only now that its contents are in place.
    Fd dir(open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return fs::MakePathError("open", dst, errno);
    return Finish(dst, st, dir.fd);
  }

  std::map<std::pair<dev_t, ino_t>, std::string> links_;
};

}  // namespace

base::core::Error CopyTreeExact(const std::string& source, const std::string& destination) {
  Copier copier;
  base::core::Error err = copier.Copy(source, destination);
  if (err) {
    auto osfs = fs::NewOsFs();
    osfs->RemoveAll(destination).Ignore();
  }
  return err;
}

base::core::Error MoveTree(const std::string& source, const std::string& destination) {
  if (rename(source.c_str(), destination.c_str()) == 0) return {};
  // EXDEV alone leads to a copy; after another rename error nothing has been copied or removed.
  if (errno != EXDEV) return fs::MakePathError("rename", source + " " + destination, errno);
  if (base::core::Error err = CopyTreeExact(source, destination)) return err;
  auto osfs = fs::NewOsFs();
  return osfs->RemoveAll(source);
}

}  // namespace traskel::db::node_control::system
