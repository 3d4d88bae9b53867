#include "host/ssh/control_master.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/core/channel.h"
#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "base/io/api.h"

namespace traskel::host::ssh {
namespace {

// How often the start looks for the control socket.
constexpr auto kSocketPollInterval = std::chrono::milliseconds(5);
// How long a killed master may take to be reaped. SIGKILL ends even a
// stopped process; only one stuck in the kernel outlasts this.
constexpr auto kReapDeadline = std::chrono::seconds(10);
// How long a stop waits for the master before it sends its SIGTERM again.
constexpr auto kStopSignalInterval = std::chrono::milliseconds(250);
// What of the master's standard error is kept for its errors: ssh's own
// lines and a server's banners are far shorter. The rest is read and
// dropped, so that the master never waits on a full pipe.
constexpr size_t kKeptErrorBytes = size_t{64} << 10;

// A descriptor of the process (pidfd), or -1 where the kernel has none.
int OpenProcessFd(int64_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

class IoInteractive final : public InteractiveProvider {
 public:
  explicit IoInteractive(base::io::API& io) : io_(io) {}
  void WithInteractive(const std::function<void(bool)>& fn) override { io_.WithInteractive(fn); }

 private:
  base::io::API& io_;
};

// Whether something exists at `path`; the error of a look that failed for
// another reason than non-existence.
base::core::Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::core::Errorf("stat {}: {}", path, base::core::ErrnoText(errno));
}

// Whether a batch-mode start failed because ssh would have asked the user.
bool WantsAnswer(const base::core::Error& err) {
  const std::string message = err.Message();
  for (std::string_view why : {"Permission denied", "passphrase", "keyboard-interactive"}) {
    if (message.find(why) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<InteractiveProvider> InteractiveFrom(base::io::API& io) { return std::make_unique<IoInteractive>(io); }

// What the master writes, and its end, delivered once by the task that waits
// for it. Shared with that task, which may outlive the ControlMaster.
struct ControlMaster::Waiter {
  std::shared_ptr<base::core::StringWriter> out = std::make_shared<base::core::StringWriter>();
  std::shared_ptr<base::core::LimitedWriter> err =
      std::make_shared<base::core::LimitedWriter>(kKeptErrorBytes, nullptr, /*fail_when_full=*/false);
  base::core::Channel<base::proc::RunResult> ended;  // unbuffered
  // What was kept of the standard error, and a note when more came.
  std::string ErrText() const {
    if (!err->Full()) return err->str();
    return err->str() + fmt::format("\n(more than {} on its standard error; the rest was not kept)",
                                    base::core::BoundText(kKeptErrorBytes));
  }
  // Ends when the waiting task has finished.
  std::pair<base::core::ContextPtr, base::core::CancelFunc> finished =
      base::core::WithCancel(base::core::Context::Background());
};

ControlMaster::ControlMaster(InteractiveProvider* interactive, base::proc::Commander exec, std::string ssh_binary_path,
                             std::string control_path, SSHHostConfig config, int max_ssh_sessions_per_host)
    : interactive_(interactive),
      exec_(std::move(exec)),
      ssh_binary_path_(std::move(ssh_binary_path)),
      control_path_(std::move(control_path)),
      config_(std::move(config)),
      max_sessions_(max_ssh_sessions_per_host) {}

ControlMaster::~ControlMaster() {
  // A master that was never stopped goes with its owner.
  if (master_) master_->Process().Signal(SIGKILL).Ignore();
  if (process_fd_ >= 0) close(process_fd_);
  if (waiter_) waiter_->ended.Close();
  if (!waiter_thread_.joinable()) return;
  // The task owns what it uses: one still waiting for a process that will
  // not be reaped is left behind rather than waited for without end.
  if (waiter_->finished.first->WaitFor(kReapDeadline)) {
    waiter_thread_.join();
  } else {
    waiter_thread_.detach();
  }
}

std::vector<std::string> ControlMaster::MasterArguments(bool interactive) const {
  std::vector<std::string> args = {
      "-oControlMaster=yes",
      "-oControlPath=" + control_path_,
      "-N",
      "-oStrictHostKeyChecking=accept-new",
      "-oServerAliveInterval=60",
      "-oServerAliveCountMax=5",
      std::string("-oBatchMode=") + (interactive ? "no" : "yes"),
  };
  if (!config_.User.empty()) args.push_back("-oUser=" + config_.User);
  if (config_.Port != 0) args.push_back("-oPort=" + std::to_string(config_.Port));
  if (!config_.PrivateKeyPath.empty()) args.push_back("-oIdentityFile=" + config_.PrivateKeyPath);
  args.push_back(config_.Host);
  return args;
}

base::core::Error ControlMaster::Start(const base::core::ContextPtr& ctx) {
  // A key or agent login needs nobody at the terminal: the master starts in
  // batch mode, outside the interactive section, so that many hosts start
  // side by side. Only a start refused for want of an answer (a password, a
  // passphrase) is tried again, with prompts, inside the one interactive
  // section.
  base::core::Error result = StartWith(ctx, false);
  if (!result || !interactive_ || ctx->Done() || !WantsAnswer(result)) return result;
  interactive_->WithInteractive([&](bool interactive) {
    if (interactive) result = StartWith(ctx, true);
  });
  return result;
}

namespace {

// ssh ends each of its own lines with a carriage return and a line feed
// (its terminal may be in raw mode): plain line feeds here.
std::string PlainLineEnds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) continue;
    out += text[i];
  }
  return out;
}

}  // namespace

MasterStartFailed::MasterStartFailed(base::core::Error cause, std::string why, std::string out, std::string err)
    : base::core::ErrorInfo(std::move(cause)),
      why_(std::move(why)),
      out_(PlainLineEnds(std::move(out))),
      err_(PlainLineEnds(std::move(err))) {
  std::string_view said = err_;
  auto blank = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; };
  while (!said.empty() && blank(said.front())) said.remove_prefix(1);
  while (!said.empty() && blank(said.back())) said.remove_suffix(1);
  said_ = std::string(said);
}

std::string MasterStartFailed::Message() const {
  return fmt::format("SSH Master process failed to start:\nError: {}\nStdout: {}\nStderr: {}\n", why_,
                     out_, err_);
}

std::string SshReason(const base::core::Error& err) {
  const auto* failed = err.As<MasterStartFailed>();
  return failed ? failed->SshSaid() : std::string();
}

base::core::Error ControlMaster::StartWith(const base::core::ContextPtr& ctx, bool interactive) {
  if (base::core::Error err = config_.Validate()) return err;
  base::core::Result<bool> exists = PathExists(control_path_);
  if (!exists.ok()) return exists.error();
  if (*exists) {
    return base::core::Errorf("ControlMaster can only be started with a ControlPath which does not already exist: {}",
                              control_path_);
  }
  if (max_sessions_ < 3) {
    return base::core::Errorf("ControlMaster can only be started with MaxSSHSessionsPerHost >= {}, received {}", 3,
                              max_sessions_);
  }
  semaphore_ = std::make_shared<Semaphore>(max_sessions_ - 2);

  base::proc::CmdPtr cmd = exec_(base::core::Context::Background(), ssh_binary_path_, MasterArguments(interactive));
  auto waiter = std::make_shared<Waiter>();
  // A master runs no remote command (-N) and leaves its standard output
  // empty: it goes to /dev/null, and no copy of it (a thread and its buffer
  // a host) waits for the master's end.
  cmd->SetStderr(waiter->err);
  // The master ends with this program however the program ends (a crash,
  // SIGKILL): an authenticated connection is never left behind. Its socket
  // lies in the session directory, which the next run removes.
  cmd->SetDeathSignal(SIGKILL);
  // A master that asks nothing lives in a session of its own, out of reach
  // of the terminal's Ctrl-C: the program's clean-up after an interrupt
  // still reaches the host through it. (One that prompts needs the
  // terminal.)
  if (!interactive) cmd->SetDaemonize();
  base::core::Result<base::proc::Pid> pid = cmd->Start();
  if (!pid.ok()) return pid.error();
  // Taken before the waiting task can reap the master, so that it names this
  // process and no other that gets its process ID later.
  if (process_fd_ >= 0) close(process_fd_);
  process_fd_ = OpenProcessFd(pid->Value());
  waiter_ = waiter;
  if (waiter_thread_.joinable()) waiter_thread_.join();  // an earlier start's, ended
  waiter_thread_ = std::thread([waiter, cmd = std::move(cmd)] {
    waiter->ended.Send(cmd->Wait());
    waiter->finished.second();
  });
  // A start that fails kills the master and takes its end, so that nothing
  // of it is left running.
  auto kill_master = [&] {
    pid->Process().Signal(SIGKILL).Ignore();
    auto [reap_ctx, reap_cancel] = base::core::WithTimeout(base::core::Context::Background(), kReapDeadline);
    waiter->ended.Receive(reap_ctx);
    reap_cancel();
  };

  auto failed_start = [&](const base::core::Error& err) {
    std::string why = err ? err.Message() : "exited with status 0 before creating its control socket";
    return base::core::Make<MasterStartFailed>(err, std::move(why), waiter->out->str(), waiter->ErrText());
  };
  for (;;) {
    bool ctx_ended = ctx->Done();
    std::optional<base::proc::RunResult> ended = waiter->ended.TryReceive();
    if (ended) return failed_start(ended->err);
    if (ctx_ended) {
      kill_master();
      return base::core::Wrap(ctx->Err(), "SSH Master process failed to initialize in time");
    }
    base::core::Result<bool> socket = PathExists(control_path_);
    if (socket.ok() && *socket) {
      master_ = *pid;
      return {};
    }
    if (!socket.ok()) {
      std::string message = "Unknown issue with the ControlPath file: " + socket.error().Message();
      if (base::core::Error kill_err = pid->Process().Signal(SIGKILL)) {
        waiter->ended.Close();
        return base::core::Errorf("{}. Failed to stop the master process: {}", message, kill_err.Message());
      }
      auto [reap_ctx, reap_cancel] = base::core::WithTimeout(base::core::Context::Background(), kReapDeadline);
      waiter->ended.Receive(reap_ctx);
      reap_cancel();
      return base::core::MakeError(std::move(message));
    }
    ctx->WaitFor(kSocketPollInterval);
  }
}

base::core::Error ControlMaster::Stop(const base::core::ContextPtr& ctx) {
  if (semaphore_) semaphore_->TryAcquire(semaphore_->Size());
  if (!master_) return {};
  base::proc::Pid pid = *master_;
  master_.reset();
  // A master that has ended by itself (its connection died) gets no signal:
  // its process ID may belong to another process by now.
  std::optional<base::proc::RunResult> ended = waiter_->ended.TryReceive();
  bool signalled = !ended;
  if (signalled && process_fd_ < 0) {
    pid.Process().Signal(SIGTERM).Ignore();
    ended = waiter_->ended.Receive(ctx);
  } else if (signalled) {
    // OpenSSH's client loop can miss a signal that comes while it is busy,
    // as at the end of a session: it then sleeps in poll until its next
    // keepalive, up to ServerAliveInterval (60 s) later. The signal goes
    // again until the master has ended; through the process's descriptor it
    // never reaches another process once the master is gone.
    for (;;) {
      syscall(SYS_pidfd_send_signal, process_fd_, SIGTERM, nullptr, 0);
      auto [slice, end_slice] = base::core::WithTimeout(ctx, kStopSignalInterval);
      ended = waiter_->ended.Receive(slice);
      end_slice();
      if (ended || ctx->Done()) break;
    }
  }
  if (!ended) {
    // Past the deadline the master is killed and reaped: Stop never waits
    // on the master's good will.
    base::core::Error cause = ctx->Err() ? ctx->Err() : base::core::MakeError("master end not delivered");
    pid.Process().Signal(SIGKILL).Ignore();
    auto [reap_ctx, reap_cancel] = base::core::WithTimeout(base::core::Context::Background(), kReapDeadline);
    bool reaped = waiter_->ended.Receive(reap_ctx).has_value();
    reap_cancel();
    return base::core::Wrap(
        cause, fmt::format("SSH Master process failed to stop in time:\nStdout: "
                           "{}\nStderr: {}\n({})",
                           waiter_->out->str(), waiter_->ErrText(), reaped ? "killed" : "killed, not yet reaped"));
  }
  if (ended->ok()) return {};
  // The end by our own SIGTERM is a clean stop; OpenSSH reports it as
  // status 255 ("Killed by signal 15.").
  if (const auto* exit = ended->err.As<base::proc::ExitError>(); exit && signalled) {
    if (exit->Signal() == SIGTERM || exit->ExitStatus() == 255) return {};
  }
  return base::core::WrapWithMessage(
      ended->err, fmt::format("SSH Master process error:\nError: {}\nStdout: {}\nStderr: {}\n", ended->err.Message(),
                              waiter_->out->str(), waiter_->ErrText()));
}

base::proc::CommanderMiddleware ControlMaster::Execer() const {
  return ssh::Execer(config_, ssh_binary_path_, control_path_, semaphore_);
}

}  // namespace traskel::host::ssh
