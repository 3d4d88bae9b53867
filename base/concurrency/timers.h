// Waiting helpers: a latch timer whose deadline can be pushed back, a retry
// loop with doubling delays, and refresh schedules.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/concurrency/done_chan.h"
#include "base/core/context.h"

namespace traskel::base::concurrency {

using Duration = std::chrono::nanoseconds;

// `C` closes once the deadline has passed. Copies share one timer.
class LatchTimer {
 public:
  // Closed, never written, when the deadline has passed.
  DoneChanPtr C;
  // Moves the deadline to now + d; no effect once C has closed, nor on a
  // timer that never fires.
  void Reset(Duration d);

 private:
  friend LatchTimer NewLatchTimer(Duration d, std::function<core::Clock::time_point()> now, core::SleepFunc sleep);
  struct State;
  std::shared_ptr<State> state_;
};

// A timer that closes C after `d`; with 0 or less, one that never fires.
LatchTimer NewLatchTimer(Duration d);
// The same on another clock: `now` tells the time and `sleep` waits on the
// timer's own thread (a test's clock that moves only when the test says so).
LatchTimer NewLatchTimer(Duration d, std::function<core::Clock::time_point()> now, core::SleepFunc sleep);

struct RetryOptions {
  int MaxTries = 0;
  Duration MinRetryDelay{};
  Duration MaxRetryDelay{};
};

// Calls `f` up to MaxTries times until it returns true, sleeping between
// calls through `sleep`: MinRetryDelay first, then twice the previous delay,
// at most MaxRetryDelay. `f` records its own outcome. When `ctx` ends during
// a sleep, no further call is made and the context's error comes back;
// otherwise no error.
core::Error RunWithRetry(const core::ContextPtr& ctx, const std::function<bool()>& f, const RetryOptions& options,
                         const core::SleepFunc& sleep = core::Sleep);
// The same under a context that never ends.
void RunWithRetry(const std::function<bool()>& f, const RetryOptions& options);

// The wait before the next refresh, given the number of refreshes so far.
using RefreshSchedule = std::function<Duration(int refreshes)>;
RefreshSchedule ConstantRefresh(Duration sleepTime);

// A generator of waits: `initialWait`, then doubled on every call, with
// (wait, true) for the first `maxTries` calls and (0, false) afterwards.
std::function<std::pair<Duration, bool>()> ExponentialBackoff(int maxTries, Duration initialWait);

}  // namespace traskel::base::concurrency
