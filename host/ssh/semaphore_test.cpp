#include "host/ssh/semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/core/context.h"

namespace traskel::host::ssh {
namespace {

// A slot asked for on a context that has ended already (the commands an
// interrupted run still starts) while every slot is taken: the answer is the
// context's error at once, and the semaphore goes on serving the others.
TEST(SemaphoreTest, AnEndedContextGetsItsErrorWhileEverySlotIsTaken) {
  auto sem = std::make_shared<Semaphore>(1);
  ASSERT_FALSE(sem->Acquire(base::core::Context::Background(), 1));
  auto [ended, cancel] = base::core::WithCancel(base::core::Context::Background());
  cancel();
  // On a thread of its own, left behind if it hangs.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> asked = answer->get_future();
  std::thread([sem, ctx = ended, answer] { answer->set_value(static_cast<bool>(sem->Acquire(ctx, 1))); }).detach();
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the ask hangs";
  EXPECT_TRUE(asked.get()) << "a slot was granted on an ended context";
  sem->Release(1);
  EXPECT_TRUE(sem->TryAcquire(1));
}

// A waiter whose context ends is let go, and a released slot still goes to
// the next waiter.
TEST(SemaphoreTest, AWaiterWhoseContextEndsLeavesTheQueue) {
  Semaphore sem(1);
  ASSERT_FALSE(sem.Acquire(base::core::Context::Background(), 1));
  auto [waiting, cancel] = base::core::WithCancel(base::core::Context::Background());
  std::future<base::core::Error> first =
      std::async(std::launch::async, [&sem, ctx = waiting] { return sem.Acquire(ctx, 1); });
  std::future<base::core::Error> second =
      std::async(std::launch::async, [&sem] { return sem.Acquire(base::core::Context::Background(), 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(first.get());
  sem.Release(1);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(second.get());
}

}  // namespace
}  // namespace traskel::host::ssh
