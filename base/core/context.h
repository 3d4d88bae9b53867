// Contexts: cancellation and deadlines for blocking work.
//
// Every call that may block takes a `ContextPtr` and ends early, with the
// context's error, when the context ends. A context ends when it is cancelled,
// when its deadline passes, or when its parent ends; it never comes back.
// Contexts are shared between threads; all operations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/core/error.h"

namespace traskel::base::core {

using Clock = std::chrono::steady_clock;

inline const Error ErrCanceled = NewSentinel("context canceled");
inline const Error ErrDeadlineExceeded = NewSentinel("context deadline exceeded");

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// Unregisters an `OnDone` callback when destroyed (or on `Release`).
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Release(); }
  void Release();

 private:
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  struct PrivateTag {};
  Context(PrivateTag, ContextPtr parent, std::optional<Clock::time_point> deadline);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A context that never ends. Each program's background context is derived
  // from it (cancelled on interrupt).
  static ContextPtr Background();

  // No error while the context lives; then `ErrCanceled`,
  // `ErrDeadlineExceeded` or the cause given to `CancelWithCause`.
  Error Err() const;
  bool Done() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` has passed; true when it ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Calls `fn` once when the context ends, on the thread that ends it (at once,
  // on this thread, if it has ended already). `fn` must not block.
  Subscription OnDone(std::function<void()> fn);

  // Ends the context (and its descendants) with `cause`; later calls do
  // nothing.
  void CancelWithCause(Error cause);

  // A child of `parent` (none for a root) with an optional deadline of its
  // own. Prefer WithCancel, WithDeadline and WithTimeout.
  static ContextPtr Derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

 private:
  friend class Subscription;
  void Unsubscribe(uint64_t id);

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  Subscription parent_sub_;
};

// A child of `parent` and the function that cancels it (with ErrCanceled).
// Call the function when the work is done to release the child's resources.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

// Sleeps for `d` unless the context ends first; returns the context's error
// then.
Error Sleep(const ContextPtr& ctx, Clock::duration d);

// The seam of every wait between attempts (retries, polls, lock waits):
// `Sleep` in the programs, a recording stand-in that returns at once in
// tests. It returns the context's error when the context ends first.
using SleepFunc = std::function<Error(const ContextPtr& ctx, Clock::duration d)>;

}  // namespace traskel::base::core
