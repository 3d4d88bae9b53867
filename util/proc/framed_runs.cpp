/*
 * Packs several commands into one `sh -c` script and picks their separate answers out of its
 * single output. OutputsOf draws a token, names each command's frame token-index, runs the joined
 * script once and looks each frame up by that name. A frame that is absent, cut short or has a
 * non-zero status sends its command through OutputOf on its own.
 */
#include "util/proc/framed_runs.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/core/stream.h"
#include "util/proc/run_output.h"
#include "util/text/shellquote.h"

namespace commander {

std::string FrameToken() {
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  // The generator is one object for all threads, and drawing from it changes its state, so draws
  // are taken one at a time.
  std::lock_guard lock(mu);
  return fmt::format("{:016x}", random());
}

std::string FramedRun(std::string_view name, const std::vector<std::string>& command_line, int timeout_seconds,
                      bool keep_stderr) {
  std::vector<std::string> line = command_line;
  if (timeout_seconds > 0) line.insert(line.begin(), {"timeout", std::to_string(timeout_seconds)});
  // The echo ends the output's last line, so that the end line stands on
  // its own; FindFramed takes that line end off again.
  return fmt::format("echo ::{}; {} </dev/null{}; s=$?; echo; echo \"::end $s\"; ", name,
                     fmt::join(util::ShellquoteMany(line), " "), keep_stderr ? "" : " 2>/dev/null");
}

std::optional<FramedAnswer> FindFramed(std::string_view out, std::string_view name) {
  std::vector<std::string_view> lines;
  // The `<=` gives a text ending in a newline a last empty line: "a\n" yields "a" and "". Without
  // a further newline, `end` is the text's size and the next `at` passes it, which ends the loop.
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
  // The whole rest of the line must be a number, so "::end 1x" counts as no answer.
  if (ec != std::errc() || ptr != status.data() + status.size()) return std::nullopt;
  // A command printing "hi\n" leaves the lines "hi" and "", rebuilt as "hi\n\n" and cut to "hi\n";
  // one printing "hi" without a newline comes back as "hi".
  for (auto it = first + 1; it != last; ++it) answer.out.append(*it).append("\n");
  // The line end that the frame's own echo added.
  if (!answer.out.empty()) answer.out.pop_back();
  return answer;
}

std::vector<util::Result<std::string>> OutputsOf(const util::ContextPtr& ctx, const Commander& comm,
                                                 const std::vector<std::vector<std::string>>& each) {
  std::vector<util::Result<std::string>> answers;
  auto alone = [&](const std::vector<std::string>& line) {
    return OutputOf(ctx, comm, line.front(), std::vector<std::string>(line.begin() + 1, line.end()));
  };
  // One command gains nothing from a frame. Each command line must hold at least the program's
  // name, since `alone` takes its front.
  if (each.size() < 2) {
    for (const auto& line : each) answers.push_back(alone(line));
    return answers;
  }
  const std::string token = FrameToken();
  std::string script;
  for (size_t i = 0; i < each.size(); ++i) script += FramedRun(token + "-" + std::to_string(i), each[i], 0, false);
  CmdPtr cmd = comm(ctx, "sh", {"-c", script});
  cmd->SetBinaryOutput();
  Output batch = RunAndGetOutput(*cmd);
  for (size_t i = 0; i < each.size(); ++i) {
    std::optional<FramedAnswer> framed = FindFramed(batch.out, token + "-" + std::to_string(i));
    if (framed && framed->status == 0) {
      answers.push_back(std::move(framed->out));
    } else {
      answers.push_back(alone(each[i]));
    }
  }
  return answers;
}

}  // namespace commander
