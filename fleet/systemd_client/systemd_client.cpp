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

namespace traskel::systemd_client {
namespace {

std::vector<std::string> ServiceArgs(const char* command, const CommandArgs& args) {
  return {command, args.DravikID, util::Quote(fmt::format("{}", fmt::join(args.Args, " ")))};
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

util::Result<std::string> Client::Exec(const util::ContextPtr& ctx,
                                       const std::vector<std::string>& args) const {
  commander::CmdPtr cmd = Comm(ctx, Path, args);
  auto out = std::make_shared<util::LimitedWriter>(commander::kErrorOutputLimit);
  auto err = std::make_shared<util::LimitedWriter>(commander::kErrorOutputLimit);
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  commander::RunResult run = cmd->Run();
  if (run.code == kExitCodePermissionDenied) return util::Make<SystemCtlPermissionsDenied>();
  if (!run.ok()) {
    return util::Wrapf(run.err, "error running plenk-systemd-client: {}\n{}",
                       commander::Truncate(commander::TrimSpace(out->str())),
                       commander::Truncate(commander::TrimSpace(err->str())));
  }
  return out->str();
}

util::Error Client::StartNode(const util::ContextPtr& ctx, bool is_node_running,
                              bool is_service_running, const CommandArgs& args) const {
  if (is_node_running) return {};
  auto run = Exec(ctx, is_service_running ? RestartNodeService(args) : StartNodeService(args));
  return run.ok() ? util::Error() : run.error();
}

util::Error Client::StopNode(const util::ContextPtr& ctx, bool is_node_running,
                             bool is_service_running, const CommandArgs& args) const {
  if (!is_node_running) return {};
  if (!is_service_running) {
    if (auto start = Exec(ctx, StartNodeService(args)); !start.ok()) return start.error();
  }
  auto stop = Exec(ctx, StopNodeService(args));
  return stop.ok() ? util::Error() : stop.error();
}

util::Result<Client> NewSystemdClient(const util::ContextPtr& ctx, const std::string& path,
                                      const commander::Commander& comm) {
  std::string script = util::fs::Join(util::fs::Dir(path), kScriptName);
  util::Result<std::string> found = commander::LookPath(ctx, comm, script);
  if (!found.ok()) return found.error();
  return Client(std::move(script), comm);
}

bool IsServiceRunning(const util::ContextPtr& ctx, const commander::Commander& comm,
                      const std::string& node_id) {
  commander::CmdPtr cmd =
      comm(ctx, "systemctl", {"is-active", fmt::format("dravik@{}.service", node_id), "-q"});
  return cmd->Run().ok();
}

std::string UntrustedClientError::Message() const {
  return fmt::format("not running {} as root: {}", path_, reason_);
}

std::string ClientPath(const std::string& tar_install_dir) {
  return util::fs::Join(tar_install_dir.empty() ? "/usr/bin" : tar_install_dir, kScriptName);
}

util::Result<Client> FindTrustedClient(const util::ContextPtr& ctx,
                                       const commander::Commander& comm,
                                       const std::string& tar_install_dir) {
  std::string path = ClientPath(tar_install_dir);
  util::Result<Client> client = NewSystemdClient(ctx, path, comm);
  if (!client.ok()) return client.error();
  if (std::string why = commander::WhyNotRootOnly(ctx, comm, path); !why.empty()) {
    return util::Make<UntrustedClientError>(path, why);
  }
  return client;
}

}  // namespace traskel::systemd_client
