// Waiting for a state: a refresh function polled on a schedule until the
// state is reached or can no longer be, within a time-out.
#pragma once

#include <functional>
#include <utility>

#include "util/core/context.h"
#include "util/timers.h"

namespace util {

enum StateChangeResult : int {
  StateChangeReached = 0,  // reached; no error
  StateChangePending = 1,  // not yet; the error says why
  StateChangeFailed = 2,   // can no longer be reached; the error says why
};

using RefreshFunc = std::function<std::pair<StateChangeResult, Error>(const ContextPtr& ctx)>;

inline constexpr const char* kStateTimeoutMessage = "timed out waiting for state to be reached";

struct StateChange {
  Duration Timeout{};
  RefreshSchedule NextRefresh;  // none: a refresh every second
  RefreshFunc Refresh;
  Duration RefreshTimeout{};    // grace period for a refresh running at the time-out; 0: 60 s

  // Refreshes after each wait of the schedule (the waits are not cut short by
  // cancellation) until the state is reached (no error) or failed (that
  // refresh's error). At the time-out the refresh context is cancelled and a
  // running refresh gets the grace period; the result is then "timed out
  // waiting for state to be reached", followed by ": " and the last refresh's
  // error when it gave one. When `ctx` ends, the refreshes stop at the next
  // check and the last refresh's error is returned.
  Error WaitForState(const ContextPtr& ctx) const;
};

}  // namespace util
