// How a program ends after its command returned.
#pragma once

#include <source_location>
#include <string_view>

#include "base/core/error.h"
#include "base/core/stream.h"

namespace traskel::base::io {

class Manager;

// Exit status of an interrupted command (128 + SIGINT, as shells report it).
inline constexpr int kInterruptedExitStatus = 130;

// The rule for every command that was interrupted (Ctrl-C, or SIGINT sent to
// the program or its process group): whatever it returned, success or the
// failures that the interrupt itself caused (a killed `ssh`, an ended
// context), it ends as interrupted. Nothing else decides it, but for a
// command that had claimed its work done (`base::core::ClaimCompletion`) before the
// interrupt came and then returned no error: it ends as a success.
bool EndsAsInterrupted(const core::Error& err);

// The exit status for `err`, after reporting it:
//   interrupted (see above)       130, "interrupted" and a line feed on
//                                 `stderr_writer` after the spinner stops,
//                                 after the note of a base::core::InterruptedLeaving
//   no error                      0
//   an error that renders itself  2, printed with Output in the chosen format
//                                 (nothing in quiet output)
//   any other error               1, its message and a line feed on
//                                 `stderr_writer` after the spinner stops,
//                                 masked with every registered secret
// At verbosity 3 the error's call stack is logged first.
int ExitWithError(Manager& io, const core::Error& err, core::Writer& stderr_writer,
                  std::source_location where = std::source_location::current());

// For a command that goes on (and exits 0) after a failure that its status
// line reports: under --json or --quiet, where status lines are not printed,
// the failure reaches scripts as one line "<failure>: <message>" on standard
// error (`err_out`, else descriptor 2), line feeds made blanks, masked with
// every registered secret. Nothing in text output.
void ReportFailureOnStderr(Manager& io, std::string_view failure, const core::Error& err,
                           core::Writer* err_out = nullptr);

}  // namespace traskel::base::io
