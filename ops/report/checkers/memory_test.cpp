/*
 * Feeds made-up collector output to the memory and swap checks and compares the status and text of
 * what they return. Each test fills a FakeReport per host, passes its Reader() to a check, and
 * turns the results into a Want with Got. The rate and cgroup checks are fetched from Index() by
 * id and called with the reader alone, so their cases also pin the limits bound there. The swap
 * size and out-of-memory checks take no limits and are called directly. Expected messages are
 * written out in full, so rewording one in a checker means changing it here too.
 */
#include <gtest/gtest.h>

#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/checker_testing.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/schema/thresholds.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

// Puts the tested column between two others, so the value has to be found by its header rather
// than by position. Sar("majflt/s", "15") gives a header line and the row "100 15 7".
std::string Sar(const std::string& column, const std::string& value) {
  return "kbmemfree " + column + " kbactive\n100 " + value + " 7";
}

// The page fault cases fix the boundaries: 15 and 20 warn with the limit 10, and 25 fails with the
// limit 20, so a value equal to the failure limit still just warns. The 90.5 case prints 90, the
// limit rather than the reading. The "%other" case leaves out the expected header and must come
// back as unavailable, not as a pass.
TEST(SampledRateTest, ThresholdsOfTheThreeMembers) {
  struct Case {
    std::string id, column, value;
    Want want;
  } cases[] = {
      {"majorPageFaults", "majflt/s", "15",
       {{Status::Warning, "The system has made more than 10 major page faults per second on h1. Please check workload and memory utilization"}}},
      {"majorPageFaults", "majflt/s", "20",
       {{Status::Warning, "The system has made more than 10 major page faults per second on h1. Please check workload and memory utilization"}}},
      {"majorPageFaults", "majflt/s", "25",
       {{Status::Failure, "The system has made more than 20 major page faults per second on h1. Please check workload and memory utilization"}}},
      {"memoryCommitted", "%commit", "70", {}},
      {"memoryCommitted", "%commit", "90.5", {{Status::Failure, "The workload requires over 90% more memory on host h1"}}},
      {"swapUsage", "%swpused", "5.5",
       {{Status::Warning, "The swap usage is more than 5% on h1. Please check your workload or add more memory"}}},
      {"swapUsage", "%other", "1",
       {{Status::Unavailable, "swapUsage unavailable on host h1: no header %swpused found in table"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.value);
    // A new report for each case, so output stored for one collector cannot reach the next case.
    FakeReport report;
    report.Stdout("h1", c.id, Sar(c.column, c.value));
    EXPECT_EQ(Got(Index().at(c.id)->Check(report.Reader())), c.want);
  }
}

// Memory is 16000 on both hosts, so the boundary is 1600: host a, one below it, fails, and host b,
// exactly on it, gives no result.
TEST(SwapEnabledTest, TenPerCentOfMemory) {
  // Imitates the output of the free command. The swap total varies, and the used and free columns
  // are there to keep the layout realistic.
  auto free = [](int swap) {
    return "               total        used        free      shared  buff/cache   available\n"
           "Mem:           16000        1000       14000          10        1000       15000\n"
           "Swap:           " + std::to_string(swap) + "           0        " + std::to_string(swap) + "\n";
  };
  FakeReport report;
  report.Stdout("a", "free", free(1599));
  report.Stdout("b", "free", free(1600));
  EXPECT_EQ(Got(SwapEnabledCheck(report.Reader())),
            (Want{{Status::Failure, "The total swap memory on a is less than 10% of the physical memory: [1599/16000]"}}));
}

TEST(OutOfMemoryTest, CountsAndTheDocumentationNote) {
  const std::string line = "[Mon Dec 14 10:00:00 2026] dravikd invoked oom-killer: gfp_mask=0x100cca\n";
  FakeReport report;
  // Three matching lines with another between them must give one failure with the count 3, not
  // three failures. Host b has a readable log without a match and adds nothing.
  report.Stdout("a", "dmesg", line + "other\n" + line + line);
  report.Stdout("b", "dmesg", "nothing\n");
  EXPECT_EQ(Got(OutOfMemoryCheck(report.Reader())),
            (Want{{Status::Failure, "Found 3 invocations in dmesg of the Linux out-of-memory killer on a"},
                  {Status::Note, Doc("/dravik-report-redir/oom-killer-invocations")}}));
  // A host known to the report but without dmesg output is unavailable. The documentation note
  // must not appear, since nothing failed.
  FakeReport missing;
  missing.Host("a");
  EXPECT_EQ(Got(OutOfMemoryCheck(missing.Reader())),
            (Want{{Status::Unavailable, "dmesg unavailable on host a: No collector found with ID dmesg on host a"}}));
}

// Builds the cgroupInfo record for the single node N1: process type, then controller name, then
// cgroup path. The files in the cases start with "N1/" for the same reason, because the checker
// joins node and process into its lookup path.
base::core::Json Groups(const std::map<std::string, std::map<std::string, std::string>>& processes) {
  base::core::Json node = base::core::Json::object();
  for (const auto& [type, groups] : processes) node[type] = {{"cgroups_data", groups}};
  return {{"nodes", {{"N1", node}}}, {"error", ""}};
}

// The first case lists both versions and expects the version 1 message, which fixes their
// precedence. The root and slice cases differ in the cgroup name and show that the note is left
// out for "/". The unreadable file case expects the note even for "/". The case over both limits
// expects the memory.max warning before the memory.high one.
TEST(CGroupMemoryUsageTest, VersionsLimitsAndNotes) {
  // A gibibyte, printed by the checker as 1024.00 MB. Usage of 900 shifted by 20 bits is about
  // 87.9 percent of it, enough for a warning under the limits from Index().
  const std::string gib = std::to_string(1ull << 30);
  struct Case {
    std::string name;
    std::map<std::string, std::map<std::string, std::string>> groups;
    std::vector<Entry> files;
    Want want;
  } cases[] = {
      {"v1 near its limit, v2 ignored",
       {{"dravikd", {{"memory", "/test.slice"}, {"cgroupv2", "/x"}}}},
       {{"N1/dravikd/memory/memory.usage_in_bytes", std::to_string(900ull << 20) + "\n", ""},
        {"N1/dravikd/memory/memory.limit_in_bytes", gib, ""},
        {"N1/dravikd/cgroupv2/cgroup.controllers", "cpu memory\n", ""}},
       {{Status::Warning,
         "The 900.00 MB memory usage of process dravikd on node N1 running within the /test.slice memory cgroup is "
         "approaching the 1024.00 MB limit"}}},
      {"v1 root below the limit", {{"dravikd", {{"memory", "/"}}}},
       {{"N1/dravikd/memory/memory.usage_in_bytes", "10", ""}, {"N1/dravikd/memory/memory.limit_in_bytes", gib, ""}},
       {}},
      {"v1 slice below the limit", {{"dravikd", {{"memory", "/s"}}}},
       {{"N1/dravikd/memory/memory.usage_in_bytes", "10", ""}, {"N1/dravikd/memory/memory.limit_in_bytes", gib, ""}},
       {{Status::Note, "The process dravikd on node N1 is running within the /s memory cgroup"}}},
      {"v1 unreadable file", {{"dravikd", {{"memory", "/"}}}},
       {{"N1/dravikd/memory/memory.usage_in_bytes", "lots", ""}},
       {{Status::Note, "The process dravikd on node N1 is running within the / memory cgroup"},
        {Status::Unavailable,
         "cgroupInfo unavailable on node N1: strconv.ParseUint: parsing \"lots\": invalid syntax"}}},
      {"v2 over both limits", {{"dravikd_safe", {{"cgroupv2", "/n.slice"}}}},
       {{"N1/dravikd_safe/cgroupv2/cgroup.controllers", "cpu memory pids\n", ""},
        {"N1/dravikd_safe/cgroupv2/memory.current", std::to_string(900ull << 20), ""},
        {"N1/dravikd_safe/cgroupv2/memory.max", gib, ""},
        {"N1/dravikd_safe/cgroupv2/memory.high", std::to_string(800ull << 20), ""}},
       {{Status::Warning,
         "The 900.00 MB memory usage of process dravikd_safe on node N1 running within the /n.slice memory cgroupv2 "
         "is approaching the 1024.00 MB limit"},
        {Status::Warning,
         "The 900.00 MB memory usage of process dravikd_safe on node N1 running within the /n.slice memory cgroupv2 "
         "has surpassed the 800.00 MB throttle limit and may degrade the node's performance"}}},
      {"v2 max never triggers", {{"dravikd", {{"cgroupv2", "/"}}}},
       {{"N1/dravikd/cgroupv2/cgroup.controllers", "memory", ""},
        {"N1/dravikd/cgroupv2/memory.current", gib, ""},
        {"N1/dravikd/cgroupv2/memory.max", "max\n", ""},
        {"N1/dravikd/cgroupv2/memory.high", "max", ""}},
       {}},
      {"v2 without a memory controller", {{"dravikd", {{"cgroupv2", "/s"}}}},
       {{"N1/dravikd/cgroupv2/cgroup.controllers", "cpu io", ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    // The record and the files belong to the same collector id; the checker reads the cgroup names
    // from one and the numbers from the other.
    report.Data("h1", "cgroupInfo", Groups(c.groups)).Files("h1", "cgroupInfo", c.files);
    EXPECT_EQ(Got(Index().at("cgroupMemoryUsage")->Check(report.Reader())), c.want);
  }
}

}  // namespace
}  // namespace traskel::ops::report::checkers
