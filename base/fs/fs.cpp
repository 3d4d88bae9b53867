/*
 * Holds the parts of the filesystem layer that are shared between implementations: path errors and
 * their classification, lexical path handling, and algorithms built on the virtual calls of Fs.
 * Reading, temporary files and walks go through calls such as OpenFile, ReadDir and Lstat; only
 * ReadFileAtMost branches on the kind of filesystem, to poll operating-system FIFOs by descriptor.
 * Failures travel as error values, and TempFile relies on IsExist to tell a taken name from other
 * failures.
 */
#include "base/fs/fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/fs/internal.h"

namespace traskel::base::fs {

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

std::string PathError::Message() const {
  std::string reason = errnum_ != 0 ? core::ErrnoText(errnum_) : Cause().Message();
  return op_ + " " + path_ + ": " + reason;
}

core::Error MakePathError(std::string op, std::string path, int errnum) {
  return core::Make<PathError>(std::move(op), std::move(path), errnum);
}

core::Error MakePathError(std::string op, std::string path, core::Error reason) {
  return core::Make<PathError>(std::move(op), std::move(path), std::move(reason));
}

namespace {

// Follows err down its causes until the empty error that ends the chain, so a PathError wrapped by
// other errors still counts. A PathError built from a reason has errno 0 and matches none of the
// callers' values, so they test the sentinels separately with Is.
bool HasErrno(const core::Error& err, std::initializer_list<int> errnums) {
  for (const core::Error* e = &err; *e; e = &e->Cause()) {
    if (auto* pe = dynamic_cast<const PathError*>(e->Info())) {
      for (int n : errnums) {
        if (pe->Errno() == n) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool IsNotExist(const core::Error& err) { return HasErrno(err, {ENOENT}) || err.Is(ErrNotExist); }

bool IsExist(const core::Error& err) { return HasErrno(err, {EEXIST, ENOTEMPTY}) || err.Is(ErrExist); }

core::Error Fs::Lchown(const std::string& path, uint32_t uid, uint32_t gid) {
  return MakePathError("lchown", path, ENOTSUP);
}

core::Result<FilePtr> Fs::Open(const std::string& path) { return OpenFile(path, O_RDONLY, 0); }

core::Result<FilePtr> Fs::Create(const std::string& path) { return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666); }

// ---- lexical paths ----

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real element can be cancelled. A kept ".." must stay, so "a/../../b" pops "a",
      // keeps the second ".." and gives "../b"; under a root the extra ".." vanishes, and "/../b"
      // gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that the parent of "/x" is "/"; without it the empty string would clean
  // to ".".
  return Clean(path.substr(0, slash + 1));
}

// ---- shared algorithms ----

core::Error MkdirAllOn(Fs& fs, const std::string& path, Mode perm) {
  if (auto info = fs.Stat(path); info.ok()) {
    if (info->IsDir()) return {};
    return MakePathError("mkdir", path, ENOTDIR);
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  // A slash at index 0 means the parent is the root, which ends the recursion, as does a relative
  // name without a slash. For "/a/b" the parent "/a" is made first.
  if (slash != std::string_view::npos && slash > 0) {
    std::string parent(trimmed.substr(0, slash));
    if (core::Error err = MkdirAllOn(fs, parent, perm)) return err;
  }
  if (core::Error err = fs.Mkdir(path, perm)) {
    // Another process may have created the directory between Stat and Mkdir; that counts as
    // success.
    if (auto info = fs.Lstat(path); info.ok() && info->IsDir()) return {};
    return err;
  }
  return {};
}

// ---- whole-file helpers ----

core::Result<std::string> ReadFile(Fs& fs, const std::string& path) {
  auto file = fs.Open(path);
  if (!file.ok()) return file.error();
  auto data = core::ReadAll(**file);
  (*file)->Close().Ignore();
  return data;
}

namespace {

core::Error TooLarge(const std::string& path, size_t limit) {
  return core::Errorf("{} is larger than {}, more than such a file may hold", path, core::BoundText(limit));
}

// A FIFO of the operating system (the shell's <(...) too): opened without
// waiting for a writer, and then waited on in short polls, so that the
// program's interrupt ends a wait for a writer that never comes or never
// finishes; a blocking open or read would not hear it.
core::Result<std::string> ReadPipeAtMost(Fs& fs, const std::string& path, size_t limit) {
  auto file = fs.OpenFile(path, O_RDONLY | O_NONBLOCK, 0);
  if (!file.ok()) return file.error();
  const int fd = (*file)->Fd();
  std::string data;
  std::string buffer(1 << 16, '\0');
  core::Result<std::string> result = std::string();
  for (;;) {
    if (core::InterruptNoted()) {
      result = core::ErrInterrupted;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout brings the loop back to the interrupt check even when nothing happens on
    // the pipe.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      result = MakePathError("read", path, errno);
      break;
    }
    // Before any writer has come, the pipe is neither readable nor hung up.
    if (ready <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // The descriptor is non-blocking, so EAGAIN means that no data is there yet, not a failure.
      if (errno == EAGAIN || errno == EINTR) continue;
      result = MakePathError("read", path, errno);
      break;
    }
    if (n == 0) {
      result = std::move(data);
      break;
    }
    // Tested before appending, so data never grows past limit. Exactly limit bytes pass: with a
    // limit of 100 and 60 held, a chunk of 40 is accepted and one of 41 fails.
    if (data.size() + static_cast<size_t>(n) > limit) {
      result = TooLarge(path, limit);
      break;
    }
    data.append(buffer.data(), static_cast<size_t>(n));
  }
  (*file)->Close().Ignore();
  return result;
}

}  // namespace

core::Result<std::string> ReadFileAtMost(Fs& fs, const std::string& path, size_t limit) {
  if (fs.IsOs()) {
    // An ordinary read-only open of a FIFO blocks until a writer comes, so a FIFO is detected by
    // Stat first. When Stat fails, the normal route runs and its open reports any error.
    if (auto info = fs.Stat(path); info.ok() && S_ISFIFO(info->mode)) return ReadPipeAtMost(fs, path, limit);
  }
  auto file = fs.Open(path);
  if (!file.ok()) return file.error();
  std::string data;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    auto n = (*file)->Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      (*file)->Close().Ignore();
      return n.error();
    }
    if (*n == 0) break;
    if (data.size() + *n > limit) {
      (*file)->Close().Ignore();
      return TooLarge(path, limit);
    }
    data.append(buffer.data(), *n);
  }
  (*file)->Close().Ignore();
  return data;
}

core::Error WriteFile(Fs& fs, const std::string& path, std::string_view data, Mode perm) {
  auto file = fs.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!file.ok()) return file.error();
  core::Error err = (*file)->Write(data);
  core::Error close_err = (*file)->Close();
  // The write error takes precedence; a close error still matters, as delayed write failures can
  // surface there.
  return err ? err : close_err;
}

bool Exists(Fs& fs, const std::string& path) { return fs.Stat(path).ok(); }

namespace {

// Reseeded in a forked child, so that parent and child do not try the same
// names one after the other.
std::string NineRandomDigits() {
  static std::mutex mu;
  static std::mt19937_64 rng;
  static pid_t seeded_for = 0;
  std::lock_guard lock(mu);
  // getpid never returns 0, so the first call seeds the generator as well. The mutex covers both
  // this check and the draw from the shared generator.
  if (pid_t pid = ::getpid(); pid != seeded_for) {
    rng.seed(std::random_device{}() ^ (static_cast<uint64_t>(pid) << 32));
    seeded_for = pid;
  }
  return fmt::format("{:09d}", rng() % 1000000000ULL);
}

}  // namespace

core::Result<FilePtr> TempFile(Fs& fs, const std::string& dir, std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) {
    return MakePathError("createtemp", std::string(pattern), core::MakeError("pattern contains path separator"));
  }
  std::string base = dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = (tmp && *tmp) ? tmp : "/tmp";
  }
  std::string prefix(pattern), suffix;
  // Only the last star is replaced: "a*b*c" gives the prefix "a*b" and the suffix "c".
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  if (base.back() != '/') base += '/';
  core::Error last;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = base + prefix + NineRandomDigits() + suffix;
    auto file = fs.OpenFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    // O_EXCL turns a taken name into a failure that IsExist recognises, the only one worth another
    // try; any other, such as a missing directory, is returned at once.
    if (file.ok() || !IsExist(file.error())) return file;
    last = file.error();
  }
  return last;
}

// ---- walk ----

namespace {

// Calls fn for one entry and recurses into directories, a directory before its contents. A
// directory that cannot be listed is reported once, with the error in place of its information.
// SkipDir goes back to the caller, which decides what it covers.
core::Error WalkEntry(Fs& fs, const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  if (!info.IsDir()) return fn(path, info);
  auto entries = fs.ReadDir(path);
  if (!entries.ok()) return fn(path, entries.error());
  if (core::Error err = fn(path, info)) return err;
  for (const FileInfo& entry : *entries) {
    std::string child = Join(path, entry.name);
    // Entries are read again so that the information is current and matches
    // what a later Lstat of the path says.
    auto child_info = fs.Lstat(child);
    if (!child_info.ok()) {
      core::Error err = fn(child, child_info.error());
      if (err && !err.Is(SkipDir)) return err;
      continue;
    }
    core::Error err = WalkEntry(fs, child, *child_info, fn);
    // SkipDir from a directory ends only that directory. From a file it is passed up, which leaves
    // out the remaining entries of the directory holding it.
    if (err && (!child_info->IsDir() || !err.Is(SkipDir))) return err;
  }
  return {};
}

}  // namespace

core::Error Walk(Fs& fs, const std::string& root, const WalkFunc& fn) {
  auto info = fs.Lstat(root);
  core::Error err = info.ok() ? WalkEntry(fs, root, *info, fn) : fn(root, info.error());
  // A SkipDir that reaches the root ends the walk without an error.
  if (err.Is(SkipDir)) return {};
  return err;
}

}  // namespace traskel::base::fs
