/*
 * Builds one shell script out of many commands and splits its output back into one answer for each
 * command. Frames writes the end lines and parses them, and both sides must use the same mark, so
 * one Frames object serves a script and its output. OutputsOf sends the batch through
 * FramedAnswersOf, which names each frame by its command's index, then passes each slot to
 * OutputOfFramed, which runs a command again when its slot holds no successful answer.
 */
#include "base/proc/framed_runs.h"

#include <charconv>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/proc/run_output.h"
#include "base/text/shellquote.h"

namespace traskel::base::proc {

// One generator, seeded once, serves the whole process; the lock is needed because drawing a
// number changes its state. Zero padding keeps the token at 16 digits for small numbers too.
std::string FrameToken() {
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("{:016x}", random());
}

Frames::Frames() : mark_("::" + FrameToken()) {}

// The name and status are inserted as they are, so that the shell can expand words like "$i"; a
// literal name must be quoted by the caller, as Step does. The closing "; " lets steps be joined
// by plain concatenation.
std::string Frames::End(std::string_view name_word, std::string_view status_word) const {
  return fmt::format("printf '\\n%s %s %d\\n' {} {} {}; ", text::Shellquote(mark_), name_word, status_word);
}

// The line end before the closing brace ends the last command, even if the shell text finishes
// with a comment. The status is saved in s at once, since a later command would overwrite $?.
std::string Frames::Step(std::string_view name, std::string_view shell, bool keep_stderr) const {
  return fmt::format("{{ {}\n}} </dev/null{}; s=$?; {}", shell, keep_stderr ? "" : " 2>/dev/null",
                     End(text::Shellquote(std::string(name))));
}

std::string Frames::Run(std::string_view name, const std::vector<std::string>& command_line, int timeout_seconds,
                        bool keep_stderr) const {
  std::vector<std::string> line = command_line;
  // The bound is put in front before quoting: "sleep 5" with 1 second becomes "timeout 1 sleep 5",
  // whose status is 124 when time runs out.
  if (timeout_seconds > 0) line.insert(line.begin(), {"timeout", std::to_string(timeout_seconds)});
  return Step(name, fmt::format("{}", fmt::join(text::ShellquoteMany(line), " ")), keep_stderr);
}

std::vector<Frame> Frames::Parse(std::string_view out) const {
  std::vector<Frame> frames;
  const std::string opening = "\n" + mark_ + " ";
  size_t from = 0;  // where the next frame's output begins
  // A rejected candidate leaves `from` alone, so its text stays in the body of the next frame. In
  // "a\n\n::m1 one 0\n" with the mark "::m1" the opening is found at 2, and the body is the 2
  // bytes "a\n".
  for (size_t at = out.find(opening); at != std::string_view::npos; at = out.find(opening, at + 1)) {
    const size_t name_at = at + opening.size();
    const size_t line_end = out.find('\n', name_at);
    if (line_end == std::string_view::npos) break;  // cut before its line end
    std::string_view line = out.substr(name_at, line_end - name_at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 0) continue;
    std::string_view name = line.substr(0, blank), status = line.substr(blank + 1);
    int code = 0;
    auto [ptr, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
    // The number must fill the whole rest of the line: for "0 0" the parse stops at the blank, and
    // the line stays output.
    if (status.empty() || ec != std::errc() || ptr != status.data() + status.size()) continue;
    std::string_view body = out.substr(from, at - from);
    if (body.ends_with('\r')) body.remove_suffix(1);  // a terminal's line end of End's own
    frames.push_back({std::string(name), {std::string(body), code}});
    from = line_end + 1;
    // The search resumes after this line end, so one line end cannot both close an end line and
    // open the next.
    at = line_end;
  }
  return frames;
}

std::optional<FramedAnswer> Frames::Find(std::string_view out, std::string_view name) const {
  for (Frame& frame : Parse(out)) {
    if (frame.name == name) return std::move(frame.answer);
  }
  return std::nullopt;
}

std::vector<std::optional<FramedAnswer>> Frames::Numbered(std::string_view out, size_t count) const {
  std::vector<std::optional<FramedAnswer>> answers(count);
  for (Frame& frame : Parse(out)) {
    size_t index = 0;
    auto [ptr, ec] = std::from_chars(frame.name.data(), frame.name.data() + frame.name.size(), index);
    if (ec != std::errc() || ptr != frame.name.data() + frame.name.size() || index >= count) continue;
    // "01" parses as 1 but differs from "1", so it cannot take slot 1.
    if (frame.name != std::to_string(index)) continue;  // "01" is no number's name
    if (!answers[index]) answers[index] = std::move(frame.answer);
  }
  return answers;
}

std::vector<std::optional<FramedAnswer>> FramedAnswersOf(const core::ContextPtr& ctx, const Commander& comm,
                                                         const std::vector<std::vector<std::string>>& each) {
  const Frames frames;
  std::string script;
  for (size_t i = 0; i < each.size(); ++i) script += frames.Run(std::to_string(i), each[i], 0, false);
  CmdPtr cmd = comm(ctx, "sh", {"-c", script});
  cmd->SetBinaryOutput();
  // Just the output is used: if the script breaks off, the frames already written still count and
  // the other slots stay empty.
  return frames.Numbered(RunAndGetOutput(*cmd).out, each.size());
}

core::Result<std::string> OutputOfFramed(const core::ContextPtr& ctx, const Commander& comm,
                                         const std::vector<std::string>& line,
                                         const std::optional<FramedAnswer>& framed) {
  // Running alone takes line.front(), so the line must not be empty.
  if (framed && framed->status == 0) return framed->out;
  return OutputOf(ctx, comm, line.front(), std::vector<std::string>(line.begin() + 1, line.end()));
}

std::vector<core::Result<std::string>> OutputsOf(const core::ContextPtr& ctx, const Commander& comm,
                                                 const std::vector<std::vector<std::string>>& each) {
  std::vector<core::Result<std::string>> answers;
  // A single command gains nothing from a batch. With three commands of which one fails, the host
  // sees two runs: the batch and the repeat.
  if (each.size() < 2) {
    for (const auto& line : each) answers.push_back(OutputOfFramed(ctx, comm, line, std::nullopt));
    return answers;
  }
  const std::vector<std::optional<FramedAnswer>> framed = FramedAnswersOf(ctx, comm, each);
  for (size_t i = 0; i < each.size(); ++i) answers.push_back(OutputOfFramed(ctx, comm, each[i], framed[i]));
  return answers;
}

}  // namespace traskel::base::proc
