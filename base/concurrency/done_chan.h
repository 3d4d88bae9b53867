// A channel that carries no values and is closed once: the signal that
// something has finished or should stop. Waiting on it is waiting for the
// close. Shared between threads by `DoneChanPtr`.
#pragma once

#include <atomic>
#include <memory>

#include "base/core/context.h"

namespace traskel::base::concurrency {

class DoneChan {
 public:
  DoneChan() : ctx_(core::Context::Derive(nullptr, std::nullopt)) {}
  DoneChan(const DoneChan&) = delete;
  DoneChan& operator=(const DoneChan&) = delete;

  // Closes the channel; later calls do nothing.
  void Close() {
    if (!closed_.exchange(true)) ctx_->CancelWithCause(core::ErrCanceled);
  }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  void Wait() const { ctx_->Wait(); }
  // True when the channel closed within `d`.
  bool WaitFor(core::Clock::duration d) const { return ctx_->WaitFor(d); }
  // A context that ends when the channel closes, for waiting on a channel
  // receive and the close at once (`ch.Receive(done->Context())`).
  const core::ContextPtr& Context() const { return ctx_; }

 private:
  std::atomic<bool> closed_{false};
  core::ContextPtr ctx_;
};

using DoneChanPtr = std::shared_ptr<DoneChan>;

inline DoneChanPtr NewDoneChan() { return std::make_shared<DoneChan>(); }

}  // namespace traskel::base::concurrency
