#include "host/connection/privileged.h"

#include <chrono>
#include <memory>

#include "base/crypto/uuid.h"
#include "base/proc/run_output.h"
#include "host/connection/temp_nodes.h"

namespace traskel::host::connection {
namespace {

// Clean-up still runs when the operation's context has ended, bounded by a
// context of its own.
constexpr auto kCleanupTimeout = std::chrono::seconds(30);

// The name of the content inside the private directory.
constexpr const char* kContentName = "content";

// The content arrives on standard input after the line $3 (a password that
// sudo did not ask for may come first), into a fresh private directory
// (mode 0700) of the escalated user, which nobody else can enter, and is
// installed from there with the mode $1 at the path $2. The directory goes
// on every way out, a hang-up or an interrupt included.
constexpr const char* kWriteScript =
    "f=; while IFS= read -r l; do if [ \"$l\" = \"$3\" ]; then f=1; break; fi; done; [ -n \"$f\" ] || exit 1; "
    "umask 077; d=$(mktemp -d) || exit 1; trap 'rm -rf \"$d\"' EXIT; trap 'exit 1' HUP INT TERM PIPE; "
    "cat >\"$d/content\" && install -T -m \"$1\" \"$d/content\" \"$2\"";

base::core::Error Install(const base::core::ContextPtr& ctx, const base::proc::Commander& run,
                          const std::string& source, const std::string& path, Mode perm) {
  // -T: a directory at `path` is an error, not a place to put the file into.
  base::proc::CmdPtr cmd = run(ctx, "install", {"-T", "-m", ModeText(perm), PathOperand(source), PathOperand(path)});
  cmd->SetBinaryOutput();
  return base::proc::RunAndGetOutput(*cmd).err;
}

void RemoveDirWith(const base::proc::Commander& run, const std::string& dir) {
  auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), kCleanupTimeout);
  base::proc::CmdPtr cmd = run(ctx, "rm", {"-rf", PathOperand(dir)});
  cmd->SetBinaryOutput();
  base::proc::RunAndGetOutput(*cmd).err.Ignore();
  cancel();
}

// The content goes into `dir` through `fs`, then the escalated runner
// installs it.
base::core::Error WriteAndInstall(const base::core::ContextPtr& ctx, std::string_view content, const Connection& conn,
                                  const std::string& dir, const std::string& path, Mode perm) {
  std::string file = dir + "/" + kContentName;
  if (base::core::Error err = conn.Fs()->WriteFile(ctx, file, content, 0600)) return err;
  return Install(ctx, conn.Commander(), file, path, perm);
}

// The host a connection's commands run on, for their failures' words;
// none for this machine, whose commands' errors name them as they ran.
std::string HostOf(const Connection& conn) {
  if (const auto* remote = dynamic_cast<const RemoteConnection*>(&conn)) return remote->Scp().Hostname;
  return "";
}

}  // namespace

base::core::Error PrivilegedWriteFile(const base::core::ContextPtr& ctx, std::string_view content,
                                      const Connection& conn, const std::string& path, Mode perm) {
  if (const auto* local = dynamic_cast<const LocalConnection*>(&conn)) {
    // The transfer is this process, as the invoking user.
    base::fs::Fs& fs = *local->FileSystem();
    base::core::Result<std::string> dir = CreateLocalTempDir(fs, "", "traskel-write-");
    if (!dir.ok()) return dir.error();
    base::core::Error err = WriteAndInstall(ctx, content, conn, *dir, path, perm);
    fs.RemoveAll(*dir).Ignore();
    return err;
  }
  if (!dynamic_cast<const RemoteConnection*>(&conn)) {
    // Other kinds of connections transfer as their runner's user, who makes
    // the directory.
    const base::proc::Commander owner = conn.Commander();
    base::core::Result<std::string> dir = CreateRemoteTempFSNodeWithNoRetry(ctx, owner, "", true);
    if (!dir.ok()) return dir.error();
    base::core::Error err = WriteAndInstall(ctx, content, conn, *dir, path, perm);
    RemoveDirWith(owner, *dir);
    return err;
  }
  // On a remote host one command of the escalated runner does it all, the
  // content on its standard input: one round trip where a directory, a
  // transfer, the install and the removal took one each.
  const std::string marker = base::crypto::NewUUID4();
  base::proc::CmdPtr cmd =
      conn.Commander()(ctx, "sh", {"-c", kWriteScript, "sh", ModeText(perm), PathOperand(path), marker});
  cmd->SetBinaryOutput();
  std::string input = marker + "\n";
  input.append(content);
  cmd->SetStdin(std::make_shared<base::core::StringReader>(std::move(input)));
  base::proc::Output o = base::proc::RunAndGetOutput(*cmd);
  return HostCommandError(o.err, o.printed, HostOf(conn), "install", {"-m", ModeText(perm), PathOperand(path)});
}

base::core::Error PrivilegedRemoveFile(const base::core::ContextPtr& ctx, const Connection& conn,
                                       const std::string& path) {
  const std::vector<std::string> args = {PathOperand(path)};
  base::proc::CmdPtr cmd = conn.Commander()(ctx, "rm", args);
  cmd->SetBinaryOutput();
  base::proc::Output o = base::proc::RunAndGetOutput(*cmd);
  return HostCommandError(o.err, o.printed, HostOf(conn), "rm", args);
}

base::core::Result<std::string> PrivilegedReadFile(const base::core::ContextPtr& ctx, const Connection& conn,
                                                   const std::string& path) {
  const std::vector<std::string> args = {PathOperand(path)};
  // A file without end (a device) ends the read at the bound of the output.
  auto [run_ctx, cancel] = base::core::WithCancel(ctx);
  base::proc::CmdPtr cmd = conn.Commander()(run_ctx, "cat", args);
  cmd->SetBinaryOutput();
  base::proc::Output o = base::proc::RunAndGetOutput(*cmd, {.on_full = cancel});
  cancel();
  if (o.err) return HostCommandError(o.err, o.printed, HostOf(conn), "cat", args);
  return std::move(o.out);
}

}  // namespace traskel::host::connection
