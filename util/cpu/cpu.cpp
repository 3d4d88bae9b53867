/*
 * Counts processors by running commands through the given commander, so the answer is that of the
 * machine the commander runs them on. CountCores asks nproc first and falls back to counting lines
 * of /proc/cpuinfo; only a failure of the fallback reaches the caller.
 */
#include "util/cpu/cpu.h"

#include <memory>

#include "util/core/textcompat.h"

namespace util::cpu {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

util::Result<std::string> Output(const util::ContextPtr& ctx, const commander::Commander& comm,
                                 const std::string& program, const std::vector<std::string>& args) {
  commander::CmdPtr cmd = comm(ctx, program, args);
  auto out = std::make_shared<util::StringWriter>();
  cmd->SetStdout(out);
  commander::RunResult r = cmd->Run();
  if (r.err) return r.err;
  if (r.code != 0) return util::Errorf("{} exited with code {}", program, r.code);
  return out->str();
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  // With "8\n" from nproc, the first and last kept positions are both 0, so "8" is left for
  // ParseInt.
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

util::Result<int64_t> CountCores(const util::ContextPtr& ctx, const commander::Commander& comm) {
  if (auto out = Output(ctx, comm, "nproc", {"--all"}); out.ok()) {
    if (auto n = util::ParseInt(Trim(*out)); n.ok()) return *n;
  }
  util::Result<std::string> info = Output(ctx, comm, "cat", {"/proc/cpuinfo"});
  if (!info.ok()) return info.error();
  int64_t count = 0;
  size_t start = 0;
  while (start < info->size()) {
    size_t end = info->find('\n', start);
    if (end == std::string::npos) end = info->size();
    if (end - start > kMaxLine) break;  // the line reader stops at an over-long line
    if (std::string_view(*info).substr(start, end - start).starts_with("processor")) ++count;
    // Steps past the newline; after a last line without one, start is size() + 1 and the loop
    // ends.
    start = end + 1;
  }
  return count;
}

}  // namespace util::cpu
