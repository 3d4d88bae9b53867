/*
 * Runs callbacks on detached threads and gathers the errors they report. The threads share one
 * Pool and claim units through an atomic index; the last worker to leave closes the done channel,
 * which ends the collectors' loops. Collecting must go on while the pool runs, since a unit can
 * block in its send until the value is taken. The two index-based functions wait for the pool
 * before they return, which is why their units may use locals by reference.
 */
#include "base/concurrency/worker_pool.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace traskel::base::concurrency {
namespace {

struct Pool {
  std::vector<ParallelWorkUnit> units;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};  // the context ended or the caller left
  // Counts workers, not units; whoever brings it to zero must call Finish.
  std::atomic<int> running{0};
  DoneChanPtr cancel;
  core::ContextPtr ctx;
  core::CancelFunc cancel_ctx;
  core::Subscription ctx_sub;
  DoneChanPtr done = NewDoneChan();

  void Finish() {
    ctx_sub.Release();
    cancel_ctx();
    done->Close();
  }

  void Work() {
    for (;;) {
      if (stop.load(std::memory_order_acquire) || (cancel && cancel->Closed())) break;
      // The atomic increment alone gives an index to a single worker. With 2 workers and 3 units,
      // 0 to 2 are run, while 3 and 4 each end a worker.
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= units.size()) break;
      units[i](ctx);
      units[i] = nullptr;  // what the unit captured goes with it
    }
    if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) Finish();
  }
};

// Held by the caller's copies of the done channel: when the last one goes
// before the pool has finished, no further unit starts and the running ones
// see their context end.
struct Abandoner {
  // Weak, so that a caller who keeps the done channel doesn't keep the pool alive after its
  // workers have gone.
  std::weak_ptr<Pool> pool;
  ~Abandoner() {
    if (auto p = pool.lock(); p && !p->done->Closed()) {
      p->stop.store(true, std::memory_order_release);
      p->cancel_ctx();
    }
  }
};

}  // namespace

ParallelDoneChan ParallelExecuteWithCancel(const core::ContextPtr& ctx, int numWorkers,
                                           std::vector<ParallelWorkUnit> units, DoneChanPtr cancel) {
  auto pool = std::make_shared<Pool>();
  pool->units = std::move(units);
  pool->cancel = std::move(cancel);
  std::tie(pool->ctx, pool->cancel_ctx) = core::WithCancel(ctx ? ctx : core::Context::Background());
  // The pool owns this context and the subscription, so a strong pointer in the callback would
  // form a cycle.
  pool->ctx_sub = pool->ctx->OnDone([weak = std::weak_ptr<Pool>(pool)] {
    if (auto p = weak.lock()) p->stop.store(true, std::memory_order_release);
  });
  auto abandoner = std::make_shared<Abandoner>();
  abandoner->pool = pool;
  ParallelDoneChan result(pool->done, abandoner);

  // 8 workers for 3 units become 3, and -3 for 4 units become 1. No units give 0, and then Finish
  // must run here because no worker will call it.
  size_t workers = static_cast<size_t>(std::max(numWorkers, 1));
  workers = std::min(workers, pool->units.size());
  if (workers == 0) {
    pool->Finish();
    return result;
  }
  // Set in full before the first thread starts; counting up per thread would let a quick worker
  // reach zero and finish the pool too early.
  pool->running.store(static_cast<int>(workers));
  for (size_t started = 0; started < workers; ++started) {
    try {
      std::thread([pool] { pool->Work(); }).detach();
    } catch (const std::system_error&) {
      // Fewer workers than asked for: the started ones take every unit.
      int missing = static_cast<int>(workers - started);
      if (started == 0) {
        pool->running.store(0);
        pool->Finish();
        throw;
      }
      // With 4 wanted and 2 started, missing is 2. If both have already left, the counter stands
      // at 2, neither called Finish, and it falls to this thread.
      if (pool->running.fetch_sub(missing) == missing) pool->Finish();
      break;
    }
  }
  return result;
}

// Receive gives up only on an empty queue, so values still buffered when the pool ends are
// collected too.
std::vector<core::Error> CollectAllErrors(const ParallelDoneChan& finished, core::Channel<core::Error>& errs) {
  std::vector<core::Error> received;
  while (auto err = errs.Receive(finished.Context())) received.push_back(std::move(*err));
  finished.Wait();  // also when the error channel was closed early
  return received;
}

core::Error CollectFirstError(const ParallelDoneChan& finished, core::Channel<core::Error>& errs,
                              const DoneChanPtr& cancel) {
  core::Error last;
  bool first = true;
  while (auto err = errs.Receive(finished.Context())) {
    // Reading goes on after the cancel, because units already running may still be waiting to hand
    // over an error.
    if (first && cancel) cancel->Close();
    first = false;
    if (err->Is(core::ErrCanceled) && last && !last.Is(core::ErrCanceled)) continue;
    last = std::move(*err);
  }
  finished.Wait();
  return last;
}

core::Error ParallelFirstErrorInOrder(
    const core::ContextPtr& ctx, int numWorkers, size_t count,
    const std::function<core::Error(const core::ContextPtr& ctx, size_t index)>& each) {
  // An empty optional means the unit never began, an empty Error that it succeeded. Each unit
  // writes only its own slot, so no lock is needed.
  std::vector<std::optional<core::Error>> outcomes(count);
  auto cancel = NewDoneChan();
  std::vector<ParallelWorkUnit> units;
  for (size_t i = 0; i < count; ++i) {
    units.push_back([&each, &outcomes, cancel, i](const core::ContextPtr& unit_ctx) {
      outcomes[i] = each(unit_ctx, i);
      // Stops further claims but leaves the units' context alone: if unit 6 fails before unit 1,
      // unit 1 still runs to its end and its error wins.
      if (*outcomes[i]) cancel->Close();
    });
  }
  ParallelExecuteWithCancel(ctx, numWorkers, std::move(units), cancel).Wait();
  for (const auto& outcome : outcomes) {
    // Units start in list order: one is left unbegun only after one that
    // failed, or when the context ended.
    if (!outcome) return ctx && ctx->Err() ? ctx->Err() : core::MakeError("not run: an earlier unit failed");
    if (*outcome) return *outcome;
  }
  return {};
}

core::Error ParallelCancelOnFirstError(
    const core::ContextPtr& ctx, int numWorkers, size_t count,
    const std::function<core::Error(const core::ContextPtr& ctx, size_t index)>& each) {
  const core::ContextPtr parent = ctx ? ctx : core::Context::Background();
  auto [job, cancel] = core::WithCancel(parent);
  std::mutex mu;
  core::Error first;
  bool failed = false;
  std::atomic<size_t> begun{0};
  std::vector<ParallelWorkUnit> units;
  for (size_t i = 0; i < count; ++i) {
    units.push_back([&, i](const core::ContextPtr& unit_ctx) {
      ++begun;
      core::Error err = each(unit_ctx, i);
      if (!err) return;
      // failed is set before cancel runs, so a unit that fails because of the cancel finds it set
      // and its error is dropped.
      std::lock_guard lock(mu);
      if (failed) return;
      failed = true;
      first = std::move(err);
      cancel();
    });
  }
  ParallelExecuteWithCancel(job, numWorkers, std::move(units), nullptr).Wait();
  cancel();
  // Asks parent, not job, because job has just been cancelled here and would report an error in
  // any case.
  if (!first && begun.load() < count) return parent->Err();
  return first;
}

}  // namespace traskel::base::concurrency
