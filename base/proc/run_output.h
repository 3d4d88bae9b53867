// Running an already made command and collecting its output, with uniform
// errors.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/cmd.h"

namespace traskel::base::proc {

struct Output {
  proc::ExitCode code = 0;
  std::string out;  // standard output; standard error is dropped on success
  core::Error err;
  // On failure: the trimmed output and standard error that the error's
  // text ends with (shortened as `Truncate` does), for a caller that words
  // the failure itself.
  std::string printed;
};

// The bounds of what a run's output may hold. A command's answer is far
// below them (a file's bytes come through streams, not through these); a run
// past its bound fails, its answer cut.
inline constexpr size_t kOutputLimit = size_t{64} << 20;
inline constexpr size_t kErrorOutputLimit = size_t{1} << 20;
struct OutputLimits {
  size_t out = kOutputLimit;
  size_t err = kErrorOutputLimit;
  // Runs when a stream passes its bound: a caller whose command
  // only reads (a file's bytes) cancels the command's context here, so that
  // one without end (a device, a flood) stops at the bound instead of
  // running until its context ends. Without it the command runs to its end.
  std::function<void()> on_full = nullptr;
};

// Runs `cmd` with both streams collected, each within its bound (past it the
// run fails with "`PROGRAM ARGS` printed more than N MiB on its standard
// output, ..."). On failure the error reads
// "<run error>: <trimmed output><trimmed standard error>", the text shortened
// as `Truncate` does; without any output the run's error stays as it is.
Output RunAndGetOutput(proc::Cmd& cmd, OutputLimits limits = {});

// A failed run's error as RunAndGetOutput words it, from what the command
// wrote on its two streams.
core::Error WithOutput(const core::Error& err, std::string_view out, std::string_view err_text);

// Runs `program args` with its output collected and returns the output
// (not trimmed). A non-zero exit without an error (a runner that reports only
// the code) fails with "command 'PROGRAM ARGS' exited with code N".
core::Result<std::string> OutputOf(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& program,
                                   const std::vector<std::string>& args, size_t limit = kOutputLimit);

// Another program's words (a host's output, its error text) as an error
// text of ours shows them: a text longer than 2000 bytes shortened to its
// first 1000 bytes, "... TRUNCATED ..." and its last 1000 bytes, and every
// line of it after its first indented by kPeerLineIndent (empty lines
// aside), so that no line of the peer's starts at the left edge where the
// program's own lines do.
inline constexpr std::string_view kPeerLineIndent = "    ";
std::string Truncate(std::string text);

// Leading and trailing white space (blanks, tabs, line ends) removed.
std::string TrimSpace(std::string_view text);

}  // namespace traskel::base::proc
