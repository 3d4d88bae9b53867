// The sleep of the upgrade's waits: polls, time-outs and retry pauses sleep
// through the one function installed here, so that a test can run hours of
// waiting without sleeping (tests::support::FakeSleep's).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/core/context.h"
#include "base/core/error.h"

namespace traskel::ops::upgrade {

// The sleep in use: base::core::Sleep unless a test installed another.
base::core::SleepFunc CurrentSleep();
// Installs `sleep` (none: base::core::Sleep) and returns the one it replaced.
base::core::SleepFunc SetSleep(base::core::SleepFunc sleep);

// The answer of one poll, with the reason of a pending or failed one.
enum class Poll { Reached, Pending, Failed };
struct PollAnswer {
  Poll State = Poll::Pending;
  base::core::Error Why;
};
using PollFunc = std::function<PollAnswer(const base::core::ContextPtr&)>;

// Polls once a second, waiting before each poll, until a poll answers
// reached (no error) or failed (its error), or `timeout` has passed: then
// "timed out waiting for state to be reached", followed by ": " and the
// last pending reason when there was one. When `ctx` ends the wait ends with
// the last pending reason, or the context's error when there was none.
base::core::Error PollUntil(const base::core::ContextPtr& ctx, base::core::Clock::duration timeout,
                            const PollFunc& poll);

}  // namespace traskel::ops::upgrade
