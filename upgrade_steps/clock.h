// The clock of the upgrade's waits: polls, time-outs and retry pauses take
// their sleep and their time from here, so that a test can run hours of
// waiting without sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "util/core/context.h"
#include "util/core/error.h"

namespace upgrade_steps {

struct WaitClock {
  // Sleeps for `d`; the context's error when it ends first.
  std::function<util::Error(const util::ContextPtr&, util::Clock::duration)> Sleep;
  std::function<util::Clock::time_point()> Now;
};

// The clock in use: the real one unless a test installed another.
const WaitClock& CurrentClock();
// Installs `clock` (empty members keep the real ones) and returns the one it
// replaced.
WaitClock SetClock(WaitClock clock);

// The answer of one poll.
enum class Poll { Reached, Pending, Failed };
using PollFunc = std::function<std::pair<Poll, util::Error>(const util::ContextPtr&)>;

// Polls once a second, waiting before each poll, until a poll answers
// reached (no error) or failed (its error), or `timeout` has passed: then
// "timed out waiting for state to be reached", followed by ": " and the
// last pending reason when there was one. When `ctx` ends the wait ends with
// the context's error.
util::Error PollUntil(const util::ContextPtr& ctx, util::Clock::duration timeout, const PollFunc& poll);

}  // namespace upgrade_steps
