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

namespace util {
namespace {

using detail::TrimSpace;
using detail::WithStack;

}  // namespace

Error OsProcess::Signal(int signal) const {
  if (pid_ <= 0) return MakeError("os: process not initialized");
  if (kill(static_cast<pid_t>(pid_), signal) == 0) return {};
  if (errno == ESRCH) return MakeError("os: process already finished");
  return MakeError(ErrnoText(errno));
}

Result<int> OsProcess::Wait(const ContextPtr& ctx) const {
  if (pid_ <= 0) return MakeError("os: process not initialized");
  // A child cannot be waited for with a deadline directly; poll with a short,
  // growing interval instead.
  auto interval = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    pid_t rc = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Errorf("wait: {}", ErrnoText(errno));
    }
    if (rc > 0) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      continue;
    }
    if (ctx && ctx->WaitFor(interval)) return ctx->Err();
    if (!ctx) std::this_thread::sleep_for(interval);
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

Result<PidFile> NewPidFile(fs::Fs& fs, const std::string& path) {
  auto data = fs::ReadFile(fs, path);
  if (!data.ok()) return WithStack(data.error());
  return UnmarshalPid(*data);
}

Result<PidFile> UnmarshalPid(std::string_view data) {
  auto pid = Atoi(TrimSpace(data));
  if (!pid.ok()) return WithStack(pid.error());
  return *pid;
}

}  // namespace util
