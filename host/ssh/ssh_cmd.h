// Remote commands over a host's SSH master. Every command for a remote host is
// a short local `ssh` that reuses the master's connection through its control
// socket and takes one of the host's session slots while it runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/cmd.h"
#include "host/ssh/semaphore.h"

namespace traskel::host::ssh {

// How to reach a host.
struct SSHHostConfig {
  std::string User;            // login name; empty for the client's default
  std::string Host;            // host name or address; required
  int Port = 0;                // 0 for the client's default
  std::string PrivateKeyPath;  // identity file; empty for the client's default

  // Refuses a missing host and one that `ssh` would take for an option.
  base::core::Error Validate() const;
};

// Refuses a host name that a command line would take for an option (one that
// begins with "-", such as "-oProxyCommand=...").
base::core::Error CheckHostOperand(std::string_view host);

inline constexpr const char* kSessionLimitHint =
    "ssh error occurred, try setting --ssh-max-sessions to match your MaxSessions ssh config "
    "value";

// The options that keep a local `ssh` (or `scp`) on the host's master: a
// command whose master has gone fails at once rather than connecting on its
// own, without the host's credentials and without a deadline.
std::vector<std::string> MasterOnlyOptions(const std::string& control_path);

// Whether an SSH master listens on `control_path`. A master that has ended
// leaves no socket, or (killed) one that nobody listens on.
bool MasterListens(const std::string& control_path);

// Whether the SSH master on `control_path` still serves the commands of
// `host`: it answers a check (`ssh -O check`, run through `local`) within a
// bound of its own. A killed master may still listen for a moment after its
// commands' connections have ended, while the kernel closes what it held;
// it answers nothing in that moment.
bool MasterAnswers(const base::core::ContextPtr& ctx, const base::proc::Commander& local,
                   const std::string& ssh_binary_path, const std::string& control_path, const std::string& host);

// A remote command that failed because its host's SSH master has gone: the
// master gave up on a host that stopped answering (its keepalive), or it was
// killed. The command did not reach the host.
class HostStoppedAnswering : public base::core::ErrorInfo {
 public:
  HostStoppedAnswering(base::core::Error cause, std::string host);
  std::string Message() const override;
  // The message without how ssh ended: "host H stopped answering: its SSH
  // connection has ended".
  std::string Summary() const;
  const std::string& Host() const { return host_; }

 private:
  std::string host_;
};

// The SSH middleware of one host: every command becomes an `SSHCmd` whose
// local `ssh` is made by the next commander. `semaphore` may be null for
// commands that take no session slot.
base::proc::CommanderMiddleware Execer(SSHHostConfig config, std::string ssh_binary_path, std::string control_path,
                                       std::shared_ptr<Semaphore> semaphore);

class StdinRecorder;
class StuckSudoScan;

// For tests: sets how long a sudo on a remote terminal may go on after the
// command it ran has ended before it is ended (30s); returns the former value.
std::chrono::seconds SetStuckSudoBoundForTesting(std::chrono::seconds bound);

// A remote command. The remote program and its arguments are shell-quoted, so
// that every word reaches the program unchanged. By default it runs on a
// remote terminal ("-tt"): its standard error arrives merged into standard
// output and line ends become CR LF; `SetBinaryOutput` runs it without one.
// Output that the caller does not take is collected and attached to a
// failure, with every line the command was given on standard input shown as
// "*****". Either way the command ends on the host with its session: a
// watcher beside it ends it (on a terminal also a command that ignores the
// hang-up, as a sudo left on a hung-up terminal may).
class SSHCmd final : public base::proc::WrappingCmd {
 public:
  // `local` runs the check of the master (`MasterAnswers`) after ssh's own
  // status 255.
  SSHCmd(base::proc::CmdPtr wrapped, std::string ssh_binary_path, std::vector<std::string> ssh_args,
         std::string program, std::vector<std::string> args, std::shared_ptr<Semaphore> semaphore,
         base::core::ContextPtr ctx, base::core::Error refusal, std::string control_path,
         base::proc::Commander local);
  ~SSHCmd() override;

  base::proc::CmdInfo Info() const override { return {original_path_, original_args_}; }
  void SetInfo(const std::string& program, const std::vector<std::string>& args) override;
  void SetEnv(const std::string&, const std::string&) override {}
  std::shared_ptr<base::core::Reader> GetStdin() const override { return stdin_; }
  void SetStdin(std::shared_ptr<base::core::Reader> reader) override;
  void SetStdout(std::shared_ptr<base::core::Writer> writer) override;
  void SetStderr(std::shared_ptr<base::core::Writer> writer) override;
  std::shared_ptr<base::core::Writer> GetStdout() const override { return out_; }
  std::shared_ptr<base::core::Writer> GetStderr() const override { return err_; }
  std::string SetDirectStdout(std::shared_ptr<base::core::Writer> writer) override {
    SetStdout(std::move(writer));
    return {};
  }
  base::core::Result<base::proc::Pid> Start() override;
  base::proc::RunResult Wait() override;
  base::proc::RunResult Run() override;
  void SetBinaryOutput() override { binary_ = true; }
  // The remote shell reads the command line from standard input, and the
  // command runs without a terminal.
  void SetSecretArguments() override { secret_ = true; }
  // Kept for the log below: what sudo above hands over is the command shown.
  void SetHandedCommand(const std::string& program, const std::vector<std::string>& args) override {
    handed_ = base::proc::CmdInfo{program, args};
  }

  // The `ssh` arguments that the command runs with (options, host, quoted
  // remote words).
  std::vector<std::string> SSHArguments() const;

 private:
  base::core::Error TakeSlot();
  void GiveSlot();
  base::proc::RunResult AttachOutput(base::proc::RunResult result) const;
  // Sets the local ssh's arguments and, for secret arguments, its input.
  void Prepare();
  // Hands the caller's writers down, the output through scan_.
  void Rewire();

  std::string ssh_binary_path_;
  std::vector<std::string> ssh_args_;  // options and host, without -tt/-T
  std::string original_path_;
  std::vector<std::string> original_args_;
  std::shared_ptr<Semaphore> semaphore_;
  base::core::ContextPtr ctx_;
  std::shared_ptr<base::core::LimitedWriter> stdout_;
  std::shared_ptr<base::core::LimitedWriter> stderr_;
  std::shared_ptr<base::core::Reader> stdin_;
  std::shared_ptr<StdinRecorder> recorder_;
  std::shared_ptr<base::core::Writer> out_;  // the caller's writers
  std::shared_ptr<base::core::Writer> err_;
  std::shared_ptr<StuckSudoScan> scan_;
  base::core::Error refusal_;  // why the command may not run at all
  std::string control_path_;  // the master's socket; empty for a direct connection
  base::proc::Commander local_;
  bool binary_ = false;
  bool secret_ = false;
  std::optional<base::proc::CmdInfo> handed_;
  bool holds_slot_ = false;
};

}  // namespace traskel::host::ssh
