// A weighted semaphore: waits are bounded by a context and served first come,
// first served (a large request at the head keeps smaller ones behind it
// waiting).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "base/core/context.h"

namespace traskel::host::ssh {

class Semaphore {
 public:
  explicit Semaphore(int64_t size);

  // Takes `n` units, waiting until they are free or `ctx` ends (then its
  // error, and nothing is taken).
  base::core::Error Acquire(const base::core::ContextPtr& ctx, int64_t n = 1);
  // Takes `n` units only if they are free now and nobody waits.
  bool TryAcquire(int64_t n);
  void Release(int64_t n = 1);

  int64_t Size() const { return size_; }

 private:
  struct Waiter {
    int64_t n;
    bool ready = false;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int64_t cur = 0;
    std::list<Waiter*> waiters;
  };
  void NotifyWaiters();  // with the lock held

  const int64_t size_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace traskel::host::ssh
