/*
 * Wraps each command made by the next middleware in one that logs its start and its end. The
 * function from Logger draws a number and hands it with the log function to LoggingCmd. Start
 * notes the time that Wait measures from, so Wait gives a true duration only after Start; Run goes
 * through both and logs the same lines.
 */
#include "base/proc/logging.h"

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/text/shellquote.h"

namespace traskel::base::proc {

std::atomic<int32_t> atomicCmdID{0};

CommanderMiddleware Logger(LogFunc logf) {
  return [logf = std::move(logf)](Commander next) -> Commander {
    return [logf, next = std::move(next)](const core::ContextPtr& ctx, const std::string& program,
                                          const std::vector<std::string>& args) -> CmdPtr {
      // fetch_add returns the value before the addition, so the first command gets 0 + 1 = 1, and
      // threads making commands at once still get different numbers.
      int32_t id = atomicCmdID.fetch_add(1) + 1;
      return std::make_unique<LoggingCmd>(next(ctx, program, args), logf, id);
    };
  };
}

core::Result<Pid> LoggingCmd::Start() {
  CmdInfo info = wrapped().Info();
  std::string line = fmt::format("Running command #{} `{}`", id_, text::PrettyPrintCmd(info.program, info.args));
  if (handed_) {
    // The value after a password option is shown masked.
    std::vector<std::string> args = handed_->args;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i - 1].ends_with("password")) args[i] = "*****";
    }
    line += fmt::format("\n\t\t\t\t  on standard input: `{}`",
                        text::PrettyPrintCmd(handed_->program, text::ShellquoteMany(args)));
  }
  logf_(line, std::source_location::current());
  // Read after the log call, so time spent in logf_ does not count towards the command's duration.
  started_ = std::chrono::steady_clock::now();
  return wrapped().Start();
}

RunResult LoggingCmd::Wait() {
  RunResult result = wrapped().Wait();
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started_);
  std::string outcome =
      result.err ? fmt::format("failed with exit code {} in", result.code) : std::string("took");
  logf_(fmt::format("Command #{} {} {}", id_, outcome, core::FormatDuration(elapsed)), std::source_location::current());
  return result;
}

RunResult LoggingCmd::Run() {
  core::Result<Pid> pid = Start();
  // Wait is skipped after a failed start, so no end line follows.
  if (!pid.ok()) return RunResult{-1, pid.error()};
  return Wait();
}

}  // namespace traskel::base::proc
