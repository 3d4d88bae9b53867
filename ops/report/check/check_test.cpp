/*
 * Pins down what a report shows its readers: status names and tags, the merging of single results
 * into one status, the skip decision, the wording of unavailable messages and the rendered output.
 * Expected strings are compared byte for byte, so a change in spacing, key order or wording breaks
 * a test. The tests share no state and can run in any order.
 */
#include "ops/report/check/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace traskel::ops::report::check {
namespace {

TEST(StatusTest, NamesTagsAndJson) {
  EXPECT_EQ(String(Status::Error), "Error");
  EXPECT_EQ(Tag(Status::Error), "FAIL");
  EXPECT_EQ(Tag(Status::SkipHost), "SKIP");
  // A number with no named status must still print: the name falls back to the number itself and
  // the tag to a four-character filler, as wide as FAIL and SKIP.
  EXPECT_EQ(String(static_cast<Status>(9)), "Status(9)");
  EXPECT_EQ(Tag(static_cast<Status>(9)), "????");
  EXPECT_EQ(Merge(Status::Warning, Status::Note), Status::Warning);

  Status s = Status::Note;
  EXPECT_FALSE(UnmarshalJSON(base::core::Json("Warning"), &s));
  EXPECT_EQ(s, Status::Warning);
  EXPECT_EQ(UnmarshalJSON(base::core::Json("WARN"), &s).Message(), "WARN does not belong to Status values");
  // A rejected name does not leave the old value in place: s held Warning before the failed call
  // and is Unknown after it.
  EXPECT_EQ(s, Status::Unknown);
  EXPECT_EQ(UnmarshalJSON(base::core::Json(6), &s).Message(), "Status should be a string, got 6");
  EXPECT_EQ(ToJson(Status::SkipHost), base::core::Json("SkipHost"));
}

TEST(StatusTest, OverallStatusAndSkip) {
  using S = Status;
  // Notes do not count against a skip, and an empty result list is a skip only when there are no
  // hosts either. With two hosts, one SkipHost plus one Success is not enough.
  struct Case {
    std::vector<S> statuses;
    size_t hosts;
    S want_status;
    bool want_skip;
  } cases[] = {
      {{}, 0, S::Success, true},
      {{}, 2, S::Success, false},
      {{S::Note, S::Skip}, 2, S::Success, false},
      {{S::Success, S::Unavailable}, 1, S::Unavailable, false},
      {{S::Warning, S::Error}, 1, S::Error, false},
      {{S::SkipHost, S::SkipHost}, 2, S::Success, true},
      {{S::SkipHost, S::Success}, 2, S::Success, false},
      {{S::SkipHost, S::Note}, 1, S::Success, true},
      // One host skipped twice (or per node) while another failed: judged
      // by the failure, not filed as skipped.
      {{S::SkipHost, S::SkipHost, S::Failure}, 2, S::Failure, false},
      {{S::SkipHost, S::Warning}, 1, S::Warning, false},
  };
  for (const Case& c : cases) {
    std::vector<Result> results;
    for (S s : c.statuses) results.push_back({s, "m"});
    EXPECT_EQ(OverallStatus(results), c.want_status) << ::testing::PrintToString(results.size());
    EXPECT_EQ(OverallSkip(results, c.hosts), c.want_skip)
        << results.size() << " results, " << c.hosts << " hosts";
  }
}

TEST(ResultTest, UnavailableTexts) {
  EXPECT_EQ(UnavailableForHost("df", "h1", base::core::MakeError("file not found")).Msg,
            "df unavailable on host h1: file not found");
  EXPECT_EQ(UnavailableForHost("df", "h1", "no data").Msg, "df unavailable on host h1: no data");
  // The node text, brackets included, goes into the message unchanged.
  Result node = UnavailableForNode("maxMemory", "h1:3306 (K7M2P9Q4R8)", base::core::MakeError("gone"));
  EXPECT_EQ(node.Status, Status::Unavailable);
  EXPECT_EQ(node.Msg, "maxMemory unavailable on node h1:3306 (K7M2P9Q4R8): gone");
}

TEST(FormatterTest, JsonAndText) {
  Formatter empty;
  empty.Checker = "memUsage";
  empty.OverallStatus = Status::Success;
  // Without results the "results" key is left out, not written as an empty array.
  EXPECT_EQ(*empty.Format(base::io::output::JSONFormat),
            "{\n  \"checker\": \"memUsage\",\n  \"status\": \"Success\"\n}\n");
  EXPECT_EQ(*empty.Format(base::io::output::TextFormat), "");

  Formatter full;
  full.Checker = "memUsage";
  full.OverallStatus = Status::Failure;
  // The angle brackets and the line break show the difference between formats: JSON escapes both,
  // while text prints them raw and does not indent the second line.
  full.Results = {{Status::Success, "ok <h1>"}, {Status::Failure, "two\nlines"}};
  EXPECT_EQ(*full.Format(base::io::output::JSONFormat),
            "{\n  \"checker\": \"memUsage\",\n  \"results\": [\n    {\n      \"Status\": \"PASS\",\n"
            "      \"Msg\": \"ok \\u003ch1\\u003e\"\n    },\n    {\n      \"Status\": \"FAIL\",\n"
            "      \"Msg\": \"two\\nlines\"\n    }\n  ],\n  \"status\": \"Failure\"\n}\n");
  EXPECT_EQ(*full.Format(base::io::output::TextFormat), "PASS ok <h1>\nFAIL two\nlines\n");
  EXPECT_TRUE(full.Format(base::io::output::QuietFormat).error().Is(base::io::output::ErrUnsupportedFormat));
}

}  // namespace
}  // namespace traskel::ops::report::check
