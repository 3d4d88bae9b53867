// Tests only: what a test that installed the test world's server packages
// on its hosts runs there when it ends.
#pragma once

#include <string>

namespace traskel::tests::support {

// A shell command for the sudo login user of a world host that deletes every
// node there (stopping it first) and then purges every server package, so
// that the host is again one without a server. The nodes go first: the
// packages bring the dravikctl that deletes them. Nothing it meets fails it.
inline std::string RemoveServersCommand() {
  return "sudo -n -u dravik dravikctl --yes delete-node --all --stop >/dev/null 2>&1; "
         "sudo -n dpkg --purge $(dpkg-query --show --showformat '${Package}\\n' 'quarneldb-server*' "
         "'dravik-server*' 2>/dev/null) >/dev/null 2>&1; true";
}

// A patch of the simulated cluster (dravik-sim cluster patch) that takes
// away what a set-up made there: its members, databases, per-node variables
// and an upgrade's lock.
inline constexpr const char* kClusterWithoutMembers =
    R"({"members": [], "databases": [], "nodeVariables": {}, "upgradeLocked": false})";

}  // namespace traskel::tests::support
