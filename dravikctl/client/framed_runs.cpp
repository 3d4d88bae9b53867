/*
 * Builds and reads back the frames that let several commands share one script's output.
 * FramedRun's text prints a head line, the command's output and an end line with its status;
 * FindFramed splits the collected output into lines and cuts one answer out by name.
 */
#include "dravikctl/client/framed_runs.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/text/shellquote.h"

namespace dravikctl::client {

std::string FramedRun(std::string_view name, const std::vector<std::string>& command_line, int timeout_seconds,
                      bool keep_stderr) {
  std::vector<std::string> line = command_line;
  if (timeout_seconds > 0) line.insert(line.begin(), {"timeout", std::to_string(timeout_seconds)});
  // The status is saved at once because the next echo would overwrite $?. The bare echo ends an
  // unfinished last line, so that "::end" starts a line of its own.
  return fmt::format("echo ::{}; {} </dev/null{}; s=$?; echo; echo \"::end $s\"; ", name,
                     fmt::join(util::ShellquoteMany(line), " "), keep_stderr ? "" : " 2>/dev/null");
}

std::optional<FramedAnswer> FindFramed(std::string_view out, std::string_view name) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= out.size();) {
    size_t end = std::min(out.find('\n', at), out.size());
    std::string_view line = out.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  const std::string head = "::" + std::string(name);
  auto first = std::find(lines.begin(), lines.end(), head);
  if (first == lines.end()) return std::nullopt;
  auto last = std::find_if(first + 1, lines.end(), [](std::string_view l) { return l.starts_with("::end "); });
  if (last == lines.end()) return std::nullopt;
  FramedAnswer answer;
  std::string_view status = last->substr(6);
  auto [ptr, ec] = std::from_chars(status.data(), status.data() + status.size(), answer.status);
  // The status must be a number to its last character: "::end 0" gives 0, "::end 0x" no answer.
  if (ec != std::errc() || ptr != status.data() + status.size()) return std::nullopt;
  for (auto it = first + 1; it != last; ++it) answer.out.append(*it).append("\n");
  return answer;
}

}  // namespace dravikctl::client
