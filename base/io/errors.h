// The errors of the I/O manager's questions.
#pragma once

#include "base/core/error.h"
#include "base/io/output/error.h"

namespace traskel::base::io {

// A question that needs an answer was asked where nobody can answer: outside
// text output or without interaction. A plain error (exit status 1).
inline const core::Error ErrNoInput = core::NewSentinel("no input to prompt loop");

// Refusals of a planned change and of a password prompt: output Error records,
// so a command that returns them unchanged ends with exit status 2 and the
// message in the chosen format.
inline const core::Error ErrNoConfirm = output::NewErrorSentinel("Changes aborted");
inline const core::Error ErrNoConfirmJSON = output::NewErrorSentinel(
    "Changes aborted. --json must be used with --yes to skip user prompts and proceed with "
    "changes.");
inline const core::Error ErrNoConfirmQuiet = output::NewErrorSentinel(
    "Changes aborted. --quiet must be used with --yes to skip user prompts and proceed with "
    "changes.");
inline const core::Error ErrNoPasswordInput =
    output::NewErrorSentinel("This command cannot be run in non-interactive mode as it requires a password.");

}  // namespace traskel::base::io
