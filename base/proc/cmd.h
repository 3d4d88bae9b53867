// The command runner: every external program, local or remote, direct or
// through sudo, is run through a `Commander`. A commander turns a context, a
// program name and its arguments into an unstarted `Cmd`; the caller sets its
// streams, environment and process attributes, then starts and waits for it,
// or runs it. Commanders are stacks of middlewares (logging, local processes,
// SSH, sudo), each wrapping the commands that the next one makes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/core/stream.h"
#include "base/proc/pid.h"

namespace traskel::base::proc {

// The exit status of a finished command; -1 when the process could not be
// started, was ended by a signal, or its end could not be read.
using ExitCode = int;
using Pid = proc::Pid;

// The result of `Wait` and `Run`: the exit code and, for any failure (a
// non-zero exit included), the error.
struct RunResult {
  ExitCode code = 0;
  core::Error err;

  bool ok() const { return err.ok(); }
};

// A program path and its arguments (without the program itself).
struct CmdInfo {
  std::string program;
  std::vector<std::string> args;
};

// An unstarted command. A command belongs to the caller that made it and is
// used by one thread at a time; it is configured, then started and waited
// for, or run, once. Configuration after `Start` has no defined effect.
//
// Streams are shared with the caller: a stream left unset is connected to the
// null device; one that is not backed by a descriptor is copied by a thread of
// its own until the process ends.
class Cmd {
 public:
  virtual ~Cmd() = default;

  virtual std::shared_ptr<core::Writer> GetStderr() const = 0;
  virtual std::shared_ptr<core::Reader> GetStdin() const = 0;
  virtual std::shared_ptr<core::Writer> GetStdout() const = 0;
  virtual CmdInfo Info() const = 0;
  // `Start`, then `Wait`; a failed start gives -1 and the start error.
  virtual RunResult Run() = 0;
  // The child runs as this user and group ID.
  virtual void SetCredential(uint32_t uid, uint32_t gid) = 0;
  // The child starts in a new session.
  virtual void SetDaemonize() = 0;
  // The child gets `signal` when this process dies.
  virtual void SetDeathSignal(int signal) = 0;
  // Adds "name=value" to the child's environment (after the inherited one, so
  // it wins over an inherited variable of the same name).
  virtual void SetEnv(const std::string& name, const std::string& value) = 0;
  // Open descriptors passed to the child as 3, 4, ... in order; they must stay
  // open until `Start` returns.
  virtual void SetExtraFiles(std::vector<int> fds) = 0;
  virtual void SetInfo(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual void SetStderr(std::shared_ptr<core::Writer> writer) = 0;
  virtual void SetStdin(std::shared_ptr<core::Reader> reader) = 0;
  virtual void SetStdout(std::shared_ptr<core::Writer> writer) = 0;
  virtual core::Result<Pid> Start() = 0;
  // Waits for the started process and for its stream copies.
  virtual RunResult Wait() = 0;

  // Asks for byte-exact standard output. A remote command then runs without a
  // terminal, so that nothing turns its line feeds into CR LF or echoes its
  // input, and its standard error stays separate from its output. Commands
  // whose output never passes a terminal ignore it.
  virtual void SetBinaryOutput() = 0;

  // The arguments hold a secret (a password, a statement with a store's
  // keys). A middleware that runs the command through another program (ssh,
  // sudo) then hands that program the command line on standard input, ahead
  // of the command's own input, instead of in its arguments: a process
  // listing shows the secret only in the arguments of the command itself,
  // where it runs. A remote command so handed runs without a terminal (as
  // with SetBinaryOutput). Commands run directly ignore it.
  virtual void SetSecretArguments() {}
  // The command line that such a middleware hands over on standard input, for
  // a log below it to show; the outermost middleware's wins.
  virtual void SetHandedCommand(const std::string& program, const std::vector<std::string>& args) {}

  // Standard output straight into `writer`'s descriptor, with no copy in
  // this process, for a reader that takes large amounts of output from the
  // other end. A middleware that drops the head of the output (sudo: all
  // before its start token) then leaves that to the reader: the returned
  // token, when not empty, and everything before it are not the command's
  // output (`StartTokenSkipper` drops them). A writer without a descriptor,
  // or a command that drops nothing, gets what `SetStdout` does, and the
  // token is empty.
  virtual std::string SetDirectStdout(std::shared_ptr<core::Writer> writer) {
    SetStdout(std::move(writer));
    return {};
  }
};

// The reading side of a start token (`Cmd::SetDirectStdout`): drops
// everything up to and including the first occurrence of the token from the
// bytes read, found also when it is split across reads.
class StartTokenSkipper {
 public:
  // An empty token is found at once.
  explicit StartTokenSkipper(std::string token)
      : token_(std::move(token)), passing_(token_.empty()) {}

  // Takes the `n` bytes just read into `buffer`; the ones that follow the
  // token are moved to its start, and their count is returned (0 while the
  // token has not been seen yet).
  size_t Filter(char* buffer, size_t n);
  bool Passing() const { return passing_; }

 private:
  std::string token_;
  std::string tail_;  // the last bytes seen, one short of the token at most
  bool passing_;
};

using CmdPtr = std::unique_ptr<Cmd>;

// A command line handed over on standard input (Cmd::SetSecretArguments).
// `StdinCommandReader` is a POSIX shell script that reads its input line by
// line (a byte at a time, as `read` does, so that what follows stays for
// the command), skips every line that does not begin with `marker` and runs
// the first one that does; `StdinCommandLine` is that line for the shell
// command `script`, on one line whatever its quoted words hold. The marker
// must be a text no earlier line holds (a password fed to sudo may come
// first and is never run).
std::string StdinCommandReader(const std::string& marker);
std::string StdinCommandLine(const std::string& marker, const std::string& script);
// `program` and `args`, each shell-quoted, separated by blanks.
std::string ShellCommand(const std::string& program, const std::vector<std::string>& args);

// Makes a command; never fails (failures show when the command starts).
using Commander = std::function<CmdPtr(const core::ContextPtr& ctx, const std::string& program,
                                       const std::vector<std::string>& args)>;
using CommanderMiddleware = std::function<Commander(Commander next)>;

// A middleware that starts each command in a session of its own, out of
// reach of the terminal's Ctrl-C (sent to the terminal's foreground process
// group): the program alone gets the interrupt and ends the command through
// its context, or lets it finish.
Commander InSessionOfItsOwn(Commander next);

// Stacks middlewares: the first of the list is the outermost. The list must
// hold a middleware that makes commands itself (`Execer`); the commander at
// the bottom of the stack makes none, and reaching it is a programming error.
Commander NewCommander(std::vector<CommanderMiddleware> middlewares);

// A command that forwards every operation to the command it wraps (and owns).
// Middlewares derive from it and override what they change; one that changes
// SetStdout overrides SetDirectStdout too, which otherwise passes the writer
// by it.
class WrappingCmd : public Cmd {
 public:
  explicit WrappingCmd(CmdPtr wrapped) : wrapped_(std::move(wrapped)) {}

  std::shared_ptr<core::Writer> GetStderr() const override { return wrapped_->GetStderr(); }
  std::shared_ptr<core::Reader> GetStdin() const override { return wrapped_->GetStdin(); }
  std::shared_ptr<core::Writer> GetStdout() const override { return wrapped_->GetStdout(); }
  CmdInfo Info() const override { return wrapped_->Info(); }
  RunResult Run() override { return wrapped_->Run(); }
  void SetCredential(uint32_t uid, uint32_t gid) override { wrapped_->SetCredential(uid, gid); }
  void SetDaemonize() override { wrapped_->SetDaemonize(); }
  void SetDeathSignal(int signal) override { wrapped_->SetDeathSignal(signal); }
  void SetEnv(const std::string& name, const std::string& value) override {
    wrapped_->SetEnv(name, value);
  }
  void SetExtraFiles(std::vector<int> fds) override { wrapped_->SetExtraFiles(std::move(fds)); }
  void SetInfo(const std::string& program, const std::vector<std::string>& args) override {
    wrapped_->SetInfo(program, args);
  }
  void SetStderr(std::shared_ptr<core::Writer> writer) override { wrapped_->SetStderr(std::move(writer)); }
  void SetStdin(std::shared_ptr<core::Reader> reader) override { wrapped_->SetStdin(std::move(reader)); }
  void SetStdout(std::shared_ptr<core::Writer> writer) override { wrapped_->SetStdout(std::move(writer)); }
  core::Result<Pid> Start() override { return wrapped_->Start(); }
  RunResult Wait() override { return wrapped_->Wait(); }
  void SetBinaryOutput() override { wrapped_->SetBinaryOutput(); }
  void SetSecretArguments() override { wrapped_->SetSecretArguments(); }
  void SetHandedCommand(const std::string& program, const std::vector<std::string>& args) override {
    wrapped_->SetHandedCommand(program, args);
  }
  std::string SetDirectStdout(std::shared_ptr<core::Writer> writer) override {
    return wrapped_->SetDirectStdout(std::move(writer));
  }

 protected:
  Cmd& wrapped() const { return *wrapped_; }

 private:
  CmdPtr wrapped_;
};

// How a process ended when it did not succeed: "exit status 3",
// "signal: killed". `Wait` and `Run` wrap it as "error running command: ...".
class ExitError final : public core::ErrorInfo {
 public:
  // `status` is -1 when `signal` ended the process.
  ExitError(int status, int signal, bool core_dumped)
      : status_(status), signal_(signal), core_(core_dumped) {}

  std::string Message() const override;
  // The exit status, or -1 when a signal ended the process.
  int ExitStatus() const { return status_; }
  // The signal that ended the process, or 0.
  int Signal() const { return signal_; }

 private:
  int status_;
  int signal_;
  bool core_;
};

// The name of a signal as exit errors show it ("killed", "terminated").
std::string SignalName(int signal);

}  // namespace traskel::base::proc
