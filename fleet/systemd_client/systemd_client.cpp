/*
 * Starts and stops nodes under systemd by running a helper script through a Commander.
 * FindTrustedClient locates the script and checks who can change it, then returns a Client bound
 * to that path. StartNode and StopNode choose the script command from what is already running, and
 * Exec runs it and turns its exit code into a result.
 */
#include "fleet/systemd_client/systemd_client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"

namespace traskel::fleet::systemd_client {
namespace {

std::vector<std::string> ServiceArgs(const char* command, const CommandArgs& args) {
  // The arguments are joined into one quoted word, so the script receives three parameters however
  // many there are: {"--a", "--b"} becomes "--a --b" with the quotes included, and no arguments
  // become a pair of quotes.
  return {command, args.DravikID, base::core::Quote(fmt::format("{}", fmt::join(args.Args, " ")))};
}

}  // namespace

std::vector<std::string> StartNodeService(const CommandArgs& args) {
  return ServiceArgs("start", args);
}

std::vector<std::string> StopNodeService(const CommandArgs& args) {
  return ServiceArgs("stop", args);
}

std::vector<std::string> RestartNodeService(const CommandArgs& args) {
  return ServiceArgs("restart", args);
}

base::core::Result<std::string> Client::Exec(const base::core::ContextPtr& ctx,
                                             const std::vector<std::string>& args) const {
  base::proc::CmdPtr cmd = Comm(ctx, Path, args);
  auto out = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit);
  auto err = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit);
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  base::proc::RunResult run = cmd->Run();
  // Tested before the general failure, so that callers can recognise missing permissions by the
  // error's type.
  if (run.code == kExitCodePermissionDenied) return base::core::Make<SystemCtlPermissionsDenied>();
  if (!run.ok()) {
    return base::core::Wrapf(run.err, "error running plenk-systemd-client: {}\n{}",
                             base::proc::Truncate(base::proc::TrimSpace(out->str())),
                             base::proc::Truncate(base::proc::TrimSpace(err->str())));
  }
  return out->str();
}

base::core::Error Client::StartNode(const base::core::ContextPtr& ctx, bool is_node_running, bool is_service_running,
                                    const CommandArgs& args) const {
  if (is_node_running) return {};
  // The unit can still be active after its node has died, because it is a oneshot with
  // RemainAfterExit. The script refuses to start an active unit, so that case needs a restart.
  auto run = Exec(ctx, is_service_running ? RestartNodeService(args) : StartNodeService(args));
  return run.ok() ? base::core::Error() : run.error();
}

base::core::Error Client::StopNode(const base::core::ContextPtr& ctx, bool is_node_running, bool is_service_running,
                                   const CommandArgs& args) const {
  if (!is_node_running) return {};
  // The script also refuses to stop an inactive unit, so a node running outside systemd is first
  // brought under it. If that start fails, its error is returned and no stop is attempted.
  if (!is_service_running) {
    if (auto start = Exec(ctx, StartNodeService(args)); !start.ok()) return start.error();
  }
  auto stop = Exec(ctx, StopNodeService(args));
  return stop.ok() ? base::core::Error() : stop.error();
}

base::core::Result<Client> NewSystemdClient(const base::core::ContextPtr& ctx, const std::string& path,
                                            const base::proc::Commander& comm) {
  // Just the directory of `path` is used, so a caller may pass any file that sits next to the
  // script.
  std::string script = base::fs::Join(base::fs::Dir(path), kScriptName);
  base::core::Result<std::string> found = base::proc::LookPath(ctx, comm, script);
  if (!found.ok()) return found.error();
  return Client(std::move(script), comm);
}

bool IsServiceRunning(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                      const std::string& node_id) {
  base::proc::CmdPtr cmd = comm(ctx, "systemctl", {"is-active", fmt::format("dravik@{}.service", node_id), "-q"});
  // The exit status is the whole answer, so a systemctl that cannot be run also counts as not
  // running.
  return cmd->Run().ok();
}

std::string UntrustedClientError::Message() const {
  return fmt::format("not running {} as root: {}", path_, reason_);
}

std::string ClientPath(const std::string& tar_install_dir) {
  return base::fs::Join(tar_install_dir.empty() ? "/usr/bin" : tar_install_dir, kScriptName);
}

base::core::Result<Client> FindTrustedClient(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                             const std::string& tar_install_dir) {
  std::string path = ClientPath(tar_install_dir);
  base::core::Result<Client> client = NewSystemdClient(ctx, path, comm);
  if (!client.ok()) return client.error();
  // An empty reason means there is no objection. `path` already ends in the script's name, so the
  // file examined here is the one the client will run.
  if (std::string why = base::proc::WhyNotRootOnly(ctx, comm, path); !why.empty()) {
    return base::core::Make<UntrustedClientError>(path, why);
  }
  return client;
}

}  // namespace traskel::fleet::systemd_client
