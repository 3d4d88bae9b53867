/*
 * Drives real processes of a fake database host through a node's life: the fixture makes a node,
 * the test starts, signals or kills its server and wrapper, and the result is read back from the
 * node's status calls, the wrapper's log and the process table. How a fake server or wrapper
 * misbehaves is chosen by a JSON text, given with the node's spec or written into its data
 * directory later. What other processes do shows up with a delay, so the tests poll with
 * Eventually for what must happen and sleep a fixed time before checking what must not.
 */
#include "db/node_control/system/local_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "db/node_control/system/node_testing.h"

namespace traskel::db::node_control::system {
namespace {

using dravik::ProcessState;
using ::testing::HasSubstr;
using testing::NodeSpec;
using ::testing::StartsWith;
using tests::support::FakeDravikdHost;

class LocalNodeTest : public testing::NodeFixture {
 protected:
  // Compares whole lines, so "SIGUSR2" matches only a log line that consists of exactly that text.
  static bool SafeLogHas(const std::string& datadir, const std::string& line) {
    for (const auto& l : FakeDravikdHost::Lines(datadir + "/fake_safe.log")) {
      if (l == line) return true;
    }
    return false;
  }
  // Processes whose command line names `text`.
  static int ProcessesNaming(const std::string& text) {
    int n = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
      // Process directories in /proc are named by their pid. Other entries are skipped, among them
      // "self", which would count the calling process a second time.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
      std::stringstream ss;
      // The arguments in cmdline are separated by NUL bytes, which the string keeps, so `text` has
      // to lie within a single argument to be found. A process that ends during the scan yields an
      // empty string and is not counted.
      ss << in.rdbuf();
      std::string cmd = ss.str();
      std::string stat;
      std::ifstream st(std::string("/proc/") + e->d_name + "/stat");
      std::getline(st, stat);
      // The state letter follows the command name in parentheses, as in "12 (name) Z 1". A zombie
      // has already ended and only waits to be reaped, so it holds neither port nor files and does
      // not count as running.
      bool zombie = stat.find(") Z") != std::string::npos;
      if (!zombie && cmd.find(text) != std::string::npos) ++n;
    }
    closedir(d);
    return n;
  }
};

TEST_F(LocalNodeTest, StartsSignalsRestartsOnAndStops) {
  auto node = MakeNode();
  ASSERT_EQ(*node->Status(), ProcessState::Stopped);
  // A pid file left from an earlier run does not stand in the way.
  FakeDravikdHost::WriteFile(Datadir(*node) + "/dravikd_safe.pid", "garbage");

  base::core::Error err = node->Start(Timeout(std::chrono::seconds(20)), false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*node->Status(), ProcessState::Running);
  EXPECT_EQ(*node->DravikdSafeStatus(), ProcessState::Running);
  EXPECT_TRUE(*node->AutoRestartEnabled());
  // The wrapper logs the signal in its own process, possibly after Start has returned, so the line
  // is waited for.
  EXPECT_TRUE(Eventually([&] { return SafeLogHas(Datadir(*node), "SIGUSR2"); }));
  EXPECT_EQ(FakeDravikdHost::Lines(Datadir(*node) + "/fake_safe.log")[0], "start auto-restart=StagedEnable");

  auto ctx = Timeout(std::chrono::seconds(10));
  EXPECT_EQ(*node->Version(ctx), "8.1.2");
  EXPECT_EQ(*node->Role(ctx), dravik::Role::Unknown);
  // Starting a running node starts nothing.
  ASSERT_FALSE(node->Start(ctx, false));
  EXPECT_EQ(FakeDravikdHost::Lines(Datadir(*node) + "/fake_safe.log")[0], "start auto-restart=StagedEnable");

  err = node->Stop(Timeout(std::chrono::seconds(10)));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*node->Status(), ProcessState::Stopped);
  EXPECT_EQ(*node->DravikdSafeStatus(), ProcessState::Stopped);
  // Stopping a node that is already stopped succeeds, so callers need not check the status first.
  EXPECT_FALSE(node->Stop(Timeout(std::chrono::seconds(1))));
  EXPECT_THAT(node->NodeID(ctx).error().Message(), "Impossible to get NodeID. Node is not running");
  // Stopped: the role comes from the role file, the version from the program.
  EXPECT_EQ(*node->Role(ctx), dravik::Role::Unknown);
  EXPECT_EQ(*node->Version(ctx), "8.1.2");
}

TEST_F(LocalNodeTest, DisabledRestartSendsNoSignal) {
  auto node = MakeNode();
  ASSERT_FALSE(node->Start(Timeout(std::chrono::seconds(20)), true));
  EXPECT_FALSE(*node->AutoRestartEnabled());
  // A signal that must not come cannot be waited for; 200 ms give a wrongly sent one time to reach
  // the log.
  usleep(200000);
  EXPECT_FALSE(SafeLogHas(Datadir(*node), "SIGUSR2"));
  EXPECT_EQ(FakeDravikdHost::Lines(Datadir(*node) + "/fake_safe.log")[0], "start auto-restart=Disable");
  ASSERT_FALSE(node->Stop(Timeout(std::chrono::seconds(10))));
}

// Each case breaks the start at a different stage: before the wrapper is launched, in the server,
// and in the wrapper itself. The error must contain every text of its case, and afterwards neither
// process may be left, since a surviving wrapper could go on starting servers.
TEST_F(LocalNodeTest, FailedStarts) {
  struct Case {
    const char* name;
    NodeSpec spec;
    std::vector<std::string> texts;
  };
  std::vector<Case> cases = {
      {"rejected config", {.name = "bad", .extraCnf = "max_connections = invalid-value\n"},
       {"config values failed to validate: unknown value 'invalid-value' for variable 'max_connections'"}},
      {"server exits at once", {.name = "crash", .fakeJson = R"({"exit_at_start": 3})"},
       {"Latest errors from the database's tracelog:\n", "ERROR: cannot start", "the database failed to start: ",
        "process exited: exit status 3"}},
      {"wrapper exits at once", {.name = "safe", .fakeJson = R"({"safe_exit": 4})"},
       {"the database failed to start: process exited: exit status 4"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = MakeNode(c.spec);
    base::core::Error err = node->Start(Timeout(std::chrono::seconds(20)), false);
    ASSERT_TRUE(err);
    for (const auto& text : c.texts) EXPECT_THAT(err.Message(), HasSubstr(text));
    EXPECT_EQ(*node->Status(), ProcessState::Stopped);
    EXPECT_EQ(*node->DravikdSafeStatus(), ProcessState::Stopped);
  }
  // A rejected configuration starts no wrapper at all.
  EXPECT_FALSE(base::fs::Exists(*fs, host->Dir() + "/bad/data/dravikd_safe.pid"));
  EXPECT_FALSE(base::fs::Exists(*fs, host->Dir() + "/bad/data/fake_safe.log"));
}

TEST_F(LocalNodeTest, StartThatTimesOutKillsTheServerTheWrapperForked) {
  auto node = MakeNode({.fakeJson = R"({"start_delay_ms": 1500})"});
  // The caller gives up once the wrapper runs, while the server it forked
  // is still starting.
  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  std::string safePid = Datadir(*node) + "/dravikd_safe.pid";
  std::thread giveUp([&, cancel = cancel] {
    // Looks for the wrapper's pid file up to 1000 times, 10 ms apart, so about 10 s at most. It
    // then cancels in either case, which keeps Start from waiting on a wrapper that never came up.
    // The further 100 ms stay well within the server's 1500 ms start delay, so the cancellation
    // hits a server that is still starting.
    for (int i = 0; i < 1000 && !base::fs::Exists(*fs, safePid); ++i) usleep(10000);
    usleep(100000);
    cancel();
  });
  base::core::Error err = node->Start(ctx, false);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  giveUp.join();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("the database failed to start: context canceled"));
  // Past the server's delay nothing of the node runs: it did not live on to
  // take the port and the data directory.
  usleep(1500000);
  // Searching command lines for the config path does not depend on pid files, so it would also
  // find a server that has not written one yet.
  EXPECT_EQ(ProcessesNaming(node->GetConfigPath()), 0);
  EXPECT_EQ(*node->Status(), ProcessState::Stopped);
}

TEST_F(LocalNodeTest, PortHeldByAnotherNode) {
  auto first = MakeNode({.name = "first"});
  ASSERT_FALSE(first->Start(Timeout(std::chrono::seconds(20)), false));
  auto second = MakeNode({.name = "second", .port = first->GetConnectionInfo().Port});
  base::core::Error err = second->Start(Timeout(std::chrono::seconds(20)), false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              HasSubstr("Failed to connect to the database: Check to see if another instance of the database is "
                        "already running on port " +
                        std::to_string(first->GetConnectionInfo().Port)));
  // Unlike the cases in FailedStarts, this failed start leaves the wrapper running, which is why
  // the second node has to be stopped below although it never came up.
  EXPECT_EQ(*second->DravikdSafeStatus(), ProcessState::Running);
  // The other node answers, but a connection to this one refuses it.
  auto conn = second->Connect(Timeout(std::chrono::seconds(10)));
  // The port leads to the first node's server, whose node ID is not the one in the second node's
  // ID file.
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "the target node has a different node ID than expected");
  EXPECT_FALSE(second->Stop(Timeout(std::chrono::seconds(10))));
  EXPECT_FALSE(first->Stop(Timeout(std::chrono::seconds(10))));
}

TEST_F(LocalNodeTest, StopsFromEachProcessState) {
  // Server without wrapper: the server gets SIGTERM.
  auto orphan = MakeNode({.name = "orphan"});
  ASSERT_FALSE(orphan->Start(Timeout(std::chrono::seconds(20)), true));
  // SIGKILL cannot be caught, so the wrapper gets no chance to take its server down with it.
  ASSERT_EQ(kill(static_cast<pid_t>(*orphan->DravikdSafePid()), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return *orphan->DravikdSafeStatus() == ProcessState::Stopped; }));
  ASSERT_EQ(*orphan->Status(), ProcessState::Running);
  ASSERT_FALSE(orphan->Stop(Timeout(std::chrono::seconds(10))));
  EXPECT_EQ(*orphan->Status(), ProcessState::Stopped);

  // Wrapper without server: a wrapper that keeps restarting a server that
  // cannot start is killed.
  auto idle = MakeNode({.name = "idle"});
  ASSERT_FALSE(idle->Start(Timeout(std::chrono::seconds(20)), false));
  ASSERT_TRUE(Eventually([&] { return SafeLogHas(Datadir(*idle), "SIGUSR2"); }));
  // Written before the kill, so that the server the wrapper starts next already finds the setting
  // and exits. With the order reversed, a healthy server could come back and the node would not
  // stay without one.
  FakeDravikdHost::WriteFile(Datadir(*idle) + "/fake.json", R"({"exit_at_start": 1})");
  ASSERT_EQ(kill(static_cast<pid_t>(*idle->DravikdPid()), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return *idle->Status() == ProcessState::Stopped; }));
  ASSERT_EQ(*idle->DravikdSafeStatus(), ProcessState::Running);
  ASSERT_FALSE(idle->Stop(Timeout(std::chrono::seconds(10))));
  EXPECT_EQ(*idle->DravikdSafeStatus(), ProcessState::Stopped);
}

TEST_F(LocalNodeTest, StopWaitsWithoutSpinning) {
  auto node = MakeNode({.fakeJson = R"({"stop_delay_ms": 600})"});
  ASSERT_FALSE(node->Start(Timeout(std::chrono::seconds(20)), true));
  timespec before{}, after{};
  // This clock counts the CPU time used by the test process, not the time it sleeps, so it tells a
  // polling Stop from a spinning one. The fake server's own CPU time is not included.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  ASSERT_FALSE(node->Stop(Timeout(std::chrono::seconds(10))));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  // The nanosecond difference may be negative and still adds up: from 1.95 s to 2.05 s gives 1 +
  // (-0.9) = 0.1 s.
  double cpu = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
  // About 600 ms of waiting: looking every 50 ms costs a few milliseconds.
  EXPECT_LT(cpu, 0.2);
}

// The server takes 3000 ms to stop but the context ends after 300 ms, so Stop has to give up
// early, and it reports its own message rather than the context's.
TEST_F(LocalNodeTest, StopEndsWithTheContext) {
  auto node = MakeNode({.fakeJson = R"({"stop_delay_ms": 3000})"});
  ASSERT_FALSE(node->Start(Timeout(std::chrono::seconds(20)), true));
  base::core::Error err = node->Stop(Timeout(std::chrono::milliseconds(300)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the database failed to stop in time");
}

TEST_F(LocalNodeTest, NodeIDIsCached) {
  auto node = MakeNode();
  auto id = node->DravikID("");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 40u);
  // A second read would fail in this directory, so getting the same ID shows that it came from the
  // cache and the argument was ignored.
  EXPECT_EQ(*node->DravikID("/nonexistent"), *id);
  // The cache belongs to the node object. A new object for the same .cnf starts without one, so
  // here the given directory is really searched.
  auto other = NewNode(node->GetConfigPath(), 1);
  EXPECT_THAT(other->DravikID("/nonexistent").error().Message(), "dravik_id file not found at /nonexistent/dravik_id");
}

}  // namespace
}  // namespace traskel::db::node_control::system
