/*
 * Creates temporary files and directories, locally through an Fs or on a host by running mktemp
 * through a commander. The two local functions and CreateRemoteTempFSNode try the given directory
 * first and fall back once to the default location. An empty directory already means the default,
 * so its failure is returned without a second try. What gets created is left for the caller to
 * remove.
 */
#include "traskel/system/connection/temp_nodes.h"

#include <random>

#include <fmt/format.h>

#include "util/commander_util/output.h"

namespace traskel::system::connection {
namespace {

constexpr const char* kFallbackMessage = "failed to create tempfile in temp-dir and in $TMPDIR: {}";

// A new directory "<dir>/<prefix><random digits>" with mode 0700.
util::Result<std::string> MakeTempDir(util::fs::Fs& fs, const std::string& dir,
                                      const std::string& prefix) {
  std::string base = dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = (tmp && *tmp) ? tmp : "/tmp";
  }
  if (base.back() != '/') base += '/';
  thread_local std::mt19937_64 rng(std::random_device{}());
  util::Error last;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // Padded to nine digits: a draw of 42 with the prefix "traskel-write-" in "/tmp" gives
    // "/tmp/traskel-write-000000042".
    std::string path = base + prefix + fmt::format("{:09d}", rng() % 1000000000ULL);
    util::Error err = fs.Mkdir(path, 0700);
    if (!err) return path;
    // Mkdir tests and claims the name in one step. Only a name already taken is worth another
    // draw; any other error returns at once.
    if (!util::fs::IsExist(err)) return err;
    last = err;
  }
  return last;
}

}  // namespace

util::Result<util::fs::FilePtr> CreateLocalTempFile(util::fs::Fs& fs, const std::string& dir,
                                                    const std::string& prefix) {
  util::Result<util::fs::FilePtr> file = util::fs::TempFile(fs, dir, prefix);
  if (file.ok() || dir.empty()) return file;
  util::Result<util::fs::FilePtr> fallback = util::fs::TempFile(fs, "", prefix);
  if (fallback.ok()) return fallback;
  // The error for the requested directory stays the wrapped cause, and the fallback's message goes
  // into the text.
  return util::Wrapf(file.error(), kFallbackMessage, fallback.error().Message());
}

util::Result<std::string> CreateLocalTempDir(util::fs::Fs& fs, const std::string& dir,
                                             const std::string& prefix) {
  util::Result<std::string> path = MakeTempDir(fs, dir, prefix);
  if (path.ok() || dir.empty()) return path;
  util::Result<std::string> fallback = MakeTempDir(fs, "", prefix);
  if (fallback.ok()) return fallback;
  return util::Wrapf(path.error(), kFallbackMessage, fallback.error().Message());
}

util::Result<std::string> CreateRemoteTempFSNodeWithNoRetry(const util::ContextPtr& ctx,
                                                            const commander::Commander& comm,
                                                            const std::string& dir,
                                                            bool directory) {
  std::vector<std::string> args;
  if (directory) args.push_back("--directory");
  // Without this option mktemp picks $TMPDIR of the remote side, or /tmp.
  if (!dir.empty()) args.push_back("--tmpdir=" + dir);
  commander::CmdPtr cmd = comm(ctx, "mktemp", args);
  cmd->SetBinaryOutput();  // a file operation: no remote terminal
  auto out = std::make_shared<util::StringWriter>();
  cmd->SetStdout(out);
  commander::RunResult r = cmd->Run();
  if (r.err) return r.err;
  // mktemp ends the path with a newline, which must not become part of the name.
  return commander_util::TrimSpace(out->str());
}

util::Result<std::string> CreateRemoteTempFSNode(const util::ContextPtr& ctx,
                                                 const commander::Commander& comm,
                                                 const std::string& dir, bool directory) {
  util::Result<std::string> path = CreateRemoteTempFSNodeWithNoRetry(ctx, comm, dir, directory);
  // When the fallback fails too, its error is returned alone, without the first one.
  if (path.ok() || dir.empty()) return path;
  return CreateRemoteTempFSNodeWithNoRetry(ctx, comm, "", directory);
}

}  // namespace traskel::system::connection
