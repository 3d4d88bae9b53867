// Tests only: what the set-up's environment validation needs over the test
// world's hosts: a report program of the in-process build on PATH, and a host
// made to fail a validation checker (its transparent huge page mode).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::deploy::world::setup {

// Runs `command` on `host` as the sudo login user; its exit status.
inline int OnHost(const std::string& host, const std::string& command) {
  const std::string ssh =
      "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
      tests::support::SshHosts::Get()->PrivateKey() + " " + tests::support::kSudoUser + "@" +
      tests::support::SshHosts::Get()->Host(host).ipv4 + " '" + command + "'";
  return std::system(ssh.c_str());
}

// Sets the transparent huge page mode of `host` (its private copy of the
// file): "[always] madvise never" fails the transparentHugepage checker,
// "always [madvise] never" passes it.
inline void SetHugePages(const std::string& host, const std::string& selected) {
  ASSERT_EQ(OnHost(host, "echo \"" + selected + "\" | sudo -n tee /sys/kernel/mm/transparent_hugepage/enabled "
                         ">/dev/null"),
            0);
}

// A plenk-report of the in-process program's build first on PATH, for the
// life of the object (the validation runs only a report program with the
// same commit hash).
class SameBuildOnPath {
 public:
  SameBuildOnPath() : old_(std::getenv("PATH")) {
    const char* bin = std::getenv("TRASKEL_BINARY_DIR");
    std::filesystem::copy_file(std::string(bin ? bin : ".") + "/programs/report/world/collect/plenk-report-same-hash",
                               dir_.path() + "/plenk-report");
    ::setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
  }
  ~SameBuildOnPath() { ::setenv("PATH", old_.c_str(), 1); }
  SameBuildOnPath(const SameBuildOnPath&) = delete;
  SameBuildOnPath& operator=(const SameBuildOnPath&) = delete;

 private:
  tests::support::TempDir dir_;
  std::string old_;
};

}  // namespace traskel::programs::deploy::world::setup
