// Waiting for a state: a refresh function polled on a schedule until the
// state is reached or can no longer be, within a time-out.
#pragma once

#include <functional>
#include <utility>

#include "base/concurrency/timers.h"
#include "base/core/context.h"

namespace traskel::base::concurrency {

enum StateChangeResult : int {
  StateChangeReached = 0,  // reached; no error
  StateChangePending = 1,  // not yet; the error says why
  StateChangeFailed = 2,   // can no longer be reached; the error says why
};

using RefreshFunc = std::function<std::pair<StateChangeResult, core::Error>(const core::ContextPtr& ctx)>;

inline constexpr const char* kStateTimeoutMessage = "timed out waiting for state to be reached";

struct StateChange {
  Duration Timeout{};
  RefreshSchedule NextRefresh;  // none: a refresh every second
  RefreshFunc Refresh;
  Duration RefreshTimeout{};    // grace period for a refresh running at the time-out; 0: 60 s
  core::SleepFunc Sleep;        // the waits of the schedule; none: base::core::Sleep

  // Refreshes after each wait of the schedule until the state is reached (no
  // error) or failed (that refresh's error). At the time-out the refresh
  // context is cancelled and a running refresh gets the grace period; the
  // result is then "timed out waiting for state to be reached", followed by
  // ": " and the last refresh's error when it gave one. The time-out counts
  // on the clock and also on the waits slept: once the schedule's waits add
  // up to it, the wait times out (so a stand-in sleep that returns at once
  // reaches it without real time passing). When `ctx` ends, a wait in
  // progress is cut short, no refresh follows and the last refresh's error
  // is returned, or the context's own error when no refresh gave one.
  core::Error WaitForState(const core::ContextPtr& ctx) const;
};

}  // namespace traskel::base::concurrency
