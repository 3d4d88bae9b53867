#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/proc/batch.h"
#include "base/proc/exec.h"
#include "base/proc/framed_runs.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"
#include "base/text/shellquote.h"
#include "host/connection/connection.h"
#include "host/connection/temp_nodes.h"
#include "host/ssh/ssh_cmd.h"

namespace traskel::host::connection {
namespace {

using base::proc::CmdPtr;
using base::proc::Output;
using base::proc::RunAndGetOutput;

// The directories on this machine that hold the copies of files written to
// a host while they are sent.
constexpr const char* kStagingPrefix = "traskel-staging-";

// A file operation's command. It runs without a remote terminal: its output
// is data and its exit status is its answer, and a remote terminal changes
// the first (CR LF, echo) and, under load, loses the second (ssh then exits
// with 255).
CmdPtr FileCommand(const base::proc::Commander& exec, const base::core::ContextPtr& ctx, const std::string& program,
                   const std::vector<std::string>& args) {
  CmdPtr cmd = exec(ctx, program, args);
  cmd->SetBinaryOutput();
  return cmd;
}

}  // namespace

namespace {

// A command as an operator would type it on the host: an argument that the
// shell would change, quoted; a script (sh -c) by its program alone.
std::string TypedCommand(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const std::string& arg : args) {
    if (&arg != &args.front() && args.front() == "-c") return text + " …";
    const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./:=@%+,-", c) != nullptr;
    });
    text += " " + (plain ? arg : base::text::Shellquote(arg));
  }
  return text;
}

// What a command printed, as its failure quotes it: without the prompt that
// sudo writes ahead of it, and with plain line ends.
std::string Printed(std::string_view text) {
  constexpr std::string_view kPrompt = "[sudo] password for ";
  if (text.starts_with(kPrompt)) {
    const size_t end = text.find(": ");
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
  }
  std::string plain;
  for (char c : text) {
    if (c != '\r') plain += c;
  }
  return base::proc::TrimSpace(plain);
}

}  // namespace

base::core::Error HostCommandError(const base::core::Error& err, std::string_view printed, const std::string& host,
                                   const std::string& program, const std::vector<std::string>& args) {
  if (!err || host.empty()) return err;
  const auto* exit = err.As<base::proc::ExitError>();
  if (exit == nullptr || exit->ExitStatus() <= 0 || exit->ExitStatus() == 255 ||
      err.As<ssh::HostStoppedAnswering>() != nullptr) {
    return err;
  }
  std::string text =
      fmt::format("error running command: `{}` on host {}: {}", TypedCommand(program, args), host, exit->Message());
  if (const std::string said = Printed(printed); !said.empty()) text += ": " + said;
  return base::core::WrapWithMessage(err, std::move(text));
}

namespace {

Output RunForData(const base::proc::Commander& exec, const base::core::ContextPtr& ctx, const std::string& host,
                  const std::string& program, const std::vector<std::string>& args) {
  Output o = base::proc::RunAndGetOutput(*FileCommand(exec, ctx, program, args));
  o.err = HostCommandError(o.err, o.printed, host, program, args);
  return o;
}

base::core::Error RunForOutput(const base::proc::Commander& exec, const base::core::ContextPtr& ctx,
                               const std::string& host, const std::string& program,
                               const std::vector<std::string>& args) {
  return RunForData(exec, ctx, host, program, args).err;
}

// The names of the NUL-terminated path records of `find -print0`.
std::vector<std::string> Names(const std::string& records) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < records.size()) {
    size_t end = records.find('\0', start);
    if (end == std::string::npos) end = records.size();
    std::string path = records.substr(start, end - start);
    if (!path.empty()) names.push_back(base::fs::Base(path));
    start = end + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The writing end of the pipe behind a remote stream; the command writes to
// it directly.
class PipeWriter final : public base::core::Writer {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  ~PipeWriter() override { Close(); }
  base::core::Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::core::Errorf("write |1: {}", base::core::ErrnoText(errno));
      data.remove_prefix(n);
    }
    return {};
  }
  int Fd() const override { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The end of a remote read: the command's result, delivered once.
struct StreamEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::proc::ExitCode code = 0;
  base::core::Error err;

  base::proc::RunResult Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return {code, err};
  }
};

// The reading end: the file's bytes as they arrive, then the end of data when
// the command succeeded, or its error. What the command wrote before its
// start token (`token`, if any) is dropped here.
class CommandStream final : public ReadCloser {
 public:
  CommandStream(int fd, std::shared_ptr<StreamEnd> end, std::string token)
      : fd_(fd), end_(std::move(end)), head_skipper_(std::move(token)) {}
  ~CommandStream() override { Close().Ignore(); }

  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    if (fd_ < 0) return base::core::MakeError("read of a closed stream");
    if (head_pos_ < head_.size()) {
      size_t n = std::min(size, head_.size() - head_pos_);
      std::memcpy(buffer, head_.data() + head_pos_, n);
      head_pos_ += n;
      return n;
    }
    base::core::Result<size_t> n = ReadSome(buffer, size);
    if (!n.ok() || *n > 0) return n;
    if (base::core::Error err = end_->Wait().err) return err;
    return size_t{0};
  }

  // The command's end, once it came.
  base::proc::RunResult Wait() { return end_->Wait(); }

  // Waits for the first bytes, which later reads return first; false at the
  // end of data (then the command has ended).
  base::core::Result<bool> Prefetch() {
    head_.resize(kHeadSize);
    base::core::Result<size_t> n = ReadSome(head_.data(), head_.size());
    if (!n.ok()) return n.error();
    head_.resize(*n);
    head_pos_ = 0;
    return *n > 0;
  }
  int Fd() const override { return -1; }  // the end of data carries the result

  // Further output of the command fails; its end is not waited for.
  base::core::Error Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  static constexpr size_t kHeadSize = 64 * 1024;

  // What the pipe holds after the start token, waiting for it; 0 at its end.
  base::core::Result<size_t> ReadSome(char* buffer, size_t size) {
    for (;;) {
      ssize_t n = read(fd_, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::core::Errorf("read |0: {}", base::core::ErrnoText(errno));
      if (n == 0) return size_t{0};
      if (size_t left = head_skipper_.Filter(buffer, static_cast<size_t>(n))) return left;
    }
  }

  int fd_;
  std::shared_ptr<StreamEnd> end_;
  base::proc::StartTokenSkipper head_skipper_;
  std::string head_;
  size_t head_pos_ = 0;
};

// The exit status by which a read of a path that may be absent tells that it
// is ("test" and "cat" exit with 1 or 2 for their own failures).
constexpr base::proc::ExitCode kAbsentStatus = 3;

// Room for this much of a remote file between the command and its reader
// (the kernel's default is 64 KiB): fewer hand-overs per megabyte.
constexpr int kStreamPipeSize = 1 << 20;

// Starts `cmd` (`program` `args` on `host`) with its output into a pipe; the
// reading end's stream, or the start error. A failure at its end is worded
// as HostCommandError words it, with what the command wrote on its standard error.
base::core::Result<std::unique_ptr<CommandStream>> StartStream(CmdPtr cmd, const std::string& host,
                                                               const std::string& program,
                                                               const std::vector<std::string>& args) {
  auto errors = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit, nullptr, false);
  cmd->SetStderr(errors);
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return base::core::Errorf("pipe: {}", base::core::ErrnoText(errno));
  // A smaller pipe (a limit of the system) only costs speed.
  (void)fcntl(p[1], F_SETPIPE_SZ, kStreamPipeSize);
  auto writer = std::make_shared<PipeWriter>(p[1]);
  // The command writes into the pipe itself: no copy thread between it and
  // the reader.
  std::string token = cmd->SetDirectStdout(writer);
  base::core::Result<base::proc::Pid> pid = cmd->Start();
  if (!pid.ok()) {
    writer->Close();
    close(p[0]);
    return pid.error();
  }
  auto end = std::make_shared<StreamEnd>();
  std::thread([cmd = std::move(cmd), writer, end, errors, host, program, args] {
    base::proc::RunResult r = cmd->Wait();
    {
      std::lock_guard lock(end->mu);
      end->done = true;
      end->code = r.code;
      end->err =
          HostCommandError(r.err, base::proc::Truncate(base::proc::TrimSpace(errors->str())), host, program, args);
    }
    end->cv.notify_all();
    // The reader sees the end of data once every writer is gone.
    writer->Close();
  }).detach();
  return std::make_unique<CommandStream>(p[0], end, std::move(token));
}

}  // namespace

std::string PathOperand(const std::string& path) {
  if (!path.empty() && (path[0] == '-' || path[0] == '!' || path[0] == '(')) return "./" + path;
  return path;
}

base::core::Result<std::string> TransferTarget(const std::string& host, const std::string& path) {
  if (base::core::Error err = ssh::CheckHostOperand(host)) return err;
  if (host.empty()) return base::core::MakeError("no host to transfer to");
  bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return (ipv6 ? "[" + host + "]" : host) + ":" + path;
}

std::string ModeText(Mode perm) { return fmt::format("{:o}", perm & 0777); }

std::unique_ptr<Fs> RemoteConnection::Fs() const {
  return std::make_unique<RemoteFs>(local_, exec_, scp_, transfer_);
}

base::proc::Commander RemoteConnection::LoginCommander() const {
  ssh::SSHHostConfig config;
  config.Host = scp_.Hostname;
  base::core::Result<std::string> ssh = base::proc::LookPath("ssh");
  return ssh::Execer(config, ssh.ok() ? *ssh : "ssh", scp_.ControlPath, nullptr)(
      local_.Commander());
}

std::shared_ptr<RemoteConnection> Remote(LocalConnection local, base::proc::Commander exec, ScpInfo scp) {
  return std::make_shared<RemoteConnection>(std::move(local), std::move(exec), std::move(scp));
}

ConnectionPtr Through(const ConnectionPtr& conn, const base::proc::CommanderMiddleware& middleware) {
  if (auto local = std::dynamic_pointer_cast<LocalConnection>(conn)) {
    return Local(middleware(local->Commander()), local->FileSystem());
  }
  if (auto remote = std::dynamic_pointer_cast<RemoteConnection>(conn)) {
    const LocalConnection& here = remote->LocalSide();
    return Remote(LocalConnection(middleware(here.Commander()), here.FileSystem()), middleware(remote->Commander()),
                  remote->Scp());
  }
  return conn;
}

base::core::Result<bool> RemoteFs::Exists(const base::core::ContextPtr& ctx, const std::string& path) {
  const std::vector<std::string> args = {"-e", PathOperand(path)};
  base::proc::RunResult r = FileCommand(exec_, ctx, "test", args)->Run();
  if (r.code == 0 && r.ok()) return true;
  if (r.code == 1) return false;
  return r.err ? HostCommandError(r.err, "", scp_.Hostname, "test", args)
               : base::core::Errorf("test -e exited with code {}", r.code);
}

base::core::Result<size_t> RemoteFs::FirstMissing(const base::core::ContextPtr& ctx,
                                                  const std::vector<std::string>& paths) {
  // The command prints how many of its paths exist before the first absent
  // one. Batches keep its command line short.
  constexpr size_t kBatch = 256;
  for (size_t start = 0; start < paths.size(); start += kBatch) {
    const size_t end = std::min(paths.size(), start + kBatch);
    std::vector<std::string> args = {
        "-c", "n=0; for p do test -e \"$p\" || break; n=$((n+1)); done; echo $n", "sh"};
    for (size_t i = start; i < end; ++i) args.push_back(PathOperand(paths[i]));
    Output o = RunForData(exec_, ctx, scp_.Hostname, "sh", args);
    if (o.err) return o.err;
    const std::string count = base::proc::TrimSpace(o.out);
    size_t n = 0;
    const auto [rest, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (ec != std::errc() || rest != count.data() + count.size() || n > end - start) {
      return base::core::Errorf("unexpected answer {} to an existence test", base::core::Quote(count));
    }
    if (n < end - start) return start + n;
  }
  return paths.size();
}

base::core::Result<std::vector<size_t>> RemoteFs::FirstMissingOfEach(
    const base::core::ContextPtr& ctx, const std::vector<std::vector<std::string>>& lists) {
  // The lists' paths with "--" after each (no path operand is "--"); the
  // command prints one count per list. A command takes whole lists, up to
  // about as many paths as one of FirstMissing; a longer list is asked alone.
  constexpr size_t kBatch = 256;
  std::vector<size_t> firsts;
  for (size_t start = 0; start < lists.size();) {
    size_t end = start, paths = 0;
    while (end < lists.size() && (end == start || paths + lists[end].size() <= kBatch)) {
      paths += lists[end].size();
      ++end;
    }
    if (end == start + 1 && paths > kBatch) {
      base::core::Result<size_t> first = FirstMissing(ctx, lists[start]);
      if (!first.ok()) return first.error();
      firsts.push_back(*first);
      start = end;
      continue;
    }
    std::vector<std::string> args = {
        "-c",
        "n=0; gap=; for p do if [ \"$p\" = -- ]; then echo $n; n=0; gap=; "
        "elif [ -z \"$gap\" ]; then if test -e \"$p\"; then n=$((n+1)); else gap=1; fi; fi; done",
        "sh"};
    for (size_t i = start; i < end; ++i) {
      for (const std::string& path : lists[i]) args.push_back(PathOperand(path));
      args.push_back("--");
    }
    Output o = RunForData(exec_, ctx, scp_.Hostname, "sh", args);
    if (o.err) return o.err;
    std::string_view answer = o.out;
    for (size_t i = start; i < end; ++i) {
      const size_t line_end = answer.find('\n');
      const std::string_view count = answer.substr(0, line_end);
      size_t n = 0;
      const auto [rest, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
      if (line_end == std::string_view::npos || ec != std::errc() || rest != count.data() + count.size() ||
          n > lists[i].size()) {
        return base::core::Errorf("unexpected answer {} to an existence test", base::core::Quote(o.out));
      }
      firsts.push_back(n);
      answer.remove_prefix(line_end + 1);
    }
    if (!answer.empty())
      return base::core::Errorf("unexpected answer {} to an existence test", base::core::Quote(o.out));
    start = end;
  }
  return firsts;
}

base::core::Error RemoteFs::Touch(const base::core::ContextPtr& ctx, const std::string& path, Mode perm) {
  // The existence test, the file and its mode in one command; its failure
  // reads as the file's creation, which is what failed.
  const std::vector<std::string> args = {"-c", "test -e \"$2\" || { touch \"$2\" && chmod \"$1\" \"$2\"; }", "sh",
                                         ModeText(perm), PathOperand(path)};
  Output o = base::proc::RunAndGetOutput(*FileCommand(exec_, ctx, "sh", args));
  return HostCommandError(o.err, o.printed, scp_.Hostname, "touch", {PathOperand(path)});
}

base::core::Error RemoteFs::MkdirAll(const base::core::ContextPtr& ctx, const std::string& path, Mode perm) {
  return RunForOutput(exec_, ctx, scp_.Hostname, "mkdir", {"-p", "-m", ModeText(perm), PathOperand(path)});
}

base::core::Error RemoteFs::Remove(const base::core::ContextPtr& ctx, const std::string& path) {
  return RunForOutput(exec_, ctx, scp_.Hostname, "rm", {PathOperand(path)});
}

base::core::Error RemoteFs::RemoveAll(const base::core::ContextPtr& ctx, const std::string& path) {
  return RunForOutput(exec_, ctx, scp_.Hostname, "rm", {"-rf", PathOperand(path)});
}

base::core::Error RemoteFs::RemoveStubborn(const base::core::ContextPtr& ctx, const std::string& path) {
  if (base::core::Error err = RemoveAll(ctx, path)) return err;
  // An rm that ended well and left the path: the host's word is not taken.
  base::core::Result<bool> there = Exists(ctx, path);
  if (!there.ok()) return there.error();
  if (!*there) return {};
  return base::core::Errorf(
      "error running command: `{}` on host {}: it ended with exit status 0, yet {} is still there",
      TypedCommand("rm", {"-rf", PathOperand(path)}), scp_.Hostname, path);
}

std::vector<Fs::Removal> RemoteFs::RemoveEachExisting(const base::core::ContextPtr& ctx,
                                                      const std::vector<std::string>& paths, bool to_first_gap) {
  // The command prints, per path, 0 (absent), 1 (removed) or 2 (would not
  // go); with its first operand 1 it stops after the first 0 or 2. It ends
  // with status 0 whatever its last path gave: any other end is a failure
  // of the command, and then of every path it did not answer. Its answers
  // alone reach its output: what rm prints goes nowhere, so that a line of
  // rm's cannot pass for an answer. A path is removed when it is no longer
  // there, whatever rm's status said.
  constexpr size_t kBatch = 256;
  std::vector<Removal> done;
  for (size_t start = 0; start < paths.size();) {
    const size_t end = std::min(paths.size(), start + kBatch);
    std::vector<std::string> args = {"-c",
                                     "stop=$1; shift; for p do if test -e \"$p\"; then "
                                     "if rm -rf \"$p\" >/dev/null 2>&1 && ! test -e \"$p\"; then echo 1; "
                                     "else echo 2; if [ \"$stop\" = 1 ]; then exit 0; fi; fi; "
                                     "else echo 0; if [ \"$stop\" = 1 ]; then exit 0; fi; fi; done; exit 0",
                                     "sh", to_first_gap ? "1" : "0"};
    for (size_t i = start; i < end; ++i) args.push_back(PathOperand(paths[i]));
    Output o = RunForData(exec_, ctx, scp_.Hostname, "sh", args);
    std::vector<char> answers;
    for (char c : o.out) {
      if (c != '\n') answers.push_back(c);
    }
    // Every path answered, or with `to_first_gap` those up to a gap.
    const bool complete = answers.size() == end - start ||
                          (to_first_gap && !answers.empty() && answers.size() < end - start && answers.back() != '1');
    const bool understood =
        !o.err && complete && std::all_of(answers.begin(), answers.end(), [](char c) { return c >= '0' && c <= '2'; });
    if (!understood) {
      // An answer that cannot be read tells nothing of any path: each is a
      // failure (never "absent"), as Exists failing for it would be.
      base::core::Error err =
          o.err ? o.err : base::core::Errorf("unexpected answer {} to a removal", base::core::Quote(o.out));
      for (size_t i = start; i < end; ++i) {
        done.push_back({false, err});
        if (to_first_gap) return done;
      }
      start = end;
      continue;
    }
    for (size_t i = 0; i < answers.size(); ++i) {
      Removal r;
      r.existed = answers[i] != '0';
      // A path that would not go is removed as RemoveAll alone removes it,
      // for its own error.
      if (answers[i] == '2') r.err = RemoveStubborn(ctx, paths[start + i]);
      const bool gap = !r.existed || r.err;
      done.push_back(std::move(r));
      if (to_first_gap && gap) return done;
    }
    if (answers.size() < end - start) return done;  // stopped at a gap it saw
    start = end;
  }
  return done;
}

std::vector<Fs::Head> RemoteFs::ReadHeadEach(const base::core::ContextPtr& ctx, const std::vector<std::string>& paths,
                                             size_t bytes) {
  // A step per path prints "0" for an absent one, else "1", the file's
  // first bytes and "." (so that nothing of them can look like a line end
  // of the batch's frame). A step that failed, or a batch that did not
  // answer, leaves its paths unknown.
  constexpr size_t kBatch = 128;
  std::vector<Head> heads(paths.size());
  for (size_t start = 0; start < paths.size(); start += kBatch) {
    const size_t end = std::min(paths.size(), start + kBatch);
    std::vector<base::proc::BatchStep> steps;
    for (size_t i = start; i < end; ++i) {
      const std::string p = fmt::format("\"${{{}}}\"", i - start + 1);
      steps.push_back(
          {fmt::format("if test -e {0}; then printf 1; head -c {1} -- {0} && printf .; else printf 0; fi", p, bytes),
           false});
    }
    std::vector<std::string> args;
    for (size_t i = start; i < end; ++i) args.push_back(PathOperand(paths[i]));
    base::core::Result<std::vector<base::proc::BatchAnswer>> answers = base::proc::RunBatch(ctx, exec_, steps, args);
    if (!answers.ok()) continue;
    for (size_t i = start; i < end; ++i) {
      const base::proc::BatchAnswer& a = (*answers)[i - start];
      if (!a.ok()) continue;
      if (a.out == "0") {
        heads[i].known = true;
      } else if (a.out.size() >= 2 && a.out.front() == '1' && a.out.back() == '.' && a.out.size() - 2 <= bytes) {
        heads[i] = {true, true, a.out.substr(1, a.out.size() - 2)};
      }
    }
  }
  return heads;
}

base::core::Result<std::string> RemoteFs::ReadFile(const base::core::ContextPtr& ctx, const std::string& path) {
  // A file without end (a device) ends the read at the bound of the output.
  auto [run_ctx, cancel] = base::core::WithCancel(ctx);
  const std::vector<std::string> args = {PathOperand(path)};
  Output o = base::proc::RunAndGetOutput(*FileCommand(exec_, run_ctx, "cat", args), {.on_full = cancel});
  cancel();
  if (o.err) return HostCommandError(o.err, o.printed, scp_.Hostname, "cat", args);
  return std::move(o.out);
}

base::core::Result<std::string> RemoteFs::TempFile(const base::core::ContextPtr& ctx, const std::string&,
                                                   const std::string&, Mode perm) {
  Output o = RunForData(exec_, ctx, scp_.Hostname, "mktemp", {});
  if (o.err) return o.err;
  std::string path = base::proc::TrimSpace(o.out);
  if (base::core::Error err = RunForOutput(exec_, ctx, scp_.Hostname, "chmod", {ModeText(perm), PathOperand(path)})) {
    if (base::core::Error rm = Remove(ctx, path)) {
      return base::core::Wrapf(err, "failed to cleanup file '{}' after failed chmod: {}", path, rm.Message());
    }
    return err;
  }
  return path;
}

namespace {

// The listing of one directory: the files' records, an empty record, the
// directories'. A path is never empty, so the first empty record is the
// boundary. A listing that failed where nothing is at the path (never
// there, or removed meanwhile) ends with kAbsentStatus.
const std::string& ListOneScript() {
  static const std::string script = fmt::format(
      "{{ find \"$1\" -mindepth 1 -maxdepth 1 -type f -print0 && printf '\\0' && "
      "find \"$1\" -mindepth 1 -maxdepth 1 -type d -print0; }} || {{ s=$?; test -e \"$1\" || s={}; (exit $s); }}",
      kAbsentStatus);
  return script;
}

// What a listing of a directory that is not there gives, as a local one does.
base::core::Error NoDirectory(const std::string& dir) { return base::fs::MakePathError("open", dir, ENOENT); }

base::core::Result<DirListing> ParseListing(const std::string& out, const std::string& dir) {
  // The empty record: at the start (no files) or the second of two NULs.
  size_t boundary = out.starts_with('\0') ? 0 : out.find(std::string_view("\0\0", 2));
  if (boundary != 0 && boundary != std::string::npos) ++boundary;
  if (boundary == std::string::npos) {
    return base::core::Errorf("malformed listing of {}", base::core::Quote(dir));
  }
  DirListing listing;
  listing.files = Names(out.substr(0, boundary));
  listing.dirs = Names(out.substr(boundary + 1));
  return listing;
}

}  // namespace

base::core::Result<DirListing> RemoteFs::ListDir(const base::core::ContextPtr& ctx, const std::string& dir) {
  Output o = RunForData(exec_, ctx, scp_.Hostname, "sh", {"-c", ListOneScript(), "sh", PathOperand(dir)});
  if (o.code == kAbsentStatus) return NoDirectory(dir);
  if (o.err) return o.err;
  return ParseListing(o.out, dir);
}

std::vector<base::core::Result<DirListing>> RemoteFs::ListDirEach(const base::core::ContextPtr& ctx,
                                                                  const std::vector<std::string>& dirs) {
  // Each directory's listing as ListDir's command prints it, framed under
  // its place in the batch. A directory that did not list, or that the
  // command did not answer, is listed again on its own.
  constexpr size_t kBatch = 256;
  std::vector<base::core::Result<DirListing>> listings;
  for (size_t start = 0; start < dirs.size();) {
    const size_t end = std::min(dirs.size(), start + kBatch);
    const base::proc::Frames frames;
    std::vector<std::string> args = {
        "-c",
        fmt::format("i=0; for d do set -- \"$d\"; {{ {}; }} 2>/dev/null; s=$?; {}i=$((i+1)); done", ListOneScript(),
                    frames.End("\"$i\"")),
        "sh"};
    for (size_t i = start; i < end; ++i) args.push_back(PathOperand(dirs[i]));
    Output o = RunForData(exec_, ctx, scp_.Hostname, "sh", args);
    std::vector<std::optional<base::proc::FramedAnswer>> found(end - start);
    if (!o.err) found = frames.Numbered(o.out, end - start);
    for (size_t i = start; i < end; ++i) {
      const std::optional<base::proc::FramedAnswer>& answer = found[i - start];
      if (answer && answer->status == kAbsentStatus) {
        listings.push_back(NoDirectory(dirs[i]));
      } else if (answer && answer->status == 0) {
        listings.push_back(ParseListing(answer->out, dirs[i]));
      } else {
        listings.push_back(ListDir(ctx, dirs[i]));
      }
    }
    start = end;
  }
  return listings;
}

base::core::Result<ReadCloserPtr> RemoteFs::ReadFileStream(const base::core::ContextPtr& ctx, const std::string& path) {
  base::core::Result<std::unique_ptr<CommandStream>> stream =
      StartStream(FileCommand(exec_, ctx, "cat", {PathOperand(path)}), scp_.Hostname, "cat", {PathOperand(path)});
  if (!stream.ok()) return stream.error();
  return ReadCloserPtr(std::move(*stream));
}

base::core::Result<ReadCloserPtr> RemoteFs::ReadFileStreamIfExists(const base::core::ContextPtr& ctx,
                                                                   const std::string& path) {
  const std::string operand = PathOperand(path);
  base::core::Result<std::unique_ptr<CommandStream>> stream = StartStream(
      FileCommand(exec_, ctx, "sh",
                  {"-c", fmt::format("test -e \"$1\" || exit {}; exec cat \"$1\"", kAbsentStatus), "sh", operand}),
      scp_.Hostname, "cat", {operand});
  if (!stream.ok()) return stream.error();
  base::core::Result<bool> data = (*stream)->Prefetch();
  if (!data.ok()) return data.error();
  if (!*data) {
    // Nothing came: the command has ended, and says why.
    base::proc::RunResult r = (*stream)->Wait();
    if (r.code == kAbsentStatus) return ReadCloserPtr();
    if (r.err) return r.err;
  }
  return ReadCloserPtr(std::move(*stream));
}

base::core::Error RemoteFs::ReadEachFile(const base::core::ContextPtr& ctx, const std::vector<std::string>& paths,
                                         const ChunkSink& consume) {
  // The command prints a line with the size and the type of each file, then
  // the files' bytes back to back, as one `cat` of them all. It fails when a
  // file's size differs after the read (it grew or shrank meanwhile, so that
  // the bytes sent need not be that size), which fails the read at its end.
  // Batches keep the command line short.
  constexpr size_t kBatch = 256;
  constexpr size_t kMaxLine = 64;
  const std::string script =
      "export LC_ALL=C; s=$(stat -L -c '%s %F' -- \"$@\") || exit 1; printf '%s\\n' \"$s\"; cat -- \"$@\" || exit 1; "
      "t=$(stat -L -c '%s %F' -- \"$@\") || exit 1; "
      "[ \"$t\" = \"$s\" ] || { echo 'a file changed while it was read' >&2; exit 1; }";
  std::string buffer(kStreamPipeSize, '\0');
  for (size_t start = 0; start < paths.size(); start += kBatch) {
    const size_t end = std::min(paths.size(), start + kBatch);
    std::vector<std::string> args = {"-c", script, "sh"};
    args.insert(args.end(), paths.begin() + start, paths.begin() + end);
    base::core::Result<std::unique_ptr<CommandStream>> stream =
        StartStream(FileCommand(exec_, ctx, "sh", args), scp_.Hostname, "sh", args);
    if (!stream.ok()) return stream.error();
    size_t pos = 0, len = 0;
    // More bytes when all that came was taken: false at the end of data,
    // which the stream gives only when the command succeeded.
    auto fill = [&]() -> base::core::Result<bool> {
      if (pos < len) return true;
      base::core::Result<size_t> n = (*stream)->Read(buffer.data(), buffer.size());
      if (!n.ok()) return n.error();
      pos = 0;
      len = *n;
      return len > 0;
    };
    std::vector<uint64_t> sizes;
    for (size_t i = start; i < end; ++i) {
      std::string line;
      while (true) {
        base::core::Result<bool> more = fill();
        if (!more.ok()) return more.error();
        if (!*more) return base::core::Errorf("the read of {} ended before its size", base::core::Quote(paths[i]));
        const char c = buffer[pos++];
        if (c == '\n' || line.size() > kMaxLine) break;
        line += c;
      }
      const size_t blank = line.find(' ');
      const std::string_view type = blank == std::string::npos ? "" : std::string_view(line).substr(blank + 1);
      uint64_t size = 0;
      const auto [rest, ec] = std::from_chars(line.data(), line.data() + std::min(blank, line.size()), size);
      if (blank == 0 || ec != std::errc() || rest != line.data() + blank) {
        return base::core::Errorf("unexpected size {} of {}", base::core::Quote(line), base::core::Quote(paths[i]));
      }
      if (type != "regular file" && type != "regular empty file") {
        return base::core::Errorf("{} is not a regular file ({})", base::core::Quote(paths[i]), type);
      }
      sizes.push_back(size);
    }
    for (size_t i = start; i < end; ++i) {
      for (uint64_t left = sizes[i - start]; left > 0;) {
        base::core::Result<bool> more = fill();
        if (!more.ok()) return more.error();
        if (!*more) return base::core::Errorf("the read of {} ended early", base::core::Quote(paths[i]));
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, len - pos));
        if (base::core::Error err = consume(i, std::string_view(buffer.data() + pos, take))) return err;
        pos += take;
        left -= take;
      }
    }
    base::core::Result<bool> more = fill();
    if (!more.ok()) return more.error();
    if (*more) return base::core::Errorf("unexpected bytes after {}", base::core::Quote(paths[end - 1]));
  }
  return {};
}

namespace {

// Why a copy of the local `source` to `destination` on `host` failed, in
// words an operator acts on. scp runs quiet and, over SFTP, says only
// "Failure" of a full file system: the destination's free space is asked
// after a failure, and named when the file does not fit. A copy whose host's
// master has gone says that the host stopped answering.
base::core::Error CopyFailure(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                              const base::proc::Commander& local, const ScpInfo& scp, const std::string& tool, const base::proc::RunResult& run, std::string_view printed,
                              const std::string& source, const std::string& destination) {
  const std::string what = fmt::format("could not copy {} to {} on host {}", source, destination, scp.Hostname);
  if (ctx->Done() || base::core::InterruptNoted()) return base::core::Wrap(run.err, what);
  // Both copy over the `ssh` of the path.
  if (run.code == 255 && !scp.ControlPath.empty() &&
      !ssh::MasterAnswers(ctx, local, "ssh", scp.ControlPath, scp.Hostname)) {
    return base::core::Wrap(base::core::Make<ssh::HostStoppedAnswering>(run.err, scp.Hostname), what);
  }
  const std::string dir = base::fs::Dir(destination);
  auto [df_ctx, cancel] = base::core::WithTimeout(ctx, std::chrono::seconds(30));
  Output df = RunForData(exec, df_ctx, scp.Hostname, "df", {"-Pk", "--", PathOperand(dir)});
  cancel();
  struct stat st {};
  if (!df.err && ::stat(source.c_str(), &st) == 0) {
    // The second line: file system, size, used, available (KiB), ...
    std::istringstream lines(df.out);
    std::string header, line;
    std::getline(lines, header);
    std::getline(lines, line);
    std::istringstream fields(line);
    std::string fs_name;
    uint64_t size_kib = 0, used_kib = 0, free_kib = 0;
    if (fields >> fs_name >> size_kib >> used_kib >> free_kib && free_kib * 1024 < static_cast<uint64_t>(st.st_size)) {
      return base::core::WrapWithMessage(
          run.err, fmt::format("{}: No space left on device: {} on host {} has {} KiB free, the file needs {} KiB",
                               what, dir, scp.Hostname, free_kib, (static_cast<uint64_t>(st.st_size) + 1023) / 1024));
    }
  }
  // The tool's own line is the cause; its command line, with the session's
  // options, is in the -v log.
  const auto* exit = run.err.As<base::proc::ExitError>();
  if (exit != nullptr && exit->ExitStatus() > 0) {
    const std::string said = Printed(printed);
    return base::core::WrapWithMessage(
        run.err, fmt::format("{}: {} ended with {}{}", what, tool, exit->Message(), said.empty() ? "" : ": " + said));
  }
  return base::core::Wrap(run.err, what);
}

}  // namespace

base::core::Error RemoteFs::SendFile(const base::core::ContextPtr& ctx, const std::string& source,
                                     const std::string& destination) {
  base::core::Result<std::string> target = TransferTarget(scp_.Hostname, destination);
  if (!target.ok()) return target.error();
  std::string src = PathOperand(source);
  const base::proc::Commander& local = local_.Commander();
  constexpr int kScp = 1, kRsync = 2;
  int tool = transfer_->load();
  if (tool == 0) {
    if (FileCommand(exec_, ctx, "which", {"scp"})->Run().ok()) {
      tool = kScp;
    } else if (FileCommand(exec_, ctx, "which", {"rsync"})->Run().ok()) {
      tool = kRsync;
    } else {
      return base::core::MakeError("Neither 'scp' nor 'rsync' can be found on the remote host");
    }
    transfer_->store(tool);
  }
  if (tool == kScp) {
    std::vector<std::string> args = {"-oBatchMode=yes", "-q", "-p"};
    for (std::string& option : ssh::MasterOnlyOptions(scp_.ControlPath)) args.push_back(std::move(option));
    args.push_back(src);
    args.push_back(*target);
    Output copied = base::proc::RunAndGetOutput(*local(ctx, "scp", args));
    if (!copied.err) return {};
    return CopyFailure(ctx, exec_, local, scp_, "scp", {copied.code, copied.err}, copied.printed, source, destination);
  }
  // rsync splits its remote shell command at blanks and honours quotes.
  std::string rsh = "ssh";
  for (const std::string& option : ssh::MasterOnlyOptions(scp_.ControlPath)) {
    rsh += " '" + option + "'";
  }
  Output copied =
      base::proc::RunAndGetOutput(*local(ctx, "rsync", {"-a", "-v", "--protect-args", "--rsh", rsh, src, *target}));
  if (!copied.err) return {};
  return CopyFailure(ctx, exec_, local, scp_, "rsync", {copied.code, copied.err}, copied.printed, source, destination);
}

base::core::Error RemoteFs::WriteFile(const base::core::ContextPtr& ctx, const std::string& path, std::string_view data,
                                      Mode perm) {
  // The copy sent is staged in a directory named after this run: what a
  // run killed before it removed its copy left is removed by a later run's
  // first write from here (CreateLocalTempDir).
  base::fs::Fs& fs = *local_.FileSystem();
  base::core::Result<std::string> dir = CreateLocalTempDir(fs, "", kStagingPrefix);
  if (!dir.ok()) return dir.error();
  const std::string staged = base::fs::Join(*dir, "copy");
  base::core::Error err = base::fs::WriteFile(fs, staged, data, perm);
  // The copy keeps its mode on the host, whatever the umask made of it here.
  if (!err) err = fs.Chmod(staged, perm);
  if (!err) err = SendFile(ctx, staged, path);
  fs.RemoveAll(*dir).Ignore();
  return err;
}

}  // namespace traskel::host::connection
