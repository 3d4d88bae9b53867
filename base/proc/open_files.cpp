/*
 * Raises the limit of open files once and keeps the record in a function-local static, which both
 * functions return; a flag tells whether the raise was asked for.
 */
#include "base/proc/open_files.h"

#include <sys/resource.h>

#include <atomic>

namespace traskel::base::proc {
namespace {

std::atomic<bool> raised{false};

}  // namespace

const OpenFileLimit& RaiseOpenFileLimit() {
  static const OpenFileLimit limit = [] {
    OpenFileLimit result;
    struct rlimit current {};
    // On failure the record stays all zeros.
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return result;
    result.before = result.soft = current.rlim_cur;
    result.hard = current.rlim_max;
    if (current.rlim_cur != current.rlim_max) {
      struct rlimit wanted = current;
      wanted.rlim_cur = current.rlim_max;
      // soft changes only if the system accepts the new limit; otherwise it stays equal to before.
      if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) result.soft = wanted.rlim_cur;
    }
    return result;
  }();
  raised = true;
  return limit;
}

std::optional<OpenFileLimit> OpenFileLimitAtStart() {
  // Checked first, so that merely asking for the record never raises the limit.
  if (!raised) return std::nullopt;
  return RaiseOpenFileLimit();
}

}  // namespace traskel::base::proc
