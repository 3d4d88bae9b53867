/*
 * Runs the real `true` command through a commander whose logging middleware writes to a fake
 * logger, first with plain lines enabled, then disabled, and checks what was recorded.
 */
#include "base/io/log_func.h"

#include <source_location>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io/api.h"
#include "base/proc/exec.h"
#include "base/proc/logging.h"

namespace traskel::base::io {
namespace {

using ::testing::MatchesRegex;
using ::traskel::base::proc::Commander;
using ::traskel::base::proc::Execer;
using ::traskel::base::proc::NewCommander;

TEST(LogfToTest, WritesPlainLinesWithTheLoggingCodesLocation) {
  class FakeLogger : public io::Logger {
   public:
    int level_enabled = 1;
    std::vector<std::string> lines;
    bool LogEnabled(int level) const override { return level <= level_enabled; }
    void LogLine(int level, const std::source_location& where, std::string_view message) override {
      // Only the base name is kept, so the expectation holds for any build path; without a slash,
      // npos + 1 wraps to 0 and keeps the whole name.
      std::string file = where.file_name();
      lines.push_back(std::to_string(level) + " " + file.substr(file.rfind('/') + 1) + " " +
                      std::string(message));
    }
  } logger;
  Commander comm = proc::NewCommander({proc::Logger(LogfTo(logger)), proc::Execer});
  ASSERT_TRUE(comm(core::Context::Background(), "true", {})->Run().ok());
  ASSERT_EQ(logger.lines.size(), 2u);
  // The name logging.cpp shows that the middleware's location came through, not that of the
  // adapter in log_func.cpp.
  EXPECT_THAT(logger.lines[0], MatchesRegex("1 logging.cpp Running command #[0-9]+ `.*/true `"));

  logger.lines.clear();
  // The same `comm` sees the change: 1 <= 0 is false, so LogLine is not reached.
  logger.level_enabled = 0;
  ASSERT_TRUE(comm(core::Context::Background(), "true", {})->Run().ok());
  EXPECT_TRUE(logger.lines.empty());
}

}  // namespace
}  // namespace traskel::base::io
