#include "base/concurrency/timers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/concurrency/state_change.h"
#include "tests/support/fake_sleep.h"
#include "tests/support/within.h"

namespace traskel::base::concurrency {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(LatchTimer, ZeroNeverFires) {
  LatchTimer timer = NewLatchTimer(0s);
  timer.Reset(1ms);
  EXPECT_FALSE(timer.C->WaitFor(50ms));
  EXPECT_FALSE(NewLatchTimer(-5ms).C->WaitFor(10ms));
}

// A clock that moves only when the test moves it. A timer's thread sleeps on
// it until the moment it asked for has come, and the test waits until that
// thread sleeps again before it looks at the timer: no outcome depends on
// how fast the machine is.
class ManualClock {
 public:
  ManualClock() : state_(std::make_shared<State>()) {}
  ~ManualClock() {
    // A timer still running sees its deadline pass and ends.
    std::lock_guard lock(state_->mu);
    state_->now = core::Clock::time_point::max();
    state_->cv.notify_all();
  }
  std::function<core::Clock::time_point()> Now() const {
    return [state = state_] {
      std::lock_guard lock(state->mu);
      return state->now;
    };
  }
  core::SleepFunc Sleep() const {
    return [state = state_](const core::ContextPtr&, core::Clock::duration d) -> core::Error {
      std::unique_lock lock(state->mu);
      core::Clock::time_point wake = state->now + d;
      state->wake = wake;
      state->cv.notify_all();
      state->cv.wait_for(lock, 1min, [&] { return state->now >= wake; });
      state->wake.reset();
      state->cv.notify_all();
      return {};
    };
  }
  void Advance(Duration d) {
    std::lock_guard lock(state_->mu);
    state_->now += d;
    state_->cv.notify_all();
  }
  // The moment the sleeping thread waits for, once one sleeps until after
  // now; nothing when none does within a minute.
  std::optional<core::Clock::time_point> SleeperWakesAt() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, 1min, [&] { return state_->wake && *state_->wake > state_->now; });
    if (state_->wake && *state_->wake > state_->now) return state_->wake;
    return std::nullopt;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    core::Clock::time_point now = core::Clock::time_point(1h);
    std::optional<core::Clock::time_point> wake;
  };
  std::shared_ptr<State> state_;
};

TEST(LatchTimer, ResetsPostponeItAndItClosesAtTheLastDeadline) {
  ManualClock clock;
  const core::Clock::time_point start = clock.Now()();
  LatchTimer timer = NewLatchTimer(100ms, clock.Now(), clock.Sleep());
  ASSERT_EQ(clock.SleeperWakesAt(), start + 100ms);
  clock.Advance(50ms);
  // Each round resets the deadline to 100ms from now, 50ms before it came,
  // and moves the clock to the old deadline: the timer sleeps on.
  for (int round = 1; round <= 5; ++round) {
    timer.Reset(100ms);
    clock.Advance(50ms);
    ASSERT_EQ(clock.SleeperWakesAt(), start + 100ms + round * 50ms) << round;
    EXPECT_FALSE(timer.C->Closed()) << round;
  }
  clock.Advance(49ms);
  ASSERT_EQ(clock.SleeperWakesAt(), start + 350ms);
  EXPECT_FALSE(timer.C->Closed());
  clock.Advance(1ms);
  ASSERT_TRUE(timer.C->WaitFor(1min));
  timer.Reset(1h);
  EXPECT_TRUE(timer.C->Closed()) << "a reset after the close has no effect";
}

TEST(LatchTimer, TheSteadyClockOneCloses) {
  LatchTimer timer = NewLatchTimer(1ms);
  EXPECT_TRUE(timer.C->WaitFor(1min));
}

// The pauses between the calls, as the seam sees them; without a context the
// same calls, with real pauses at least as long.
TEST(RunWithRetry, CallsAndDelays) {
  struct Case {
    int max_tries;
    int succeed_on;  // 0: never
    int calls;
    std::vector<core::Clock::duration> pauses;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0, {}},
                                         {1, 0, 1, {}},
                                         {3, 0, 3, {10ms, 20ms}},  // doubled, at most 20
                                         {4, 0, 4, {10ms, 20ms, 20ms}},
                                         {5, 2, 2, {10ms}}}) {
    SCOPED_TRACE(c.max_tries);
    tests::support::FakeSleep sleep;
    int calls = 0;
    EXPECT_FALSE(RunWithRetry(
        core::Context::Background(), [&] { return ++calls == c.succeed_on; }, {c.max_tries, 10ms, 20ms}, sleep.Func()));
    EXPECT_EQ(calls, c.calls);
    EXPECT_THAT(sleep.Pauses(), ElementsAreArray(c.pauses));
    calls = 0;
    auto start = core::Clock::now();
    RunWithRetry([&] { return ++calls == c.succeed_on; }, {c.max_tries, 10ms, 20ms});
    EXPECT_EQ(calls, c.calls);
    EXPECT_GE(core::Clock::now() - start, sleep.Total());
  }
}

// The delays go through the sleep seam; an ended context stops the retries
// at the pause, and the real sleep is cut short by it.
TEST(RunWithRetry, SleepsThroughTheSeamAndStopsWithTheContext) {
  tests::support::FakeSleep sleep;
  int calls = 0;
  EXPECT_FALSE(RunWithRetry(
      core::Context::Background(), [&] { return ++calls == 0; }, {3, 1s, 1500ms}, sleep.Func()));
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(sleep.Pauses(), ElementsAre(1s, 1500ms)) << "no pause after the last call";

  tests::support::FakeSleep long_sleep;
  calls = 0;
  EXPECT_FALSE(RunWithRetry(
      core::Context::Background(), [&] { return ++calls == 0; }, {6, 1min, 1h}, long_sleep.Func()));
  EXPECT_THAT(long_sleep.Pauses(), ElementsAre(1min, 2min, 4min, 8min, 16min));

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  tests::support::FakeSleep cancelling([cancel = cancel](int pause) {
    if (pause == 2) cancel();
  });
  calls = 0;
  EXPECT_TRUE(RunWithRetry(
                  ctx, [&] { return ++calls == 0; }, {10, 1s, 1s}, cancelling.Func())
                  .Is(core::ErrCanceled));
  EXPECT_EQ(calls, 2) << "no call after the cut pause";

  auto [real_ctx, real_cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([cancel = real_cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = core::Clock::now();
  EXPECT_TRUE(RunWithRetry(real_ctx, [] { return false; }, {3, 1h, 1h}).Is(core::ErrCanceled));
  EXPECT_LT(core::Clock::now() - start, 5s) << "the hour's pause was cut short";
  canceller.join();
}

TEST(Schedules, ConstantAndExponential) {
  EXPECT_EQ(ConstantRefresh(7ms)(0), 7ms);
  EXPECT_EQ(ConstantRefresh(7ms)(99), 7ms);
  auto backoff = ExponentialBackoff(3, 2s);
  std::vector<std::pair<Duration, bool>> got;
  for (int i = 0; i < 5; ++i) got.push_back(backoff());
  EXPECT_THAT(got, ElementsAre(std::pair<Duration, bool>{2s, true}, std::pair<Duration, bool>{4s, true},
                               std::pair<Duration, bool>{8s, true}, std::pair<Duration, bool>{0s, false},
                               std::pair<Duration, bool>{0s, false}));
  EXPECT_FALSE(ExponentialBackoff(0, 1s)().second);
}

// ---- WaitForState ----

RefreshFunc Sequence(std::vector<std::pair<StateChangeResult, std::string>> steps,
                     std::shared_ptr<std::atomic<int>> calls) {
  return [steps, calls](const core::ContextPtr&) -> std::pair<StateChangeResult, core::Error> {
    int i = std::min<int>(calls->fetch_add(1), static_cast<int>(steps.size()) - 1);
    auto [result, text] = steps[i];
    return {result, text.empty() ? core::Error() : core::MakeError(text)};
  };
}

TEST(WaitForState, ReachedPendingFailed) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  StateChange reached{1s, ConstantRefresh(20ms),
                      Sequence({{StateChangePending, "not yet"}, {StateChangeReached, ""}}, calls), 0s};
  auto start = core::Clock::now();
  EXPECT_FALSE(reached.WaitForState(core::Context::Background()));
  EXPECT_EQ(calls->load(), 2);
  EXPECT_GE(core::Clock::now() - start, 40ms) << "each refresh comes after its wait";

  calls->store(0);
  StateChange failed{1s, ConstantRefresh(10ms),
                     Sequence({{StateChangePending, "p"}, {StateChangeFailed, "node is gone"}}, calls), 0s};
  EXPECT_EQ(failed.WaitForState(core::Context::Background()).Message(), "node is gone");

  calls->store(0);
  StateChange pending{150ms, ConstantRefresh(10ms), Sequence({{StateChangePending, "2 of 3 online"}}, calls),
                      100ms};
  start = core::Clock::now();
  EXPECT_EQ(tests::support::Within(30s, "a wait whose state stays pending, with a time-out of 150ms",
                                   [&] { return pending.WaitForState(core::Context::Background()); })
                .Message(),
            "timed out waiting for state to be reached: 2 of 3 online");
  EXPECT_GE(core::Clock::now() - start, 150ms);
}

TEST(WaitForState, DefaultScheduleIsOneSecond) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  tests::support::FakeSleep sleep;
  StateChange conf{5s, nullptr, Sequence({{StateChangePending, "1"}, {StateChangeReached, ""}}, calls), 0s,
                   sleep.Func()};
  EXPECT_FALSE(conf.WaitForState(core::Context::Background()));
  EXPECT_THAT(sleep.Pauses(), ElementsAre(1s, 1s));
}

// A refresh still running at the time-out gets the grace period; past it, the
// plain time-out error comes back, and a refresh that reaches the state during
// the grace period still gives the time-out.
TEST(WaitForState, BlockedRefreshAndGracePeriod) {
  // The refresh returns only once the wait has ended (or after an hour).
  auto release = NewDoneChan();
  StateChange blocked{50ms, ConstantRefresh(1ms),
                      [release](const core::ContextPtr&) -> std::pair<StateChangeResult, core::Error> {
                        release->WaitFor(1h);
                        return {StateChangePending, core::MakeError("late")};
                      },
                      100ms};
  auto start = core::Clock::now();
  EXPECT_EQ(tests::support::Within(30s, "a wait whose refresh outlasts the time-out and the grace period",
                                   [&] { return blocked.WaitForState(core::Context::Background()); })
                .Message(),
            "timed out waiting for state to be reached");
  EXPECT_GE(core::Clock::now() - start, 150ms);
  release->Close();

  // A grace period of an hour: the wait ends when the refresh does.
  StateChange reached_in_grace{50ms, ConstantRefresh(1ms),
                               [](const core::ContextPtr& ctx) -> std::pair<StateChangeResult, core::Error> {
                                 ctx->Wait();  // until the time-out cancels it
                                 std::this_thread::sleep_for(20ms);
                                 return {StateChangeReached, core::Error()};
                               },
                               1h};
  EXPECT_EQ(tests::support::Within(30s, "a wait whose refresh ends within the grace period of an hour",
                                   [&] { return reached_in_grace.WaitForState(core::Context::Background()); })
                .Message(),
            "timed out waiting for state to be reached");
}

TEST(WaitForState, CallerContextEndingStopsTheRefreshes) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  StateChange conf{1h, ConstantRefresh(20ms),
                   [calls, cancel = cancel](const core::ContextPtr&) -> std::pair<StateChangeResult, core::Error> {
                     if (calls->fetch_add(1) == 1) cancel();
                     return {StateChangePending, core::MakeError(fmt::format("pending {}", calls->load()))};
                   },
                   0s};
  EXPECT_EQ(tests::support::Within(30s, "a wait of an hour whose context ends", [&] { return conf.WaitForState(ctx); })
                .Message(),
            "pending 2");
  EXPECT_EQ(calls->load(), 2);

  auto [ended, end] = core::WithCancel(core::Context::Background());
  end();
  StateChange none{5s, ConstantRefresh(1ms), Sequence({{StateChangePending, "x"}}, calls), 0s};
  // No refresh completed: an ended wait is never success.
  core::Error err = none.WaitForState(ended);
  EXPECT_TRUE(err.Is(core::ErrCanceled)) << err.Message();
}

// Through the sleep seam the schedule's waits make up the time-out, with no
// real time passing; an ended context cuts a wait short.
TEST(WaitForState, WaitsThroughTheSeam) {
  tests::support::FakeSleep sleep;
  auto calls = std::make_shared<std::atomic<int>>(0);
  StateChange reached{1h, [](int n) { return Duration(std::chrono::minutes(n + 1)); },
                      Sequence({{StateChangePending, "1"}, {StateChangePending, "2"}, {StateChangeReached, ""}}, calls),
                      0s, sleep.Func()};
  EXPECT_FALSE(reached.WaitForState(core::Context::Background()));
  EXPECT_THAT(sleep.Pauses(), ElementsAre(1min, 2min, 3min));

  tests::support::FakeSleep pending_sleep;
  calls->store(0);
  StateChange pending{1h, ConstantRefresh(25min), Sequence({{StateChangePending, "2 of 3 online"}}, calls), 0s,
                      pending_sleep.Func()};
  auto start = core::Clock::now();
  EXPECT_EQ(pending.WaitForState(core::Context::Background()).Message(),
            "timed out waiting for state to be reached: 2 of 3 online");
  EXPECT_LT(core::Clock::now() - start, 5s);
  EXPECT_THAT(pending_sleep.Pauses(), ElementsAre(25min, 25min, 10min)) << "the last wait ends at the time-out";
  EXPECT_EQ(calls->load(), 2) << "no refresh after the time-out";

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  calls->store(0);
  StateChange slow{2h, ConstantRefresh(1h), Sequence({{StateChangePending, "x"}}, calls), 0s};
  start = core::Clock::now();
  slow.WaitForState(ctx).Ignore();
  EXPECT_LT(core::Clock::now() - start, 5s) << "the hour's wait was cut short";
  EXPECT_EQ(calls->load(), 0) << "no refresh after a cut wait";
  canceller.join();
}

}  // namespace
}  // namespace traskel::base::concurrency
