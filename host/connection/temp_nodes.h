// Temporary files and directories on the administration host and on remote
// hosts, with one fallback to the system's temporary directory.
#pragma once

#include <string>

#include "base/fs/fs.h"
#include "base/proc/cmd.h"

namespace traskel::host::connection {

// An open new file "<dir>/<prefix><random digits>"; the caller closes and
// removes it. A failure in a given directory is tried once more in the
// system's temporary directory.
base::core::Result<base::fs::FilePtr> CreateLocalTempFile(base::fs::Fs& fs, const std::string& dir,
                                                          const std::string& prefix);

// The same for a new directory (mode 0700); returns its path.
base::core::Result<std::string> CreateLocalTempDir(base::fs::Fs& fs, const std::string& dir, const std::string& prefix);

// `mktemp` on the runner's host (with "--directory" for a directory and
// "--tmpdir=DIR" when `dir` is given); the path it printed.
base::core::Result<std::string> CreateRemoteTempFSNodeWithNoRetry(const base::core::ContextPtr& ctx,
                                                                  const base::proc::Commander& comm,
                                                                  const std::string& dir, bool directory);

// As above; a failure with `dir` given is tried once more without it.
base::core::Result<std::string> CreateRemoteTempFSNode(const base::core::ContextPtr& ctx,
                                                       const base::proc::Commander& comm, const std::string& dir,
                                                       bool directory);

// A temporary file or directory a run makes on a host is named
// "<prefix><machine tag><pid>...": this machine's boot and this process. A
// run that was killed cannot remove what it made; a later run from here knows
// those leftovers by this tag and removes them. RunTag is "<machine tag><pid>".
std::string MachineTag();
std::string RunTag();
// Whether `name` is "<prefix><machine tag><pid>..." of a process of this
// machine that is gone (never this process).
bool IsLeftOfGoneRun(std::string_view name, std::string_view prefix);

}  // namespace traskel::host::connection
