#include "base/proc/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/core/interrupt.h"

#include <algorithm>

namespace traskel::base::proc {
namespace {

// Room for one pending signal; more arriving meanwhile are dropped.
class Mailbox {
 public:
  void Put(int sig) {
    std::lock_guard lock(mu_);
    if (!pending_ && !closed_) pending_ = sig;
    cv_.notify_all();
  }
  std::optional<int> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_.has_value() || closed_; });
    if (closed_) return std::nullopt;
    std::optional<int> sig = pending_;
    pending_.reset();
    return sig;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> pending_;
  bool closed_ = false;
};

int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) core::NoteInterrupt();
  if (sig == SIGHUP) core::NoteHangUp();
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// The process's signal handlers: one handler for every subscribed signal
// writes the signal's number into a pipe, and one thread hands it to the
// subscribers. Never destroyed, so that nothing waits for it at exit.
class SignalHub {
 public:
  static SignalHub& Get() {
    static SignalHub* hub = new SignalHub();
    return *hub;
  }

  // `deliver` runs on the hub's thread for each arriving signal of
  // `signals`; it must not block (it may unsubscribe).
  uint64_t Subscribe(const std::vector<int>& signals, std::function<void(int)> deliver) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    std::set<int> unique(signals.begin(), signals.end());
    for (int sig : unique) {
      if (counts_[sig]++ == 0) {
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        struct sigaction previous = {};
        ::sigaction(sig, &action, &previous);
        previous_[sig] = previous;
      }
    }
    subs_[id] = {std::move(unique), std::move(deliver)};
    return id;
  }

  void Unsubscribe(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    for (int sig : it->second.signals) {
      if (--counts_[sig] == 0) {
        ::sigaction(sig, &previous_[sig], nullptr);
        counts_.erase(sig);
      }
    }
    subs_.erase(it);
  }

 private:
  struct Sub {
    std::set<int> signals;
    std::function<void(int)> deliver;
  };

  SignalHub() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) throw std::runtime_error("signal pipe");
    // The handler must never block: with the pipe full, a signal is dropped.
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread([this] { Dispatch(); }).detach();
  }

  void Dispatch() {
    for (;;) {
      unsigned char byte;
      ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<std::function<void(int)>> receivers;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, sub] : subs_) {
          if (sub.signals.count(byte)) receivers.push_back(sub.deliver);
        }
      }
      for (const auto& deliver : receivers) deliver(byte);
    }
  }

  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Sub> subs_;
  std::map<int, int> counts_;
  std::map<int, struct sigaction> previous_;
};

}  // namespace

std::pair<SignalEvents, std::function<void()>> SignalChannel(const std::vector<int>& signals) {
  auto events = std::make_shared<core::Channel<int>>(1);
  auto box = std::make_shared<Mailbox>();
  auto [stop_ctx, stop_forwarder] = core::WithCancel(core::Context::Background());
  uint64_t id = SignalHub::Get().Subscribe(signals, [box](int sig) { box->Put(sig); });
  std::thread([box, events, stop_ctx = stop_ctx] {
    while (auto sig = box->Take()) {
      if (!events->Send(stop_ctx, *sig)) break;
    }
    events->Close();
  }).detach();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> stop = [id, box, stopped, cancel = stop_forwarder] {
    if (stopped->exchange(true)) return;
    SignalHub::Get().Unsubscribe(id);
    box->Close();
    cancel();
  };
  return {events, stop};
}

core::ContextPtr SignalContext(const core::ContextPtr& parent, const std::vector<int>& signals, core::Error cause) {
  // No thread of its own: the hub's thread ends the context, and the
  // context's end (its parent's, or the signal's) ends the subscription on
  // the thread that ends it.
  struct Watch {
    std::mutex mu;
    uint64_t id = 0;
    bool over = false;
    core::Subscription on_end;
    // Ends the subscription; true for the first caller only.
    bool End() {
      core::Subscription released;
      uint64_t subscribed = 0;
      {
        std::lock_guard lock(mu);
        if (over) return false;
        over = true;
        subscribed = id;
        released = std::move(on_end);
      }
      SignalHub::Get().Unsubscribe(subscribed);
      return true;
    }
  };
  auto watch = std::make_shared<Watch>();
  core::ContextPtr child = core::Context::Derive(parent, std::nullopt);
  std::weak_ptr<core::Context> weak = child;
  {
    // Held while subscribing: a signal at once waits for the id.
    std::lock_guard lock(watch->mu);
    watch->id = SignalHub::Get().Subscribe(signals, [watch, weak, cause = std::move(cause)](int) {
      if (!watch->End()) return;
      if (core::ContextPtr ctx = weak.lock()) ctx->CancelWithCause(cause);
    });
  }
  // Runs at once when the parent has ended already.
  core::Subscription on_end = child->OnDone([weak_watch = std::weak_ptr<Watch>(watch)] {
    if (auto w = weak_watch.lock()) w->End();
  });
  std::lock_guard lock(watch->mu);
  if (!watch->over) watch->on_end = std::move(on_end);
  return child;
}

struct UndoContext::State {
  std::mutex mu;
  uint64_t id = 0;
  int interrupts = 0;     // heard since the run started
  int ends_at = 0;        // the count that ends the undo; 0 before Begin
  bool abandoned = false;
  core::ContextPtr ctx;
  core::CancelFunc cancel;
};

UndoContext::UndoContext() : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  uint64_t id = SignalHub::Get().Subscribe(kInterruptSignals, [weak](int signal) {
    auto state = weak.lock();
    if (!state) return;
    core::CancelFunc cancel;
    {
      std::lock_guard lock(state->mu);
      // A lost terminal is one interrupt, however many hang-ups follow (the
      // kernel's and the shell's): a hang-up ends the run when it comes
      // first and never the undo, which goes on with its output going
      // nowhere; only a second Ctrl-C or stop request abandons it.
      if (signal == SIGHUP && (state->interrupts > 0 || state->ends_at != 0)) return;
      ++state->interrupts;
      if (state->ends_at == 0 || state->interrupts < state->ends_at || state->abandoned) return;
      state->abandoned = true;
      cancel = state->cancel;
    }
    if (cancel) cancel();
  });
  std::lock_guard lock(state_->mu);
  state_->id = id;
}

UndoContext::~UndoContext() {
  uint64_t id;
  core::CancelFunc cancel;
  {
    std::lock_guard lock(state_->mu);
    id = state_->id;
    cancel = state_->cancel;
  }
  SignalHub::Get().Unsubscribe(id);
  if (cancel) cancel();
}

core::ContextPtr UndoContext::Begin(core::Clock::duration limit) {
  std::lock_guard lock(state_->mu);
  if (state_->ctx) return state_->ctx;
  // The run's own interrupt (heard here, or noted before this watch began)
  // is spent; the next one ends the undo.
  const int spent = std::max(state_->interrupts > 0 ? 1 : 0, core::InterruptNoted() ? 1 : 0);
  state_->ends_at = spent + 1;
  core::ContextPtr ctx = core::Context::Derive(core::Context::Background(), core::Clock::now() + limit);
  state_->ctx = ctx;
  state_->cancel = [ctx] { ctx->CancelWithCause(core::ErrInterrupted); };
  if (state_->interrupts >= state_->ends_at) {
    state_->abandoned = true;
    state_->cancel();
  }
  return state_->ctx;
}

bool UndoContext::Abandoned() const {
  std::lock_guard lock(state_->mu);
  return state_->abandoned;
}

}  // namespace traskel::base::proc
