/*
 * Keeps the one replaceable sleep function behind a mutex and runs polling waits on top of the
 * general state-change wait. A wait takes its copy of the sleep when it starts, so a later
 * replacement affects only waits that begin afterwards.
 */
#include "ops/upgrade/clock.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/concurrency/state_change.h"

namespace traskel::ops::upgrade {
namespace {

std::mutex sleep_mu;
// Callers must hold sleep_mu for as long as they use the returned reference.
base::core::SleepFunc& Installed() {
  static base::core::SleepFunc sleep = base::core::Sleep;
  return sleep;
}

}  // namespace

base::core::SleepFunc CurrentSleep() {
  std::lock_guard lock(sleep_mu);
  return Installed();
}

base::core::SleepFunc SetSleep(base::core::SleepFunc sleep) {
  std::lock_guard lock(sleep_mu);
  base::core::SleepFunc previous = Installed();
  Installed() = sleep ? std::move(sleep) : base::core::SleepFunc(base::core::Sleep);
  return previous;
}

base::core::Error PollUntil(const base::core::ContextPtr& ctx, base::core::Clock::duration timeout,
                            const PollFunc& poll) {
  // Records that a poll really answered reached, since a wait that ends without an error does not
  // prove it.
  auto reached = std::make_shared<std::atomic<bool>>(false);
  base::concurrency::StateChange wait;
  wait.Timeout = std::chrono::duration_cast<base::concurrency::Duration>(timeout);
  wait.Sleep = CurrentSleep();
  wait.Refresh = [&poll, reached](const base::core::ContextPtr& poll_ctx)
      -> std::pair<base::concurrency::StateChangeResult, base::core::Error> {
    auto [answer, why] = poll(poll_ctx);
    switch (answer) {
      case Poll::Reached: *reached = true; return {base::concurrency::StateChangeReached, {}};
      case Poll::Failed:
        // A failed poll without a reason gets a general text, so that the caller still receives an
        // error.
        return {base::concurrency::StateChangeFailed,
                why ? why : base::core::MakeError("the state can no longer be reached")};
      case Poll::Pending:
        break;
    }
    // The reason travels with the pending result so that the wait can quote the latest one if it
    // ends early.
    return {base::concurrency::StateChangePending, why};
  };
  base::core::Error err = wait.WaitForState(ctx);
  // A wait cut short by the end of `ctx` before any reason was given still
  // did not reach the state.
  if (!err && !*reached)
    return ctx && ctx->Err() ? ctx->Err() : base::core::MakeError(base::concurrency::kStateTimeoutMessage);
  return err;
}

}  // namespace traskel::ops::upgrade
