/*
 * Drives a node's systemd service through a helper script run by a commander, and checks who could
 * have altered that script before handing out a client for it. FindTrustedClient derives the
 * script's path, lets NewSystemdClient look it up, then reads owner and mode of the script and the
 * directories above it with StatPaths and judges each with Distrust. StartNode and StopNode turn
 * the state of node and service into script calls, which go through Exec. IsServiceRunning asks
 * systemctl directly and needs no client.
 */
#include "traskel/systemd_client/systemd_client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "util/commander_util/commander_util.h"
#include "util/commander_util/output.h"
#include "util/core/stream.h"
#include "util/core/textcompat.h"
#include "util/fs/fs.h"

namespace traskel::systemd_client {
namespace {

// Yields three elements: the verb, the node ID and one quoted string holding all of Args, so {"a",
// "b"} travels as Quote("a b"). The third element is there even when Args is empty.
std::vector<std::string> ServiceArgs(const char* command, const CommandArgs& args) {
  return {command, args.DravikID, util::Quote(fmt::format("{}", fmt::join(args.Args, " ")))};
}

// One line of `stat -c '%u %a %F'`: owner, permission bits, file type.
struct Stat {
  long uid = -1;
  unsigned mode = 0;
  std::string type;
};

util::Result<std::vector<Stat>> StatPaths(const util::ContextPtr& ctx,
                                          const commander::Commander& comm,
                                          const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"-c", "%u %a %F", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  // stat does not follow symbolic links, so a link among `paths` is reported as "symbolic link"
  // and Distrust refuses it by type.
  commander::CmdPtr cmd = comm(ctx, "stat", args);
  cmd->SetBinaryOutput();
  commander_util::Output out = commander_util::RunAndGetOutput(*cmd);
  if (out.err) return out.err;
  std::vector<Stat> stats;
  std::string_view text = out.out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string line = commander_util::TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    Stat st;
    char* rest = nullptr;
    // For "0 755 directory", strtol reads 0 and stops before " 755"; strtoul reads that in base 8,
    // as %a prints octal, and leaves " directory". Taking the whole rest keeps types of several
    // words intact.
    st.uid = std::strtol(line.c_str(), &rest, 10);
    st.mode = static_cast<unsigned>(std::strtoul(rest, &rest, 8));
    st.type = commander_util::TrimSpace(rest);
    stats.push_back(std::move(st));
  }
  // FindTrustedClient pairs results with paths by index, so a missing or surplus line must fail
  // here.
  if (stats.size() != paths.size()) {
    return util::Errorf("unexpected output of stat: {}", util::Quote(out.out));
  }
  return stats;
}

// Why `st` of `path` lets someone but root change what it holds; empty when
// nothing does. `is_file` for the script itself, `strict` where even the
// sticky bit does not make a writable directory safe.
std::string Distrust(const std::string& path, const Stat& st, bool is_file, bool strict) {
  // A prefix is compared for files because stat calls an empty one "regular empty file".
  bool type_ok = is_file ? st.type.starts_with("regular") : st.type == "directory";
  if (!type_ok) return fmt::format("{} is a {}", path, st.type);
  if (st.uid != 0) return fmt::format("{} is owned by user ID {}, not root", path, st.uid);
  // 022 selects the write bits of group and others, 01000 the sticky bit. The sticky bit keeps
  // users from renaming or deleting entries of others, so a directory with mode 1777 passes higher
  // up; with `strict` it is refused, since new files could still be put there.
  bool writable = (st.mode & 022) != 0;
  bool sticky = (st.mode & 01000) != 0;
  if (writable && (is_file || strict || !sticky)) {
    return fmt::format("{} is writable by group or others (mode {:o})", path, st.mode);
  }
  return "";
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
  auto out = std::make_shared<util::StringWriter>();
  auto err = std::make_shared<util::StringWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  commander::RunResult run = cmd->Run();
  // Tested ahead of the general failure so that callers can recognise this case by its error type.
  if (run.code == kExitCodePermissionDenied) return util::Make<SystemCtlPermissionsDenied>();
  if (!run.ok()) {
    return util::Wrapf(run.err, "error running plenk-systemd-client: {}\n{}",
                       commander_util::TrimSpace(out->str()),
                       commander_util::TrimSpace(err->str()));
  }
  return out->str();
}

util::Error Client::StartNode(const util::ContextPtr& ctx, bool is_node_running,
                              bool is_service_running, const CommandArgs& args) const {
  if (is_node_running) return {};
  // The service can be active while the node is down. systemd does nothing for a start of an
  // active unit, hence the restart.
  auto run = Exec(ctx, is_service_running ? RestartNodeService(args) : StartNodeService(args));
  return run.ok() ? util::Error() : run.error();
}

util::Error Client::StopNode(const util::ContextPtr& ctx, bool is_node_running,
                             bool is_service_running, const CommandArgs& args) const {
  if (!is_node_running) return {};
  // A node can run while its service is inactive, and systemd has nothing to stop in an inactive
  // unit. The service is therefore started first; if that fails, no stop is attempted.
  if (!is_service_running) {
    if (auto start = Exec(ctx, StartNodeService(args)); !start.ok()) return start.error();
  }
  auto stop = Exec(ctx, StopNodeService(args));
  return stop.ok() ? util::Error() : stop.error();
}

util::Result<Client> NewSystemdClient(const util::ContextPtr& ctx, const std::string& path,
                                      const commander::Commander& comm) {
  // Only the directory of `path` counts: the script is expected beside whatever program `path`
  // names, and passing the script's own path works as well.
  std::string script = util::fs::Join(util::fs::Dir(path), kScriptName);
  util::Result<std::string> found = commander_util::CmdLookPath(ctx, comm, script);
  if (!found.ok()) return found.error();
  return Client(std::move(script), comm);
}

bool IsServiceRunning(const util::ContextPtr& ctx, const commander::Commander& comm,
                      const std::string& node_id) {
  // is-active exits with 0 only for an active unit. A systemctl that cannot be run therefore also
  // reads as not running.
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
  // Must come before the loop below: going up from a relative path does not arrive at "/", so the
  // loop would not end.
  if (!path.starts_with('/')) {
    return util::Make<UntrustedClientError>(path, "its path is not absolute");
  }
  // The script, its directory and every directory above it up to "/".
  std::vector<std::string> chain = {path};
  while (chain.back() != "/") chain.push_back(util::fs::Dir(chain.back()));
  util::Result<std::vector<Stat>> stats = StatPaths(ctx, comm, chain);
  if (!stats.ok()) {
    return util::Make<UntrustedClientError>(path, "its owner and mode cannot be read: " +
                                                      stats.error().Message());
  }
  // For a script in /usr/bin, index 0 is the script, 1 is /usr/bin, 2 is /usr and 3 is "/". Only
  // index 1 gets the strict rule. The first objection ends the check.
  for (size_t i = 0; i < chain.size(); ++i) {
    std::string why = Distrust(chain[i], (*stats)[i], i == 0, i == 1);
    if (!why.empty()) return util::Make<UntrustedClientError>(path, why);
  }
  return client;
}

}  // namespace traskel::systemd_client
