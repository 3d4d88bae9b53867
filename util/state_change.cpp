/*
 * Polls a refresh function on a detached thread while the caller waits with a time-out. Both hold
 * one shared block: the thread stores each refresh's error there and closes its channel on
 * leaving, which wakes the waiter.
 */
#include "util/state_change.h"

#include <mutex>
#include <thread>

#include "util/done_chan.h"

namespace util {
namespace {

// What the refresh task and the waiter share; the task may outlive the wait.
struct Shared {
  std::mutex mu;
  Error last;
  DoneChanPtr done = NewDoneChan();
};

}  // namespace

Error StateChange::WaitForState(const ContextPtr& ctx) const {
  auto [refresh_ctx, cancel] = WithCancel(ctx ? ctx : Context::Background());
  auto shared = std::make_shared<Shared>();
  RefreshSchedule schedule = NextRefresh ? NextRefresh : ConstantRefresh(std::chrono::seconds(1));
  // The schedule and the refresh function are copied in, because the thread can outlive both this
  // call and the StateChange object.
  std::thread([shared, refresh_ctx = refresh_ctx, schedule, refresh = Refresh] {
    for (int count = 0;; ++count) {
      if (refresh_ctx->Done()) break;
      std::this_thread::sleep_for(schedule(count));
      auto [result, err] = refresh(refresh_ctx);
      {
        std::lock_guard lock(shared->mu);
        shared->last = err;
      }
      if (result == StateChangeReached || result == StateChangeFailed) break;
    }
    shared->done->Close();
  }).detach();

  if (shared->done->WaitFor(Timeout)) {
    cancel();
    std::lock_guard lock(shared->mu);
    return shared->last;
  }
  cancel();
  // The outcome of this wait is not looked at: a time-out is reported either way, and the grace
  // period only lets a last error arrive.
  shared->done->WaitFor(RefreshTimeout > Duration::zero() ? RefreshTimeout
                                                          : Duration(std::chrono::seconds(60)));
  std::lock_guard lock(shared->mu);
  if (shared->last) return Wrap(shared->last, kStateTimeoutMessage);
  return MakeError(kStateTimeoutMessage);
}

}  // namespace util
