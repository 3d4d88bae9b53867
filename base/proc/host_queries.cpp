/*
 * Asks a host questions by building a command with the commander passed in, running it, and
 * reading its exit status or its standard output; nothing is kept between calls. LookPath is made
 * of the smaller questions: it lets `which` decide where the host has it, and otherwise reads PATH
 * and runs `test` on the candidates. LookPathInOneCommand folds the two `which` runs into one
 * batch and falls back on LookPath when that gives no usable answer. WhyNotRootOnly reads a file
 * and the directories above it with one `stat`, then judges them one by one.
 */
#include "base/proc/host_queries.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/proc/batch.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"

namespace traskel::base::proc {
namespace {

// Runs the command with its standard output collected.
core::Result<std::string> RunForOutput(const core::ContextPtr& ctx, const proc::Commander& comm,
                                       const std::string& program, const std::vector<std::string>& args) {
  proc::CmdPtr cmd = comm(ctx, program, args);
  auto out = std::make_shared<core::LimitedWriter>(proc::kOutputLimit);
  cmd->SetStdout(out);
  proc::RunResult r = cmd->Run();
  // The caller gets the text or the error, not both: what a failing command printed is dropped.
  if (r.err) return r.err;
  return out->str();
}

// For commands whose exit status is the whole answer. An error converts to true, so `!Run(...)`
// means the command succeeded.
core::Error Run(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& program,
                const std::vector<std::string>& args) {
  return comm(ctx, program, args)->Run().err;
}

core::Error RunSystemctl(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& command,
                         const std::vector<std::string>& args) {
  std::vector<std::string> all{command};
  all.insert(all.end(), args.begin(), args.end());
  return Run(ctx, comm, "systemctl", all);
}

}  // namespace

std::string FileNotFoundError::Message() const { return core::Quote(name_) + " not found"; }

core::Error NewFileNotFoundError(const std::string& name) { return core::Make<FileNotFoundError>(name); }

core::Result<std::string> CmdPrintenv(const core::ContextPtr& ctx, const proc::Commander& comm,
                                      const std::string& key) {
  // A variable set to nothing is a success with an empty string; the error covers both an unset
  // variable and a `printenv` that could not run.
  core::Result<std::string> out = RunForOutput(ctx, comm, "printenv", {key});
  if (!out.ok()) return core::Wrapf(out.error(), "unable to printenv {}", core::Quote(key));
  return TrimSpace(*out);
}

core::Result<std::string> CmdPrintenvPath(const core::ContextPtr& ctx, const proc::Commander& comm) {
  return CmdPrintenv(ctx, comm, "PATH");
}
core::Result<std::string> CmdPrintenvTmpDir(const core::ContextPtr& ctx, const proc::Commander& comm) {
  return CmdPrintenv(ctx, comm, "TMPDIR");
}
core::Result<std::string> CmdPrintenvSudoUser(const core::ContextPtr& ctx, const proc::Commander& comm) {
  return CmdPrintenv(ctx, comm, "SUDO_USER");
}
core::Result<std::string> CmdPrintenvUser(const core::ContextPtr& ctx, const proc::Commander& comm) {
  return CmdPrintenv(ctx, comm, "USER");
}

std::string ResolveTmpDir(const core::ContextPtr& ctx, const proc::Commander& comm) {
  core::Result<std::string> dir = CmdPrintenvTmpDir(ctx, comm);
  // The error is dropped here, so an unset variable and a host that could not be asked look the
  // same to the caller.
  return dir.ok() ? *dir : "/tmp";
}

bool ValidExecutable(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& path) {
  // `-x` is judged for the user the command runs as, so the same path can give another answer
  // through sudo. A `test` that could not run counts as not executable.
  return !Run(ctx, comm, "test", {"-f", path, "-a", "-x", path});
}

core::Result<std::string> LookPath(const core::ContextPtr& ctx, const Commander& comm, const std::string& file) {
  // A plain error, not a FileNotFoundError: callers that look for that type do not match a path
  // that failed its check.
  auto failed = [&] { return core::Errorf("unable to lookup path to the file {}", core::Quote(file)); };
  // A name with a slash is a path and is not searched for: it is checked and returned unchanged,
  // so "./tool" stays relative to the command's working directory.
  if (file.find('/') != std::string::npos) {
    if (ValidExecutable(ctx, comm, file)) return file;
    return failed();
  }
  if (file.empty()) {
    return core::Wrapf(core::MakeError("input file name shouldn't be empty"), "unable to lookup path to the file {}",
                       core::Quote(file));
  }
  // Asks first whether the host has `which`. Without this step a failure of the next call could
  // mean a missing tool as well as a missing program. Once `which` is there its answer is final
  // and PATH is not read.
  if (!Run(ctx, comm, "which", {"which"})) {
    core::Result<std::string> out = RunForOutput(ctx, comm, "which", {file});
    if (!out.ok()) return NewFileNotFoundError(file);
    return TrimSpace(*out);
  }
  core::Result<std::string> path = proc::CmdPrintenvPath(ctx, comm);
  if (!path.ok()) {
    return core::Wrapf(path.error(), "unable to lookup path to the file {}", core::Quote(file));
  }
  // The search runs here, but its candidates are tested on the host, one command for each one
  // tried, until the first that passes.
  auto found = SearchPath(
      file, SplitPathList(*path),
      [](const std::string& dir, const std::string& name) { return traskel::base::fs::Join(dir, name); },
      [&](const std::string& candidate) { return ValidExecutable(ctx, comm, candidate); });
  if (!found) return NewFileNotFoundError(file);
  return found->path;
}

core::Result<std::string> LookPathInOneCommand(const core::ContextPtr& ctx, const Commander& comm,
                                               const std::string& file) {
  if (file.empty() || file.find('/') != std::string::npos) return LookPath(ctx, comm, file);
  // The first script shows whether the host has `which`, the second finds the program. The name
  // travels as "$1" instead of being pasted into the script, so blanks and quotes in it stay plain
  // text.
  auto answers = RunBatch(ctx, comm, {{"which which >/dev/null"}, {"which \"$1\""}}, {file});
  // Checked before the second answer: if the batch failed or the host has no `which`, that answer
  // says nothing about the program, and LookPath starts afresh.
  if (!answers.ok() || !(*answers)[0].ok()) return LookPath(ctx, comm, file);
  const BatchAnswer& found = (*answers)[1];
  if (!found.ok()) return NewFileNotFoundError(file);
  return TrimSpace(found.out);
}

core::Result<std::string> GetWorkDir(const core::ContextPtr& ctx, const proc::Commander& comm) {
  core::Result<std::string> out = RunForOutput(ctx, comm, "pwd", {});
  if (!out.ok()) return core::Wrap(out.error(), "unable to get work dir");
  return TrimSpace(*out);
}

core::Result<std::string> Readlink(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& link) {
  // A file name may end in blanks, so the answer is not trimmed; `--no-newline` keeps the tool
  // from adding a newline of its own.
  return RunForOutput(ctx, comm, "readlink", {"--canonicalize", "--no-newline", link});
}

core::Result<std::string> Whoami(const core::ContextPtr& ctx, const proc::Commander& comm) {
  // SUDO_USER goes first because under sudo the later questions name the user switched to:
  // SUDO_USER=bob with USER=root gives "bob".
  if (auto user = CmdPrintenvSudoUser(ctx, comm); user.ok()) return *user;
  if (auto user = CmdPrintenvUser(ctx, comm); user.ok()) return *user;
  core::Result<std::string> out = RunForOutput(ctx, comm, "whoami", {});
  if (!out.ok()) return core::Wrap(out.error(), "could not determine current user");
  return TrimSpace(*out);
}

core::Error EnableService(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& service_path) {
  return RunSystemctl(ctx, comm, "enable", {service_path});
}

core::Error DisableService(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& service_name) {
  return RunSystemctl(ctx, comm, "disable", {service_name});
}

bool IsSystemctlEnabled(const core::ContextPtr& ctx, const proc::Commander& comm) {
  // Tells whether the program can be found; systemctl itself is not run.
  return proc::LookPath(ctx, comm, "systemctl").ok();
}

std::vector<std::string> SendTarArgs(const std::string& destination) {
  return {"tar", "-xPf", "-", "-C", traskel::base::fs::Dir(destination)};
}

namespace {

// One line of `stat -c '%u %a %F'`: owner, permission bits, file type.
struct Stat {
  // Not root's ID, so an entry left unfilled would be distrusted.
  long uid = -1;
  unsigned mode = 0;
  std::string type;
};

// Gives one entry per path, in the order of `paths`; the caller pairs them by index.
core::Result<std::vector<Stat>> StatPaths(const core::ContextPtr& ctx, const proc::Commander& comm,
                                          const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"-c", "%u %a %F", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  proc::CmdPtr cmd = comm(ctx, "stat", args);
  cmd->SetBinaryOutput();
  proc::Output out = proc::RunAndGetOutput(*cmd);
  if (out.err) return out.err;
  std::vector<Stat> stats;
  std::string_view text = out.out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string line = proc::TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    Stat st;
    char* rest = nullptr;
    // `rest` moves on past the digits read: "0 1777 directory" gives uid 0, mode 01777 (read in
    // base 8) and the remainder as the type, which may hold blanks itself, as in "regular empty
    // file".
    st.uid = std::strtol(line.c_str(), &rest, 10);
    st.mode = static_cast<unsigned>(std::strtoul(rest, &rest, 8));
    st.type = proc::TrimSpace(rest);
    stats.push_back(std::move(st));
  }
  // One line too few or too many would pair later paths with the wrong owner and mode.
  if (stats.size() != paths.size()) {
    return core::Errorf("unexpected output of stat: {}", core::Quote(out.out));
  }
  return stats;
}

// Why `st` of `path` lets someone but root change what it holds; empty when
// nothing does. `is_file` for the script itself, `strict` where even the
// sticky bit does not make a writable directory safe.
std::string Distrust(const std::string& path, const Stat& st, bool is_file, bool strict) {
  // The prefix also accepts "regular empty file". A symbolic link is refused in either role, since
  // `stat` without `-L` describes the link and not its target.
  bool type_ok = is_file ? st.type.starts_with("regular") : st.type == "directory";
  if (!type_ok) return fmt::format("{} is a {}", path, st.type);
  if (st.uid != 0) return fmt::format("{} is owned by user ID {}, not root", path, st.uid);
  bool writable = (st.mode & 022) != 0;
  bool sticky = (st.mode & 01000) != 0;
  // Mode 1777 passes for a directory higher up, where the sticky bit keeps others from renaming or
  // removing entries they do not own. It fails for a `strict` one, because others could still add
  // files there.
  if (writable && (is_file || strict || !sticky)) {
    return fmt::format("{} is writable by group or others (mode {:o})", path, st.mode);
  }
  return "";
}

}  // namespace

std::string WhyNotRootOnly(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& path) {
  // Needed for the loop below to end: going up from a relative path arrives at "." and not at "/".
  if (!path.starts_with('/')) return "its path is not absolute";
  // The file, its directory and every directory above it up to "/".
  std::vector<std::string> chain = {path};
  while (chain.back() != "/") chain.push_back(traskel::base::fs::Dir(chain.back()));
  core::Result<std::vector<Stat>> stats = StatPaths(ctx, comm, chain);
  // Failing to read the chain counts as a reason, since an empty answer would mean that only root
  // can change the file.
  if (!stats.ok()) return "its owner and mode cannot be read: " + stats.error().Message();
  for (size_t i = 0; i < chain.size(); ++i) {
    // For "/opt/x/run.sh" entry 0 is the file, entry 1 is "/opt/x" (strict), then come "/opt" and
    // "/". The objection nearest the file is reported. The path "/" has one entry, refused as a
    // directory.
    std::string why = Distrust(chain[i], (*stats)[i], i == 0, i == 1);
    if (!why.empty()) return why;
  }
  return "";
}

}  // namespace traskel::base::proc
