// A small blocking queue between threads.
//
// With capacity 0 a `Send` hands its value over: it returns only when a
// receiver has taken it. Either side may `Close` the channel: pending and later
// sends then return false at once (their values are dropped), so that no
// sender stays blocked after its receiver has gone; receivers take what is
// still buffered and then get nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/core/context.h"

namespace traskel::base::core {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { Close(); }

  // False when the channel is closed before the value was taken (capacity 0)
  // or queued.
  bool Send(T value) { return Send(nullptr, std::move(value)); }

  // Also gives up, returning false, when `ctx` ends.
  bool Send(const ContextPtr& ctx, T value) {
    Subscription sub = Watch(ctx);
    std::unique_lock lock(mu_);
    size_t room = capacity_ == 0 ? 1 : capacity_;
    cv_.wait(lock, [&] { return closed_ || queue_.size() < room || Ended(ctx); });
    if (closed_ || Ended(ctx)) return false;
    queue_.push_back(std::move(value));
    uint64_t mine = ++pushed_;
    cv_.notify_all();
    if (capacity_ > 0) return true;
    cv_.wait(lock, [&] { return taken_ >= mine || closed_ || Ended(ctx); });
    if (taken_ >= mine) return true;
    // Not taken: withdraw the value if it is still queued.
    if (!closed_ && !queue_.empty() && pushed_ == mine) {
      queue_.pop_back();
      --pushed_;
    }
    return false;
  }

  // The next value; none when the channel is closed and drained.
  std::optional<T> Receive() { return Receive(nullptr); }

  // Also gives up, returning none, when `ctx` ends.
  std::optional<T> Receive(const ContextPtr& ctx) {
    Subscription sub = Watch(ctx);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || Ended(ctx); });
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  // A value if one is ready now.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (capacity_ == 0) queue_.clear();
    cv_.notify_all();
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  static bool Ended(const ContextPtr& ctx) { return ctx && ctx->Done(); }

  // Wakes the waiters of this channel when `ctx` ends. Called before `mu_` is
  // taken: a context that ends meanwhile runs the callback at once, on this
  // thread, and the callback takes `mu_` itself. Either the callback notifies
  // after the waiter has begun to wait, or the waiter's predicate sees the
  // ended context.
  // The callback may run just after the subscription is released, so it holds
  // the waiters' state by a weak pointer, not the channel.
  Subscription Watch(const ContextPtr& ctx) {
    if (!ctx || ctx->Done()) return {};
    return ctx->OnDone([weak = std::weak_ptr<Waiters>(waiters_)] {
      if (auto w = weak.lock()) {
        std::lock_guard lock(w->mu);
        w->cv.notify_all();
      }
    });
  }

  struct Waiters {
    std::mutex mu;
    std::condition_variable cv;
  };

  const size_t capacity_;
  std::shared_ptr<Waiters> waiters_ = std::make_shared<Waiters>();
  std::mutex& mu_ = waiters_->mu;
  std::condition_variable& cv_ = waiters_->cv;
  std::deque<T> queue_;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace traskel::base::core
