#include "traskel/system/connection/privileged.h"

#include <chrono>

#include "traskel/system/connection/temp_nodes.h"
#include "util/commander_util/output.h"

namespace traskel::system::connection {
namespace {

// The name of the content inside the private directory.
constexpr const char* kContentName = "content";

// Clean-up still runs when the operation's context has ended, bounded by a
// context of its own.
constexpr auto kCleanupTimeout = std::chrono::seconds(30);

util::Error Install(const util::ContextPtr& ctx, const commander::Commander& run,
                    const std::string& source, const std::string& path, Mode perm) {
  // -T: a directory at `path` is an error, not a place to put the file into.
  commander::CmdPtr cmd =
      run(ctx, "install", {"-T", "-m", ModeText(perm), PathOperand(source), PathOperand(path)});
  cmd->SetBinaryOutput();
  return commander_util::RunAndGetOutput(*cmd).err;
}

void RemoveDirWith(const commander::Commander& run, const std::string& dir) {
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kCleanupTimeout);
  commander::CmdPtr cmd = run(ctx, "rm", {"-rf", PathOperand(dir)});
  cmd->SetBinaryOutput();
  commander_util::RunAndGetOutput(*cmd).err.Ignore();
  cancel();
}

// The content goes into `dir` through `fs`, then the escalated runner
// installs it.
util::Error WriteAndInstall(const util::ContextPtr& ctx, std::string_view content,
                            const Connection& conn, const std::string& dir,
                            const std::string& path, Mode perm) {
  std::string file = dir + "/" + kContentName;
  if (util::Error err = conn.Fs()->WriteFile(ctx, file, content, 0600)) return err;
  return Install(ctx, conn.Commander(), file, path, perm);
}

}  // namespace

util::Error PrivilegedWriteFile(const util::ContextPtr& ctx, std::string_view content,
                                const Connection& conn, const std::string& path, Mode perm) {
  if (const auto* local = dynamic_cast<const LocalConnection*>(&conn)) {
    // The transfer is this process, as the invoking user.
    util::fs::Fs& fs = *local->FileSystem();
    util::Result<std::string> dir = CreateLocalTempDir(fs, "", "traskel-write-");
    if (!dir.ok()) return dir.error();
    util::Error err = WriteAndInstall(ctx, content, conn, *dir, path, perm);
    fs.RemoveAll(*dir).Ignore();
    return err;
  }
  // A remote transfer arrives as the SSH login user, who makes the directory.
  // Other kinds of connections transfer as their runner's user.
  const auto* remote = dynamic_cast<const RemoteConnection*>(&conn);
  commander::Commander owner = remote ? remote->LoginCommander() : conn.Commander();
  util::Result<std::string> dir = CreateRemoteTempFSNodeWithNoRetry(ctx, owner, "", true);
  if (!dir.ok()) return dir.error();
  util::Error err = WriteAndInstall(ctx, content, conn, *dir, path, perm);
  RemoveDirWith(owner, *dir);
  return err;
}

util::Error PrivilegedRemoveFile(const util::ContextPtr& ctx, const Connection& conn,
                                 const std::string& path) {
  commander::CmdPtr cmd = conn.Commander()(ctx, "rm", {PathOperand(path)});
  cmd->SetBinaryOutput();
  return cmd->Run().err;
}

util::Result<std::string> PrivilegedReadFile(const util::ContextPtr& ctx, const Connection& conn,
                                             const std::string& path) {
  commander::CmdPtr cmd = conn.Commander()(ctx, "cat", {PathOperand(path)});
  cmd->SetBinaryOutput();
  commander_util::Output o = commander_util::RunAndGetOutput(*cmd);
  if (o.err) return o.err;
  return std::move(o.out);
}

}  // namespace traskel::system::connection
