// The fingerprint of a machine's SSH host keys: what tells two registrations
// of one machine apart from two machines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/proc/cmd.h"

namespace traskel::fleet::system {

// The standard output of `ssh-keyscan [-p PORT] -- HOSTNAME` run through
// `exec` (the port only when not 0); a failure reads "ssh-keyscan against
// host <hostname> failed. STDERR: <stderr>".
base::core::Result<std::string> SSHKeyscan(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                           const std::string& hostname, int port);

// The key fields (the third of each line with at least three) of a keyscan
// text, without empty and "#" lines, sorted in byte order.
std::vector<std::string> GetKeys(std::string_view keyscan);

// Lower-case hex SHA-256 of the host's sorted keys concatenated; "host <name>
// does not have ssh host keys" when the scan finds none. Independent of the
// order, type names and host column of the scan.
base::core::Result<std::string> GetHostFingerprint(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                                   const std::string& hostname, int port);

}  // namespace traskel::fleet::system
