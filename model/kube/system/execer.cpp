#include "model/kube/system/execer.h"

#include <fmt/format.h>

#include <thread>

namespace kube::execer {

ExecDoneChan NewExecDoneChan() { return std::make_shared<util::Channel<CmdExit>>(1); }

std::string ExitCodeError::Message() const { return fmt::format("exit code {} returned", code_); }

CmdStarter NoOpCmdStarter(io::Logger& log) {
  return [&log](const std::string& program, const std::vector<std::string>& args, const ExecIO&) {
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    log.Sillyf("The virtual host {} has the no-op execution of all the commands (including {})", "kube-metadata",
               line);
    Started s;
    s.Done = NewExecDoneChan();
    s.Done->Send(CmdExit{0, {}});
    s.Pid = 0;
    return s;
  };
}

commander::CmdInfo ExecCmd::Info() const {
  commander::CmdInfo info{"kubectl", {"exec", pod_}};
  if (!ns_.empty()) info.args.insert(info.args.end(), {"-n", ns_});
  info.args.push_back("--");
  info.args.push_back(program_);
  info.args.insert(info.args.end(), args_.begin(), args_.end());
  return info;
}

util::Result<commander::Pid> ExecCmd::Start() {
  Started s = start_(program_, args_, io_);
  pid_ = s.Pid;
  if (s.Err) return s.Err;
  wait_done_ = s.Done;
  return commander::Pid(s.Pid);
}

commander::RunResult ExecCmd::Wait() {
  if (!wait_done_) return {-1, util::MakeError("the command was not started")};
  std::optional<CmdExit> exit = wait_done_->Receive(ctx_);
  if (!exit) {
    util::Error err = ctx_ ? ctx_->Err() : util::Error();
    return {-1, err ? err : util::MakeError("the command's outcome was lost")};
  }
  if (exit->Err) return {-1, exit->Err};
  if (exit->Code == 0) return {0, {}};
  return {-1, util::Make<ExitCodeError>(exit->Code)};
}

commander::RunResult ExecCmd::Run() {
  auto started = Start();
  if (!started.ok()) return {-1, started.error()};
  if (pid_ == -1) return {-1, util::MakeError("starting the command failed")};
  return Wait();
}

}  // namespace kube::execer
