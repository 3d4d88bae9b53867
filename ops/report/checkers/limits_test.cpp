/*
 * Runs the open-files, socket buffer and kernel version checks against reports built in memory by
 * FakeReport. Each test walks a table of cases: it fills a new report with collector data, passes
 * its reader to the check and compares the results with the expected status and message pairs.
 * Because whole lists are compared, an extra result, a changed wording or a different order fails
 * the case. Small helpers build the file texts in the layout the checks parse.
 */
#include <gtest/gtest.h>

#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/checker_testing.h"
#include "ops/report/checkers/host_checks.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

// Builds a limits table with one row ahead of the open-files row. Reading that row by mistake
// would give 63660, which is below the required 1000000 and would turn the passing cases into
// Failures.
std::string LimitsFile(const std::string& soft, const std::string& hard) {
  return "Limit                     Soft Limit           Hard Limit           Units     \n"
         "Max processes             63660                63660                processes \n"
         "Max open files            " + soft + "              " + hard + "              files     \n";
}

// Collector output as the check receives it. A non-empty err makes the check stop at its Warning
// and ignore the ids.
base::core::Json Processes(const std::vector<std::string>& ids, const std::string& err = "") {
  return {{"processes", ids}, {"error", err}};
}

// The cases sit on the thresholds: a node limit of exactly 1000000 passes, fs.file-max 127999
// fails and 128000 only warns. The documentation note is expected last, and only in cases that
// contain a Failure.
TEST(MaxOpenFilesTest, NodeLimitsAndFileMax) {
  const std::string doc = Doc("/dravik-report-redir/increase-file-descriptor-limit");
  struct Case {
    std::string name;
    base::core::Json data;
    // Name, content and error of each collected file. In the case with three nodes, N1 has a row
    // without numbers, N2 has no entry and N3 carries an error, so each takes a different path to
    // its Warning. No limit remains, and so no comparison with fs.file-max is expected either.
    std::vector<Entry> files;
    // Kept as text, as sysctl output is. The first case uses 9223372036854775807, the largest
    // signed 64-bit value, which must be read without overflow and produce no result.
    std::string file_max;
    Want want;
  } cases[] = {
      {"equal limits pass", Processes({"N1"}), {{"N1", LimitsFile("1048576", "1048576"), ""}}, "9223372036854775807", {}},
      {"soft below hard",
       Processes({"N1"}),
       {{"N1", LimitsFile("65536", "1048576"), ""}},
       "1024000",
       {{Status::Note, "node N1 on host h1 had different soft and hard limits: 65536, 1048576"},
        {Status::Failure, "max open files limit too low on h1 (65536), it must be at least 1000000"},
        {Status::Note, doc}}},
      {"two nodes differ",
       Processes({"N1", "N2"}),
       {{"N1", LimitsFile("1000000", "1000000"), ""}, {"N2", LimitsFile("1048576", "1048576"), ""}},
       "2000000",
       {{Status::Note, "different nodes on host h1 had different limits:  min - 1000000, max - 1048576"}}},
      {"no nodes",
       Processes({}),
       {},
       "2000000",
       {{Status::Warning, "there were no nodes on host h1"},
        {Status::Failure, "cannot determine 'Max open files limit' on host h1"},
        {Status::Note, doc}}},
      {"collector error only warns",
       Processes({"N1"}, "Cannot get list of nodes from dravikctl due to error: x"),
       {},
       "2000000",
       {{Status::Warning,
         "collector dravikdProcessLimits on host h1 encountered error: Cannot get list of nodes from dravikctl due to "
         "error: x"}}},
      {"host limit above file-max",
       Processes({"N1"}),
       {{"N1", LimitsFile("1048576", "1048576"), ""}},
       "1000000",
       {{Status::Warning, "fs.file-max = 1000000 might be low on h1, recommended minimum is 1024000"},
        {Status::Warning, "max open files limit (1048576) is set higher than fs.file-max value (1000000) on h1"}}},
      {"file-max too low",
       Processes({"N1", "N2", "N3"}),
       {{"N1", "Max open files unlimited unlimited files\n", ""}, {"N3", "", "permission denied"}},
       "127999",
       {{Status::Warning, "cannot parse limits for node N1 on host h1: cannot find 'Max open file' limits in file"},
        {Status::Warning, "cannot find limits for node N2 on host h1: N2 not found among files"},
        {Status::Warning, "cannot find limits for node N3 on host h1: permission denied"},
        {Status::Failure, "cannot determine 'Max open files limit' on host h1"},
        {Status::Failure,
         "fs.file-max = 127999 is too low on h1, recommended value is 1024000, minimum value is 128000"},
        {Status::Note, doc}}},
      {"128000 warns",
       Processes({"N1"}),
       {{"N1", LimitsFile("1048576", "1048576"), ""}},
       "128000",
       {{Status::Warning, "fs.file-max = 128000 might be low on h1, recommended minimum is 1024000"},
        {Status::Warning, "max open files limit (1048576) is set higher than fs.file-max value (128000) on h1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new report for each case, so no files or settings carry over from the one before.
    FakeReport report;
    report.Data("h1", "dravikdProcessLimits", c.data).Files("h1", "dravikdProcessLimits", c.files);
    report.Stdout("h1", "sysctl", Sysctl({{"fs.file-max", c.file_max}}));
    EXPECT_EQ(Got(MaxOpenFilesCheck(report.Reader())), c.want);
  }
  // A host without the process collector gives a single Unavailable. Nothing about fs.file-max
  // follows, because the check moves on to the next host before reading it.
  FakeReport absent;
  absent.Host("h1");
  EXPECT_EQ(Got(MaxOpenFilesCheck(absent.Reader())),
            (Want{{Status::Unavailable,
                   "dravikdProcessLimits unavailable on host h1: No collector found with ID dravikdProcessLimits on "
                   "host h1"}}));
}

// 8388606 is the lowest accepted value, and its trailing newline must be trimmed before parsing.
// In the second case rmem_max is one too low while wmem_max does not parse, so both results must
// appear, rmem_max first.
TEST(NetworkBuffersMaxTest, Table) {
  struct Case {
    std::string rmem, wmem;
    Want want;
  } cases[] = {
      {"8388606\n", "8388608", {}},
      {"8388605", "",
       {{Status::Failure, "rmem_max value (8388605) on host h1 is too low. This value should be at least 8388606"},
        {Status::Warning,
         "cannot parse wmem_max value on host h1: strconv.ParseInt: parsing \"\": invalid syntax"}}},
  };
  for (const auto& c : cases) {
    FakeReport report;
    report.Files("h1", "proc", {{"sys/net/core/rmem_max", c.rmem, ""}, {"sys/net/core/wmem_max", c.wmem, ""}});
    EXPECT_EQ(Got(NetworkBuffersMaxCheck(report.Reader())), c.want) << c.rmem;
  }
  // Only wmem_max is absent here. The good rmem_max adds nothing, which leaves one Unavailable
  // that names the absent file.
  FakeReport missing;
  missing.Files("h1", "proc", {{"sys/net/core/rmem_max", "8388608", ""}});
  EXPECT_EQ(Got(NetworkBuffersMaxCheck(missing.Reader())),
            (Want{{Status::Unavailable, "proc unavailable on host h1: sys/net/core/wmem_max not found among files"}}));
}

// Further numbers follow the kernel version, such as 12.2.0 for gcc, so the cases also show that
// the check picks the right one.
std::string Version(const std::string& v) {
  return "Linux version " + v + " (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14) 12.2.0) #1 SMP\n";
}

// Versions are compared by major and minor number only: 3.10.0 and 3.10.1 both count as 3.10, so
// hosts a and c share a line although b lies between them. For 10.2.0 the major number must be
// compared as a number, since as text 10 sorts before 2 and the kernel would be reported as
// unsupported.
TEST(KernelVersionsTest, SupportAndSameness) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> hosts;
    Want want;
  } cases[] = {
      {"current kernels match", {{"a", Version("6.1.0-13-amd64")}, {"b", Version("6.1.0-18-amd64")}},
       {{Status::Note, "6.1 on all"}}},
      {"two versions",
       {{"a", Version("3.10.0")}, {"b", Version("5.4.0")}, {"c", Version("3.10.1")}},
       {{Status::Failure, "Not all kernel versions the same"}, {Status::Note, "3.10 on a, c"}, {Status::Note, "5.4 on b"}}},
      {"old kernel still counts",
       {{"a", Version("2.6.32")}},
       {{Status::Failure, "Kernel version 2.6 is not supported on a"}, {Status::Note, "2.6 on all"}}},
      {"two-digit major is not a 2.x kernel", {{"a", Version("10.2.0")}}, {{Status::Note, "10.2 on all"}}},
      {"no version line",
       {{"a", "something else\n"}},
       {{Status::Unavailable, "/proc/version unavailable on host a: not found in /proc/version"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    // The entry is named version because the check asks for that path below proc.
    for (const auto& [host, text] : c.hosts) report.Files(host, "proc", {{"version", text, ""}});
    EXPECT_EQ(Got(KernelVersionsCheck(report.Reader())), c.want);
  }
}

}  // namespace
}  // namespace traskel::ops::report::checkers
