/*
 * Runs real commands through chains of middleware and compares the collected log lines with the
 * numbers the commands were given. The counter belongs to the whole process and is not reset
 * between tests, so the expected numbers are worked out from its value at the start of a test. The
 * last test covers a chain without Execer.
 */
#include "base/proc/logging.h"

#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/exec.h"

namespace traskel::base::proc {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function holds a pointer to this object, so a Lines must outlive every command
  // that logs into it.
  LogFunc Func() {
    return [this](std::string_view message, const std::source_location&) {
      std::lock_guard lock(mu);
      lines.emplace_back(message);
    };
  }
};

TEST(LoggerTest, NumbersCommandsInTheOrderTheyAreMade) {
  Lines log;
  Commander comm = NewCommander({Logger(log.Func()), Execer});
  int32_t base = atomicCmdID.load();
  auto ctx = core::Context::Background();
  CmdPtr first = comm(ctx, "true", {});
  CmdPtr never_started = comm(ctx, "true", {});
  CmdPtr third = comm(ctx, "sh", {"-c", "exit 3"});
  // The third command runs before the first, which shows that a number follows the order of making
  // and not of starting. The second takes its number without running and leaves no line.
  ASSERT_TRUE(third->Run().err);
  ASSERT_TRUE(first->Run().ok());
  EXPECT_EQ(static_cast<LoggingCmd*>(first.get())->Id(), base + 1);
  EXPECT_EQ(static_cast<LoggingCmd*>(never_started.get())->Id(), base + 2);
  EXPECT_EQ(static_cast<LoggingCmd*>(third.get())->Id(), base + 3);

  std::string n1 = std::to_string(base + 1), n3 = std::to_string(base + 3);
  // The program is read back through Info() because it need not be the bare name passed in. A
  // command without arguments still has a space after its program, hence the blank before the
  // closing backtick.
  EXPECT_THAT(log.lines,
              ElementsAre("Running command #" + n3 + " `" + third->Info().program + " -c exit 3`",
                          MatchesRegex("Command #" + n3 + " failed with exit code 3 in [0-9.]+(ms|µs|s)"),
                          "Running command #" + n1 + " `" + first->Info().program + " `",
                          MatchesRegex("Command #" + n1 + " took [0-9.]+(ms|µs|s)")));
}

TEST(LoggerTest, FailedStartLogsNoEndLine) {
  Lines log;
  Commander comm = NewCommander({Logger(log.Func()), Execer});
  CmdPtr cmd = comm(core::Context::Background(), "traskel-no-such-program", {});
  RunResult r = cmd->Run();
  EXPECT_EQ(r.code, -1);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0], MatchesRegex("Running command #[0-9]+ `traskel-no-such-program `"));
}

TEST(LoggerTest, ExecerFirstLogsNothing) {
  Lines log;
  // Execer, placed first, makes the command without asking the next middleware, so Logger neither
  // wraps it nor draws a number.
  Commander comm = NewCommander({Execer, Logger(log.Func())});
  int32_t base = atomicCmdID.load();
  ASSERT_TRUE(comm(core::Context::Background(), "true", {})->Run().ok());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(atomicCmdID.load(), base);
}

TEST(NewCommanderTest, WithoutExecerMakingACommandIsAProgrammingError) {
  // Building the empty chain must not throw; the exception is expected only once a command is
  // made.
  Commander comm = NewCommander({});
  try {
    comm(core::Context::Background(), "true", {});
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "Commander must include middleware that defines the initial Cmd instance, for "
                 "example commander.Execer");
  }
}

}  // namespace
}  // namespace traskel::base::proc
