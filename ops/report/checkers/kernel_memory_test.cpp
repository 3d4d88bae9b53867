/*
 * Runs the kernel memory checks on in-memory reports and compares the complete list of results,
 * order included. Each case writes the sysctl output, and where needed the meminfo or
 * transparent-huge-page files, for one or more hosts, then passes a reader over them to the check.
 * The values sit on both sides of each limit, and further cases leave out or spoil an input to
 * tell Unavailable from Failure.
 */
#include <gtest/gtest.h>

#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/checker_testing.h"
#include "ops/report/checkers/host_checks.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

// The note expected at the end of a list that contains a Failure from the max_map_count or
// min_free_kbytes check.
const std::string kVMDoc = Doc("/dravik-report-redir/configure-linux-vm-settings");

// The failing and the unavailable host share one case, which shows that the note comes after both
// and not right behind the failure.
TEST(MaxMapCountTest, LimitUnavailableHostsAndTheDocumentationNote) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> hosts;  // host, sysctl value ("" = no key)
    Want want;
  } cases[] = {
      {"limit passes", {{"h1", "1000000000"}}, {}},
      {"one below fails, note last",
       {{"h1", "999999999"}, {"h2", ""}},
       {{Status::Failure, "vm.max_map_count = 999999999 too low on h1"},
        {Status::Unavailable, "sysctl unavailable on host h2: 'vm.max_map_count' not in sysctl"},
        {Status::Note, kVMDoc}}},
      {"unavailable alone adds no note",
       {{"h2", ""}},
       {{Status::Unavailable, "sysctl unavailable on host h2: 'vm.max_map_count' not in sysctl"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    for (const auto& [host, value] : c.hosts) {
      // An empty value writes a sysctl output that holds a different key. The lookup then fails on
      // the key itself, not on a missing collector, which gives the "not in sysctl" text.
      report.Stdout(host, "sysctl", value.empty() ? Sysctl({{"vm.swappiness", "1"}}) : Sysctl({{"vm.max_map_count", value}}));
    }
    // Hosts come in the reader's order, which is sorted for the in-memory index.
    EXPECT_EQ(Got(MaxMapCountCheck(report.Reader())), c.want);
  }
}

// The first pair of cases sits around one percent of 16000000 kB, which is 160000. The second uses
// 1073741824 kB, where one percent would be 10737418, so a pass at 4194304 proves the cap.
TEST(MinFreeKbytesTest, OnePercentCappedAtFourGiB) {
  struct Case {
    std::string value, meminfo;
    Want want;
  } cases[] = {
      {"160000", "MemTotal:       16000000 kB\n", {}},
      {"159999", "MemTotal:       16000000 kB\n",
       {{Status::Failure, "vm.min_free_kbytes = 159999 is too low on h1, and must be at least 160000"},
        {Status::Note, kVMDoc}}},
      {"4194303", "MemTotal: 1073741824 kB\n",
       {{Status::Failure, "vm.min_free_kbytes = 4194303 is too low on h1, and must be at least 4194304"},
        {Status::Note, kVMDoc}}},
      {"4194304", "MemTotal: 1073741824 kB\n", {}},
      {"1", "MemFree: 3 kB\n", {{Status::Unavailable, "MemTotal unavailable on host h1: not found in meminfo"}}},
      {"1", "MemTotal: lots kB\n",
       {{Status::Failure, "expected MemTotal to be an integer on h1, got lots"}, {Status::Note, kVMDoc}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " " + c.meminfo);
    FakeReport report;
    // The two inputs come from different collectors: sysctl is the output of a command, meminfo a
    // file entry of "proc".
    report.Stdout("h1", "sysctl", Sysctl({{"vm.min_free_kbytes", c.value}}));
    report.Files("h1", "proc", {{"meminfo", c.meminfo, ""}});
    EXPECT_EQ(Got(MinFreeKbytesCheck(report.Reader())), c.want);
  }
  // A value of 1 would be far too low for any ordinary host, yet the only result is Unavailable:
  // without meminfo no minimum is known and no failure may be claimed.
  FakeReport missing;
  missing.Stdout("h1", "sysctl", Sysctl({{"vm.min_free_kbytes", "1"}}));
  missing.Files("h1", "proc", {{"meminfo", "", "permission denied"}});
  EXPECT_EQ(Got(MinFreeKbytesCheck(missing.Reader())),
            (Want{{Status::Unavailable, "meminfo unavailable on host h1: permission denied"}}));
}

// Ratios 98 and 99 bracket the limit of mode 2. Mode 0 passes with a ratio of 50, which shows that
// the ratio counts in mode 2 alone.
TEST(VMOvercommitTest, PolicyAndRatio) {
  // The padding before the number must vanish and the unit must stay: the note expects "8155232
  // kB".
  const std::string meminfo = "MemTotal: 100 kB\nCommitLimit:    8155232 kB\n";
  struct Case {
    std::string memory, ratio, meminfo;
    Want want;
  } cases[] = {
      {"0", "50", meminfo, {}},
      {"2", "99", meminfo, {}},
      {"1", "99", meminfo,
       {{Status::Warning,
         "vm.overcommit_memory = 1 on h1. The Linux kernel will always overcommit memory, and never check if enough "
         "memory is available. This increases the risk of out-of-memory situations"}}},
      {"2", "98", meminfo,
       {{Status::Warning, "Abnormal configuration of vm.overcommit_memory and vm.overcommit_ratio detected on h1."},
        {Status::Note,
         "vm.overcommit_memory = 2 on h1. The Linux kernel will not overcommit memory, and only allocate as much "
         "memory as defined in overcommit_ratio"},
        {Status::Note, "vm.overcommit_ratio = 98 on h1."},
        {Status::Note, "CommitLimit = 8155232 kB on h1."}}},
      {"1", "50", "MemTotal: 100 kB\n", {{Status::Unavailable, "CommitLimit unavailable on host h1: not found in meminfo"}}},
  };
  // The last case has mode 1 but no CommitLimit line. Its only result is Unavailable, so the
  // missing input takes precedence over the warning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory + "/" + c.ratio);
    FakeReport report;
    report.Stdout("h1", "sysctl", Sysctl({{"vm.overcommit_memory", c.memory}, {"vm.overcommit_ratio", c.ratio}}));
    report.Files("h1", "proc", {{"meminfo", c.meminfo, ""}});
    EXPECT_EQ(Got(VmOvercommitCheck(report.Reader())), c.want);
  }
}

// Zero is a Failure but brings no documentation note, unlike the checks above. The text for -1
// includes the wording of the integer parser, so a change there shows up here.
TEST(VMSwappinessTest, ZeroFailsNegativeIsUnavailable) {
  struct Case {
    std::string value;
    Want want;
  } cases[] = {
      {"1", {}},
      {"0",
       {{Status::Failure,
         "A vm.swappiness value set to 0 (never swap) may negatively impact the behavior of the Linux out-of-memory "
         "killer on h1"}}},
      {"-1",
       {{Status::Unavailable,
         "sysctl unavailable on host h1: failed to parse sysctl 'vm.swappiness' value '-1' as integer: "
         "strconv.ParseUint: parsing \"-1\": invalid syntax"}}},
  };
  for (const auto& c : cases) {
    FakeReport report;
    report.Stdout("h1", "sysctl", Sysctl({{"vm.swappiness", c.value}}));
    EXPECT_EQ(Got(VmSwappinessCheck(report.Reader())), c.want) << c.value;
  }
}

// The four hosts cover the ways through both passes, and the expected list has all "enabled"
// results before the first "defrag" result.
TEST(TransparentHugepageTest, EnabledPassThenDefragPass) {
  const std::string doc = Doc("/dravik-report-redir/transparent-hugepage");
  FakeReport report;
  // Defrag is [always] here, which would fail by itself, but never in "enabled" exempts the host,
  // so it adds no result.
  report.Files("a", "transparentHugepage", {{"enabled", "always madvise [never]\n", ""}, {"defrag", "[always]", ""}});
  // Fails in both passes and so appears twice in the expected list, once per setting.
  report.Files("b", "transparentHugepage", {{"enabled", "[always] madvise never\n", ""}, {"defrag", "[always] madvise", ""}});
  // No option is bracketed in "enabled", so that setting is unavailable. The defrag file is still
  // read and passes with madvise.
  report.Files("c", "transparentHugepage", {{"enabled", "always madvise never\n", ""}, {"defrag", "[madvise]", ""}});
  // madvise passes the first pass but does not exempt the host. The absent defrag file is then
  // reported in the second pass.
  report.Files("d", "transparentHugepage", {{"enabled", "[madvise]", ""}});
  EXPECT_EQ(Got(TransparentHugepageCheck(report.Reader())),
            (Want{{Status::Failure, "/sys/kernel/mm/transparent_hugepage/enabled is [always] on b"},
                  {Status::Unavailable,
                   "/sys/kernel/mm/transparent_hugepage/enabled unavailable on host c: failed to parse selected option"},
                  {Status::Failure, "/sys/kernel/mm/transparent_hugepage/defrag is [always] on b"},
                  {Status::Unavailable,
                   "/sys/kernel/mm/transparent_hugepage/defrag unavailable on host d: defrag not found among files"},
                  {Status::Note, doc}}));
  // The chosen option stands in the middle, so a parser that took the first or the last word would
  // fail.
  auto option = ParseTransparentHugepage("always [madvise] never");
  ASSERT_TRUE(option.ok());
  EXPECT_EQ(*option, "madvise");
}

}  // namespace
}  // namespace traskel::ops::report::checkers
