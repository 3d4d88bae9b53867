/*
 * Feeds hand-built reports to the workload checks and compares the findings they return, as status
 * and message pairs, with expected lists in which order counts. A test fills a FakeReport in two
 * steps: Cluster declares a host's nodes, then Data stores a payload under a host and a collector
 * ID. The check under test reads that through report.Reader(), and Got turns its result into a
 * list that can be compared with Want. The payload IDs, such as informationSchemaProcesslist, are
 * those the collectors catalogue registers, so both sides have to use the same spelling. Many
 * inputs sit exactly on a threshold and just past it, so a changed comparison shows up as a failed
 * test.
 */
#include <gtest/gtest.h>

#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/cluster_testing.h"
#include "ops/report/checkers/helpers/helpers.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;
using Rows = std::vector<std::vector<std::string>>;

// Cells in the process rows of the first test follow this order, both in the answers given to the
// checks and in Shown.
const std::vector<std::string> kProcessColumns = {"INFO", "STATE", "TIME"};

// Pairs cells with column names by position and prints them with the library's own row printer, so
// the expectations don't hard-code its layout. The row needs at least as many cells as
// kProcessColumns, since the index is not checked.
std::string Shown(const std::vector<std::string>& row) {
  std::map<std::string, std::string> r;
  for (size_t i = 0; i < kProcessColumns.size(); ++i) r[kProcessColumns[i]] = row[i];
  return helpers::PrintProcessListRow(r);
}

TEST(RunningQueriesTest, AlterBackupsAndKilledQueries) {
  // The expectations below refer to these rows by index. "select salter from t" is expected as an
  // ALTER match because it contains "alter", so the match is on a case-insensitive substring and
  // not on the statement type. Times 61 and 60 lie on either side of the limit for killed queries.
  const Rows l1 = {{"ALTER TABLE t ADD COLUMN c INT", "executing", "3"},
                   {"select salter from t", "executing", "1"},
                   {"BACKUP DATABASE db TO S3 'b'", "executing", "100"},
                   {"backup database db2 to '/b'", "executing", "100"},
                   {"select 1", "KILLED", "61"},
                   {"select 2", "killed", "60"},
                   {"select 3", "aborted", "abc"}};
  FakeReport report;
  // L1 is given no port, and the messages show it as h1:3306, while L2 names 3307 itself.
  Cluster(report, "h1", {{"L1"}, {"L2", db::dravik::Role::Leaf, 3307}});
  // L2 answers with an error in place of rows, which has to surface as Unavailable without hiding
  // the findings from L1.
  report.Data("h1", "informationSchemaProcesslist",
              base::core::Json::array({Answer("L1", kProcessColumns, l1), Answer("L2", {}, {}, "Error 2013")}));
  report.Data("h2", "dravikctlInfo", {{"Binary", {{"path", "/usr/bin/dravikctl"}}}});
  // An empty node list is different from a missing one: h2 is expected to be skipped with a
  // message, not reported as unavailable.
  report.Data("h2", "nodes", base::core::Json::array());
  const std::string node = "h1:3306 (L1)";
  // The three checks share these two entries but place them differently: after the findings for
  // ALTER and killed queries, and before the notes for backups.
  const Want preamble = {
      {Status::Unavailable, "informationSchemaProcesslist unavailable on node h1:3307 (L2): Error 2013"},
      {Status::SkipHost, "Skipping check on host h2 because there are no Quarnel DB nodes"}};
  Want alter = {{Status::Warning, "Running ALTER TABLE or TRUNCATE TABLE found on node " + node + "\n" + Shown(l1[0])},
                {Status::Warning, "Running ALTER TABLE or TRUNCATE TABLE found on node " + node + "\n" + Shown(l1[1])}};
  alter.insert(alter.end(), preamble.begin(), preamble.end());
  // The explanatory notes come last and appear once, although two rows matched.
  alter.push_back({Status::Note, "A running ALTER TABLE or TRUNCATE TABLE takes the global operations lock."});
  alter.push_back({Status::Note, "A running ALTER TABLE or TRUNCATE TABLE blocks other clustering operations (e.g., ADD/REMOVE "
                                 "LEAF, ATTACH/DETACH LEAF, REBALANCE PARTITIONS, ATTACH PARTITION, DROP PARTITION, ALTER TABLE etc)."});
  EXPECT_EQ(Got(RunningAlterOrTruncateCheck(report.Reader())), alter);

  Want backup = preamble;
  backup.push_back({Status::Note, "A running backup takes the global operations lock, which blocks other clustering "
                                  "operations. It does not block failover"});
  backup.push_back({Status::Note, "For more details see " + Doc("/dravik-report-redir/running-backup")});
  // Unlike the ALTER check, which gives a warning per row, the backup check gathers a node's rows
  // into one failure, separated by a blank line, and puts it after the notes.
  backup.push_back({Status::Failure, "Active backup present on node " + node + "\n" + Shown(l1[2]) + "\n\n" + Shown(l1[3])});
  EXPECT_EQ(Got(RunningBackupCheck(report.Reader())), backup);

  // The query with 61 seconds is reported and the one with 60 is not, so the limit is exclusive.
  // The aborted row with TIME "abc" yields a parse failure in place of a row finding.
  Want killed = {{Status::Failure, "Killed or aborted query present on node " + node + "\n" + Shown(l1[4])},
                 {Status::Failure, "expected 'TIME' to be an integer got abc"}};
  killed.insert(killed.end(), preamble.begin(), preamble.end());
  EXPECT_EQ(Got(UnkillableQueriesCheck(report.Reader())), killed);

  // With no matching row the result must be completely empty, which shows that the explanatory
  // notes depend on a match.
  FakeReport quiet;
  Cluster(quiet, "h1", {{"L1"}});
  quiet.Data("h1", "informationSchemaProcesslist",
             base::core::Json::array({Answer("L1", kProcessColumns, {{"select 1", "", "0"}})}));
  EXPECT_EQ(Got(RunningAlterOrTruncateCheck(quiet.Reader())), Want{});
  EXPECT_EQ(Got(RunningBackupCheck(quiet.Reader())), Want{});
}

// Builds a clusterTopology payload in which M1 answers the three statements of that collector. The
// aggregator and extended status answers stay empty, so the findings can come from the leaf rows
// alone.
base::core::Json Leaves(const Rows& rows) {
  const std::vector<std::string> cols = {"Host", "Port", "State", "Average_Roundtrip_Latency_ms"};
  return {{"M1",
           {{"ShowLeaves", Answer("M1", cols, rows)},
            {"ShowAggregators", Answer("M1", {}, {})},
            {"ShowLeafStatusExtended", Answer("M1", {}, {})}}}};
}

TEST(LeafLatencyTest, NullZeroSlowAndOutliers) {
  // The online filter comes first: an offline NULL and a detached 50 give nothing. Among online
  // leaves "0" and "NULL" each give a failure followed by its own note, while "0.0" gives no
  // finding. The slow limit is exclusive, so 10 passes and 10.001 warns. An unparsable value is
  // reported against the host, not the node.
  struct Case {
    std::string name;
    Rows rows;
    Want want;
  } cases[] = {
      {"not online is ignored", {{"a", "1", "offline", "NULL"}, {"a", "2", "detached", "50"}}, {}},
      {"zero and NULL", {{"a", "1", "online", "0"}, {"a", "2", "online", "NULL"}, {"a", "3", "online", "0.0"}},
       {{Status::Failure, "leaf node a:1 has an average roundtrip latency of 0"},
        {Status::Note, "when the average roundtrip latency is 0, it can mean heartbeats between the Master Aggregator and "
                       "Leaf are not working as expected"},
        {Status::Failure, "leaf node a:2 has an average roundtrip latency of NULL"},
        {Status::Note, "when the average roundtrip latency is NULL, it means that the leaf is disconnected from the Master "
                       "Aggregator"}}},
      {"ten is not slow, a little more is", {{"a", "1", "online", "10"}, {"a", "2", "online", "10.001"}, {"b", "1", "online", "x"}},
       {{Status::Warning, "leaf node a:2 has 10.001 Average_Roundtrip_Latency_ms, which is greater than 10 ms"},
        {Status::Unavailable, "Average_Roundtrip_Latency_ms unavailable on host b: strconv.ParseFloat: parsing \"x\": invalid syntax"}}},
      {"a single leaf is never an outlier", {{"a", "1", "online", "9"}}, {}},
  };
  for (const auto& c : cases) {
    // Adds the case name to failure output, since the cases share one assertion.
    SCOPED_TRACE(c.name);
    FakeReport report;
    Cluster(report, "h1", {{"M1", db::dravik::Role::Master}}).Data("h1", "clusterTopology", Leaves(c.rows));
    EXPECT_EQ(Got(LeafAverageRoundtripLatencyCheck(report.Reader())), c.want);
  }
  Rows twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back({"a", std::to_string(3000 + i), "online", "0.1"});
  // A latency of 5 is below the 10 ms limit, so the slow-leaf warning stays silent and the single
  // finding has to come from the comparison with the twenty leaves at 0.1.
  twenty.push_back({"b", "3306", "online", "5"});
  FakeReport report;
  Cluster(report, "h1", {{"M1", db::dravik::Role::Master}}).Data("h1", "clusterTopology", Leaves(twenty));
  auto got = Got(LeafAverageRoundtripLatencyCheck(report.Reader()));
  // Stops the test here on a wrong size, because the lines below index the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, Status::Failure);
  // The heading is 64 characters long including its newline; the rest of the message is checked by
  // searching for parts of it.
  EXPECT_EQ(got[0].second.substr(0, 64), "Extreme outliers detected in leaf Average_Roundtrip_Latency_ms:\n");
  EXPECT_NE(got[0].second.find("On host b"), std::string::npos) << got[0].second;
  EXPECT_NE(got[0].second.find("For leaf node on port 3306 Average_Roundtrip_Latency_ms is 5.000"), std::string::npos);
  EXPECT_EQ(got[0].second.find("On host a"), std::string::npos);
}

TEST(MasterPartitionsTest, UnmappedRowsAndOrphanTables) {
  const std::vector<std::string> cols = {"Ordinal", "Host", "Port", "Role"};
  FakeReport report;
  Cluster(report, "h1", {{"M1", db::dravik::Role::Master}});
  Cluster(report, "h2", {{"L1"}, {"L2"}});
  // Partition names are the database, an underscore and the ordinal. Row 0 is NULL throughout and
  // counts as unmapped; row 1 has a host but no port and counts as uninterpretable. Row 2 spells
  // null in lower case and is expected to give no finding, and row 3 is fully mapped.
  report.Data("h1", "showPartitions",
              {{"M1", {{"db", Answer("M1", cols, {{"0", "NULL", "NULL", "NULL"}, {"1", "10.0.0.2", "NULL", "Master"},
                                                  {"2", "null", "null", "null"}, {"3", "10.0.0.2", "3306", "Master"}})},
                       {"gone", Answer("M1", {}, {}, "Error 1049")}}}});
  EXPECT_EQ(Got(UnmappedMasterPartitionsCheck(report.Reader())),
            (Want{{Status::Failure, "unmapped master partition present in cluster: 'db_0'"},
                  {Status::Failure, "uninterpretable row in `SHOW PARTITIONS` output for 'db_1'"},
                  {Status::Unavailable, "`SHOW PARTITIONS ON gone` unavailable on node h1:3306 (M1): Error 1049"}}));

  const std::vector<std::string> tcols = {"TABLE_SCHEMA", "TABLE_NAME"};
  report.Data("h1", "informationSchemaTables", base::core::Json::array({Answer("M1", tcols, {{"db", "t1"}})}));
  // L2 is listed before L1, and db_3 before db_1, to show that the result is sorted. db_3.t1
  // matches the master's db.t1 and is no orphan. other_0.x is not reported either; no database
  // called other appears in the partitions answer.
  report.Data(
      "h2", "informationSchemaTables",
      base::core::Json::array({Answer("L2", tcols, {{"db_3", "t1"}, {"db_3", "zz"}, {"db_1", "b"}, {"other_0", "x"}}),
                               Answer("L1", tcols, {{"db_3", "t2"}})}));
  EXPECT_EQ(Got(OrphanTablesCheck(report.Reader())),
            (Want{{Status::Unavailable, "`SHOW PARTITIONS ON gone` unavailable on node M1: Error 1049"},
                  {Status::Failure, "Found orphan table db_3.t2 on h2:3306 (L1)"},
                  {Status::Failure, "Found orphan table db_1.b on h2:3306 (L2)"},
                  {Status::Failure, "Found orphan table db_3.zz on h2:3306 (L2)"}}));

  // More than a hundred are cut to fifty.
  for (int n : {100, 101}) {
    SCOPED_TRACE(n);
    std::vector<std::vector<std::string>> rows;
    // Adding 100 keeps the names at three digits, t100 to t200 at most, so text order equals
    // numeric order and the first one shown is predictable.
    for (int i = 0; i < n; ++i) rows.push_back({"db_3", fmt::format("t{:03}", i + 100)});
    FakeReport many;
    Cluster(many, "h1", {{"M1", db::dravik::Role::Master}});
    many.Data("h1", "showPartitions", {{"M1", {{"db", Answer("M1", cols, {{"3", "a", "1", "Master"}})}}}});
    many.Data("h2", "informationSchemaTables", base::core::Json::array({Answer("L1", tcols, rows)}));
    many.Data("h1", "informationSchemaTables", base::core::Json::array({Answer("M1", tcols, {})}));
    auto got = Got(OrphanTablesCheck(many.Reader()));
    if (n == 100) {
      EXPECT_EQ(got.size(), 100u);
    } else {
      // One orphan over the limit changes the form of the result: a heading, the first tables and
      // a closing count at index 52, which makes 53 entries instead of 101.
      ASSERT_EQ(got.size(), 53u);
      EXPECT_EQ(got[0], (std::pair{Status::Failure, std::string("More than 100 orphan tables found.")}));
      EXPECT_EQ(got[1], (std::pair{Status::Failure, std::string("Found orphan table db_3.t100 on L1")}));
      EXPECT_EQ(got[52], (std::pair{Status::Warning, std::string("Only showing 50/101 orphan tables")}));
    }
  }
  // The temporary FakeReport lives until the end of the full expression, so the reader is still
  // valid while the check runs.
  EXPECT_EQ(Got(OrphanTablesCheck(FakeReport().Reader())),
            (Want{{Status::Skip, "Skipping the check as the report contains no information about the Master Aggregator"}}));
}

// The comparison takes two indexes into the vector. Node decides first, so A/zz sorts before B/aa,
// then database, then table.
TEST(MasterPartitionsTest, OrphanTableOrder) {
  std::vector<OrphanTable> t = {{"A", "db", "a"}, {"A", "db", "b"}, {"A", "zz", "x"}, {"B", "aa", "x"}};
  EXPECT_TRUE(OrphanTableLess(t, 0, 1));
  EXPECT_FALSE(OrphanTableLess(t, 1, 0));
  EXPECT_TRUE(OrphanTableLess(t, 2, 3));
  EXPECT_TRUE(OrphanTableLess(t, 1, 2));
}

}  // namespace
}  // namespace traskel::ops::report::checkers

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

std::string Row(const std::map<std::string, std::string>& r) { return helpers::PrintProcessListRow(r); }

// Stores rows as JSON objects instead of cell lists, so a row can leave a column out altogether.
// The test below uses that to tell a missing TIME from one that is zero.
base::core::Json Processes(const std::vector<std::map<std::string, std::string>>& rows) {
  std::vector<std::string> cols = {"COMMAND", "STATE", "TIME", "TRANSACTION_STATE", "PARTITION_LOCKS_HELD", "ROW_LOCKS_HELD"};
  std::vector<std::vector<std::string>> table;
  base::core::Json out = Answer("L1", cols, {});
  for (const auto& r : rows) out["rows"].push_back(r);
  return base::core::Json::array({out});
}

TEST(QueryWorkloadTest, BlockedQueuedAndLongRunning) {
  // A blocked row with TIME 0 is ignored, while 3 or a missing TIME is reported. A sleeping
  // transaction idle for 10 seconds passes and one idle for 11 is reported; its bad ROW_LOCKS_HELD
  // gives an extra failure, yet the partition lock still counts. For long queries 600 passes and
  // 600.5 does not.
  const std::vector<std::map<std::string, std::string>> rows = {
      {{"STATE", "WAITING for lock"}, {"TIME", "0"}},
      {{"STATE", "waiting for lock"}, {"TIME", "3"}},
      {{"STATE", "waiting"}},
      {{"COMMAND", "Sleep"}, {"TRANSACTION_STATE", "OPEN"}, {"ROW_LOCKS_HELD", "2"}, {"PARTITION_LOCKS_HELD", "0"}, {"TIME", "10"}},
      {{"COMMAND", "sleep"}, {"TRANSACTION_STATE", "open"}, {"ROW_LOCKS_HELD", "x"}, {"PARTITION_LOCKS_HELD", "1"}, {"TIME", "11"}},
      {{"COMMAND", "Query"}, {"STATE", "queued"}, {"TIME", "1"}},
      {{"COMMAND", "Query"}, {"STATE", "executing"}, {"TIME", "600"}},
      {{"COMMAND", "Query"}, {"STATE", "executing"}, {"TIME", "600.5"}},
      {{"COMMAND", "sleep"}, {"STATE", "executing"}, {"TIME", "700"}},
      {{"COMMAND", "DRAVIK REPLICATION"}, {"STATE", "executing"}, {"TIME", "700"}},
  };
  FakeReport report;
  Cluster(report, "h1", {{"L1"}}).Data("h1", "informationSchemaProcesslist", Processes(rows));
  const std::string node = "h1:3306 (L1)";
  EXPECT_EQ(Got(BlockedQueriesCheck(report.Reader())),
            (Want{{Status::Failure, "Blocked query present on node " + node + "\n" + Row(rows[1])},
                  {Status::Failure, "Blocked query present on node " + node + "\n" + Row(rows[2])},
                  {Status::Failure, "expected 'ROW_LOCKS_HELD' to be an integer got x"},
                  {Status::Failure, "Sleeping thread with open transaction present on " + node + "\n" + Row(rows[4])}}));
  EXPECT_EQ(Got(QueuedQueriesCheck(report.Reader())),
            (Want{{Status::Warning, "Queued query present on node " + node + "\n" + Row(rows[5])}}));
  // Entry 2 has no TIME, so it gets a parse warning and is left out of the final count of 2. The
  // replication row is left out despite its 700 seconds, whereas the "sleep" row is counted.
  EXPECT_EQ(Got(LongRunningQueriesCheck(report.Reader())),
            (Want{{Status::Warning, "can not parse the query runtime for processlist entry 2 on node " + node},
                  {Status::Warning, "Long running query found on node " + node},
                  {Status::Note, Row(rows[7])},
                  {Status::Warning, "Long running query found on node " + node},
                  {Status::Note, Row(rows[8])},
                  {Status::Warning, "2 long running queries detected"}}));
  EXPECT_EQ(Got(ColumnstoreSegmentRowsCheck(FakeReport().Reader())), (Want{{Status::Note, "No Quarnel DB nodes found"}}));
}

TEST(QueryWorkloadTest, ReadyQueueAndSegmentRows) {
  FakeReport report;
  Cluster(report, "h1",
          {{"M1", db::dravik::Role::Master},
           {"A1", db::dravik::Role::Aggregator, 3307},
           {"L1", db::dravik::Role::Leaf, 3308},
           {"L2", db::dravik::Role::Leaf, 3309},
           {"X1", db::dravik::Role::Leaf, 1, "", "describe failed"}});
  // 8192 threads draws a warning on aggregator A1 but not on leaf L1. L2 answers without
  // variables, which both checks must report as unavailable.
  report.Data("h1", "showVariables",
              ShowVariables({{"M1", {{"max_connection_threads", "192"}, {"columnstore_segment_rows", "1024000"}}},
                             {"A1", {{"max_connection_threads", "8192"}, {"columnstore_segment_rows", "1024000"}}},
                             {"L1", {{"max_connection_threads", "8192"}, {"columnstore_segment_rows", "500000"}}},
                             {"L2", {}}}));
  const std::string phrase = "1 2024-03-01 WARN The ready queue has not decreased in 10 seconds\n";
  // Counts per log are 0, 1, 3 and 1. The one in L2 does not appear in the result, because the
  // missing variable is reported for that node instead.
  NodeFiles(report, "h1", "dravikTracelogs", {{"M1", "quiet\n"}, {"A1", phrase}, {"L1", phrase + phrase + phrase}, {"L2", phrase}});
  EXPECT_EQ(Got(ReadyQueueSaturatedCheck(report.Reader())),
            (Want{{Status::Warning, "Value of max_connection_threads 8192 doesn't follow the recommended value 192 for h1:3307 (A1)"},
                  {Status::Failure, "1 ready queue warnings found for h1:3307 (A1)"},
                  {Status::Failure, "3 ready queue warnings found for h1:3308 (L1)"},
                  {Status::Unavailable, "max_connection_threads unavailable on node h1:3309 (L2): max_connection_threads not found in output of `SHOW VARIABLES`"},
                  {Status::Unavailable, "nodes unavailable on node X1: describe failed"}}));
  // Values are ordered as numbers, since as text 1024000 would come before 500000. Nodes within a
  // value are ordered by name, so A1 on port 3307 precedes M1 on 3306.
  EXPECT_EQ(Got(ColumnstoreSegmentRowsCheck(report.Reader())),
            (Want{{Status::Unavailable, "columnstore_segment_rows unavailable on node L2: variable `columnstore_segment_rows` does not exist in `SHOW VARIABLES` result"},
                  {Status::Failure, "Not all columnstore_segment_rows are the same"},
                  {Status::Note, "columnstore_segment_rows = 500000 on node(s) h1:3308 (L1)"},
                  {Status::Note, "columnstore_segment_rows = 1024000 on node(s) h1:3307 (A1), h1:3306 (M1)"}}));
}

}  // namespace
}  // namespace traskel::ops::report::checkers
