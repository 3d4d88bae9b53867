#include "base/concurrency/worker_pool.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/within.h"

namespace traskel::base::concurrency {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Counts units in flight and remembers the most seen at once.
struct Flight {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
  void Enter() {
    ++started;
    int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void Leave() { --now; }
};

// Units that stay until `target` of them have been in flight at once, then
// a little longer: a pool that runs fewer at once never ends them, which the
// test's bound on the wait (Within) reports.
std::vector<ParallelWorkUnit> SleepyUnits(Flight& flight, int count, int target) {
  std::vector<ParallelWorkUnit> units;
  for (int i = 0; i < count; ++i) {
    units.push_back([&flight, target](const core::ContextPtr&) {
      flight.Enter();
      while (flight.most.load() < target) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(2ms);
      flight.Leave();
    });
  }
  return units;
}

TEST(WorkerPool, WorkerBound) {
  struct Case {
    int workers;
    int units;
    int most;
  };
  for (const Case& c : std::vector<Case>{{4, 20, 4}, {8, 3, 3}, {0, 4, 1}, {-3, 4, 1}}) {
    SCOPED_TRACE(c.workers);
    Flight flight;
    auto done = ParallelExecuteWithCancel(core::Context::Background(), c.workers, SleepyUnits(flight, c.units, c.most),
                                          NewDoneChan());
    ASSERT_TRUE(tests::support::Within(60s,
                                       fmt::format("{} units on {} workers, {} at once", c.units, c.workers, c.most),
                                       [&] { return done.WaitFor(1h); }));
    EXPECT_EQ(flight.most.load(), c.most);
    EXPECT_EQ(flight.started.load(), c.units);
  }
}

TEST(WorkerPool, OneWorkerRunsUnitsInListOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<ParallelWorkUnit> units;
  for (int i = 0; i < 6; ++i) {
    units.push_back([&, i](const core::ContextPtr&) {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  ParallelExecuteWithCancel(core::Context::Background(), 1, std::move(units), NewDoneChan()).Wait();
  EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST(WorkerPool, EmptyListClosesAtOnce) {
  ErrorChan errs;
  auto done = ParallelExecuteWithCancel(core::Context::Background(), 4, {}, NewDoneChan());
  EXPECT_TRUE(done.WaitFor(1s));
  EXPECT_TRUE(CollectAllErrors(done, errs).empty());
}

// Closing the cancel channel, or ending the context, lets running units
// finish and starts no further one.
TEST(WorkerPool, CancellationStartsNoFurtherUnit) {
  for (bool by_context : {false, true}) {
    SCOPED_TRACE(by_context ? "context" : "cancel channel");
    auto [ctx, cancel_ctx] = core::WithCancel(core::Context::Background());
    auto cancel = NewDoneChan();
    auto release = NewDoneChan();
    std::atomic<int> started{0}, finished{0};
    std::vector<ParallelWorkUnit> units;
    for (int i = 0; i < 10; ++i) {
      units.push_back([&](const core::ContextPtr&) {
        ++started;
        release->Wait();
        ++finished;
      });
    }
    auto done = ParallelExecuteWithCancel(ctx, 2, std::move(units), cancel);
    while (started.load() < 2) std::this_thread::sleep_for(1ms);
    if (by_context) {
      cancel_ctx();
    } else {
      cancel->Close();
    }
    release->Close();
    ASSERT_TRUE(done.WaitFor(5s));
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(finished.load(), 2) << "started units run to their end";
  }
}

TEST(WorkerPool, CollectAllErrorsReturnsEveryErrorInOrder) {
  ErrorChan errs;
  std::vector<ParallelWorkUnit> units;
  for (int i = 0; i < 5; ++i) {
    units.push_back([i, sender = errs.Sender()](const core::ContextPtr&) {
      if (i % 2 == 0) sender->Send(core::Errorf("unit {} failed", i));
    });
  }
  auto errors = CollectAllErrors(
      ParallelExecuteWithCancel(core::Context::Background(), 1, std::move(units), NewDoneChan()), errs);
  std::vector<std::string> texts;
  for (const core::Error& e : errors) texts.push_back(e.Message());
  EXPECT_THAT(texts, ElementsAre("unit 0 failed", "unit 2 failed", "unit 4 failed"));

  // With many workers every error still arrives.
  std::vector<ParallelWorkUnit> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back([sender = errs.Sender()](const core::ContextPtr&) { sender->Send(core::MakeError("x")); });
  }
  EXPECT_EQ(
      CollectAllErrors(ParallelExecuteWithCancel(core::Context::Background(), 16, std::move(many), NewDoneChan()), errs)
          .size(),
      40u);
}

// The first error closes the cancel channel; units already running may still
// fail, and the last error received is the result, unless it only echoes a
// cancellation.
TEST(WorkerPool, CollectFirstErrorCancelsAndKeepsTheLast) {
  ErrorChan errs;
  auto cancel = NewDoneChan();
  std::atomic<int> started{0};
  std::atomic<bool> late_one_sent{false};
  std::vector<ParallelWorkUnit> units;
  units.push_back([&, sender = errs.Sender()](const core::ContextPtr&) {
    ++started;
    while (started.load() < 3) std::this_thread::sleep_for(1ms);
    sender->Send(core::MakeError("first"));
    cancel->Wait();  // still busy when the collector closes the channel
  });
  units.push_back([&, sender = errs.Sender()](const core::ContextPtr&) {
    ++started;
    cancel->Wait();
    sender->Send(core::MakeError("late one"));
    late_one_sent = true;
  });
  units.push_back([&, sender = errs.Sender()](const core::ContextPtr&) {
    ++started;
    cancel->Wait();
    while (!late_one_sent.load()) std::this_thread::sleep_for(1ms);
    sender->Send(core::MakeError("late two"));
    // An error that only echoes a cancellation never takes a failure's place.
    sender->Send(core::Wrap(core::ErrCanceled, "late three"));
  });
  for (int i = 0; i < 5; ++i) units.push_back([&](const core::ContextPtr&) { ++started; });

  core::Error err = CollectFirstError(
      ParallelExecuteWithCancel(core::Context::Background(), 3, std::move(units), cancel), errs, cancel);
  EXPECT_EQ(err.Message(), "late two");
  EXPECT_TRUE(cancel->Closed());
  EXPECT_EQ(started.load(), 3);

  ErrorChan none;
  EXPECT_FALSE(CollectFirstError(ParallelExecuteWithCancel(core::Context::Background(), 3, {}, cancel), none, cancel));
}

// The first failure cancels the context of the work under way and is the
// result, though the units it cut short fail after it, whatever they say; a
// context that ended before the units began gives its error.
TEST(WorkerPool, ParallelCancelOnFirstErrorKeepsTheFailureThatCancelled) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> waiting{0};
    core::Error err =
        ParallelCancelOnFirstError(core::Context::Background(), 4, 4, [&](const core::ContextPtr& ctx, size_t i) {
          if (i == 3) {
            for (int n = 0; n < 60000 && waiting.load() < 3; ++n) std::this_thread::sleep_for(1ms);
            return core::MakeError("unit 3 failed");
          }
          ++waiting;
          if (!ctx->WaitFor(60s)) return core::MakeError("never cancelled");
          return i == 1 ? core::MakeError("signal: killed") : core::Wrap(ctx->Err(), "unit cut short");
        });
    ASSERT_EQ(err.Message(), "unit 3 failed") << round;
  }
  EXPECT_FALSE(ParallelCancelOnFirstError(core::Context::Background(), 2, 5,
                                          [](const core::ContextPtr&, size_t) { return core::Error(); }));

  auto [ended, end] = core::WithCancel(core::Context::Background());
  end();
  std::atomic<int> ran{0};
  core::Error err = ParallelCancelOnFirstError(ended, 2, 3, [&](const core::ContextPtr&, size_t) {
    ++ran;
    return core::Error();
  });
  EXPECT_TRUE(err.Is(core::ErrCanceled)) << err.Message();
  EXPECT_EQ(ran.load(), 0);
}

// A caller that leaves through an exception before collecting leaves no unit
// blocked on its hand-off, and the pool starts no further unit.
// Units run side by side; of their errors the first in index order is
// returned, though a later unit failed sooner; a failure starts no further
// unit; a context that ended before a unit began gives its error.
TEST(WorkerPool, ParallelFirstErrorInOrder) {
  struct Case {
    std::string name;
    int workers;
    std::set<size_t> failing;
    bool context_ended;
    std::string error;  // empty: none
    int most_started;   // at most this many units began
  };
  const std::vector<Case> cases = {
      {"no failure", 4, {}, false, "", 8},
      {"the first in order, not the first in time", 8, {1, 6}, false, "unit 1", 8},
      {"one worker stops at the failure", 1, {2}, false, "unit 2", 3},
      {"the context ended first", 4, {}, true, "context canceled", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel_ctx] = core::WithCancel(core::Context::Background());
    if (c.context_ended) cancel_ctx();
    Flight flight;
    std::atomic<int> started{0};
    core::Error err = tests::support::Within(60s, "units waiting for the others of their wave", [&] {
      return ParallelFirstErrorInOrder(ctx, c.workers, 8, [&](const core::ContextPtr&, size_t i) -> core::Error {
        ++started;
        flight.Enter();
        // Side by side: every unit waits for the others of its wave; unit 1
        // answers last.
        while (flight.most.load() < std::min(c.workers, 8)) std::this_thread::sleep_for(1ms);
        if (i == 1) std::this_thread::sleep_for(50ms);
        flight.Leave();
        return c.failing.count(i) ? core::Errorf("unit {}", i) : core::Error();
      });
    });
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    }
    EXPECT_LE(started.load(), c.most_started);
    if (!c.context_ended) EXPECT_EQ(flight.most.load(), std::min(c.workers, 8));
  }
}

TEST(WorkerPool, CallerLeavingEarlyReleasesTheUnits) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto saw_cancel = std::make_shared<std::atomic<int>>(0);
  try {
    ErrorChan errs;
    std::vector<ParallelWorkUnit> units;
    for (int i = 0; i < 50; ++i) {
      units.push_back([=, sender = errs.Sender()](const core::ContextPtr& ctx) {
        ++*started;
        sender->Send(core::MakeError("nobody reads this"));
        if (ctx->Done()) ++*saw_cancel;
        ++*finished;
      });
    }
    auto done = ParallelExecuteWithCancel(core::Context::Background(), 4, std::move(units), NewDoneChan());
    while (started->load() < 4) std::this_thread::sleep_for(1ms);
    throw std::runtime_error("failure between start and collection");
  } catch (const std::runtime_error&) {
  }
  auto deadline = core::Clock::now() + 5s;
  while (finished->load() < started->load() && core::Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(finished->load(), started->load()) << "a unit stayed blocked on its hand-off";
  EXPECT_LT(started->load(), 50) << "the pool went on after its caller had left";
  EXPECT_EQ(saw_cancel->load(), finished->load()) << "the units' context ends when the caller leaves";
}

}  // namespace
}  // namespace traskel::base::concurrency
