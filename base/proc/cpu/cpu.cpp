#include "base/proc/cpu/cpu.h"

#include "base/core/textcompat.h"
#include "base/proc/run_output.h"

namespace util::cpu {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

util::Result<int64_t> CountCores(const util::ContextPtr& ctx, const commander::Commander& comm) {
  if (auto out = commander::OutputOf(ctx, comm, "nproc", {"--all"}); out.ok()) {
    if (auto n = util::ParseInt(commander::TrimSpace(*out)); n.ok()) return *n;
  }
  util::Result<std::string> info = commander::OutputOf(ctx, comm, "cat", {"/proc/cpuinfo"});
  if (!info.ok()) return info.error();
  int64_t count = 0;
  size_t start = 0;
  while (start < info->size()) {
    size_t end = info->find('\n', start);
    if (end == std::string::npos) end = info->size();
    if (end - start > kMaxLine) break;  // the line reader stops at an over-long line
    if (std::string_view(*info).substr(start, end - start).starts_with("processor")) ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace util::cpu
