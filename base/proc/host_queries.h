// Small questions asked of a host by running a standard tool there: what a
// variable holds, who the user is, the working directory, where a link points,
// and the systemctl calls that switch a unit on and off (where a program is:
// base::proc::LookPath, base/proc/look_path.h).
// Each works locally, over SSH and through sudo alike, depending only on the
// commander passed in.
#pragma once

#include <string>
#include <vector>

#include "base/proc/cmd.h"
#include "base/proc/run_output.h"

namespace traskel::base::proc {

// "%q not found": a program that a look-up did not find.
class FileNotFoundError final : public core::ErrorInfo {
 public:
  explicit FileNotFoundError(std::string name) : name_(std::move(name)) {}
  std::string Message() const override;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};
core::Error NewFileNotFoundError(const std::string& name);

// `printenv KEY`, trimmed; fails ("unable to printenv "KEY"") for a variable
// that is not set.
core::Result<std::string> CmdPrintenv(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& key);
core::Result<std::string> CmdPrintenvPath(const core::ContextPtr& ctx, const proc::Commander& comm);
core::Result<std::string> CmdPrintenvTmpDir(const core::ContextPtr& ctx, const proc::Commander& comm);
core::Result<std::string> CmdPrintenvSudoUser(const core::ContextPtr& ctx, const proc::Commander& comm);
core::Result<std::string> CmdPrintenvUser(const core::ContextPtr& ctx, const proc::Commander& comm);
// TMPDIR of the host, or "/tmp" when it cannot be read.
std::string ResolveTmpDir(const core::ContextPtr& ctx, const proc::Commander& comm);

// Whether `path` is an executable regular file on the host.
bool ValidExecutable(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& path);
core::Result<std::string> GetWorkDir(const core::ContextPtr& ctx, const proc::Commander& comm);
// The canonical target of `link`, not trimmed.
core::Result<std::string> Readlink(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& link);
// The invoking user: SUDO_USER, else USER, else `whoami`.
core::Result<std::string> Whoami(const core::ContextPtr& ctx, const proc::Commander& comm);

core::Error EnableService(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& service_path);
core::Error DisableService(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& service_name);
bool IsSystemctlEnabled(const core::ContextPtr& ctx, const proc::Commander& comm);

// Why someone but root could change the file at `path` on the host, or what
// it runs: it must be a regular file owned by root and writable by nobody
// else, in a directory owned by root and writable by nobody else, below
// directories that nobody but root can change (others may write only where
// the sticky bit is set); the path must be absolute. Read with one
// `stat -c '%u %a %F'` over the whole chain. Empty when only root can.
std::string WhyNotRootOnly(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& path);

// The command that unpacks a tar stream from standard input into the
// directory of `destination`, keeping absolute member names.
std::vector<std::string> SendTarArgs(const std::string& destination);

}  // namespace traskel::base::proc
