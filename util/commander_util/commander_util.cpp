/*
 * Asks a host about its environment, files and user, and switches its services on or off, by
 * running small standard programs through the Commander it is given. The work therefore happens
 * wherever that commander runs its commands. Calls go through RunForOutput when the text matters
 * and through Run when only success does; the functions above them turn a failure into a wrapped
 * error, a fallback value or false. SendTarArgs runs nothing and only builds an argument list.
 */
#include "util/commander_util/commander_util.h"

#include <memory>

#include "util/core/textcompat.h"
#include "util/fs/fs.h"

namespace commander_util {
namespace {

// Runs the command with its standard output collected.
util::Result<std::string> RunForOutput(const util::ContextPtr& ctx,
                                       const commander::Commander& comm,
                                       const std::string& program,
                                       const std::vector<std::string>& args) {
  commander::CmdPtr cmd = comm(ctx, program, args);
  auto out = std::make_shared<util::StringWriter>();
  cmd->SetStdout(out);
  commander::RunResult r = cmd->Run();
  // Whatever was collected before a failure is dropped; the caller gets either the error or the
  // complete output.
  if (r.err) return r.err;
  return out->str();
}

util::Error Run(const util::ContextPtr& ctx, const commander::Commander& comm,
                const std::string& program, const std::vector<std::string>& args) {
  return comm(ctx, program, args)->Run().err;
}

util::Error RunSystemctl(const util::ContextPtr& ctx, const commander::Commander& comm,
                         const std::string& command, const std::vector<std::string>& args) {
  // The subcommand has to come first: "enable" with {"a.service"} runs `systemctl enable
  // a.service`.
  std::vector<std::string> all{command};
  all.insert(all.end(), args.begin(), args.end());
  return Run(ctx, comm, "systemctl", all);
}

}  // namespace

std::string FileNotFoundError::Message() const { return util::Quote(name_) + " not found"; }

util::Error NewFileNotFoundError(const std::string& name) {
  return util::Make<FileNotFoundError>(name);
}

// Trimming removes the line feed that printenv adds, along with any blanks around the value. A
// variable that is set but empty is a success with an empty string, not an error.
util::Result<std::string> CmdPrintenv(const util::ContextPtr& ctx,
                                      const commander::Commander& comm, const std::string& key) {
  util::Result<std::string> out = RunForOutput(ctx, comm, "printenv", {key});
  if (!out.ok()) return util::Wrapf(out.error(), "unable to printenv {}", util::Quote(key));
  return TrimSpace(*out);
}

util::Result<std::string> CmdPrintenvPath(const util::ContextPtr& ctx,
                                          const commander::Commander& comm) {
  return CmdPrintenv(ctx, comm, "PATH");
}
util::Result<std::string> CmdPrintenvTmpDir(const util::ContextPtr& ctx,
                                            const commander::Commander& comm) {
  return CmdPrintenv(ctx, comm, "TMPDIR");
}
util::Result<std::string> CmdPrintenvSudoUser(const util::ContextPtr& ctx,
                                              const commander::Commander& comm) {
  return CmdPrintenv(ctx, comm, "SUDO_USER");
}
util::Result<std::string> CmdPrintenvUser(const util::ContextPtr& ctx,
                                          const commander::Commander& comm) {
  return CmdPrintenv(ctx, comm, "USER");
}

// Any failure to read TMPDIR gives /tmp, be it an unset variable or a command that could not run;
// the error itself is not reported.
std::string ResolveTmpDir(const util::ContextPtr& ctx, const commander::Commander& comm) {
  util::Result<std::string> dir = CmdPrintenvTmpDir(ctx, comm);
  return dir.ok() ? *dir : "/tmp";
}

bool ValidExecutable(const util::ContextPtr& ctx, const commander::Commander& comm,
                     const std::string& path) {
  // -f is needed beside -x because a directory that may be searched passes -x too.
  return !Run(ctx, comm, "test", {"-f", path, "-a", "-x", path});
}

// Finds a program in up to three ways: a name with a slash is only checked, not searched for;
// otherwise `which` is asked; and where `which` doesn't work, PATH is walked here.
// FileNotFoundError is returned only after a search, so a bad path with a slash gives a plain
// error instead.
util::Result<std::string> CmdLookPath(const util::ContextPtr& ctx,
                                      const commander::Commander& comm, const std::string& file) {
  auto failed = [&] { return util::Errorf("unable to lookup path to the file {}", util::Quote(file)); };
  if (file.find('/') != std::string::npos) {
    if (ValidExecutable(ctx, comm, file)) return file;
    return failed();
  }
  // An empty name has no slash and so gets past the branch above; it is refused here before any
  // command runs.
  if (file.empty()) {
    return util::Wrapf(util::MakeError("input file name shouldn't be empty"),
                       "unable to lookup path to the file {}", util::Quote(file));
  }
  // Asking `which` for itself shows whether the host has it. Without this probe, a missing `which`
  // would look the same as a missing file.
  if (!Run(ctx, comm, "which", {"which"})) {
    util::Result<std::string> out = RunForOutput(ctx, comm, "which", {file});
    if (!out.ok()) return NewFileNotFoundError(file);
    return TrimSpace(*out);
  }
  util::Result<std::string> path = CmdPrintenvPath(ctx, comm);
  if (!path.ok()) {
    return util::Wrapf(path.error(), "unable to lookup path to the file {}", util::Quote(file));
  }
  if (!path->empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = path->find(':', start);
      // For "/usr/bin::/bin" the entries are "/usr/bin", "" and "/bin"; an empty one means the
      // current directory. The last entry has no colon after it, so npos is passed as the length
      // to take the rest, and it is tried before the loop ends.
      std::string entry = path->substr(start, end == std::string::npos ? end : end - start);
      std::string candidate = util::fs::Join(entry.empty() ? "." : entry, file);
      if (ValidExecutable(ctx, comm, candidate)) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return NewFileNotFoundError(file);
}

util::Result<std::string> GetWorkDir(const util::ContextPtr& ctx,
                                     const commander::Commander& comm) {
  util::Result<std::string> out = RunForOutput(ctx, comm, "pwd", {});
  if (!out.ok()) return util::Wrap(out.error(), "unable to get work dir");
  return TrimSpace(*out);
}

util::Result<std::string> Readlink(const util::ContextPtr& ctx, const commander::Commander& comm,
                                   const std::string& link) {
  // --canonicalize resolves every symbolic link on the way, not just the last. With --no-newline
  // there is nothing to trim, so a target name ending in a blank stays intact.
  return RunForOutput(ctx, comm, "readlink", {"--canonicalize", "--no-newline", link});
}

util::Result<std::string> Whoami(const util::ContextPtr& ctx, const commander::Commander& comm) {
  // SUDO_USER comes first because under sudo USER and `whoami` usually name the target user, while
  // SUDO_USER names the one who called sudo.
  if (auto user = CmdPrintenvSudoUser(ctx, comm); user.ok()) return *user;
  if (auto user = CmdPrintenvUser(ctx, comm); user.ok()) return *user;
  util::Result<std::string> out = RunForOutput(ctx, comm, "whoami", {});
  if (!out.ok()) return util::MakeError("could not determine current user");
  return TrimSpace(*out);
}

util::Error EnableService(const util::ContextPtr& ctx, const commander::Commander& comm,
                          const std::string& service_path) {
  return RunSystemctl(ctx, comm, "enable", {service_path});
}

util::Error DisableService(const util::ContextPtr& ctx, const commander::Commander& comm,
                           const std::string& service_name) {
  return RunSystemctl(ctx, comm, "disable", {service_name});
}

bool IsSystemctlEnabled(const util::ContextPtr& ctx, const commander::Commander& comm) {
  // True means that the program was found, not that systemd is running on the host.
  return CmdLookPath(ctx, comm, "systemctl").ok();
}

std::vector<std::string> SendTarArgs(const std::string& destination) {
  // The archive is read from standard input ("-f -") and unpacked in the directory holding
  // `destination`, which must already exist. The names inside the archive decide what the files
  // are called; -P keeps leading slashes in them.
  return {"tar", "-xPf", "-", "-C", util::fs::Dir(destination)};
}

}  // namespace commander_util
