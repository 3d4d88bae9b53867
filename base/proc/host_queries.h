// Small questions asked of a host by running a standard tool there: what a
// variable holds, who the user is, the working directory, where a link points,
// and the systemctl calls that switch a unit on and off (where a program is:
// commander::LookPath, base/proc/look_path.h).
// Each works locally, over SSH and through sudo alike, depending only on the
// commander passed in.
#pragma once

#include <string>
#include <vector>

#include "base/proc/cmd.h"
#include "base/proc/run_output.h"

namespace commander {

// "%q not found": a program that a look-up did not find.
class FileNotFoundError final : public util::ErrorInfo {
 public:
  explicit FileNotFoundError(std::string name) : name_(std::move(name)) {}
  std::string Message() const override;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};
util::Error NewFileNotFoundError(const std::string& name);

// `printenv KEY`, trimmed; fails ("unable to printenv "KEY"") for a variable
// that is not set.
util::Result<std::string> CmdPrintenv(const util::ContextPtr& ctx,
                                      const commander::Commander& comm, const std::string& key);
util::Result<std::string> CmdPrintenvPath(const util::ContextPtr& ctx,
                                          const commander::Commander& comm);
util::Result<std::string> CmdPrintenvTmpDir(const util::ContextPtr& ctx,
                                            const commander::Commander& comm);
util::Result<std::string> CmdPrintenvSudoUser(const util::ContextPtr& ctx,
                                              const commander::Commander& comm);
util::Result<std::string> CmdPrintenvUser(const util::ContextPtr& ctx,
                                          const commander::Commander& comm);
// TMPDIR of the host, or "/tmp" when it cannot be read.
std::string ResolveTmpDir(const util::ContextPtr& ctx, const commander::Commander& comm);

// Whether `path` is an executable regular file on the host.
bool ValidExecutable(const util::ContextPtr& ctx, const commander::Commander& comm,
                     const std::string& path);
util::Result<std::string> GetWorkDir(const util::ContextPtr& ctx,
                                     const commander::Commander& comm);
// The canonical target of `link`, not trimmed.
util::Result<std::string> Readlink(const util::ContextPtr& ctx, const commander::Commander& comm,
                                   const std::string& link);
// The invoking user: SUDO_USER, else USER, else `whoami`.
util::Result<std::string> Whoami(const util::ContextPtr& ctx, const commander::Commander& comm);

util::Error EnableService(const util::ContextPtr& ctx, const commander::Commander& comm,
                          const std::string& service_path);
util::Error DisableService(const util::ContextPtr& ctx, const commander::Commander& comm,
                           const std::string& service_name);
bool IsSystemctlEnabled(const util::ContextPtr& ctx, const commander::Commander& comm);

// Why someone but root could change the file at `path` on the host, or what
// it runs: it must be a regular file owned by root and writable by nobody
// else, in a directory owned by root and writable by nobody else, below
// directories that nobody but root can change (others may write only where
// the sticky bit is set); the path must be absolute. Read with one
// `stat -c '%u %a %F'` over the whole chain. Empty when only root can.
std::string WhyNotRootOnly(const util::ContextPtr& ctx, const commander::Commander& comm,
                           const std::string& path);

// The command that unpacks a tar stream from standard input into the
// directory of `destination`, keeping absolute member names.
std::vector<std::string> SendTarArgs(const std::string& destination);

}  // namespace commander
