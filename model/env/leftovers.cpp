/*
 * Cleans up after runs that ended without doing so themselves, using advisory file locks as the
 * sign of life. A run locks a file in its session directory and one per note, and the kernel drops
 * those locks when the process ends; a later run that can take such a lock concludes that the
 * holder is gone. Temporary files carry no lock, so they are judged by name, owner, age and a scan
 * of `/proc` instead. Failures along the way mostly leave the item in place.
 */
#include "model/env/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/io/api.h"
#include "model/env/env.h"

namespace traskel::model::env {
namespace {

namespace stdfs = std::filesystem;

// A `count` of 0 accepts any length but zero; otherwise the length must match exactly, so "12"
// fails for a count of 9.
bool AllDigits(std::string_view s, size_t count) {
  if (s.size() != count && count != 0) return false;
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Whether `path` is this user's, and how many seconds ago it last changed.
bool OwnedAge(const std::string& path, bool want_dir, double* age) {
  struct stat st;
  // lstat looks at a symbolic link itself, so a link to a directory or file passes neither type
  // test below and is never taken for a leftover.
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  *age = std::difftime(std::time(nullptr), st.st_mtime);
  return true;
}

// Every file that a process of this machine (that this user may look into)
// holds open.
std::set<std::string> OpenFiles() {
  std::set<std::string> open;
  std::error_code ec;
  for (const auto& proc : stdfs::directory_iterator("/proc", ec)) {
    // Process directories are the entries of `/proc` named by digits alone; 0 lets the ID have any
    // length.
    if (!AllDigits(proc.path().filename().string(), 0)) continue;
    std::error_code fd_ec;
    // For a process whose descriptors this user may not list, the iterator starts at its end and
    // `fd_ec` takes the error, so the scan goes on with the next process.
    for (const auto& fd : stdfs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      stdfs::path target = stdfs::read_symlink(fd.path(), link_ec);
      if (!link_ec) open.insert(target.string());
    }
  }
  return open;
}

}  // namespace

bool MarkSessionDirOwned(base::io::Logger& io, const std::string& session_dir) {
  std::string path = session_dir + "/" + kSessionOwnerFile;
  // Never closed: the lock ends with the process, however it ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // With O_CREAT, ENOENT means that the directory itself is missing, which the caller must learn;
  // other failures are logged and still answer true.
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    io.Debugf("could not mark the session directory {} as this run's", session_dir);
    if (fd >= 0) ::close(fd);
  }
  return true;
}

void RemoveStaleSessionDirs(base::io::Logger& io, const std::string& runtime_dir, std::chrono::seconds unmarked_age) {
  const std::string prefix = kAppName;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(runtime_dir, ec)) {
    std::string name = entry.path().filename().string();
    // With the prefix "quarneldb-traskel", "quarneldb-traskel12" is passed over because "12" is
    // not nine digits long.
    if (name.rfind(prefix, 0) != 0 || !AllDigits(name.substr(prefix.size()), 9)) continue;
    std::string dir = entry.path().string();
    double age = 0;
    if (!OwnedAge(dir, true, &age)) continue;
    std::string owner = dir + "/" + kSessionOwnerFile;
    // A symbolic link under the owner's name fails with an error other than ENOENT, so the
    // directory is skipped below rather than treated as unmarked.
    int fd = ::open(owner.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool stale;
    if (fd >= 0) {
      // The owner holds the lock while it runs.
      stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
    } else if (errno != ENOENT) {
      // The owner file may exist but cannot be opened, so nothing is known about its owner and the
      // directory stays.
      continue;
    } else if (::rmdir(dir.c_str()) == 0) {
      // Empty: made by a run that died before it could mark it. A live
      // owner finds it gone and makes another.
      io.Debugf("removed the stale session directory {}", dir);
      continue;
    } else {
      // The directory has content but no owner file, so only its age is left to judge by: with the
      // default of 24 hours, one changed 3600 seconds ago stays and one changed 172800 seconds ago
      // goes.
      stale = age > static_cast<double>(unmarked_age.count());
    }
    if (!stale) continue;
    std::error_code rm_ec;
    stdfs::remove_all(dir, rm_ec);
    if (rm_ec) {
      io.Debugf("failed to remove the stale session directory {}: {}", dir, rm_ec.message());
    } else {
      io.Debugf("removed the stale session directory {}", dir);
    }
  }
}

void RemoveStaleTempFiles(base::io::Logger& io, const std::vector<std::string>& targets, std::chrono::seconds min_age) {
  std::vector<std::string> candidates;
  for (const std::string& target : targets) {
    if (target.empty()) continue;
    stdfs::path path(target);
    std::string base = path.filename().string();
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(path.parent_path(), ec)) {
      std::string name = entry.path().filename().string();
      // The strict length test leaves out the target itself, whose name is the base with nothing
      // after it.
      if (name.size() <= base.size() || name.rfind(base, 0) != 0) continue;
      if (!AllDigits(name.substr(base.size()), 0)) continue;
      double age = 0;
      if (!OwnedAge(entry.path().string(), false, &age)) continue;
      if (age >= static_cast<double>(min_age.count())) candidates.push_back(entry.path().string());
    }
  }
  // Walking every process's descriptors is costly, so it is done only when there is something to
  // check, and once for all targets together.
  if (candidates.empty()) return;
  std::set<std::string> open = OpenFiles();
  for (const std::string& file : candidates) {
    // The match is textual, and `/proc` reports absolute paths, so a target has to be given in
    // that form for its open files to be recognized.
    if (open.contains(file)) continue;
    if (::unlink(file.c_str()) == 0) {
      io.Debugf("removed the stale temporary file {}", file);
    }
  }
}

namespace {

// Includes the dot, because it is compared with `extension()`; a file still named ".new" therefore
// never matches.
constexpr const char* kNoteSuffix = ".note";

}  // namespace

std::unique_ptr<RunNote> RunNote::Write(base::io::Logger& io, const std::string& dir, const std::string& what) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  // Written and locked under a name no reader takes, then put in place: a
  // reader never sees a note unlocked while its maker lives.
  // A live process's ID is its own; with the time and a count, a note's
  // name is never another's.
  static std::atomic<unsigned> count = 0;
  // For process 1234 at time 1700000000, the first note becomes "1234-1700000000-0.new" and then
  // "1234-1700000000-0.note".
  const std::string path =
      dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(count++);
  const std::string writing = path + ".new";
  int fd = ::open(writing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The order matters: lock, write, then rename. The lock belongs to the open file and not to its
  // name, so it survives the rename, and the note appears under its final name complete and
  // already locked.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::write(fd, what.data(), what.size()) != static_cast<ssize_t>(what.size()) ||
      ::rename(writing.c_str(), (path + kNoteSuffix).c_str()) != 0) {
    io.Debugf("could not note {} in {}", what, dir);
    if (fd >= 0) ::close(fd);
    ::unlink(writing.c_str());
    return nullptr;
  }
  // The note takes over the descriptor, and with it the lock. The constructor is private, so
  // `make_unique` could not call it.
  return std::unique_ptr<RunNote>(new RunNote(path + kNoteSuffix, fd));
}

// Removes the file while the lock is still held, so no other run can pick the note up in between;
// the descriptor stays open until the destructor.
void RunNote::Done() {
  ::unlink(path_.c_str());
  path_.clear();
}

RunNote::~RunNote() { ::close(fd_); }

void FinishDeadRunNotes(base::io::Logger& io, const std::string& dir,
                        const std::function<bool(const std::string&)>& finish) {
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const std::string path = entry.path().string();
    double age = 0;
    if (entry.path().extension() != kNoteSuffix || !OwnedAge(path, false, &age)) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Its maker holds the lock while it lives.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    std::string what;
    char buffer[4096];
    // Reads in pieces of up to 4096 bytes and starts no further read once 65536 bytes are
    // gathered, which bounds the memory a huge file can take.
    for (ssize_t n; what.size() < (1 << 16) && (n = ::read(fd, buffer, sizeof buffer)) > 0;) what.append(buffer, n);
    // `finish` runs under the lock, so a second run doing the same cleanup skips this note
    // meanwhile. On false the note stays, and closing the descriptor frees it for a later attempt.
    if (finish(what)) {
      ::unlink(path.c_str());
      io.Debugf("removed what a run that died left: {}", what);
    }
    ::close(fd);
  }
}

}  // namespace traskel::model::env
