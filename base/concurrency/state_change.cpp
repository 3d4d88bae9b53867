#include "base/concurrency/state_change.h"

#include <mutex>
#include <thread>

#include "base/concurrency/done_chan.h"

namespace traskel::base::concurrency {
namespace {

// What the refresh task and the waiter share; the task may outlive the wait.
struct Shared {
  std::mutex mu;
  core::Error last;
  bool waits_ran_out = false;  // the schedule's waits reached the time-out
  bool reached = false;
  DoneChanPtr done = NewDoneChan();
};

}  // namespace

core::Error StateChange::WaitForState(const core::ContextPtr& ctx) const {
  auto [refresh_ctx, cancel] = core::WithCancel(ctx ? ctx : core::Context::Background());
  auto shared = std::make_shared<Shared>();
  RefreshSchedule schedule = NextRefresh ? NextRefresh : ConstantRefresh(std::chrono::seconds(1));
  core::SleepFunc sleep = Sleep ? Sleep : core::SleepFunc(core::Sleep);
  std::thread([shared, refresh_ctx = refresh_ctx, schedule, refresh = Refresh, sleep, timeout = Timeout] {
    Duration slept{};
    for (int count = 0;; ++count) {
      if (refresh_ctx->Done()) break;
      Duration wait = schedule(count);
      if (slept + wait > timeout) {
        // The time-out falls within this wait: no refresh follows it.
        if (!sleep(refresh_ctx, std::chrono::duration_cast<core::Clock::duration>(timeout - slept))) {
          std::lock_guard lock(shared->mu);
          shared->waits_ran_out = true;
        }
        break;
      }
      if (sleep(refresh_ctx, std::chrono::duration_cast<core::Clock::duration>(wait))) break;
      slept += wait;
      auto [result, err] = refresh(refresh_ctx);
      {
        std::lock_guard lock(shared->mu);
        shared->last = err;
        shared->reached = result == StateChangeReached;
      }
      if (result == StateChangeReached || result == StateChangeFailed) break;
    }
    shared->done->Close();
  }).detach();

  if (shared->done->WaitFor(Timeout)) {
    cancel();
    std::lock_guard lock(shared->mu);
    if (!shared->waits_ran_out) {
      if (shared->reached || shared->last) return shared->last;
      // The caller's context ended before the state was reached: that is
      // not success, even when no refresh gave an error.
      if (ctx && ctx->Done()) return ctx->Err();
      return shared->last;
    }
    if (shared->last) return core::Wrap(shared->last, kStateTimeoutMessage);
    return core::MakeError(kStateTimeoutMessage);
  }
  cancel();
  shared->done->WaitFor(RefreshTimeout > Duration::zero() ? RefreshTimeout
                                                          : Duration(std::chrono::seconds(60)));
  std::lock_guard lock(shared->mu);
  if (shared->last) return core::Wrap(shared->last, kStateTimeoutMessage);
  return core::MakeError(kStateTimeoutMessage);
}

}  // namespace traskel::base::concurrency
