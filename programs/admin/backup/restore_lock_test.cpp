// The restore lock while another process's restore holds it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "programs/admin/backup/backup_internal.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/within.h"

namespace traskel::programs::admin::backup {
namespace {

using namespace std::chrono_literals;

class RestoreLock : public ::testing::Test {
 protected:
  tests::support::TempDir dir;
  std::string path = dir / "restore.lock";
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
  base::io::testing::Streams streams;
  base::core::ContextPtr ctx = base::core::Context::Background();
};

TEST_F(RestoreLock, AFreeLockIsTakenAtOnceAndSilently) {
  auto taken = TakeRestoreLock(ctx, *streams.io, fs.get(), path, 200ms);
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  EXPECT_EQ(streams.out->str(), "");
}

// Another restore keeps the lock past the bound: the wait said what it was
// waiting for, then gives up with a message naming the lock; once the other
// restore has ended, the lock is taken.
TEST_F(RestoreLock, HeldPastTheBoundTheWaitGivesUp) {
  tests::support::HeldLock other(path);
  ASSERT_TRUE(other.Held());
  auto began = std::chrono::steady_clock::now();
  auto refused = tests::support::Within(30s, "the wait for a restore lock held past its bound of 300ms",
                                        [&] { return TakeRestoreLock(ctx, *streams.io, fs.get(), path, 300ms); });
  ASSERT_FALSE(refused.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(refused.error().Message(), "another restore has held the restore lock (" + path +
                                           ") for more than 300ms; try again once it has ended");
  EXPECT_EQ(streams.out->str(), "Waiting for another restore to finish (it holds " + path + ")\n");

  // Released while waiting: the wait ends with the lock.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    other.Release();
  });
  auto taken = TakeRestoreLock(ctx, *streams.io, fs.get(), path, 10s);
  release.join();
  EXPECT_TRUE(taken.ok()) << taken.error().Message();
}

TEST_F(RestoreLock, TheInterruptEndsTheWait) {
  tests::support::HeldLock other(path);
  ASSERT_TRUE(other.Held());
  auto [interrupted, interrupt] = base::core::WithCancel(ctx);
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    interrupt();
  });
  auto refused = TakeRestoreLock(interrupted, *streams.io, fs.get(), path, 1h);
  later.join();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(base::core::ErrCanceled)) << refused.error().Message();
  EXPECT_THAT(refused.error().Message(), ::testing::Not(::testing::HasSubstr("for more than")));
}

}  // namespace
}  // namespace traskel::programs::admin::backup
