#include "ops/upgrade/clock.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/concurrency/state_change.h"

namespace upgrade_steps {
namespace {

std::mutex sleep_mu;
util::SleepFunc& Installed() {
  static util::SleepFunc sleep = util::Sleep;
  return sleep;
}

}  // namespace

util::SleepFunc CurrentSleep() {
  std::lock_guard lock(sleep_mu);
  return Installed();
}

util::SleepFunc SetSleep(util::SleepFunc sleep) {
  std::lock_guard lock(sleep_mu);
  util::SleepFunc previous = Installed();
  Installed() = sleep ? std::move(sleep) : util::SleepFunc(util::Sleep);
  return previous;
}

util::Error PollUntil(const util::ContextPtr& ctx, util::Clock::duration timeout, const PollFunc& poll) {
  auto reached = std::make_shared<std::atomic<bool>>(false);
  util::StateChange wait;
  wait.Timeout = std::chrono::duration_cast<util::Duration>(timeout);
  wait.Sleep = CurrentSleep();
  wait.Refresh = [&poll, reached](const util::ContextPtr& poll_ctx) -> std::pair<util::StateChangeResult, util::Error> {
    auto [answer, why] = poll(poll_ctx);
    switch (answer) {
      case Poll::Reached:
        *reached = true;
        return {util::StateChangeReached, {}};
      case Poll::Failed:
        return {util::StateChangeFailed, why ? why : util::MakeError("the state can no longer be reached")};
      case Poll::Pending:
        break;
    }
    return {util::StateChangePending, why};
  };
  util::Error err = wait.WaitForState(ctx);
  // A wait cut short by the end of `ctx` before any reason was given still
  // did not reach the state.
  if (!err && !*reached) return ctx && ctx->Err() ? ctx->Err() : util::MakeError(util::kStateTimeoutMessage);
  return err;
}

}  // namespace upgrade_steps
