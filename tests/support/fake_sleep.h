// A stand-in for base::core::Sleep in tests of retries, polls and lock waits: it
// returns at once, records each pause and, before it returns, runs the test's
// hook with the pause's number (from 1), so that a test can cancel a context
// or change the world at a given pause. Like base::core::Sleep it returns the
// context's error when the context has ended.
//
//   tests::support::FakeSleep sleep;
//   base::concurrency::RunWithRetry(ctx, attempt, {3, 1s, 1500ms}, sleep.Func());
//   EXPECT_THAT(sleep.Pauses(), ElementsAre(1s, 1500ms));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/core/context.h"

namespace traskel::tests::support {

class FakeSleep {
 public:
  explicit FakeSleep(std::function<void(int pause)> on_pause = nullptr)
      : state_(std::make_shared<State>()) {
    state_->on_pause = std::move(on_pause);
  }

  // Copies share this recorder.
  base::core::SleepFunc Func() const {
    return [state = state_](const base::core::ContextPtr& ctx, base::core::Clock::duration d) -> base::core::Error {
      int pause;
      {
        std::lock_guard lock(state->mu);
        state->pauses.push_back(d);
        pause = static_cast<int>(state->pauses.size());
      }
      if (state->on_pause) state->on_pause(pause);
      return ctx->Done() ? ctx->Err() : base::core::Error();
    };
  }

  std::vector<base::core::Clock::duration> Pauses() const {
    std::lock_guard lock(state_->mu);
    return state_->pauses;
  }
  base::core::Clock::duration Total() const {
    base::core::Clock::duration total{};
    for (auto d : Pauses()) total += d;
    return total;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<base::core::Clock::duration> pauses;
    std::function<void(int)> on_pause;
  };
  std::shared_ptr<State> state_;
};

}  // namespace traskel::tests::support
