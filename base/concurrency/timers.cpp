/*
 * Runs a latch timer on a detached thread, and provides a retry loop and wait generators. The
 * timer's thread and its handles share one State: Reset only stores a new deadline, which the
 * thread reads after each sleep, closing C once it has passed. RunWithRetry blocks its caller
 * instead.
 */
#include "base/concurrency/timers.h"

#include <thread>
#include <utility>

namespace traskel::base::concurrency {

struct LatchTimer::State {
  std::atomic<core::Clock::rep> deadline{0};  // ticks of `now`
  bool never = false;
  std::function<core::Clock::time_point()> now;
};

LatchTimer NewLatchTimer(Duration d) { return NewLatchTimer(d, core::Clock::now, core::Sleep); }

LatchTimer NewLatchTimer(Duration d, std::function<core::Clock::time_point()> now, core::SleepFunc sleep) {
  LatchTimer timer;
  timer.C = NewDoneChan();
  timer.state_ = std::make_shared<LatchTimer::State>();
  if (d <= Duration::zero()) {
    timer.state_->never = true;
    return timer;
  }
  timer.state_->now = std::move(now);
  timer.state_->deadline = (timer.state_->now() + d).time_since_epoch().count();
  std::thread([state = timer.state_, c = timer.C, sleep = std::move(sleep)] {
    // The deadline may have moved during a sleep, so it is read again: with 100 ms set at 0 and
    // again at 50, the thread wakes at 100, sleeps 50 more and closes C at 150.
    for (;;) {
      auto deadline = core::Clock::time_point(core::Clock::duration(state->deadline.load()));
      auto left = deadline - state->now();
      if (left <= core::Clock::duration::zero()) break;
      sleep(core::Context::Background(), left).Ignore();
    }
    c->Close();
  }).detach();
  return timer;
}

void LatchTimer::Reset(Duration d) {
  // A timer that never fires has no `now` to call, so this test must come first.
  if (!state_ || state_->never) return;
  state_->deadline = (state_->now() + d).time_since_epoch().count();
}

core::Error RunWithRetry(const core::ContextPtr& ctx, const std::function<bool()>& f, const RetryOptions& options,
                         const core::SleepFunc& sleep) {
  Duration delay = options.MinRetryDelay;
  for (int attempt = 1; attempt <= options.MaxTries; ++attempt) {
    if (f()) return {};
    if (attempt < options.MaxTries) {
      if (core::Error err = sleep(ctx, std::chrono::duration_cast<core::Clock::duration>(delay))) return err;
    }
    // The cap applies from the second delay on: a first delay of 10 ms with a maximum of 20 gives
    // 10, 20, 20.
    delay = std::min(delay * 2, options.MaxRetryDelay);
  }
  return {};
}

void RunWithRetry(const std::function<bool()>& f, const RetryOptions& options) {
  RunWithRetry(core::Context::Background(), f, options).Ignore();
}

RefreshSchedule ConstantRefresh(Duration sleepTime) {
  return [sleepTime](int) { return sleepTime; };
}

std::function<std::pair<Duration, bool>()> ExponentialBackoff(int maxTries, Duration initialWait) {
  struct State {
    int calls = 0;
    Duration next;
  };
  // Copies of the returned function share this count and so draw from one sequence.
  auto state = std::make_shared<State>(State{0, initialWait});
  return [state, maxTries]() -> std::pair<Duration, bool> {
    ++state->calls;
    if (state->calls > maxTries) return {Duration::zero(), false};
    Duration wait = state->next;
    state->next *= 2;
    return {wait, true};
  };
}

}  // namespace traskel::base::concurrency
