/*
 * Runs the CPU checks against in-memory reports and compares the complete result list, including
 * severity, wording and order. A test fills a FakeReport with collector data and files per host,
 * hands its Reader() to a check and passes the outcome through Got for comparison with a Want
 * list. Because whole lists are compared, hosts and nodes that should stay silent are covered too:
 * an unexpected extra result fails the test. Inputs sit on or right beside the limits, so a
 * changed comparison operator shows up.
 */
#include <gtest/gtest.h>

#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/checker_testing.h"
#include "ops/report/checkers/host_checks.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

// Builds one node's entry for the showVariables data: the node ID, the column names and one row
// per pair. Rows are objects keyed by column name, so the order of the keys inside a row does not
// matter.
base::core::Json Variables(const std::string& id, const std::vector<std::pair<std::string, std::string>>& vars) {
  base::core::Json rows = base::core::Json::array();
  for (const auto& [k, v] : vars) rows.push_back({{"Value", v}, {"Variable_name", k}});
  return {{"DravikID", id}, {"columns", {"Variable_name", "Value"}}, {"rows", rows}};
}

// Host a has both extensions and yields nothing. Host b drives the node checks, c lacks AVX2 but
// has no showVariables data, and d has no cpuinfo at all, which shows that a missing source
// becomes a result instead of ending the run.
TEST(CPUFeaturesTest, ExtensionsAndTheLoadDataCompile) {
  const std::string doc = Doc("/dravik-report-redir/avx2-omitted-from-cpuid");
  FakeReport report;
  report.Files("a", "proc", {{"cpuinfo", "processor: 0\nflags : fpu sse4_2 avx2\n", ""}});
  // The extension names stand on the line after flags, so this host must count as lacking both; a
  // pattern that matched them anywhere in the file would make the test fail.
  report.Files("b", "proc", {{"cpuinfo", "flags : fpu\nsse4_2 avx2\n", ""}});
  // N1 and N2 sit on the inclusive lower ends of the Failure and Warning bands. N3 is just below
  // the first band and N4 spells the value in lower case, so neither appears in the expected list.
  // N5 has an unparsable version, N6 has none, and N7 carries an error in place of rows.
  report.Data("b", "showVariables",
              {Variables("N1", {{"use_avx2", "ON"}, {"dravik_version", "6.7.4"}}),
               Variables("N2", {{"use_avx2", "ON"}, {"dravik_version", "6.7.12"}}),
               Variables("N3", {{"use_avx2", "ON"}, {"dravik_version", "6.7.3"}}),
               Variables("N4", {{"use_avx2", "on"}, {"dravik_version", "6.7.4"}}),
               Variables("N5", {{"use_avx2", "ON"}, {"dravik_version", "7.0"}}),
               Variables("N6", {{"use_avx2", "ON"}}),
               {{"DravikID", "N7"}, {"Err", "Error 1045"}}});
  // SSE4.2 is present and AVX2 is not, so the AVX2 warning comes without an SSE failure and is
  // followed by the missing-variables warning.
  report.Files("c", "proc", {{"cpuinfo", "flags : sse4_2\n", ""}});
  report.Host("d");
  EXPECT_EQ(Got(CpuFeaturesCheck(report.Reader())),
            (Want{{Status::Failure, "SSE4.2 CPU extensions unavailable on b"},
                  {Status::Warning, "AVX2 CPU extensions unavailable on b"},
                  {Status::Failure, "Unable to compile LOAD DATA on node N1. For details see " + doc},
                  {Status::Warning,
                   "Important avx2 optimizations are be partially disabled, despite likely hardware support. This may "
                   "be caused by an old or misconfigured hypervisor. Detected for node N2. For details see " + doc},
                  {Status::Failure, "failed to parse dravik_version 7.0"},
                  {Status::Failure, "dravik_version for N6 not found in show variables output"},
                  {Status::Warning, "show variables output not obtained for node N7"},
                  {Status::Warning, "AVX2 CPU extensions unavailable on c"},
                  {Status::Warning, "Show variables output not obtained for host c"},
                  {Status::Unavailable, "cpuinfo unavailable on host d: No collector found with ID proc on host d"}}));
}

// Covers agreement, a mix inside one host and a mix between hosts. Xeon is seen before Epyc in the
// input, so the expected order fails if results follow the sorted map keys.
TEST(CPUModelTest, PerHostAndAcrossHosts) {
  // A string may be repeated to imitate several processors: x + e + x gives the counts Xeon 2 and
  // Epyc 1.
  const std::string x = "model name\t: Xeon\n", e = "model name\t: Epyc\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> hosts;
    Want want;
  } cases[] = {
      {"one model", {{"a", x + x}}, {{Status::Note, "Xeon on all"}}},
      {"two models on the only host",
       {{"a", x + e + x}},
       {{Status::Warning, "CPU models not the same on host a"},
        {Status::Note, "Xeon (2)"},
        {Status::Note, "Epyc (1)"},
        {Status::Warning, "Not all CPU models the same"},
        {Status::Note, "CPU model Xeon on a"},
        {Status::Note, "CPU model Epyc on a"}}},
      {"hosts differ",
       {{"a", x}, {"b", e}, {"c", x}, {"d", "processor: 0\n"}},
       {{Status::Unavailable, "model name unavailable on host d: not found in cpuinfo"},
        {Status::Warning, "Not all CPU models the same"},
        {Status::Note, "CPU model Xeon on a, c"},
        {Status::Note, "CPU model Epyc on b"}}},
  };
  // Host d in the last case has no model line. Its Unavailable result comes first because it is
  // added while hosts are being read, before the comparison across hosts is written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    for (const auto& [host, text] : c.hosts) report.Files(host, "proc", {{"cpuinfo", text, ""}});
    EXPECT_EQ(Got(CpuModelCheck(report.Reader())), c.want);
  }
}

// Host a triggers nearly every branch at once, which pins their order: the cpu3 error precedes the
// powersave line although cpu0 comes earlier in the input, and cpu0 and cpu2 share one line.
TEST(CPUFreqPolicyTest, TurboPowersaveAndDriver) {
  FakeReport report;
  report.Data("a", "cpuFreqInfo",
              {{"unrecognized", false},
               {"intelPstateTurbo", false},
               {"acpiCpuFreqBoost", false},
               {"powerSave",
                {{{"cpu", "cpu0"}, {"powerSave", true}},
                 {{"cpu", "cpu1"}, {"unrecognized", true}},
                 {{"cpu", "cpu2"}, {"powerSave", true}},
                 {{"cpu", "cpu3"}, {"error", "EACCES"}}}},
               {"error", "ls failed"}})
      .Files("a", "cpuFreqInfo", {{"cpuFreqInfo_stderr", "x", ""}});
  // The unrecognized flag holds back the turbo warning, and the missing driver ends the check
  // before cpu0's powersave entry is looked at, leaving a single note.
  report.Data("b", "cpuFreqInfo", {{"unrecognized", true}, {"powerSaveUnrecognized", true},
                                   {"powerSave", {{{"cpu", "cpu0"}, {"powerSave", true}}}}});
  // One turbo flag without the other is enough, so this host adds nothing to the expected list.
  report.Data("c", "cpuFreqInfo", {{"intelPstateTurbo", true}});
  EXPECT_EQ(Got(CpuFreqPolicyCheck(report.Reader())),
            (Want{{Status::Warning, "turbo mode is disabled for a"},
                  {Status::Warning, "cpu list collector on a encountered error: ls failed"},
                  {Status::Note,
                   "cpu freq info collector on a had non-empty stderr output, can be found at "
                   "cpuFreqInfo/cpuFreqInfo_stderr"},
                  {Status::Warning, "power save info collector for cpu3 on a encountered error: EACCES"},
                  {Status::Warning, "powersave enabled for [cpu0 cpu2] on a"},
                  {Status::Note,
                   "wasn't able to get powersave state for [cpu1] on a: couldn't find governor info at "
                   "/sys/devices/system/cpu/<cpu>/cpufreq/scaling_governor"},
                  {Status::Note,
                   "wasn't able to get powersave state on b due to cpufreq driver disabled for your kernel"}}));
}

// Host a has an error and disabled hyper-threading, and both must be reported. Its stderr holds
// just whitespace and gives no note, while b's real text does.
TEST(CPUHyperThreadingTest, BothWarningsAndOnlyARealStderrNote) {
  FakeReport report;
  report.Data("a", "cpuThreadingInfo", {{"hyperThreadingEnabled", false}, {"error", "lscpu missing"}})
      .Files("a", "cpuThreadingInfo", {{"cpuThreadingInfo_stderr", " \n\n", ""}});
  report.Data("b", "cpuThreadingInfo", {{"hyperThreadingEnabled", true}})
      .Files("b", "cpuThreadingInfo", {{"cpuThreadingInfo_stderr", "warning\n", ""}});
  EXPECT_EQ(Got(CpuHyperThreadingCheck(report.Reader())),
            (Want{{Status::Warning, "cpu threading collector on a encountered error: lscpu missing"},
                  {Status::Warning, "hyperthreading is disabled for a"},
                  {Status::Note,
                   "cpu threading collector on b had non-empty stderr output, can be found at "
                   "cpuThreadingInfo/cpuThreadingInfo_stderr"}}));
}

// Lays out a header and a single data row with the idle value last, under %idle. The value is
// inserted as text so that a case can supply something non-numeric.
std::string Sar(const std::string& idle) {
  return "CPU     %user     %nice   %system   %iowait    %steal     %idle\n"
         "all      1.00      0.00      0.50      0.00      0.00     " + idle;
}

// The cases step across both limits: 4.9 is below 5, 5 itself already belongs to the warning
// range, 24.99 is still inside it and 25 is clear. The message names the limit crossed, not the
// measured value.
TEST(CPUIdleTest, ThresholdsAndOverridesThroughTheRegistry) {
  struct Case {
    std::string idle;
    Want want;
  } cases[] = {
      {"4.9", {{Status::Failure, "The CPU is idle less than 5% of the time on h1. Please check and throttle your workload"}}},
      {"5", {{Status::Warning, "The CPU is idle less than 25% of the time on h1. Please check and throttle your workload"}}},
      {"24.99", {{Status::Warning, "The CPU is idle less than 25% of the time on h1. Please check and throttle your workload"}}},
      {"25", {}},
      {"n/a", {{Status::Unavailable,
                "cpuUtilization unavailable on host h1: strconv.ParseFloat: parsing \"n/a\": invalid syntax"}}},
  };
  // Fetching the check from the registry means the limits are those registered with it, so the
  // expected 5 and 25 also guard that registration.
  auto check = Index().at("cpuIdle")->Check;
  for (const auto& c : cases) {
    FakeReport report;
    report.Stdout("h1", "cpuUtilization", Sar(c.idle));
    EXPECT_EQ(Got(check(report.Reader())), c.want) << c.idle;
  }
  // A table without the %idle header must give Unavailable with the reader's own message, not a
  // value taken from another column.
  FakeReport no_column;
  no_column.Stdout("h1", "cpuUtilization", "CPU %user\nall 1.0");
  EXPECT_EQ(Got(check(no_column.Reader())),
            (Want{{Status::Unavailable, "cpuUtilization unavailable on host h1: no header %idle found in table"}}));
}

// Host a sits exactly on both limits and must stay silent, while b misses each by half a unit and
// gets two separate warnings.
TEST(CPUMemoryBandwidthTest, LimitsErrorsAndStderr) {
  FakeReport report;
  report.Data("a", "cpuMemoryBandwidth", {{"LatencyNS", 500000}, {"bandwidthMPS", 4096}});
  // The stderr file is empty, yet a note is expected, because this check looks at whether a file
  // exists and not at its content.
  report.Data("b", "cpuMemoryBandwidth", {{"LatencyNS", 500000.5}, {"bandwidthMPS", 4095.5}})
      .Files("b", "cpuMemoryBandwidth", {{"cpuMemoryBandwidth_stderr", "", ""}});
  // Zero bandwidth would break the lower limit, but the error takes precedence and is the one
  // result for this host.
  report.Data("c", "cpuMemoryBandwidth", {{"LatencyNS", 0}, {"bandwidthMPS", 0}, {"error", "mlc not found"}});
  EXPECT_EQ(Got(CpuMemoryBandwidthCheck(report.Reader())),
            (Want{{Status::Warning, "cpu-memory bandwidth on b (4095.5 Mb/s per CPU) is too low. It should be at least 4 Gb/s per CPU"},
                  {Status::Warning, "cpu-memory latency on b (500000.5ns) is too high. It should be 500000ns at most"},
                  {Status::Note,
                   "cpu-memory bandwidth collector on b had non-empty stderr output, can be found at "
                   "cpuMemoryBandwidth/cpuMemoryBandwidth_stderr"},
                  {Status::Warning, "cpu-memory bandwidth collector on c encountered error: mlc not found"}}));
}

}  // namespace
}  // namespace traskel::ops::report::checkers
