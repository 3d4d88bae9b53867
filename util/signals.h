// Contexts that end on an operating-system signal or on the first event of a
// channel.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "util/core/channel.h"
#include "util/core/context.h"

namespace util {

using SignalEvents = std::shared_ptr<Channel<int>>;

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
ContextPtr SignalContext(const ContextPtr& parent, const std::vector<int>& signals,
                         Error cause = ErrCanceled);

// A child of `parent` that ends at the first value (or the close) of `events`.
// The channel is read at most once, so several such contexts over one
// channel end one per event.
template <class T>
ContextPtr ChannelContext(const ContextPtr& parent, std::shared_ptr<Channel<T>> events) {
  auto [child, cancel] = WithCancel(parent);
  std::thread([parent, events = std::move(events), cancel = std::move(cancel)] {
    events->Receive(parent);
    cancel();
  }).detach();
  return child;
}

}  // namespace util
