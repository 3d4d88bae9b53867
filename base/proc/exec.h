// Local processes: the innermost middleware of every command runner.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/cmd.h"

namespace traskel::base::proc {

class ProcessRun;

// Whether the environment variable `name` holds one of the secrets the
// programs take from their environment (database, exporter and LDAP bind
// passwords, object-store keys and tokens). A local child never inherits
// one: the object-store clients and the password readers run in this
// process, and a child that needs a value gets it added with SetEnv.
bool IsSecretVariable(std::string_view name);

// A local process, bound to the context it was made with: when the context
// ends before the process has exited, the process is killed (SIGKILL).
class ExecCmd final : public Cmd {
 public:
  // `program` without "/" is looked up on this process's PATH now; a failed
  // look-up shows when the command starts.
  ExecCmd(core::ContextPtr ctx, const std::string& program, const std::vector<std::string>& args);
  ~ExecCmd() override;

  std::shared_ptr<core::Writer> GetStderr() const override { return stderr_; }
  std::shared_ptr<core::Reader> GetStdin() const override { return stdin_; }
  std::shared_ptr<core::Writer> GetStdout() const override { return stdout_; }
  CmdInfo Info() const override;
  RunResult Run() override;
  // As root, a child that runs as another user than root gets that user's
  // own supplementary groups; otherwise the groups of this process stay.
  void SetCredential(uint32_t uid, uint32_t gid) override;
  void SetDaemonize() override { daemonize_ = true; }
  void SetDeathSignal(int signal) override { death_signal_ = signal; }
  void SetEnv(const std::string& name, const std::string& value) override;
  void SetExtraFiles(std::vector<int> fds) override { extra_files_ = std::move(fds); }
  void SetInfo(const std::string& program, const std::vector<std::string>& args) override;
  void SetStderr(std::shared_ptr<core::Writer> writer) override { stderr_ = std::move(writer); }
  void SetStdin(std::shared_ptr<core::Reader> reader) override { stdin_ = std::move(reader); }
  void SetStdout(std::shared_ptr<core::Writer> writer) override { stdout_ = std::move(writer); }
  core::Result<Pid> Start() override;
  RunResult Wait() override;
  void SetBinaryOutput() override {}

  // The variables added with SetEnv, "NAME=value", in call order.
  const std::vector<std::string>& Env() const { return env_; }

 private:
  std::string PrintableCommand() const;

  core::ContextPtr ctx_;
  std::string path_;
  std::vector<std::string> argv_;  // the program at position 0
  core::Error lookup_err_;
  std::vector<std::string> env_;
  std::shared_ptr<core::Reader> stdin_;
  std::shared_ptr<core::Writer> stdout_;
  std::shared_ptr<core::Writer> stderr_;
  std::vector<int> extra_files_;
  bool daemonize_ = false;
  std::optional<std::pair<uint32_t, uint32_t>> credential_;
  int death_signal_ = 0;
  std::unique_ptr<ProcessRun> run_;
  bool waited_ = false;
};

// For tests: sets how long the output copies of a process that has ended by
// itself go on before its pipes are looked at (3s); returns the former value.
std::chrono::milliseconds SetExitedOutputGraceForTesting(std::chrono::milliseconds grace);

// The middleware that makes local processes; it ignores the next commander.
Commander Execer(Commander next);

}  // namespace traskel::base::proc
