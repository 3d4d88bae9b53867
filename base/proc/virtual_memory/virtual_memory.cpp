/*
 * Runs vmstat through the given commander and scans its collected output for the first line ending
 * in "total memory", whose leading KiB count is returned in bytes. A failed run, a count that does
 * not parse and a missing line each give an error.
 */
#include "base/proc/virtual_memory/virtual_memory.h"

#include "base/core/textcompat.h"
#include "base/proc/run_output.h"

namespace traskel::base::proc::virtual_memory {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

core::Result<uint64_t> GetTotalMemory(const core::ContextPtr& ctx, const proc::Commander& comm) {
  core::Result<std::string> out = proc::OutputOf(ctx, comm, "vmstat", {"-s", "-S", "K"});
  if (!out.ok()) return out.error();
  const std::string& text = *out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > kMaxLine) break;  // the line reader stops at an over-long line
    std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);  // a line end of a remote terminal
    // After a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
    if (!line.ends_with("total memory")) continue;
    size_t b = line.find_first_not_of(' ');
    std::string_view rest = b == std::string_view::npos ? std::string_view() : line.substr(b);
    // "     1024 K total memory" gives the field "1024", and so 1024 * 1024 = 1048576 bytes.
    std::string_view field = rest.substr(0, rest.find(' '));
    core::Result<uint64_t> kib = core::ParseUint(field);
    if (!kib.ok()) {
      return core::Wrapf(kib.error(), "failed to extract total memory vmstat from string {}", core::Quote(line));
    }
    return *kib * 1024;
  }
  return core::MakeError("vmstat output did not include \"total memory\" field");
}

}  // namespace traskel::base::proc::virtual_memory
