#include "base/io/exit.h"

#include <algorithm>
#include <string>

#include "base/core/interrupt.h"
#include "base/io/manager.h"
#include "base/io/output/formatter.h"
#include "base/io/visible_text.h"

namespace traskel::base::io {

bool EndsAsInterrupted(const core::Error& err) {
  if (err) return err.Is(core::ErrInterrupted) || core::InterruptNoted();
  // A run whose work was claimed done before the interrupt came stands.
  return core::InterruptNoted() && !core::CompletionClaimed();
}

int ExitWithError(Manager& io, const core::Error& err, core::Writer& stderr_writer, std::source_location where) {
  if (EndsAsInterrupted(err)) {
    if (err && io.LogEnabled(LogDebug)) io.LogLine(LogDebug, where, "Interrupted: " + err.Message());
    io.StopSpin();
    if (const auto* left = err.As<core::InterruptedLeaving>()) {
      stderr_writer.Write(io.MaskWithAllSecrets(left->Note() + "\n")).Ignore();
    }
    stderr_writer.Write(core::ErrInterrupted.Message() + "\n").Ignore();
    return kInterruptedExitStatus;
  }
  if (!err) return 0;
  if (io.LogEnabled(LogSilly)) {
    std::string stack = err.StackText();
    if (!stack.empty()) io.LogLine(LogSilly, where, "Error stack:\n" + stack);
  }
  // Only the returned error itself counts: a record wrapped with context has
  // become a plain error.
  if (const auto* record = dynamic_cast<const output::Formatter*>(err.Info())) {
    if (core::Error failed = io.Output(*record)) {
      stderr_writer.Write(io.MaskWithAllSecrets(failed.Message() + "\n")).Ignore();
    }
    return 2;
  }
  io.StopSpin();
  std::string text = io.MaskWithAllSecrets(err.Message() + "\n");
  std::string visible;
  if (EscapeControls(text, &visible)) text = visible;
  stderr_writer.Write(text).Ignore();
  return 1;
}

void ReportFailureOnStderr(Manager& io, std::string_view failure, const core::Error& err, core::Writer* err_out) {
  if (io.GetFormat() == output::TextFormat) return;
  // After an interrupt the program ends with "interrupted" alone: failures
  // that the signal caused (children it ended) are not the hosts' own.
  if (core::InterruptNoted()) return;
  std::string message = err.Message();
  std::replace(message.begin(), message.end(), '\n', ' ');
  // A host's words reach the terminal as text: escaped as the error line of
  // text mode escapes them.
  std::string text = io.MaskWithAllSecrets(std::string(failure) + ": " + message);
  std::string visible;
  if (EscapeControls(text, &visible)) text = std::move(visible);
  core::FdWriter stderr_writer(2);
  core::Writer& out = err_out ? *err_out : stderr_writer;
  out.Write(text + "\n").Ignore();
}

}  // namespace traskel::base::io
