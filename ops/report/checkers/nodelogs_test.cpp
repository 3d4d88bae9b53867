/*
 * Runs the checks on tracelogs and crash stacks against fake reports held in memory and compares
 * what they return in order, so the wording and sequence of results matter as well as their
 * status. Hosts lays out the nodes for the two thread checks, and the other tests build their own
 * reports. Partial data is part of the expectations: a node with an error, a host without the
 * collector and a host without dravikctl lead to different results.
 */
#include <gtest/gtest.h>

#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/cluster_testing.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

// h1 holds nodes L1 and L2, h2 holds M1; h3 has no dravikctl.
FakeReport& Hosts(FakeReport& report) {
  Cluster(report, "h1", {{"L1"}, {"L2", db::dravik::Role::Leaf, 3307}});
  Cluster(report, "h2", {{"M1", db::dravik::Role::Master}});
  // h3 has no tracelogs either, yet the thread checks must answer SkipHost for it and not
  // Unavailable.
  report.Data("h3", "dravikctlInfo", {{"Binary", {{"path", ""}}}});
  return report;
}

TEST(NodeLogCountTest, DelayedLaunchesAndBackgroundThreads) {
  const std::string delayed = "1 2024-03-01 took 1200 milliseconds to launch a thread\n";
  const std::string background = "2 2024-03-01 Failed to allocate ThreadId for background thread\n";
  FakeReport report;
  Hosts(report);
  // Three delayed lines with another line between them must count as 3, and the one background
  // line is left to the second check. The error on L2 becomes a result for that node and does not
  // stop the reading of h2.
  NodeFiles(report, "h1", "dravikTracelogs",
            {{"L1", delayed + "x\n" + delayed + delayed + background}, {"L2", "", "tracelog not found"}});
  // Cutting the final line end shows that the last line counts even when it is unterminated.
  NodeFiles(report, "h2", "dravikTracelogs", {{"M1", "quiet\n" + delayed.substr(0, delayed.size() - 1)}});
  const std::string skip = "Skipping check on host h3 because dravikctl is not installed";
  EXPECT_EQ(Got(DelayedThreadLaunchesCheck(report.Reader())),
            (Want{{Status::Failure, "3 delayed thread launches detected on node h1:3306 (L1)"},
                  {Status::Unavailable, "dravikTracelogs unavailable on node h1:3307 (L2): tracelog not found"},
                  {Status::Failure, "1 delayed thread launches detected on node h2:3306 (M1)"},
                  {Status::SkipHost, skip},
                  {Status::Note, "Thread creation latencies greater than 1 second are indicative of a host under heavy load or swapping"}}));
  EXPECT_EQ(Got(FailedBackgroundThreadAllocationsCheck(report.Reader())),
            (Want{{Status::Failure, "1 failed background thread allocations on node h1:3306 (L1)"},
                  {Status::Unavailable, "dravikTracelogs unavailable on node h1:3307 (L2): tracelog not found"},
                  {Status::SkipHost, skip}}));

  // Without a finding the closing Note must stay away too, both for a log with no match and for a
  // host whose collector is absent.
  FakeReport clean;
  Cluster(clean, "h1", {{"L1"}});
  NodeFiles(clean, "h1", "dravikTracelogs", {{"L1", "1 2024-03-01 fine\n"}});
  EXPECT_EQ(Got(DelayedThreadLaunchesCheck(clean.Reader())), Want{});
  FakeReport missing;
  Cluster(missing, "h1", {{"L1"}});
  EXPECT_EQ(Got(DelayedThreadLaunchesCheck(missing.Reader())),
            (Want{{Status::Unavailable,
                   "dravikTracelogs unavailable on host h1: No collector found with ID dravikTracelogs on host h1"}}));
}

TEST(FailedCodegenTest, CountedPartAndPeriod) {
  // The failures bear 2024-03-05, which lies within the week before 2024-03-10, but position
  // decides: with an entry dated 2024-03-03 in the log, the two failures above it are left out and
  // the one below gives 1.
  const std::string fail = "5 2024-03-05 ERROR Failed to codegen. query 7\n";
  // Counting starts after the last start-up entry, or else at the first entry dated seven days
  // before the log's last one, or else at the top. An absent or impossible last date adds a
  // Warning, and the whole log is still counted.
  struct Case {
    std::string name, log;
    Want want;
  } cases[] = {
      {"whole log without start-up or the date a week back",
       fail + fail + "9 2024-03-10 last\n", {{Status::Failure, "2 codegen failures in last 7 days for h1:3306 (L1)"}}},
      {"after the last of two start-ups",
       fail + "INFO: Log opened\n" + fail + fail + "INFO: Log opened\n" + fail + "9 2024-03-10 last\n",
       {{Status::Failure, "1 codegen failures since the last startup for h1:3306 (L1)"}}},
      {"from the first line of the date a week back",
       fail + fail + "1 2024-03-03 week back\n" + fail + "9 2024-03-10 last\n",
       {{Status::Failure, "1 codegen failures in last 7 days for h1:3306 (L1)"}}},
      {"a last line without a date still counts",
       fail + "no date here\n", {{Status::Warning, "unable to find tracelog date for h1:3306 (L1)"},
                                 {Status::Failure, "1 codegen failures in last 7 days for h1:3306 (L1)"}}},
      {"the last line is found before the final two bytes",
       fail + "9 2024-03-10 last\n\n", {{Status::Failure, "1 codegen failures in last 7 days for h1:3306 (L1)"}}},
      {"an impossible date",
       fail + "9 2024-13-10 last\n",
       {{Status::Warning, "error parsing date for h1:3306 (L1): parsing time \"2024-13-10\": month out of range"},
        {Status::Failure, "1 codegen failures in last 7 days for h1:3306 (L1)"}}},
      {"one byte", "x", {{Status::Warning, "unable to find tracelog date for h1:3306 (L1)"}}},
      {"empty", "", {{Status::Warning, "tracelog empty for h1:3306 (L1)"}}},
      {"no failures", "1 2024-03-10 fine\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    Cluster(report, "h1", {{"L1"}});
    NodeFiles(report, "h1", "dravikTracelogs", {{"L1", c.log}});
    EXPECT_EQ(Got(FailedCodegenCheck(report.Reader())), c.want);
  }
  // No guard: a host without dravikctl is still read.
  FakeReport bare;
  bare.Host("h9");
  EXPECT_EQ(Got(FailedCodegenCheck(bare.Reader())),
            (Want{{Status::Unavailable,
                   "dravikTracelogs unavailable on host h9: No collector found with ID dravikTracelogs on host h9"}}));
}

TEST(CrashStackTracesTest, EveryDumpThenTheNotesOnce) {
  FakeReport report;
  Cluster(report, "h1", {{"L1"}});
  report.Data("h1", "dravikStacks", {{"L1", "L1"}});
  report.Files("h1", "dravikStacks", {{"L1/2024-03-01_10:00:00.dmp.stack", "frames", ""},
                                      {"L1/2024-03-02_11:00:00.dmp.stack", "frames", ""}});
  report.Host("h2");
  auto got = Got(DetectCrashStackTracesCheck(report.Reader()));
  // Two dumps, one Unavailable and three closing results make six, so the notes do not repeat per
  // dump. ASSERT ends the test here on a mismatch, before the indexes below could run past the
  // end.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], (std::pair{Status::Failure, std::string("L1/2024-03-01_10:00:00.dmp.stack found on h1:3306 (L1) (located at: [])")}));
  EXPECT_EQ(got[1].first, Status::Failure);
  EXPECT_EQ(got[2], (std::pair{Status::Unavailable, std::string("data from DravikStacks collector unavailable on host h2: No collector found with ID dravikStacks on host h2")}));
  EXPECT_EQ(got[3].second, "A dmp.stack file (YYYY-MM-DD_HH:MM:SS.dmp.stack) is generated when dravik crashes.");
  EXPECT_EQ(got[5].first, Status::Note);

  FakeReport none;
  Cluster(none, "h1", {{"L1"}});
  // An empty record differs from the absent one of h2 above: nothing is reported, not even the
  // notes.
  none.Data("h1", "dravikStacks", base::core::Json::object());
  EXPECT_EQ(Got(DetectCrashStackTracesCheck(none.Reader())), Want{});
}

TEST(TracelogWindowCheckTest, LastWeekOfDiskAndMemoryErrors) {
  // The last date, 2024-03-10, puts the start of the week at 2024-03-03, so entry 2 is the first
  // that counts. For disk space, entries 2 and 7 give one each and entry 3 gives two, as it holds
  // two of the phrases: 4 in all.
  const std::string log =
      "1 2024-03-02 space left on device (too old)\n"
      "2 2024-03-03 space left on device\n"
      "3 2024-03-05 disk space is below limit, disk space remaining 1G\n"
      "4 2024-03-06 not enough memory available (case)\n"
      "5 2024-03-07 Not enough memory available Not enough memory available\n"
      "6 2024-03-08 Low memory during replay\n"
      "7 2024-03-10 space left on device\n";
  FakeReport report;
  Cluster(report, "h1", {{"L1"}, {"L2"}, {"L3"}, {"L4"}});
  NodeFiles(report, "h1", "dravikTracelogs",
            {{"L1", log}, {"L2", "", "copy failed"}, {"L3", "no dates\n"}, {"L4", "1 2024-03-10 quiet\n"}});
  report.Host("h2");
  // L3 has a log without dates: these checks call it unavailable, where the codegen check warns
  // and counts on. L4 is quiet and adds no result.
  const Want unavailable = {
      {Status::Unavailable, "tracelogs unavailable on node h1: copy failed"},
      {Status::Unavailable, "tracelogs unavailable on node h1: unable to parse any dates from file"},
      {Status::Unavailable, "tracelogs unavailable on host h2: No collector found with ID dravikTracelogs on host h2"}};
  Want ood = {{Status::Failure, "4 disk space issues in last 7 days for h1:3306 (L1)"}};
  ood.insert(ood.end(), unavailable.begin(), unavailable.end());
  EXPECT_EQ(Got(TracelogOODCheck(report.Reader())), ood);
  // Occurrences are counted, not entries, and case matters: entry 5 gives 2 and entry 4 gives
  // none.
  Want oom = {{Status::Failure, "Found 1 'Low memory during replay' errors in last 7 days for h1:3306 (L1)"},
              {Status::Failure, "Found 2 'Not enough memory available' errors in last 7 days for h1:3306 (L1)"}};
  oom.insert(oom.end(), unavailable.begin(), unavailable.end());
  EXPECT_EQ(Got(TracelogOOMCheck(report.Reader())), oom);
}

}  // namespace
}  // namespace traskel::ops::report::checkers
