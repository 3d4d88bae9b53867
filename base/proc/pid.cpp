/*
 * Signals and waits for processes by number, and reads such numbers from pid files. The number is
 * checked at each use, not when the handle is made.
 */
#include "base/proc/pid.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/core/detail.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"

namespace traskel::base::proc {
namespace {


}  // namespace

core::Error OsProcess::Signal(int signal) const {
  // For kill, 0 and negative numbers mean process groups or every process it may signal, so they
  // are stopped here.
  if (pid_ <= 0) return core::MakeError("os: process not initialized");
  if (kill(static_cast<pid_t>(pid_), signal) == 0) return {};
  if (errno == ESRCH) return core::MakeError("os: process already finished");
  return core::MakeError(core::ErrnoText(errno));
}

core::Result<int> OsProcess::Wait(const core::ContextPtr& ctx) const {
  if (pid_ <= 0) return core::MakeError("os: process not initialized");
  // A child cannot be waited for with a deadline directly; poll with a short,
  // growing interval instead.
  auto interval = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs, which leads to the pause below.
    pid_t rc = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return core::Errorf("wait: {}", core::ErrnoText(errno));
    }
    if (rc > 0) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      continue;
    }
    if (ctx && ctx->WaitFor(interval)) return ctx->Err();
    if (!ctx) std::this_thread::sleep_for(interval);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, so a short-lived child is noticed quickly
    // and a long wait costs little.
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

core::Result<PidFile> NewPidFile(traskel::base::fs::Fs& fs, const std::string& path) {
  auto data = traskel::base::fs::ReadFile(fs, path);
  if (!data.ok()) return core::detail::WithStack(data.error());
  return UnmarshalPid(*data);
}

core::Result<PidFile> UnmarshalPid(std::string_view data) {
  // Trimming lets a file that ends in a newline parse: "123\n" gives 123.
  auto pid = core::Atoi(core::detail::TrimSpace(data));
  if (!pid.ok()) return core::detail::WithStack(pid.error());
  return *pid;
}

}  // namespace traskel::base::proc
