/*
 * Turns a starter's posted outcome into a run result. Start keeps the channel it gets back and
 * Wait receives from it, so Wait needs a successful Start first; Run does both. Streams must be
 * set before Start, which hands them over.
 */
#include "model/kube/system/execer.h"

#include <fmt/format.h>

#include <thread>

namespace traskel::model::kube::system::execer {

ExecDoneChan NewExecDoneChan() { return std::make_shared<base::core::Channel<CmdExit>>(1); }

std::string ExitCodeError::Message() const { return fmt::format("exit code {} returned", code_); }

CmdStarter NoOpCmdStarter(base::io::Logger& log) {
  // Holds the logger by reference, so it must outlive the starter.
  return [&log](const std::string& program, const std::vector<std::string>& args, const ExecIO&) {
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    log.Sillyf("The virtual host {} has the no-op execution of all the commands (including {})", "kube-metadata",
               line);
    Started s;
    s.Done = NewExecDoneChan();
    // Posted before anyone receives, which the channel's one slot allows.
    s.Done->Send(CmdExit{0, {}});
    s.Pid = 0;
    return s;
  };
}

base::proc::CmdInfo ExecCmd::Info() const {
  base::proc::CmdInfo info{"kubectl", {"exec", pod_}};
  if (!ns_.empty()) info.args.insert(info.args.end(), {"-n", ns_});
  info.args.push_back("--");
  info.args.push_back(program_);
  info.args.insert(info.args.end(), args_.begin(), args_.end());
  return info;
}

base::core::Result<base::proc::Pid> ExecCmd::Start() {
  Started s = start_(program_, args_, io_);
  pid_ = s.Pid;
  if (s.Err) return s.Err;
  wait_done_ = s.Done;
  return base::proc::Pid(s.Pid);
}

base::proc::RunResult ExecCmd::Wait() {
  if (!wait_done_) return {-1, base::core::MakeError("the command was not started")};
  std::optional<CmdExit> exit = wait_done_->Receive(ctx_);
  if (!exit) {
    // An ended context explains the missing outcome best, so its error goes first.
    base::core::Error err = ctx_ ? ctx_->Err() : base::core::Error();
    return {-1, err ? err : base::core::MakeError("the command's outcome was lost")};
  }
  if (exit->Err) return {-1, exit->Err};
  if (exit->Code == 0) return {0, {}};
  // The status travels only in the error: `test -e` ending with 1 gives -1 here, and PodFs::Exists
  // reads the 1 from ExitCodeError as "absent".
  return {-1, base::core::Make<ExitCodeError>(exit->Code)};
}

base::proc::RunResult ExecCmd::Run() {
  auto started = Start();
  if (!started.ok()) return {-1, started.error()};
  // Catches a starter that set neither an error nor a Pid.
  if (pid_ == -1) return {-1, base::core::MakeError("starting the command failed")};
  return Wait();
}

}  // namespace traskel::model::kube::system::execer
