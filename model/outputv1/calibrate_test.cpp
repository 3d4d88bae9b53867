/*
 * Checks the exact text and JSON of the calibration results against literal strings. Workload and
 * Blob build small records, which the tests adjust before formatting them. The short text is
 * reached through the Text helper, and file mode by calling the GetPrettyFormat functions
 * directly, since Format has no argument for it. Column widths, key order and line feeds are all
 * part of the expectations, so a change in the table or JSON writer shows here too.
 */
#include "model/outputv1/calibrate.h"

#include <gtest/gtest.h>

#include "db/dravikctl/outputv1/format_testing.h"

namespace traskel::model::outputv1 {
namespace {

using db::dravikctl::outputv1::testing::JSON;
using db::dravikctl::outputv1::testing::Text;
using db::dravikctl::outputv1::testing::Unsupported;

using namespace std::chrono_literals;


// One query with one column and one row is enough to show whether the table is printed; only the
// status varies between callers.
Calibrate Workload(std::string status) {
  Calibrate c;
  c.QueriesStatus = std::move(status);
  c.Duration = 90s;
  CalibrateQueryResult q;
  q.Name = "rowcount";
  q.Result.Columns = {"n"};
  q.Result.Rows = {{{"n", "42"}}};
  c.QueriesResults = {q};
  return c;
}

// The column is as wide as its longest cell, "42", so the header "n" is padded by one space.
constexpr std::string_view kRowcount =
    "rowcount\n"
    "+----+\n"
    "| n  |\n"
    "+----+\n"
    "| 42 |\n"
    "+----+\n";

// The same FAST record is formatted both ways: 90 s prints as "1m30s", alone in the short text and
// followed by the query table in file mode. SLOW shows the table without file mode.
TEST(CalibrateTest, FastShowsOneLineUnlessFileMode) {
  Calibrate fast = Workload("FAST");
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(fast), "FAST: workload finished in 1m30s\n");
  EXPECT_EQ(GetPrettyFormatCalibrateResults(fast, true).value(),
            "FAST: workload finished in 1m30s\n" + std::string(kRowcount));
  Calibrate slow = Workload("SLOW");
  slow.Duration = 250ms;
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(slow),
            "SLOW: workload finished in 250ms\n" + std::string(kRowcount));
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(slow, base::io::output::JSONFormat), R"({
  "queries_status": "SLOW",
  "duration": 250000000,
  "queries_results": [
    {
      "name": "rowcount",
      "result": {
        "columns": [
          "n"
        ],
        "rows": [
          {
            "n": "42"
          }
        ]
      }
    }
  ]
}
)");
  EXPECT_TRUE(slow.Format(base::io::output::QuietFormat).error().Is(base::io::output::ErrUnsupportedFormat));
}

// The metrics have unequal lengths and are listed with "b" before "a", so the expected output also
// proves the sorting by name and the padding with empty cells.
CalibrateBlobStorageResults Blob() {
  CalibrateBlobStorageResults r;
  r.Score = "GOOD";
  r.AverageDownloadedMBPerSec = 12.5;
  r.MaxUploadQueueWaitingTimeSecs = 0.25;
  r.UploadTestMetrics = {{"b", {"1", "2", "3"}}, {"a", {"x"}}};
  r.DownloadTestMetrics = {{"mbps", {"10"}}};
  return r;
}

// The queue wait of 0.25 appears in the JSON and in neither text.
TEST(CalibrateTest, BlobStorageTexts) {
  CalibrateBlobStorageResults r = Blob();
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(r),
            "Overall upload test rated storage as: GOOD\n"
            "Average throughput for the blob storage downloads: 12.500000\n");
  EXPECT_EQ(GetPrettyFormatCalibrateBlobStorageResults(r, true).value(),
            "Overall upload test rated storage as: GOOD\n"
            "Upload test metrics:\n"
            "+---+---+\n"
            "| a | b |\n"
            "+---+---+\n"
            "| x | 1 |\n"
            "|   | 2 |\n"
            "|   | 3 |\n"
            "+---+---+\n"
            "Average throughput for the blob storage downloads: 12.500000\n"
            "Download test metrics:\n"
            "+------+\n"
            "| mbps |\n"
            "+------+\n"
            "| 10   |\n"
            "+------+\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(r, base::io::output::JSONFormat), R"({
  "UploadTestMetrics": {
    "a": [
      "x"
    ],
    "b": [
      "1",
      "2",
      "3"
    ]
  },
  "DownloadTestMetrics": {
    "mbps": [
      "10"
    ]
  },
  "MaxUploadQueueWaitingTimeSecs": 0.25,
  "AverageDownloadedMBPerSec": 12.5,
  "Score": "GOOD"
}
)");
}

TEST(CalibrateTest, MetricsWithoutSamples) {
  EXPECT_TRUE(PrettyPrintMetrics({}).error().Is(base::io::output::ErrEmptyTable));
  // A metric with a name but no samples gives a header and zero rows, which counts as empty just
  // like no metrics at all.
  EXPECT_TRUE(PrettyPrintMetrics({{"a", {}}}).error().Is(base::io::output::ErrEmptyTable));
  CalibrateBlobStorageResults r = Blob();
  // The upload table is still valid, so the error comes from the download table, after most of the
  // text has been built.
  r.DownloadTestMetrics.clear();
  EXPECT_TRUE(GetPrettyFormatCalibrateBlobStorageResults(r, true).error().Is(base::io::output::ErrEmptyTable));
  // The terminal text shows no table, so an empty one is no error there.
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(r),
            "Overall upload test rated storage as: GOOD\n"
            "Average throughput for the blob storage downloads: 12.500000\n");
}

}  // namespace
}  // namespace traskel::model::outputv1
