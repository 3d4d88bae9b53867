// Contexts that end on an operating-system signal or on the first event of a
// channel.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/channel.h"
#include "base/core/context.h"

namespace traskel::base::proc {

using SignalEvents = std::shared_ptr<core::Channel<int>>;

// Subscribes to `signals`: each arriving signal (its number) is queued (room
// for one; a signal arriving while one is queued is dropped) and forwarded
// into the returned events channel (capacity 1). The stop function ends the
// subscription and closes the events channel; once no subscription to a
// signal is left, the signal's previous disposition (normally the default
// action) is back. Stopping twice does nothing.
std::pair<SignalEvents, std::function<void()>> SignalChannel(const std::vector<int>& signals);

// A child of `parent` that ends at the first of `signals`, with `cause` as its
// error; the subscription ends with it (so a second such signal takes its
// default action: an interrupt then ends the process) or when `parent` ends
// first. A SIGINT also marks the program as interrupted (InterruptNoted).
core::ContextPtr SignalContext(const core::ContextPtr& parent, const std::vector<int>& signals,
                               core::Error cause = core::ErrCanceled);

// A child of `parent` that ends at the first value (or the close) of `events`.
// The channel is read at most once, so several such contexts over one
// channel end one per event.
// The signals that interrupt a program: Ctrl-C (SIGINT), a stop request
// (SIGTERM) and the end of its terminal (SIGHUP).
inline const std::vector<int> kInterruptSignals = {SIGINT, SIGTERM, SIGHUP};

// The context on which a command undoes its changes after its run ended,
// however it ended. The interrupt that ended the run does not end it; the
// next interrupt does (the undo is abandoned), and so does `limit`. Make it
// when the run starts: from then on an interrupt during the undo is heard
// and never takes the signal's default action.
class UndoContext {
 public:
  UndoContext();
  ~UndoContext();
  UndoContext(const UndoContext&) = delete;
  UndoContext& operator=(const UndoContext&) = delete;

  // The undo's context, ended by the first interrupt after the one that
  // ended the run (or after this call, when the run was not interrupted),
  // or once `limit` has passed; a second call gives the same context.
  core::ContextPtr Begin(core::Clock::duration limit);
  // Whether an interrupt ended the undo.
  bool Abandoned() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

template <class T>
core::ContextPtr ChannelContext(const core::ContextPtr& parent, std::shared_ptr<core::Channel<T>> events) {
  auto [child, cancel] = core::WithCancel(parent);
  std::thread([parent, events = std::move(events), cancel = std::move(cancel)] {
    events->Receive(parent);
    cancel();
  }).detach();
  return child;
}

}  // namespace traskel::base::proc
