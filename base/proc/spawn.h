// Process creation on Linux with the standard streams, extra descriptors, a
// new session, a user and group switch and a parent-death signal: the C
// library's posix_spawn, or fork and exec for a user switch or a parent-death
// signal (the child then does only async-signal-safe work). Used by ExecCmd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.h"

namespace traskel::base::proc {

struct SpawnCredential {
  uint32_t uid = 0;
  uint32_t gid = 0;
  // The supplementary groups to set, or none to keep this process's.
  std::optional<std::vector<uint32_t>> groups;
};

struct SpawnRequest {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  // Descriptors of this process that become the child's 0, 1, 2, 3, ...
  std::vector<int> fds;
  bool new_session = false;
  std::optional<SpawnCredential> credential;
  int death_signal = 0;
};

// Starts the process; the error is the exec failure of the child ("fork/exec
// PATH: no such file or directory") or of fork itself. Every descriptor of
// this process other than `fds` is closed in the child.
core::Result<pid_t> Spawn(const SpawnRequest& request);

// The supplementary groups of the account with `uid` and primary group `gid`
// (the groups it would get at login); just `gid` when the ID has no account.
std::vector<uint32_t> AccountGroups(uint32_t uid, uint32_t gid);

}  // namespace traskel::base::proc
