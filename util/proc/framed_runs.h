// Several commands in one shell script, each answer framed in the script's
// one output: a line "::<name>", the command's standard output, a line
// "::end <exit status>". Where one remote command asks what took a command
// each (the login's test, a batch of node-control runs, a host's file
// questions).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/context.h"
#include "util/core/result.h"
#include "util/proc/cmd.h"

namespace commander {

// A text for the names of one script's frames that no command's output
// holds by chance (16 random hexadecimal digits).
std::string FrameToken();

// The shell text of one framed run of `command_line` (its words, quoted
// here), its standard input empty, bounded by `timeout_seconds` (0: not
// bounded). Standard error is kept only with `keep_stderr` (a terminal's
// output mixes it in anyway).
std::string FramedRun(std::string_view name, const std::vector<std::string>& command_line, int timeout_seconds,
                      bool keep_stderr = true);

// One framed answer: what the command printed (a terminal's carriage
// returns at the line ends taken off) and its exit status.
struct FramedAnswer {
  std::string out;
  int status = -1;
};

// The answer framed under `name` in a script's output; none when the frame
// is missing or was cut before its end line.
std::optional<FramedAnswer> FindFramed(std::string_view out, std::string_view name);

// The output of each command line of `each`, asked in one command on the
// host (without a terminal) where each took one: an answer as OutputOf
// gives it for a command that exits 0; a command that failed, or that the
// batch did not answer, is run again on its own for OutputOf's answer. For
// commands that only read.
std::vector<util::Result<std::string>> OutputsOf(const util::ContextPtr& ctx, const Commander& comm,
                                                 const std::vector<std::vector<std::string>>& each);

}  // namespace commander
