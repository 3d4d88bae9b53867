/*
 * Holds the process-wide clock that waits take their sleep and time from, and the polling loop
 * built on it. SetClock swaps the clock under a mutex, and PollUntil picks up the installed one
 * when it starts.
 */
#include "upgrade_steps/clock.h"

#include <mutex>

#include "util/state_change.h"

namespace upgrade_steps {
namespace {

WaitClock RealClock() {
  return WaitClock{[](const util::ContextPtr& ctx, util::Clock::duration d) { return util::Sleep(ctx, d); },
                   [] { return util::Clock::now(); }};
}

std::mutex clock_mu;
WaitClock& Installed() {
  static WaitClock clock = RealClock();
  return clock;
}

}  // namespace

const WaitClock& CurrentClock() {
  std::lock_guard lock(clock_mu);
  return Installed();
}

WaitClock SetClock(WaitClock clock) {
  std::lock_guard lock(clock_mu);
  WaitClock real = RealClock();
  // Each member is filled in by itself, so a test may replace just one of them.
  if (!clock.Sleep) clock.Sleep = real.Sleep;
  if (!clock.Now) clock.Now = real.Now;
  WaitClock previous = Installed();
  Installed() = std::move(clock);
  return previous;
}

util::Error PollUntil(const util::ContextPtr& ctx, util::Clock::duration timeout, const PollFunc& poll) {
  const WaitClock& clock = CurrentClock();
  const auto deadline = clock.Now() + timeout;
  util::Error last;
  for (;;) {
    if (util::Error err = clock.Sleep(ctx, std::chrono::seconds(1))) return last ? last : err;
    auto [answer, err] = poll(ctx);
    if (answer == Poll::Reached) return {};
    if (answer == Poll::Failed) return err;
    last = err;
    // Tested after the poll, so even a zero timeout gets one poll; with two seconds, polls happen
    // after about one and two.
    if (clock.Now() >= deadline) {
      if (last) return util::Wrap(last, util::kStateTimeoutMessage);
      return util::MakeError(util::kStateTimeoutMessage);
    }
  }
}

}  // namespace upgrade_steps
