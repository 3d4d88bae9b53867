// The interrupt of the whole program (SIGINT: Ctrl-C, or the signal sent to
// the program's process group; SIGTERM; SIGHUP) as the rest of the program
// sees it.
#pragma once

#include <signal.h>

#include <atomic>
#include <string>
#include <utility>

#include "base/core/error.h"

namespace traskel::base::core {

// The error of work ended by the interrupt: the program's background context
// ends with it.
inline const Error ErrInterrupted = NewSentinel("interrupted");

namespace interrupt_detail {
inline std::atomic<bool> noted{false};
inline std::atomic<bool> hung_up{false};
inline std::atomic<bool> completed{false};
}  // namespace interrupt_detail

// Marks the program's terminal as lost (a hang-up came); safe in a signal
// handler. From then on the programs it starts run in sessions of their own:
// an undo's commands outlive the hang-ups that follow the first.
inline void NoteHangUp() { interrupt_detail::hung_up.store(true, std::memory_order_relaxed); }
inline bool HangUpNoted() { return interrupt_detail::hung_up.load(std::memory_order_relaxed); }

// Marks the program as interrupted; safe in a signal handler. The program's
// signal handler calls it at once, before any thread hears of the signal, so
// a child that the same signal ended is never taken for a failure of its own.
inline void NoteInterrupt() { interrupt_detail::noted.store(true, std::memory_order_relaxed); }

// Whether the program has been interrupted; it never becomes false again.
// A SIGINT that has reached the process but whose handler has not run yet
// counts too: the signal sent to the program's process group also ends its
// children (ssh), and a thread may see such a child's end before any thread
// has run the handler; that child's failure is the interrupt's.
inline bool InterruptNoted() {
  if (interrupt_detail::noted.load(std::memory_order_relaxed)) return true;
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return false;
  return ::sigismember(&pending, SIGINT) == 1 || ::sigismember(&pending, SIGTERM) == 1 ||
         ::sigismember(&pending, SIGHUP) == 1;
}

// Claims the program's work as done, once it has all ended: from then on an
// interrupt no longer ends the program as interrupted (what it did stands and
// its result is shown, and it exits as a success). Refused (false) when the
// interrupt came first: the program then ends as interrupted, without its
// result.
inline bool ClaimCompletion() {
  if (InterruptNoted()) return false;
  interrupt_detail::completed.store(true, std::memory_order_relaxed);
  return true;
}
inline bool CompletionClaimed() { return interrupt_detail::completed.load(std::memory_order_relaxed); }

// An interrupted command that left something half done (nodes stopped, say)
// returns this: it is still the interrupt (`Is(ErrInterrupted)`), and the
// program shows `Note()` (what was left and how to put it right) before it
// ends as interrupted.
class InterruptedLeaving : public ErrorInfo {
 public:
  explicit InterruptedLeaving(std::string note) : ErrorInfo(ErrInterrupted), note_(std::move(note)) {}
  std::string Message() const override { return note_; }
  const std::string& Note() const { return note_; }

 private:
  std::string note_;
};

}  // namespace traskel::base::core
