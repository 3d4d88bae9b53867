#include "host/ssh/ssh_cmd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/core/context.h"
#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/crypto/uuid.h"
#include "base/proc/run_output.h"
#include "base/text/shellquote.h"

namespace traskel::host::ssh {

// Passes standard input through and keeps the first bytes of it, so that the
// lines a command was given (a sudo password among them) can be hidden in
// output that a remote terminal echoed.
class StdinRecorder final : public base::core::Reader {
 public:
  static constexpr size_t kLimit = 64 * 1024;

  explicit StdinRecorder(std::shared_ptr<base::core::Reader> source) : source_(std::move(source)) {}

  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    base::core::Result<size_t> n = source_->Read(buffer, size);
    if (n.ok() && *n > 0) {
      std::lock_guard lock(mu_);
      if (seen_.size() < kLimit) seen_.append(buffer, std::min(*n, kLimit - seen_.size()));
    }
    return n;
  }

  // The non-empty lines read so far, without their line ends.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < seen_.size()) {
      size_t end = seen_.find('\n', start);
      if (end == std::string::npos) end = seen_.size();
      std::string line = seen_.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(std::move(line));
      start = end + 1;
    }
    return lines;
  }

 private:
  std::shared_ptr<base::core::Reader> source_;
  mutable std::mutex mu_;
  std::string seen_;
};

namespace {

// What begins the line of a command handed over on standard input: the
// remote shell runs no other line.
const std::string& Marker() {
  static const std::string marker = base::crypto::NewUUID4() + ":";
  return marker;
}

// The remote shell line that runs `command` (a shell command) so that it
// ends with its session. A command on a remote terminal gets a hang-up when
// the connection goes; one without a terminal gets nothing, and would run
// on, sudo and all, after the program and its master were killed. Here the
// command runs in a session of its own (where the host has setsid) beside a
// watcher: once the login shell has lost its parent, the SSH server's
// process of the connection, the watcher sends the command's process group
// SIGTERM. It comes from outside that group, so sudo passes it on to the
// program it runs. The line ends with the command's exit status.
std::string EndingWithTheSession(const std::string& command) {
  return "exec 3<&0; g=; command -v setsid >/dev/null 2>&1 && g=setsid; $g " + command +
         " 0<&3 3<&- & c=$!; exec 3<&-; "
         "{ while kill -0 $c 2>/dev/null; do "
         "if read -r s </proc/$$/stat; then s=${s##*) }; set -- $s; "
         "[ \"$2\" = \"$PPID\" ] || { kill -s TERM -- -$c 2>/dev/null || kill -s TERM $c; break; }; fi; "
         "sleep 1; done; } </dev/null >/dev/null 2>&1 & w=$!; "
         "wait $c; s=$?; kill $w 2>/dev/null; exit $s";
}

// How long a sudo on a terminal may go on after the command it ran has
// ended (all its child processes zombies) before its watcher ends it.
std::atomic<int> stuck_sudo_seconds{30};

// The line the watcher of a command on a terminal writes on that terminal
// when it ends a sudo that did not end after its command.
constexpr std::string_view kStuckSudoLine = "sudo did not end after the command it ran had ended";

// The remote shell line that runs `command` (words already quoted) on the
// remote terminal so that it ends with its session. The login shell becomes
// the command, which so keeps the terminal (sudo's terminal checks and
// prompts need it) and gets its hang-up at once, as a command alone on the
// line would. The hang-up ends only what does not ignore it: a watcher sends
// the command's process group SIGTERM once the command has lost its parent,
// the SSH server's process of the connection, while it still runs. For a
// command other than sudo the watcher is a subshell of the login shell that
// ignores the hang-up (it starts no program but its pauses). A sudo does not
// pass on a signal from its own process group, and one that relays the
// hang-up may stay behind on the hung-up terminal: its watcher runs in a
// session of its own, out of reach of the hang-up and outside that group.
// Where the host has no setsid the hang-up alone ends a sudo.
//
// The watcher of a sudo also ends a sudo that goes on after the command it
// ran has ended: sudo with a terminal of its own ("use_pty") has been seen
// to keep running with its child process a zombie, never reaped, and the
// session with it. Once every child of the sudo has been a zombie for the
// bound, the watcher writes kStuckSudoLine on the terminal (kept on a
// descriptor of its own, which does not keep the session open) and kills the
// sudo. The watcher itself is a child of the sudo (the login shell became
// it).
std::string EndingWithTheSessionOnATerminal(const std::string& command, bool sudo) {
  if (!sudo) {
    return "{ (trap '' HUP; p=$$; q=$PPID; while read -r s </proc/$p/stat; do s=${s##*) }; set -- $s; "
           "[ \"$2\" = \"$q\" ] || { kill -s TERM -- -$p; break; }; sleep 1; done) "
           "</dev/null >/dev/null 2>&1 & }; exec " +
           command;
  }
  return "if command -v setsid >/dev/null 2>&1; then setsid sh -c '"
         "p=$1; q=$2; b=$3; z=0; while read -r s </proc/$p/stat; do c=${s#*(}; c=${c%%)*}; "
         "s=${s##*) }; set -- $s; "
         "[ \"$2\" = \"$q\" ] || { kill -s TERM -- -$p; break; }; "
         "k=; [ \"$c\" != sudo ] || read -r k </proc/$p/task/$p/children; y=; "
         "for k in $k; do [ $k = $$ ] && continue; read -r u </proc/$k/stat && u=${u##*) } && "
         "[ \"${u%% *}\" = Z ] && y=${y:-1} || { y=0; break; }; done; "
         "if [ \"$y\" = 1 ]; then z=$((z+1)); else z=0; fi; "
         "[ $z -le $b ] || { printf \"\\r\\n%s\\r\\n\" \"" +
         std::string(kStuckSudoLine) +
         "\" >&3; kill -s KILL $p; break; }; "
         "sleep 1; done"
         "' sh $$ $PPID " +
         std::to_string(stuck_sudo_seconds.load()) + " 3>&1 </dev/null >/dev/null 2>&1 & fi; exec " + command;
}

}  // namespace

// Passes output through and notes whether kStuckSudoLine went by.
class StuckSudoScan final : public base::core::Writer {
 public:
  explicit StuckSudoScan(std::shared_ptr<base::core::Writer> target) : target_(std::move(target)) {}

  base::core::Error Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      if (!seen_) {
        const size_t keep = kStuckSudoLine.size() - 1;
        std::string edge = tail_;
        edge.append(data.substr(0, std::min(data.size(), keep)));
        seen_ = edge.find(kStuckSudoLine) != std::string::npos || data.find(kStuckSudoLine) != std::string::npos;
        if (data.size() >= keep) {
          tail_.assign(data.substr(data.size() - keep));
        } else {
          tail_.append(data);
          if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
        }
      }
    }
    return target_->Write(data);
  }

  bool Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<base::core::Writer> target_;
  mutable std::mutex mu_;
  std::string tail_;
  bool seen_ = false;
};

std::vector<std::string> MasterOnlyOptions(const std::string& control_path) {
  // ssh connects on its own when the control socket does not answer; the
  // proxy command of that connection fails at once, so it never does.
  return {"-oControlPath=" + control_path, "-oControlMaster=no", "-oProxyCommand=false"};
}

bool MasterListens(const std::string& control_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long for a socket address cannot be tested here: taken as
  // listening, as it was when the master started.
  if (control_path.size() >= sizeof(addr.sun_path)) return true;
  std::memcpy(addr.sun_path, control_path.data(), control_path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  close(fd);
  return rc == 0 || (err != ENOENT && err != ECONNREFUSED && err != ENOTSOCK);
}

bool MasterAnswers(const base::core::ContextPtr& ctx, const base::proc::Commander& local,
                   const std::string& ssh_binary_path, const std::string& control_path, const std::string& host) {
  if (!MasterListens(control_path)) return false;
  // A master answers at once from its own loop, whatever its host does.
  constexpr auto kCheckBound = std::chrono::seconds(10);
  auto [check_ctx, cancel] = base::core::WithTimeout(ctx, kCheckBound);
  // A check whose master does not answer it goes on to connect by itself.
  std::vector<std::string> args = {"-oBatchMode=yes", "-q", "-O", "check"};
  for (std::string& option : MasterOnlyOptions(control_path)) args.push_back(std::move(option));
  args.push_back(host);
  base::proc::RunResult checked = local(check_ctx, ssh_binary_path, args)->Run();
  cancel();
  return !checked.err;
}

HostStoppedAnswering::HostStoppedAnswering(base::core::Error cause, std::string host)
    : base::core::ErrorInfo(std::move(cause)), host_(std::move(host)) {}

// The cause's innermost error (how ssh ended): the remote shell line that ran
// is in the -v log, not in what the operator reads.
std::string HostStoppedAnswering::Message() const {
  const base::core::Error* innermost = &Cause();
  while (innermost->Cause()) innermost = &innermost->Cause();
  return Summary() + ": " + innermost->Message();
}

std::string HostStoppedAnswering::Summary() const {
  return fmt::format("host {} stopped answering: its SSH connection has ended", host_);
}

base::core::Error CheckHostOperand(std::string_view host) {
  if (!host.empty() && host.front() == '-') {
    return base::core::Errorf("invalid host name {}: a host name must not begin with \"-\"", base::core::Quote(host));
  }
  return {};
}

base::core::Error SSHHostConfig::Validate() const {
  if (Host.empty()) return base::core::MakeError("no host to connect to");
  return CheckHostOperand(Host);
}

SSHCmd::SSHCmd(base::proc::CmdPtr wrapped, std::string ssh_binary_path, std::vector<std::string> ssh_args,
               std::string program, std::vector<std::string> args, std::shared_ptr<Semaphore> semaphore,
               base::core::ContextPtr ctx, base::core::Error refusal, std::string control_path,
               base::proc::Commander local)
    : base::proc::WrappingCmd(std::move(wrapped)),
      ssh_binary_path_(std::move(ssh_binary_path)),
      ssh_args_(std::move(ssh_args)),
      original_path_(std::move(program)),
      original_args_(std::move(args)),
      semaphore_(std::move(semaphore)),
      ctx_(std::move(ctx)),
      // Read only for a failure's text, which shows their heads.
      stdout_(std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit, nullptr, false)),
      stderr_(std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit, nullptr, false)),
      refusal_(std::move(refusal)),
      control_path_(std::move(control_path)),
      local_(std::move(local)) {
  SetStdout(stdout_);
  SetStderr(stderr_);
}

std::chrono::seconds SetStuckSudoBoundForTesting(std::chrono::seconds bound) {
  return std::chrono::seconds(stuck_sudo_seconds.exchange(static_cast<int>(bound.count())));
}

// On a terminal the command's standard error arrives merged into its
// standard output, where the watcher's line comes too: that stream is looked
// through (a writer of its own descriptor is written by ssh directly).
void SSHCmd::SetStdout(std::shared_ptr<base::core::Writer> writer) {
  out_ = std::move(writer);
  Rewire();
}

void SSHCmd::SetStderr(std::shared_ptr<base::core::Writer> writer) {
  err_ = std::move(writer);
  Rewire();
}

void SSHCmd::Rewire() {
  scan_ = out_ && out_->Fd() < 0 ? std::make_shared<StuckSudoScan>(out_) : nullptr;
  std::shared_ptr<base::core::Writer> out = scan_ ? scan_ : out_;
  base::proc::WrappingCmd::SetStdout(out);
  // One writer for both streams stays one writer.
  base::proc::WrappingCmd::SetStderr(err_ && err_ == out_ ? out : err_);
}

SSHCmd::~SSHCmd() { GiveSlot(); }

void SSHCmd::SetInfo(const std::string& program, const std::vector<std::string>& args) {
  original_path_ = program;
  original_args_ = args;
}

void SSHCmd::SetStdin(std::shared_ptr<base::core::Reader> reader) {
  stdin_ = reader;
  recorder_ = reader ? std::make_shared<StdinRecorder>(std::move(reader)) : nullptr;
  base::proc::WrappingCmd::SetStdin(recorder_);
}

std::vector<std::string> SSHCmd::SSHArguments() const {
  std::vector<std::string> args;
  args.reserve(ssh_args_.size() + original_args_.size() + 2);
  for (size_t i = 0; i < ssh_args_.size(); ++i) {
    args.push_back(ssh_args_[i]);
    // The terminal option follows "-q".
    if (i == 1) args.push_back(binary_ || secret_ ? "-T" : "-tt");
  }
  if (secret_) {
    args.push_back(
        EndingWithTheSession(base::proc::ShellCommand("sh", {"-c", base::proc::StdinCommandReader(Marker())})));
    return args;
  }
  if (binary_) {
    args.push_back(EndingWithTheSession(base::proc::ShellCommand(original_path_, original_args_)));
    return args;
  }
  args.push_back(EndingWithTheSessionOnATerminal(base::proc::ShellCommand(original_path_, original_args_),
                                                 original_path_ == "sudo" || original_path_.ends_with("/sudo")));
  return args;
}

void SSHCmd::Prepare() {
  wrapped().SetInfo(ssh_binary_path_, SSHArguments());
  if (!secret_) return;
  if (handed_) {
    wrapped().SetHandedCommand(handed_->program, handed_->args);
  } else {
    wrapped().SetHandedCommand(original_path_, original_args_);
  }
  // The recorder sees only the command's own input, as before.
  wrapped().SetStdin(std::make_shared<base::core::PrefixedReader>(
      // The reader's shell becomes the command, which the watcher then signals.
      base::proc::StdinCommandLine(Marker(), "exec " + base::proc::ShellCommand(original_path_, original_args_)) + "\n",
      recorder_));
}

base::core::Error SSHCmd::TakeSlot() {
  if (refusal_) return base::core::Wrapf(refusal_, "failed to start command: `{}`", original_path_);
  if (!semaphore_) return {};
  if (base::core::Error err = semaphore_->Acquire(ctx_)) {
    return base::core::Wrap(err, "failed to acquire semaphore");
  }
  holds_slot_ = true;
  return {};
}

void SSHCmd::GiveSlot() {
  if (holds_slot_) semaphore_->Release();
  holds_slot_ = false;
}

base::core::Result<base::proc::Pid> SSHCmd::Start() {
  if (base::core::Error err = TakeSlot()) return err;
  Prepare();
  base::core::Result<base::proc::Pid> pid = wrapped().Start();
  if (!pid.ok()) GiveSlot();
  return pid;
}

base::proc::RunResult SSHCmd::Wait() {
  base::proc::RunResult result = AttachOutput(wrapped().Wait());
  GiveSlot();
  return result;
}

base::proc::RunResult SSHCmd::Run() {
  if (base::core::Error err = TakeSlot()) return {-1, err};
  Prepare();
  base::proc::RunResult result = AttachOutput(wrapped().Run());
  GiveSlot();
  return result;
}

base::proc::RunResult SSHCmd::AttachOutput(base::proc::RunResult result) const {
  // A session refused by the host ends `ssh` with 255; so does an interrupt,
  // which is no reason to look at the session limit, and so does the end of
  // the host's master, which gives up on a host that stopped answering.
  const bool stuck_sudo = result.code == 255 && result.err && scan_ && scan_->Seen();
  if (result.code == 255 && result.err && !stuck_sudo && !ctx_->Done() && !base::core::InterruptNoted()) {
    if (!control_path_.empty() && !MasterAnswers(ctx_, local_, ssh_binary_path_, control_path_, ssh_args_.back())) {
      result.err = base::core::Make<HostStoppedAnswering>(result.err, ssh_args_.back());
    } else {
      result.err = base::core::Wrap(result.err, kSessionLimitHint);
    }
  }
  if (stuck_sudo) {
    result.err = base::core::Wrapf(result.err,
                                   "host {}: sudo did not end after the command it ran had ended; its "
                                   "session was ended after {}",
                                   ssh_args_.back(),
                                   base::core::FormatDuration(std::chrono::seconds(stuck_sudo_seconds.load())));
  }
  if (!result.err) return result;
  std::string out = stdout_->str();
  std::string err = stderr_->str();
  if (out.empty() && err.empty()) return result;
  if (recorder_) {
    std::vector<std::string> lines = recorder_->Lines();
    // Longer lines first, so that a line holding a shorter one is hidden whole.
    std::sort(lines.begin(), lines.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& line : lines) {
      for (std::string* text : {&out, &err}) {
        for (size_t pos = text->find(line); pos != std::string::npos;
             pos = text->find(line, pos + 5)) {
          text->replace(pos, line.size(), "*****");
        }
      }
    }
  }
  std::string message =
      result.err.Message() + "\nstdout: " + base::proc::Truncate(out) + "\nstderr: " + base::proc::Truncate(err);
  result.err = base::core::WrapWithMessage(result.err, std::move(message));
  return result;
}

base::proc::CommanderMiddleware Execer(SSHHostConfig config, std::string ssh_binary_path, std::string control_path,
                                       std::shared_ptr<Semaphore> semaphore) {
  std::vector<std::string> ssh_args = {"-oBatchMode=yes", "-q"};
  if (!control_path.empty()) {
    for (std::string& option : MasterOnlyOptions(control_path)) ssh_args.push_back(std::move(option));
  }
  ssh_args.push_back(config.Host);
  base::core::Error invalid = config.Validate();
  return [=](base::proc::Commander next) -> base::proc::Commander {
    return [=](const base::core::ContextPtr& ctx, const std::string& program,
               const std::vector<std::string>& args) -> base::proc::CmdPtr {
      std::vector<std::string> unquoted = ssh_args;
      unquoted.insert(unquoted.begin() + 2, "-tt");
      unquoted.push_back(program);
      unquoted.insert(unquoted.end(), args.begin(), args.end());
      // A host that would be taken for an option never reaches ssh.
      return std::make_unique<SSHCmd>(next(ctx, ssh_binary_path, unquoted), ssh_binary_path, ssh_args, program, args,
                                      semaphore, ctx, invalid, control_path, next);
    };
  };
}

}  // namespace traskel::host::ssh
