// Several runs of a host's programs in one shell script, each answer framed
// in the script's one output: a line "::<name>", the run's standard output,
// a line "::end <exit status>". Used where one remote command asks what
// took a command each (the login's test, a batch of node-control runs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravikctl::client {

// The shell text of one framed run of `command_line` (its words, quoted
// here), its standard input empty, bounded by `timeout_seconds` (0: not
// bounded). Standard error is kept only with `keep_stderr` (a terminal's
// output mixes it in anyway).
std::string FramedRun(std::string_view name, const std::vector<std::string>& command_line, int timeout_seconds,
                      bool keep_stderr = true);

// One framed answer: what the run printed (lines joined by "\n", each one
// ended, a terminal's carriage returns taken off) and its exit status.
struct FramedAnswer {
  std::string out;
  int status = -1;
};

// The answer framed under `name` in a script's output; none when the frame
// is missing or was cut before its end line.
std::optional<FramedAnswer> FindFramed(std::string_view out, std::string_view name);

}  // namespace dravikctl::client
