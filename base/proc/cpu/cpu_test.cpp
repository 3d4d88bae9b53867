/*
 * Checks the core count against scripted replies for both commands, then against the machine that
 * runs the test. The table covers each way into the fallback and the limits of the line count.
 */
#include "base/proc/cpu/cpu.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"

namespace traskel::base::proc::cpu {
namespace {

using proc::FakeCall;
using proc::FakeCommander;
using proc::FakeReply;

TEST(CountCoresTest, FromNprocElseFromCpuinfo) {
  struct Case {
    std::string name;
    FakeReply nproc, cat;
    int64_t cores;  // -1: an error
  };
  // One line ends in CR LF, which does not matter as only the beginning of a line is compared.
  const std::string cpuinfo =
      "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\r\nprocessor\t: 2\nprocessor\t: 3\n";
  // In the last case 70000 bytes exceed the limit of 65536, so "processor 1" after them is not
  // reached and the count is 1.
  const Case cases[] = {
      {"nproc", {"8\n"}, {"", "", 1}, 8},
      {"nproc over a terminal", {" 16\r\n"}, {"", "", 1}, 16},
      {"no nproc", {"", "", 127}, {cpuinfo}, 4},
      {"nproc prints no number", {"many\n"}, {cpuinfo}, 4},
      {"both fail", {"", "", 127}, {"", "", 1}, -1},
      {"no processors listed", {"", "", 1}, {"flags: x\n"}, 0},
      {"an over-long line ends the count", {"", "", 1},
       {"processor 0\n" + std::string(70000, 'x') + "\nprocessor 1\n"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommander fake([&](const FakeCall& call) { return call.program == "nproc" ? c.nproc : c.cat; });
    auto n = CountCores(core::Context::Background(), fake.Get());
    if (c.cores < 0) {
      ASSERT_FALSE(n.ok());
      // The message names the second command, which shows whose error is returned.
      EXPECT_THAT(n.error().Message(), ::testing::HasSubstr("cat /proc/cpuinfo"));
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, c.cores);
  }
}

TEST(CountCoresTest, ThisMachine) {
  auto n = CountCores(core::Context::Background(), proc::NewCommander({proc::Execer}));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // Configured processors, not just those online, match what `nproc --all` reports.
  EXPECT_EQ(*n, sysconf(_SC_NPROCESSORS_CONF));
}

}  // namespace
}  // namespace traskel::base::proc::cpu
