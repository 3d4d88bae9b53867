#include "base/concurrency/timers.h"

#include <thread>
#include <utility>

namespace util {

struct LatchTimer::State {
  std::atomic<Clock::rep> deadline{0};  // ticks of `now`
  bool never = false;
  std::function<Clock::time_point()> now;
};

LatchTimer NewLatchTimer(Duration d) { return NewLatchTimer(d, Clock::now, Sleep); }

LatchTimer NewLatchTimer(Duration d, std::function<Clock::time_point()> now, SleepFunc sleep) {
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
    for (;;) {
      auto deadline = Clock::time_point(Clock::duration(state->deadline.load()));
      auto left = deadline - state->now();
      if (left <= Clock::duration::zero()) break;
      sleep(Context::Background(), left).Ignore();
    }
    c->Close();
  }).detach();
  return timer;
}

void LatchTimer::Reset(Duration d) {
  if (!state_ || state_->never) return;
  state_->deadline = (state_->now() + d).time_since_epoch().count();
}

Error RunWithRetry(const ContextPtr& ctx, const std::function<bool()>& f, const RetryOptions& options,
                   const SleepFunc& sleep) {
  Duration delay = options.MinRetryDelay;
  for (int attempt = 1; attempt <= options.MaxTries; ++attempt) {
    if (f()) return {};
    if (attempt < options.MaxTries) {
      if (Error err = sleep(ctx, std::chrono::duration_cast<Clock::duration>(delay))) return err;
    }
    delay = std::min(delay * 2, options.MaxRetryDelay);
  }
  return {};
}

void RunWithRetry(const std::function<bool()>& f, const RetryOptions& options) {
  RunWithRetry(Context::Background(), f, options).Ignore();
}

RefreshSchedule ConstantRefresh(Duration sleepTime) {
  return [sleepTime](int) { return sleepTime; };
}

std::function<std::pair<Duration, bool>()> ExponentialBackoff(int maxTries, Duration initialWait) {
  struct State {
    int calls = 0;
    Duration next;
  };
  auto state = std::make_shared<State>(State{0, initialWait});
  return [state, maxTries]() -> std::pair<Duration, bool> {
    ++state->calls;
    if (state->calls > maxTries) return {Duration::zero(), false};
    Duration wait = state->next;
    state->next *= 2;
    return {wait, true};
  };
}

}  // namespace util
