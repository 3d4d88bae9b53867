// Process IDs and pid files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/result.h"

namespace traskel::base::fs {
class Fs;
}  // namespace traskel::base::fs

namespace traskel::base::proc {

// A handle for signalling and waiting on one process ID. Making it does not
// check that the process exists.
class OsProcess {
 public:
  explicit OsProcess(int64_t pid) : pid_(pid) {}
  int64_t Pid() const { return pid_; }
  // Sends `signal` (SIGTERM, SIGKILL, 0 to probe); the error names the cause
  // ("os: process already finished" for a process that is gone).
  core::Error Signal(int signal) const;
  // Waits for a child of this process to end and gives its exit status (128 +
  // the signal number for a child killed by a signal); ends early with the
  // context's error.
  core::Result<int> Wait(const core::ContextPtr& ctx) const;

 private:
  int64_t pid_;
};

// A process ID, as the command runner's Start returns it.
class Pid {
 public:
  Pid() = default;
  explicit Pid(int64_t value) : value_(value) {}
  int64_t Value() const { return value_; }
  OsProcess Process() const { return OsProcess(value_); }
  // The decimal text.
  std::string String() const { return std::to_string(value_); }
  bool operator==(const Pid&) const = default;

 private:
  int64_t value_ = 0;
};

// A process ID read from a pid file.
using PidFile = int64_t;

// Reads the whole file through `fs` and parses it with UnmarshalPid.
core::Result<PidFile> NewPidFile(traskel::base::fs::Fs& fs, const std::string& path);
// The text trimmed of white space, as a decimal integer ("strconv.Atoi:
// parsing "": invalid syntax" for an empty file).
core::Result<PidFile> UnmarshalPid(std::string_view data);

}  // namespace traskel::base::proc
