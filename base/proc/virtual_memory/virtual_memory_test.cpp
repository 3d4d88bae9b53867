/*
 * Tests the memory reading twice: against canned vmstat replies from a FakeCommander, where
 * results and error texts are compared as strings, and against the real vmstat, where the kernel's
 * sysinfo gives the expected size.
 */
#include "base/proc/virtual_memory/virtual_memory.h"

#include <sys/sysinfo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"

namespace traskel::base::proc::virtual_memory {
namespace {

using proc::FakeCall;
using proc::FakeCommander;
using proc::FakeReply;

TEST(GetTotalMemoryTest, ReadsTheTotalMemoryLine) {
  struct Case {
    std::string name;
    FakeReply vmstat;
    std::string result;  // bytes, or the error text
  };
  // The 70000 spaces exceed the 64 KiB line bound (65536), so the valid line after them is never
  // reached. In the last case the valid line comes first, yet the 65 MiB answer still fails,
  // because the whole output is collected before any line is looked at.
  const Case cases[] = {
      {"plain", {"     1024 K total memory\n       12 K used memory\n"}, "1048576"},
      {"over a terminal", {"  2048 K total memory\r\n"}, "2097152"},
      {"first line wins", {"1 K total memory\n2 K total memory\n"}, "1024"},
      {"no such line", {"  12 K used memory\n"}, "vmstat output did not include \"total memory\" field"},
      {"not a number",
       {"x K total memory\n"},
       "failed to extract total memory vmstat from string \"x K total memory\": "
       "strconv.ParseUint: parsing \"x\": invalid syntax"},
      // A host's hostile or broken answer: the reader stops at a line past
      // its bound, and the run at an answer past its own.
      {"an over-long line ends the read",
       {std::string(70000, ' ') + "\n1 K total memory\n"},
       "vmstat output did not include \"total memory\" field"},
      {"an answer past its bound",
       {"1 K total memory\n" + std::string(size_t{65} << 20, '\n')},
       "`vmstat -s -S K` printed more than 64 MiB on its standard output, more than its answer may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommander fake([&](const FakeCall& call) {
      EXPECT_EQ(call.args, (std::vector<std::string>{"-s", "-S", "K"}));
      return c.vmstat;
    });
    auto bytes = GetTotalMemory(core::Context::Background(), fake.Get());
    // Success and failure share one string column: a size is compared as decimal text, an error by
    // its full message.
    EXPECT_EQ(bytes.ok() ? std::to_string(*bytes) : bytes.error().Message(), c.result);
  }
  FakeCommander failing([](const FakeCall&) { return FakeReply{"", "", 2}; });
  EXPECT_FALSE(GetTotalMemory(core::Context::Background(), failing.Get()).ok());
}

TEST(GetTotalMemoryTest, ThisMachine) {
  auto bytes = GetTotalMemory(core::Context::Background(), proc::NewCommander({proc::Execer}));
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  struct sysinfo info;
  ASSERT_EQ(sysinfo(&info), 0);
  // sysinfo counts memory in units of mem_unit bytes, so the product is the size in bytes.
  uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  // vmstat reports whole KiB, so the two sources may differ slightly; up to 1 MiB is accepted.
  EXPECT_NEAR(static_cast<double>(*bytes), static_cast<double>(total), 1024.0 * 1024);
}

}  // namespace
}  // namespace traskel::base::proc::virtual_memory
