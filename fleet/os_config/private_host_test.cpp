/*
 * Sets up a test host whose system directories are covered by mounts, with shell scripts in place
 * of systemctl and lsb_release. The constructor records the machine's files, mounts and checks the
 * views, points PATH at them and fills them; the destructor puts PATH back and compares the
 * machine's files again. Changes made through Write, Remove and MakeDir pass RequireInside, which
 * checks the mounts anew. The scripts and the tests communicate through files in dir_: a call log,
 * failure markers and the text for lsb_release.
 */
#include "fleet/os_config/private_host_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/private_mounts.h"

namespace traskel::fleet::os_config::testing {
namespace {

// The views and what each must be.
constexpr const char* kViews[] = {"/etc", "/usr/bin", "/sys/kernel/mm"};

// What the machine holds at the places the configuration writes, through
// PID 1's view (outside this namespace).
constexpr const char* kWatched[] = {
    "/etc/sysctl.conf",
    "/etc/sysctl.d/90-quarnel.conf",
    "/etc/security/limits.conf",
    "/etc/security/limits.d/20-nproc.conf",
    "/etc/security/limits.d/90-nproc.conf",
    "/etc/systemd/system/quarnelConfigOS.service",
    "/etc/quarnelConfigOS",
    "/etc/os-release",
    "/usr/bin/systemctl",
    "/usr/bin/lsb_release",
    "/sys/kernel/mm/transparent_hugepage/enabled",
    "/sys/kernel/mm/transparent_hugepage/defrag",
    "/sys/kernel/mm/ksm/run",
    "/sys/kernel/mm/ksm/merge_across_nodes",
};

// An empty file gives an empty string; nullopt is for a file that cannot be opened or read.
std::optional<std::string> SlurpPrivateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Expects an absolute path: "/etc/sysctl.conf" gives "/etc", and "/etc" gives "/" rather than an
// empty string.
std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Script fills this in through snprintf, so %1$s becomes the directory and %%s the shell's own %s.
// The call is logged before the failure marker is looked up, so failed calls are recorded too.
const char* const kSystemctlDouble = R"(#!/bin/sh
printf '%%s\n' "$*" >> %1$s/systemctl.calls
if [ -e "%1$s/systemctl.fail-$1" ]; then
  echo "Failed to $1 unit $2" >&2
  exit 1
fi
exit 0
)";

const char* const kLsbReleaseDouble = R"(#!/bin/sh
[ -e %1$s/lsb.out ] || exit 1
cat %1$s/lsb.out
)";

// The filled-in script must fit in 1023 characters, since snprintf cuts off the rest.
std::string Script(const char* format, const std::string& dir) {
  std::vector<char> buf(1024);
  snprintf(buf.data(), buf.size(), format, dir.c_str());
  return buf.data();
}

}  // namespace

PrivateHost::PrivateHost(HostOptions options) {
  if (!tests::support::InPrivateMountNamespace()) {
    why_ = "not in a private mount namespace (the tests need root)";
    return;
  }
  // Taken before the mounts and writes, so that the destructor has the earlier state to compare
  // with.
  machine_before_ = MachineView();
  mounts_.Overlay("/etc", dir_ / "etc-upper", dir_ / "etc-work");
  mounts_.Overlay("/usr/bin", dir_ / "bin-upper", dir_ / "bin-work");
  mounts_.Tmpfs("/sys/kernel/mm");
  why_ = ViewProblem();
  if (!why_.empty()) return;
  // Must be set before the writes below, because RequireInside aborts while ok_ is false.
  ok_ = true;

  // Commands find programs in the views only.
  saved_path_ = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/usr/sbin:/usr/bin", 1);
  // /usr/sbin comes first in PATH and is not one of the views, so a program there would run
  // instead of the double in /usr/bin.
  if (access("/usr/sbin/systemctl", F_OK) == 0 || access("/usr/sbin/lsb_release", F_OK) == 0) {
    ok_ = false;
    why_ = "/usr/sbin holds a program that the views cannot replace";
    return;
  }
  if (options.systemctl) {
    Write("/usr/bin/systemctl", Script(kSystemctlDouble, dir_.path()), 0755);
  } else {
    // In an overlay this hides the machine's program from the view and leaves the lower file in
    // place.
    Remove("/usr/bin/systemctl");
  }
  Write("/usr/bin/lsb_release", Script(kLsbReleaseDouble, dir_.path()), 0755);

  if (options.thp) {
    Write("/sys/kernel/mm/transparent_hugepage/enabled", "always [madvise] never\n");
    Write("/sys/kernel/mm/transparent_hugepage/defrag", "always defer [madvise] never\n");
  }
  Write("/sys/kernel/mm/ksm/run", "0\n");
  Write("/sys/kernel/mm/ksm/merge_across_nodes", "1\n");

  // A known starting point in place of the machine's own files.
  Write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                           "VERSION_ID=\"12\"\nID=debian\n");
  Write("/etc/sysctl.conf", "# machine settings\nkernel.printk = 3 4 1 3\n");
  Write("/etc/security/limits.conf", "# limits\n*               soft    core            0\n");
  for (const char* path : {"/etc/sysctl.d/90-quarnel.conf", "/etc/quarnelConfigOS",
                           "/etc/systemd/system/quarnelConfigOS.service",
                           "/etc/security/limits.d/20-nproc.conf",
                           "/etc/security/limits.d/90-nproc.conf"}) {
    Remove(path);
  }
  MakeDir("/etc/sysctl.d");
  MakeDir("/etc/systemd/system");
  MakeDir("/etc/security/limits.d");
}

PrivateHost::~PrivateHost() {
  if (!saved_path_.empty()) setenv("PATH", saved_path_.c_str(), 1);
  // Empty when the constructor stopped before the snapshot, which leaves nothing to compare.
  if (!machine_before_.empty()) {
    EXPECT_EQ(MachineView(), machine_before_) << "the machine's own files changed";
  }
}

// Reports the first problem only; one from mounts_ itself comes before a missing view.
std::string PrivateHost::ViewProblem() const {
  std::string problem = mounts_.Problem();
  for (const char* view : kViews) {
    if (problem.empty() && !mounts_.Covers(view)) problem = std::string("no private view over ") + view;
  }
  return problem;
}

void PrivateHost::RequireInside(const std::string& path) const {
  auto in_view = [this](const std::string& p) { return mounts_.Covers(p); };
  // The parent is resolved, so that a link cannot lead a change outside.
  char* real = realpath(Dirname(path).c_str(), nullptr);
  // Both the resolved parent and the path as written must be covered. If /etc/x links to /home,
  // /etc/x/f has the real parent /home and is refused. A parent that does not exist resolves to
  // null and is refused too.
  bool inside = real != nullptr && in_view(real) && in_view(path);
  free(real);
  if (!ok_ || !inside || !ViewProblem().empty()) {
    fprintf(stderr, "refusing to change %s outside the private views\n", path.c_str());
    std::abort();
  }
}

void PrivateHost::MakeDir(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  std::string parent = Dirname(path);
  // Parents come first because RequireInside can only resolve a parent that exists: for /etc/a/b
  // with no /etc/a, the recursion makes /etc/a and then this call makes b.
  if (parent != path && access(parent.c_str(), F_OK) != 0) MakeDir(parent);
  RequireInside(path);
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "mkdir " << path << ": " << strerror(errno);
  }
}

void PrivateHost::Write(const std::string& path, const std::string& content, mode_t perm) {
  MakeDir(Dirname(path));
  Remove(path);
  RequireInside(path);
  // O_EXCL makes the open fail if anything, even a link, is at the path again after Remove.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) {
    ADD_FAILURE() << "create " << path << ": " << strerror(errno);
    return;
  }
  bool written = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
  // The umask can take bits away at open: 0755 under umask 077 creates 0700, and this restores
  // 0755.
  fchmod(fd, perm);
  close(fd);
  if (!written) ADD_FAILURE() << "write " << path;
}

void PrivateHost::Remove(const std::string& path) {
  RequireInside(path);
  struct stat st;
  // lstat sees a link itself, so the link goes and its target stays. A missing path is no failure,
  // while a directory must be empty for rmdir.
  if (lstat(path.c_str(), &st) != 0) return;
  int rc = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
  if (rc != 0) ADD_FAILURE() << "remove " << path << ": " << strerror(errno);
}

std::optional<std::string> PrivateHost::Read(const std::string& path) const {
  return SlurpPrivateFile(path);
}

std::optional<FileStat> PrivateHost::Stat(const std::string& path) const {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file type and keeps the permission and set-id bits: 0100644 becomes 0644.
  return FileStat{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

void PrintTo(const FileStat& stat, std::ostream* os) {
  *os << "uid " << stat.uid << " gid " << stat.gid << " mode " << std::oct << stat.perm
      << std::dec;
}

std::vector<std::string> PrivateHost::SystemctlCalls() const {
  std::vector<std::string> calls;
  std::ifstream in(dir_ / "systemctl.calls");
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

// Only the marker's existence counts: after FailSystemctl("enable") the double exits 1 for enable
// and still succeeds for unmarked verbs.
void PrivateHost::FailSystemctl(const std::string& verb) {
  std::ofstream(dir_ / ("systemctl.fail-" + verb)) << "";
}

void PrivateHost::SetLsbRelease(const std::string& output) {
  std::ofstream(dir_ / "lsb.out", std::ios::binary) << output;
}

std::map<std::string, std::string> PrivateHost::MachineView() const {
  std::map<std::string, std::string> view;
  for (const char* path : kWatched) {
    // PID 1's root leads out of this mount namespace, past the views.
    std::string outside = std::string("/proc/1/root") + path;
    struct stat st;
    if (lstat(outside.c_str(), &st) != 0) {
      view[path] = "(missing)";
    } else if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
      // Regular files below 1048576 bytes are compared by content; larger files, links and
      // directories by mode, size and modification time.
      view[path] = SlurpPrivateFile(outside).value_or("(unreadable)");
    } else {
      view[path] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
  }
  return view;
}

}  // namespace traskel::fleet::os_config::testing
