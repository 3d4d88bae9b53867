/*
 * Runs the host checks over made-up reports and compares their results, status and wording, with
 * the expected ones. Each test fills a `FakeReport` with collector output for one or more hosts,
 * hands its reader to a check and passes the results through `Got` so that they compare with a
 * `Want`. The whole outcome is compared, so an extra or missing result fails a test, and changing
 * a message in a check means changing it here.
 */
#include <gtest/gtest.h>

#include "ops/report/checkers/checker_testing.h"
#include "ops/report/checkers/host_checks.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

// Expected both when the CPE file decides and when `os-release` does, since the message does not
// name the file. It does name the host, so the cases must use h1.
const std::string kCGroupFailure =
    "cgroup memory is not disabled on host h1. Run the kernel with the following arguments to disable it: "
    "`intel_pstate=disable cgroup_disable=memory`";

TEST(CGroupDisabledTest, KernelArgumentsAndRedHatVersions) {
  struct Case {
    std::string name, cmdline;
    std::vector<Entry> os;
    Want want;
  } cases[] = {
      {"both arguments in capitals pass", "BOOT_IMAGE=/vmlinuz INTEL_PSTATE=DISABLE CGROUP_DISABLE=MEMORY",
       {{"system-release-cpe", "cpe:/o:redhat:enterprise_linux:7.9:ga:server", ""}}, {}},
      {"rhel 7 by cpe fails once", "cgroup_disable=memory",
       {{"system-release-cpe", "cpe:/o:redhat:enterprise_linux:7.9:ga:server\n", ""},
        {"os-release", "ID=\"rhel\"\nVERSION_ID=\"7.9\"\n", ""}},
       {{Status::Failure, kCGroupFailure}}},
      {"rhel 6 cpe then os-release", "quiet",
       {{"system-release-cpe", "cpe:/o:redhat:enterprise_linux:6.10:ga:server", ""},
        {"os-release", "ID=rhel\nVERSION_ID=8.4\n", ""}},
       {{Status::Failure, kCGroupFailure}}},
      {"centos like rhel is not rhel", "quiet",
       {{"system-release-cpe", "", "no such file"}, {"os-release", "ID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"8\"\n", ""}},
       {}},
      {"incomplete cpe", "quiet",
       {{"system-release-cpe", "cpe:/o:redhat", ""}, {"os-release", "ID=debian\n", ""}},
       {{Status::Note, "data in `system-release-cpe` file is incomplete on host h1"}}},
      {"rhel without a version line", "quiet",
       {{"os-release", "ID=rhel\n", ""}},
       {{Status::Note,
         "cannot parse Rad Hat version from `os-release` on host h1: strconv.ParseFloat: parsing \"\": invalid syntax"}}},
      {"no release files", "quiet",
       {{"os-release", "", "gone"}, {"system-release-cpe", "", "gone"}},
       {{Status::Note,
         "cannot get OS release info on host h1, `os-release` and `system-release-cpe` files are unavailable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    report.Files("h1", "proc", {{"cmdline", c.cmdline, ""}});
    // Registered even where both files are gone, so that the check gets to its note about the two
    // files instead of reporting the collector as unavailable.
    report.Files("h1", "osRelease", c.os);
    EXPECT_EQ(Got(CgroupDisabledCheck(report.Reader())), c.want);
  }
}

// h1 meets all three conditions at once and gives three results, h2 is disabled without an error
// and gives none, and h3 shows a failed collector.
TEST(ChronydDisabledTest, ErrorEnabledAndStderr) {
  FakeReport report;
  report.Data("h1", "chronydStatus", {{"enabled", true}, {"error", "exit status 4"}})
      .Files("h1", "chronydStatus", {{"chronydStatus_stderr", "oops\n", ""}});
  report.Data("h2", "chronydStatus", {{"enabled", false}, {"error", ""}});
  report.Failed("h3", "chronydStatus", "collector failed");
  EXPECT_EQ(Got(ChronydDisabledCheck(report.Reader())),
            (Want{{Status::Warning, "chronyd (chrony) status collector on h1 encountered error: exit status 4"},
                  {Status::Warning, "chronyd (chrony) is enabled on h1. It should be disabled for ntp time sync"},
                  {Status::Note,
                   "chronyd (chrony) status collector on h1 had non-empty stderr output, can be found at "
                   "chronydStatus/chronydStatus_stderr"},
                  {Status::Unavailable, "chronydStatus unavailable on host h3: collector failed"}}));
}

TEST(ProcessListTest, DefunctNodesAndOrchestrators) {
  // Only the two defunct `dravikd` lines may be reported, not the defunct `sshd` or the running
  // `dravikd`. PID 13 holds `ansible` three times for a single note, and PID 14 spells it with a
  // capital for a second one.
  const std::string ps =
      "USER  PID %CPU COMMAND\n"
      "dravik 10 0.0 [dravikd] <defunct>\n"
      "root   11 0.0 [sshd] <defunct>\n"
      "dravik 12 0.0 [dravikd] <defunct>\n"
      "root   13 0.0 ansible-pull -U x ansible ansible\n"
      "root   14 0.0 /usr/bin/Ansible\n"
      "root   15 0.0 dravikd --port 3306\n";
  FakeReport report;
  report.Stdout("h1", "ps", ps);
  // Repeats a word already found on h1, to show that duplicates are dropped per host and not
  // across the report.
  report.Stdout("h2", "ps", "root 1 ansible\n");
  EXPECT_EQ(Got(DefunctProcessesCheck(report.Reader())),
            (Want{{Status::Warning, "defunct dravik process found on h1"},
                  {Status::Note, "process: dravik 10 0.0 [dravikd] <defunct>"},
                  {Status::Note, "process: dravik 12 0.0 [dravikd] <defunct>"}}));
  EXPECT_EQ(Got(OrchestratorProcessesCheck(report.Reader())),
            (Want{{Status::Note, "ansible found on h1"},
                  {Status::Note, "Ansible found on h1"},
                  {Status::Note, "ansible found on h2"}}));
}

TEST(CollectionErrorsTest, FailureWithTheIndentedMessage) {
  FakeReport report;
  report.Files("h1", "collectionErrors", {{"error", "first line\nsecond line", ""}});
  // A host without collection errors; no result is expected for it.
  report.Host("h2");
  // The collector has a file here, but not the one named `error`, so reading fails and a warning
  // is expected.
  report.Files("h3", "collectionErrors", {{"other", "x", ""}});
  EXPECT_EQ(Got(CollectionErrorsCheck(report.Reader())),
            (Want{{Status::Failure, "Collection failure on host h1"},
                  {Status::Note, "Error message:\n\tfirst line\n\tsecond line"},
                  {Status::Warning,
                   "Failed to read report for host h3: missing file 'error' from collector 'collectionErrors'"}}));
}

}  // namespace
}  // namespace traskel::ops::report::checkers
