/*
 * Keeps a tree of contexts, each ended once by the first cause that reaches it. A child owns a
 * reference to its parent, while the parent's callback and the timer refer to the child weakly, so
 * a dropped child is freed early. Ending a context stores the error, wakes the waiters and then
 * runs the callbacks, which end the children in the same way. Deadlines are served by one shared
 * thread that takes this route too.
 */
#include "base/core/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace traskel::base::core {

namespace {

// One thread for the process that ends contexts whose deadline has passed.
// It is never destroyed, so that no context outlives it at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Schedule(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    // The thread starts with the first deadline. The flag is guarded by mu_, so concurrent calls
    // start a single thread.
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    queue_.push(Entry{when, std::move(ctx)});
    // The new entry may be due before the one the thread is sleeping for, so it must wake and look
    // at the top again.
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context> ctx;
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        // Waking proves nothing: a sooner entry may have come in. The loop therefore reads the top
        // and the clock again.
        cv_.wait_until(lock, when);
        continue;
      }
      auto ctx = queue_.top().ctx.lock();
      queue_.pop();
      // The context was dropped before its deadline; its entry stays queued until then.
      if (!ctx) continue;
      // Ending a context runs callbacks, which may schedule a new deadline and so need mu_. The
      // reference is also dropped before locking again, as it may be the last one.
      lock.unlock();
      ctx->CancelWithCause(ErrDeadlineExceeded);
      ctx.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  // std::greater puts the earliest deadline on top; the default order would put the latest there.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

// The parent's deadline already covers its own ancestors, so one comparison is enough: a parent
// due in 5 s and a request for 10 s give 5 s.
std::optional<Clock::time_point> Earliest(const ContextPtr& parent,
                                          std::optional<Clock::time_point> deadline) {
  auto inherited = parent ? parent->Deadline() : std::nullopt;
  if (!inherited) return deadline;
  if (!deadline) return inherited;
  return std::min(*inherited, *deadline);
}

}  // namespace

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Drops the registration held so far, which would otherwise stay with its context. The
    // source's id then becomes 0, so its destructor unregisters nothing.
    Release();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::Release() {
  // Context ids start at 1, so 0 marks an empty subscription and a second Release does nothing.
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->Unsubscribe(id_);
  id_ = 0;
  ctx_.reset();
}

// Earliest reads the member parent_, since the parameter has been moved from. This needs parent_
// to be declared before deadline_.
Context::Context(PrivateTag, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(Earliest(parent_, deadline)) {}

Context::~Context() = default;

ContextPtr Context::Background() {
  static ContextPtr background =
      std::make_shared<Context>(PrivateTag{}, nullptr, std::nullopt);
  return background;
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::Done() const { return !Err().ok(); }

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return bool(err_); });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, t, [&] { return bool(err_); });
}

Subscription Context::OnDone(std::function<void()> fn) {
  {
    // Checking and registering under one lock leaves no gap: a concurrent cancel either takes this
    // callback along or is seen here. In the second case fn runs after the lock is released, so it
    // may use this context.
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return Subscription(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Context::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  // An id that CancelWithCause has already taken out is not found, so Release neither stops nor
  // awaits that callback.
  callbacks_.erase(id);
}

void Context::CancelWithCause(Error cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  Subscription parent_sub;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    // An empty err_ means the context is alive, so an empty cause must be replaced.
    err_ = cause ? std::move(cause) : ErrCanceled;
    // The callbacks move to a local map and run unlocked, in order of registration. The parent
    // subscription moves out too, because releasing it locks the parent.
    callbacks.swap(callbacks_);
    parent_sub = std::move(parent_sub_);
    cv_.notify_all();
  }
  // An ended context no longer listens to its parent.
  parent_sub.Release();
  for (auto& [id, fn] : callbacks) fn();
}

ContextPtr Context::Derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  auto ctx = std::make_shared<Context>(PrivateTag{}, parent, deadline);
  std::weak_ptr<Context> weak = ctx;
  if (parent) {
    // A strong child pointer here would keep the child alive as long as the parent, and a strong
    // parent pointer would make the parent own itself. If the parent has ended, the callback runs
    // inside this call.
    auto sub = parent->OnDone([weak, parent_weak = std::weak_ptr<Context>(parent)] {
      auto child = weak.lock();
      auto p = parent_weak.lock();
      if (child && p) child->CancelWithCause(p->Err());
    });
    // Another thread may be ending the child through the parent right now, so err_ is read under
    // the lock. An unused sub is destroyed after the lock, as it was declared first.
    std::lock_guard lock(ctx->mu_);
    // A child that the parent ended already keeps no subscription.
    if (!ctx->err_) ctx->parent_sub_ = std::move(sub);
  }
  if (auto d = ctx->Deadline()) {
    // A deadline already past ends the child before the caller sees it. If the parent's error came
    // first, that one stays.
    if (Clock::now() >= *d) {
      ctx->CancelWithCause(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Schedule(*d, weak);
    }
  }
  return ctx;
}

namespace {

std::pair<ContextPtr, CancelFunc> NewChild(const ContextPtr& parent,
                                           std::optional<Clock::time_point> deadline) {
  auto ctx = Context::Derive(parent, deadline);
  // The weak pointer lets callers keep the cancel function without keeping the child alive.
  CancelFunc cancel = [weak = std::weak_ptr<Context>(ctx)] {
    if (auto c = weak.lock()) c->CancelWithCause(ErrCanceled);
  };
  return {ctx, cancel};
}

}  // namespace

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  return NewChild(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               Clock::time_point deadline) {
  return NewChild(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return NewChild(parent, Clock::now() + timeout);
}

Error Sleep(const ContextPtr& ctx, Clock::duration d) {
  if (ctx->WaitFor(d)) return ctx->Err();
  return {};
}

}  // namespace traskel::base::core
