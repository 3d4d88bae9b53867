/*
 * Asks the host for its core count with one command and falls back to counting lines of a second
 * command's output.
 */
#include "base/proc/cpu/cpu.h"

#include "base/core/textcompat.h"
#include "base/proc/run_output.h"

namespace traskel::base::proc::cpu {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

core::Result<int64_t> CountCores(const core::ContextPtr& ctx, const proc::Commander& comm) {
  if (auto out = proc::OutputOf(ctx, comm, "nproc", {"--all"}); out.ok()) {
    // Output that is not a number also leads to the fallback.
    if (auto n = core::ParseInt(proc::TrimSpace(*out)); n.ok()) return *n;
  }
  core::Result<std::string> info = proc::OutputOf(ctx, comm, "cat", {"/proc/cpuinfo"});
  if (!info.ok()) return info.error();
  int64_t count = 0;
  size_t start = 0;
  while (start < info->size()) {
    size_t end = info->find('\n', start);
    // A last line without a line feed is still counted.
    if (end == std::string::npos) end = info->size();
    // The lines counted so far stand; this is not an error.
    if (end - start > kMaxLine) break;  // the line reader stops at an over-long line
    if (std::string_view(*info).substr(start, end - start).starts_with("processor")) ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace traskel::base::proc::cpu
