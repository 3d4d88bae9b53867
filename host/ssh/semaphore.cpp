#include "host/ssh/semaphore.h"

#include <stdexcept>

namespace traskel::host::ssh {

Semaphore::Semaphore(int64_t size) : size_(size) {}

base::core::Error Semaphore::Acquire(const base::core::ContextPtr& ctx, int64_t n) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (size_ - s.cur >= n && s.waiters.empty()) {
      s.cur += n;
      return {};
    }
  }
  if (n > size_) {
    // Can never succeed: wait for the context alone.
    ctx->Wait();
    return ctx->Err();
  }
  // The context's end wakes the wait below. Its callback takes the lock and
  // runs at once, on this thread, when the context has ended already (an
  // interrupted run's later commands): the subscription is made before the
  // lock is taken, and ends after the lock is let go.
  base::core::Subscription sub = ctx->OnDone([weak = std::weak_ptr<State>(state_)] {
    if (auto st = weak.lock()) {
      std::lock_guard l(st->mu);
      st->cv.notify_all();
    }
  });
  std::unique_lock lock(s.mu);
  if (size_ - s.cur >= n && s.waiters.empty()) {
    s.cur += n;
    return {};
  }
  Waiter me{n};
  auto it = s.waiters.insert(s.waiters.end(), &me);
  s.cv.wait(lock, [&] { return me.ready || ctx->Done(); });
  if (me.ready) return {};  // granted, even if the context ended meanwhile
  bool front = s.waiters.front() == &me;
  s.waiters.erase(it);
  if (front && size_ > s.cur) NotifyWaiters();
  return ctx->Err();
}

bool Semaphore::TryAcquire(int64_t n) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (size_ - s.cur >= n && s.waiters.empty()) {
    s.cur += n;
    return true;
  }
  return false;
}

void Semaphore::Release(int64_t n) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.cur -= n;
  if (s.cur < 0) throw std::logic_error("semaphore: released more than held");
  NotifyWaiters();
}

void Semaphore::NotifyWaiters() {
  State& s = *state_;
  bool woke = false;
  while (!s.waiters.empty()) {
    Waiter* w = s.waiters.front();
    if (size_ - s.cur < w->n) break;  // first come, first served
    s.cur += w->n;
    w->ready = true;
    s.waiters.pop_front();
    woke = true;
  }
  if (woke) s.cv.notify_all();
}

}  // namespace traskel::host::ssh
