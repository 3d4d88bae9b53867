// The logging middleware: numbers every command of the process and logs its
// start ("Running command #7 `...`") and its end ("Command #7 took 2.1ms").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string_view>

#include "base/proc/cmd.h"

namespace traskel::base::proc {

// Receives one formatted log message and the place in the code that logs it
// (base::io::LogfTo makes one over the I/O manager's logger).
using LogFunc = std::function<void(std::string_view message, const std::source_location& where)>;

// Each command made through the middleware takes the next number of the
// process-wide counter before the next middleware makes it, whether or not it
// is ever started.
CommanderMiddleware Logger(LogFunc logf);

class LoggingCmd final : public WrappingCmd {
 public:
  LoggingCmd(CmdPtr wrapped, LogFunc logf, int32_t id)
      : WrappingCmd(std::move(wrapped)), logf_(std::move(logf)), id_(id) {}

  core::Result<Pid> Start() override;
  RunResult Wait() override;
  RunResult Run() override;
  void SetHandedCommand(const std::string& program, const std::vector<std::string>& args) override {
    handed_ = CmdInfo{program, args};
  }

  int32_t Id() const { return id_; }

 private:
  LogFunc logf_;
  std::chrono::steady_clock::time_point started_;
  int32_t id_;
  std::optional<CmdInfo> handed_;
};

// The process-wide command counter (0 at start).
extern std::atomic<int32_t> atomicCmdID;

}  // namespace traskel::base::proc
