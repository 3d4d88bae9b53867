// Private mounts for tests that change system directories as root: the test
// program enters a mount namespace of its own, and each PrivateMounts lays
// overlays and tmpfs mounts over chosen directories there, checks them, and
// takes them away again. What the code under test writes lands in the
// overlays' upper directories; the machine's own files stay as they were.
//
//   int main(int argc, char** argv) {
//     tests::support::EnterPrivateMountNamespace();   // before any thread starts
//     ...
//   }
//   tests::support::PrivateMounts mounts;
//   mounts.Overlay("/etc", dir / "etc-upper", dir / "etc-work");
//   mounts.Tmpfs("/sys/kernel/mm");
//   if (!mounts.Problem().empty()) GTEST_SKIP() << mounts.Problem();
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace traskel::tests::support {

// Enters a new mount namespace with private propagation. Call from main
// while the process has a single thread; false when not root or when the
// namespace cannot be made private.
bool EnterPrivateMountNamespace();
// Whether EnterPrivateMountNamespace succeeded and this process's mount
// namespace is not the machine's (PID 1's).
bool InPrivateMountNamespace();

// The topmost mount at a mount point, as /proc/self/mountinfo lists it.
struct MountEntry {
  std::string type;
  std::string options;   // the file system's own options
  std::string optional;  // propagation tags ("shared:N", ...)
};
std::optional<MountEntry> TopMount(const std::string& point);

class PrivateMounts {
 public:
  PrivateMounts() = default;
  // Detaches every mount, the last made first.
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // An overlay over `target` whose changes land in `upper` (`work`: its
  // work directory on the same file system); both are made when missing.
  void Overlay(const std::string& target, const std::string& upper, const std::string& work);
  // A tmpfs over `target`.
  void Tmpfs(const std::string& target, const std::string& options = "mode=0755");

  // Why the mounts are not as they must be (outside a private namespace, a
  // mount that failed or is no longer the private top mount at its point);
  // empty when all are in place.
  std::string Problem() const;
  // Whether `path` lies under one of the mount points (textually).
  bool Covers(const std::string& path) const;

 private:
  struct Made {
    std::string target;
    std::string type;
    std::string upper;  // overlays only
  };
  std::vector<Made> made_;
  std::string failed_;
};

}  // namespace traskel::tests::support
