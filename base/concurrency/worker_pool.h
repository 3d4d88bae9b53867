// The bounded worker pool that runs all parallel work, and the two ways of
// collecting the errors that its units report.
//
//   base::concurrency::ErrorChan errs;
//   std::vector<base::concurrency::ParallelWorkUnit> units;
//   for (const auto& host : hosts)
//     units.push_back([sender = errs.Sender(), host](const base::core::ContextPtr& ctx) {
//       if (base::core::Error err = Probe(ctx, host)) sender->Send(err);
//     });
//   auto cancel = base::concurrency::NewDoneChan();
//   base::core::Error err = base::concurrency::CollectFirstError(
//       base::concurrency::ParallelExecuteWithCancel(ctx, parallelism, std::move(units), cancel), errs, cancel);
//
// Units report over unbuffered hand-offs, so every report has been taken when
// the done channel closes. A caller that leaves before collecting (an
// exception) releases everything: the last copy of the `ParallelDoneChan`
// going stops the pool from starting further units and cancels the units'
// context, and the `ErrorChan` going closes the channel, which releases every
// unit blocked on a hand-off.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/concurrency/done_chan.h"
#include "base/core/channel.h"
#include "base/core/context.h"

namespace traskel::base::concurrency {

// One unit of work; it reports its outcome through what it captured.
using ParallelWorkUnit = std::function<void(const core::ContextPtr& ctx)>;

// Closed, never written, when every worker of a pool has ended.
class ParallelDoneChan {
 public:
  void Wait() const { done_->Wait(); }
  bool WaitFor(core::Clock::duration d) const { return done_->WaitFor(d); }
  bool Closed() const { return done_->Closed(); }
  // Ends when the channel closes.
  const core::ContextPtr& Context() const { return done_->Context(); }

 private:
  friend ParallelDoneChan ParallelExecuteWithCancel(const core::ContextPtr&, int, std::vector<ParallelWorkUnit>,
                                                    DoneChanPtr);
  ParallelDoneChan(DoneChanPtr done, std::shared_ptr<void> owner)
      : done_(std::move(done)), owner_(std::move(owner)) {}
  DoneChanPtr done_;
  std::shared_ptr<void> owner_;  // abandons the pool when the last copy goes
};

// The caller's end of an error hand-off channel (capacity 0 unless given):
// units capture `Sender()`, the caller collects from it. Closing it when it
// goes releases units that still wait to hand over an error.
class ErrorChan {
 public:
  explicit ErrorChan(size_t capacity = 0) : ch_(std::make_shared<core::Channel<core::Error>>(capacity)) {}
  ~ErrorChan() { ch_->Close(); }
  ErrorChan(const ErrorChan&) = delete;
  ErrorChan& operator=(const ErrorChan&) = delete;

  const std::shared_ptr<core::Channel<core::Error>>& Sender() const { return ch_; }
  // Hands `err` over; false when the channel was closed first.
  bool Send(core::Error err) const { return ch_->Send(std::move(err)); }
  core::Channel<core::Error>& channel() const { return *ch_; }

 private:
  std::shared_ptr<core::Channel<core::Error>> ch_;
};

// Runs `units` on at most `numWorkers` workers (at least 1, at most one per
// unit) and returns at once. Units are taken in list order; a worker takes no
// further unit once `cancel` is closed or `ctx` has ended (a running unit
// always runs to its end).
ParallelDoneChan ParallelExecuteWithCancel(const core::ContextPtr& ctx, int numWorkers,
                                           std::vector<ParallelWorkUnit> units, DoneChanPtr cancel);

// Every error received until `finished` closes, in order of receipt.
std::vector<core::Error> CollectAllErrors(const ParallelDoneChan& finished, core::Channel<core::Error>& errs);
inline std::vector<core::Error> CollectAllErrors(const ParallelDoneChan& finished, const ErrorChan& errs) {
  return CollectAllErrors(finished, errs.channel());
}

// Reads errors until `finished` closes; the first one closes `cancel` (once).
// Returns the last error received, or none. An error that only echoes a
// cancellation (`ErrCanceled` along its causes) is kept only while nothing
// else came: it never takes the place of a unit's own failure.
core::Error CollectFirstError(const ParallelDoneChan& finished, core::Channel<core::Error>& errs,
                              const DoneChanPtr& cancel);
inline core::Error CollectFirstError(const ParallelDoneChan& finished, const ErrorChan& errs,
                                     const DoneChanPtr& cancel) {
  return CollectFirstError(finished, errs.channel(), cancel);
}

// Runs `each(ctx, i)` for every i below `count` on at most `numWorkers`
// workers and waits for them all. Returns the first error in the order of
// the indexes, whichever came first: what running them one after another
// would have returned. An error stops the indexes not yet begun; an index
// left unbegun because `ctx` ended gives the context's error.
core::Error ParallelFirstErrorInOrder(
    const core::ContextPtr& ctx, int numWorkers, size_t count,
    const std::function<core::Error(const core::ContextPtr& ctx, size_t index)>& each);

// Runs `each(ctx, i)` for every i below `count` on at most `numWorkers`
// workers, under a context of its own that the first failure cancels: the
// work under way on the other indexes ends at once, and none further begins.
// Returns that first failure. A failure that comes once the first one has
// cancelled the context is the cancel's doing, whatever its text (a command
// killed, a wait cut short), and is dropped. When nothing failed but an
// index was left unbegun because `ctx` ended, the result is `ctx`'s error.
core::Error ParallelCancelOnFirstError(
    const core::ContextPtr& ctx, int numWorkers, size_t count,
    const std::function<core::Error(const core::ContextPtr& ctx, size_t index)>& each);

}  // namespace traskel::base::concurrency
