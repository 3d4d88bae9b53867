// Commands in a pod: an `ExecCmd` hands its program, arguments and streams
// to a starter (the pod's exec stream, or the virtual host's no-op) and waits
// for the one outcome that the starter's task posts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/io/api.h"
#include "base/proc/cmd.h"

namespace traskel::model::kube::system::execer {

// A sink of a command's output that bounds what it keeps itself (a pod's
// file read whole): output into any other writer is held to the bound of a
// command's output.
class SelfBoundedWriter : public base::core::Writer {};

struct ExecIO {
  std::shared_ptr<base::core::Reader> Stdin;
  std::shared_ptr<base::core::Writer> Stdout;
  std::shared_ptr<base::core::Writer> Stderr;
};

// The outcome of a command: the program's exit status (or -1 when the
// stream failed, with its error).
struct CmdExit {
  base::proc::ExitCode Code = 0;
  base::core::Error Err;
};

// Holds one outcome; posting never waits, so a task whose caller stopped
// waiting still ends.
using ExecDoneChan = std::shared_ptr<base::core::Channel<CmdExit>>;
ExecDoneChan NewExecDoneChan();

struct Started {
  ExecDoneChan Done;
  int Pid = -1;  // 0 when started
  base::core::Error Err;
};
using CmdStarter =
    std::function<Started(const std::string& program, const std::vector<std::string>& args, const ExecIO& io)>;

// The starter of the virtual host: nothing runs, every command succeeds at
// once with empty output.
CmdStarter NoOpCmdStarter(base::io::Logger& log);

// A program in a pod that ended with a non-zero status:
// "exit code N returned".
class ExitCodeError final : public base::core::ErrorInfo {
 public:
  explicit ExitCodeError(int code) : code_(code) {}
  std::string Message() const override;
  int Code() const { return code_; }

 private:
  int code_;
};

class ExecCmd final : public base::proc::Cmd {
 public:
  ExecCmd(base::core::ContextPtr ctx, CmdStarter start, std::string ns, std::string pod, std::string program,
          std::vector<std::string> args)
      : ctx_(std::move(ctx)),
        start_(std::move(start)),
        ns_(std::move(ns)),
        pod_(std::move(pod)),
        program_(std::move(program)),
        args_(std::move(args)) {}

  std::shared_ptr<base::core::Writer> GetStderr() const override { return io_.Stderr; }
  std::shared_ptr<base::core::Reader> GetStdin() const override { return io_.Stdin; }
  std::shared_ptr<base::core::Writer> GetStdout() const override { return io_.Stdout; }
  // "kubectl exec POD [-n NS] -- PROGRAM ARGS": a description only.
  base::proc::CmdInfo Info() const override;
  base::proc::RunResult Run() override;
  void SetCredential(uint32_t, uint32_t) override {}
  void SetDaemonize() override {}
  void SetDeathSignal(int) override {}
  void SetEnv(const std::string&, const std::string&) override {}
  void SetExtraFiles(std::vector<int>) override {}
  void SetInfo(const std::string& program, const std::vector<std::string>& args) override {
    program_ = program;
    args_ = args;
  }
  void SetStderr(std::shared_ptr<base::core::Writer> w) override { io_.Stderr = std::move(w); }
  void SetStdin(std::shared_ptr<base::core::Reader> r) override { io_.Stdin = std::move(r); }
  void SetStdout(std::shared_ptr<base::core::Writer> w) override { io_.Stdout = std::move(w); }
  base::core::Result<base::proc::Pid> Start() override;
  base::proc::RunResult Wait() override;
  void SetBinaryOutput() override {}

 private:
  base::core::ContextPtr ctx_;
  CmdStarter start_;
  std::string ns_;
  std::string pod_;
  std::string program_;
  std::vector<std::string> args_;
  ExecIO io_;
  ExecDoneChan wait_done_;
  int pid_ = -1;
};

}  // namespace traskel::model::kube::system::execer
