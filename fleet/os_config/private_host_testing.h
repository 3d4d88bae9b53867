// A private view of this machine for tests that configure it as root.
//
// The test process enters a mount namespace of its own (from main, before any
// thread starts: tests::support::EnterPrivateMountNamespace). Each PrivateHost then mounts an
// overlay over /etc and over /usr/bin and a tmpfs over /sys/kernel/mm, and
// checks that all three are in place before it writes anything: what the code
// under test writes lands in the host's upper directories, and the machine's
// own files stay as they were (compared through PID 1's view at the end).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace traskel::fleet::os_config::testing {

struct HostOptions {
  // A systemctl double at /usr/bin/systemctl that records its calls; without
  // it the host has no systemctl at all.
  bool systemctl = true;
  // /sys/kernel/mm/transparent_hugepage with enabled and defrag.
  bool thp = true;
};

struct FileStat {
  uid_t uid;
  gid_t gid;
  mode_t perm;
  bool operator==(const FileStat&) const = default;
};
void PrintTo(const FileStat& stat, std::ostream* os);

class PrivateHost {
 public:
  explicit PrivateHost(HostOptions options = {});
  ~PrivateHost();
  PrivateHost(const PrivateHost&) = delete;
  PrivateHost& operator=(const PrivateHost&) = delete;

  // Whether the views are mounted and checked; a test must stop otherwise.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // Changes inside the views only: a path elsewhere, or a host that is not
  // ok, aborts the test program. Write replaces a file or link (never
  // writing through it) and makes missing parent directories.
  void Write(const std::string& path, const std::string& content, mode_t perm = 0644);
  void Remove(const std::string& path);
  void MakeDir(const std::string& path);

  std::optional<std::string> Read(const std::string& path) const;
  std::optional<FileStat> Stat(const std::string& path) const;

  // The systemctl double: its calls, one line of arguments each, and verbs
  // that it fails (exit status 1).
  std::vector<std::string> SystemctlCalls() const;
  void FailSystemctl(const std::string& verb);
  // What `lsb_release` prints; it fails until this is set.
  void SetLsbRelease(const std::string& output);

  std::string EtcUpper() const { return dir_ / "etc-upper"; }

 private:
  // Why the views are not as they must be; empty when they are.
  std::string ViewProblem() const;
  void RequireInside(const std::string& path) const;
  std::map<std::string, std::string> MachineView() const;

  tests::support::TempDir dir_;
  tests::support::PrivateMounts mounts_;  // taken away before dir_
  std::map<std::string, std::string> machine_before_;
  std::string saved_path_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace traskel::fleet::os_config::testing
