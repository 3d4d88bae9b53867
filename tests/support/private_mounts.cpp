/*
 * Lays mounts over directories inside a private mount namespace and checks them against the
 * kernel's mount table. A process-wide flag, set once the namespace is fully private, gates both
 * kinds of mount, so EnterPrivateMountNamespace has to succeed first. Overlay and Tmpfs return
 * nothing: a success goes into made_, a failure adds to failed_, and Problem turns both into one
 * answer. The destructor works through made_ too.
 */
#include "tests/support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace traskel::tests::support {
namespace {

bool g_private_namespace = false;

std::string ReadLink(const std::string& path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  return n < 0 ? "" : std::string(buf, n);
}

}  // namespace

bool EnterPrivateMountNamespace() {
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Without this, mounts made here could reach the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Set last: if making the mounts private fails, the process is already in the new namespace, but
  // Overlay and Tmpfs still refuse.
  g_private_namespace = true;
  return true;
}

bool InPrivateMountNamespace() {
  return g_private_namespace && ReadLink("/proc/self/ns/mnt") != ReadLink("/proc/1/ns/mnt");
}

std::optional<MountEntry> TopMount(const std::string& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::optional<MountEntry> found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> before;
    std::string field;
    while (fields >> field && field != "-") before.push_back(field);
    MountEntry entry;
    std::string source;
    fields >> entry.type >> source >> entry.options;
    // A line such as "40 30 0:35 / /etc rw shared:5 - tmpfs tmpfs rw" gives before[4] = "/etc" and
    // before[6] = "shared:5"; the type and options follow the dash. A later match replaces an
    // earlier one, so the last line listed wins.
    if (before.size() < 6 || before[4] != point) continue;
    for (size_t i = 6; i < before.size(); ++i) entry.optional += before[i] + " ";
    found = entry;
  }
  return found;
}

PrivateMounts::~PrivateMounts() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    // MNT_DETACH takes the mount out of the tree even while files on it are open.
    if (umount2(it->target.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "umount " << it->target << ": " << strerror(errno);
    }
  }
}

void PrivateMounts::Overlay(const std::string& target, const std::string& upper, const std::string& work) {
  if (!InPrivateMountNamespace()) {
    failed_ += "not in a private mount namespace; ";
    return;
  }
  mkdir(upper.c_str(), 0755);
  mkdir(work.c_str(), 0755);
  // The directory is its own lower layer, so its present contents show through the overlay.
  std::string options = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
    failed_ += "mount " + target + ": " + strerror(errno) + "; ";
    return;
  }
  made_.push_back({target, "overlay", upper});
}

void PrivateMounts::Tmpfs(const std::string& target, const std::string& options) {
  if (!InPrivateMountNamespace()) {
    failed_ += "not in a private mount namespace; ";
    return;
  }
  if (mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    failed_ += "mount " + target + ": " + strerror(errno) + "; ";
    return;
  }
  made_.push_back({target, "tmpfs", ""});
}

std::string PrivateMounts::Problem() const {
  if (!failed_.empty()) return failed_;
  if (!InPrivateMountNamespace()) return "not in a private mount namespace";
  for (const Made& m : made_) {
    std::optional<MountEntry> top = TopMount(m.target);
    // An overlay must also name its own upper directory, so a different overlay laid on top is
    // noticed.
    bool right = top && top->optional.find("shared:") == std::string::npos && top->type == m.type &&
                 (m.upper.empty() || top->options.find("upperdir=" + m.upper) != std::string::npos);
    if (!right) return "no private view over " + m.target;
  }
  return "";
}

bool PrivateMounts::Covers(const std::string& path) const {
  for (const Made& m : made_) {
    // The added slash keeps "/etcetera" from counting as under "/etc".
    if (path == m.target || path.rfind(m.target + "/", 0) == 0) return true;
  }
  return false;
}

}  // namespace traskel::tests::support
