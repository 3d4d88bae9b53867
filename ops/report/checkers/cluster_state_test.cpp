/*
 * Runs the cluster health checks against fabricated reports and compares the status and message
 * pairs they return, in order, with a literal list, so an extra result fails a test as surely as a
 * missing one. A test fills a FakeReport in two steps: nodes are placed on hosts, then collector
 * output is attached under a host and a collector name as JSON. The check reads this through
 * Reader(), and Got turns its results into something comparable with Want. Table-driven tests
 * build a new report per case, so no data carries over between cases. The thresholds test is
 * different: it alters limits held in the registry and has to put them back before it ends.
 */
#include <gtest/gtest.h>

#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/cluster_testing.h"
#include "ops/report/schema/registry.h"
#include "ops/report/schema/thresholds.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;
using Rows = std::vector<std::vector<std::string>>;

// The master M1 on h1, leaves L1 and L2 on h2.
FakeReport& Base(FakeReport& report) {
  // The braces may leave out role and port. Expected messages show the result: M1 is named h1:3306
  // and L1 h2:3306. L2 needs its own port 3307 because it shares h2 with L1.
  Cluster(report, "h1", {{"M1", db::dravik::Role::Master}});
  Cluster(report, "h2", {{"L1"}, {"L2", db::dravik::Role::Leaf, 3307}});
  return report;
}

// Builds the clusterTopology payload, an object keyed by node ID with one answer per statement. An
// error can be given for SHOW LEAVES alone; the other two answers are always successful. The Host
// cells in the rows are free text and need not match h1 or h2, the hosts Base registers.
base::core::Json Topology(const Rows& leaves, const Rows& aggregators, const std::string& leaves_err = "") {
  return {{"M1",
           {{"ShowLeaves", Answer("M1", {"Host", "Port", "State"}, leaves, leaves_err)},
            {"ShowAggregators", Answer("M1", {"Host", "Port", "State"}, aggregators)},
            {"ShowLeafStatusExtended", Answer("M1", {}, {})}}}};
}

// Both checks count the offending rows, compare the count with the limits, and give every listed
// row the same status. With fail 3 and warn 2, one row is a Success that still names the leaf, two
// rows are two Warnings, and three rows are three Failures.
TEST(TopologyTest, LeavesAndAggregatorsAgainstTheirLimits) {
  struct Case {
    std::string name;
    Rows leaves;
    int64_t fail, warn;
    Want want;
  } cases[] = {
      {"all online", {{"10.0.0.2", "3306", "online"}}, 1, 1, {}},
      {"one offline with the defaults", {{"10.0.0.2", "3306", "offline"}, {"10.0.0.3", "3306", "online"}}, 1, 1,
       {{Status::Failure, "leaf node on host 10.0.0.2 and port 3306 is offline"}}},
      {"one of fail 3 warn 2 is a success", {{"a", "1", "detached"}}, 3, 2,
       {{Status::Success, "leaf node on host a and port 1 is detached"}}},
      {"two of fail 3 warn 2 warn", {{"a", "1", "Online"}, {"b", "2", ""}}, 3, 2,
       {{Status::Warning, "leaf node on host a and port 1 is Online"}, {Status::Warning, "leaf node on host b and port 2 is "}}},
      {"three of fail 3 warn 2 fail", {{"a", "1", "x"}, {"b", "2", "x"}, {"c", "3", "x"}}, 3, 2,
       {{Status::Failure, "leaf node on host a and port 1 is x"},
        {Status::Failure, "leaf node on host b and port 2 is x"},
        {Status::Failure, "leaf node on host c and port 3 is x"}}},
  };
  // A leaf counts as not online unless its state is exactly "online". The case with "Online"
  // relies on this: the capital letter makes that leaf one of the two that reach the warn limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    Base(report).Data("h1", "clusterTopology", Topology(c.leaves, {}));
    EXPECT_EQ(Got(LeavesNotOnlineCheck(report.Reader(), schema::IntThreshold(c.fail, c.warn))), c.want);
  }
  // Aggregators are matched the other way round: a row is reported when its state is exactly
  // "offline". Of the two rows here "Offline" is passed over, so one Failure is expected, not two.
  FakeReport report;
  Base(report).Data("h1", "clusterTopology",
                    Topology({}, {{"10.0.0.9", "3306", "offline"}, {"10.0.0.8", "3306", "Offline"}}, ""));
  EXPECT_EQ(Got(OfflineAggregatorsCheck(report.Reader(), schema::IntThreshold(1, 1))),
            (Want{{Status::Failure, "aggregator node on host 10.0.0.9 and port 3306 is offline"}}));

  // Three ways to have no rows follow, each with its own message. Here the collector ran and M1
  // has an entry, but SHOW LEAVES itself failed, so the statement is named and its error text is
  // passed on.
  FakeReport failed;
  Base(failed).Data("h1", "clusterTopology", Topology({}, {}, "Error 2002: cannot connect"));
  EXPECT_EQ(Got(LeavesNotOnlineCheck(failed.Reader(), schema::IntThreshold(1, 1))),
            (Want{{Status::Unavailable, "SHOW LEAVES unavailable on node M1: Error 2002: cannot connect"}}));
  // The collector exists but holds no entry for M1, so the message names the node.
  FakeReport other;
  Base(other).Data("h1", "clusterTopology", base::core::Json::object());
  EXPECT_EQ(Got(OfflineAggregatorsCheck(other.Reader(), schema::IntThreshold(1, 1))),
            (Want{{Status::Unavailable,
                   "clusterTopology unavailable on node M1: cluster topology not found for node h1:3306 (M1)"}}));
  // The collector is absent from h1 altogether, so the message names the host instead of the node.
  FakeReport missing;
  Base(missing);
  EXPECT_EQ(Got(LeavesNotOnlineCheck(missing.Reader(), schema::IntThreshold(1, 1))),
            (Want{{Status::Unavailable,
                   "clusterTopology unavailable on node h1: No collector found with ID clusterTopology on host h1"}}));
}

// A thresholds file reaches the check through the registered record.
TEST(TopologyTest, AThresholdsFileChangesTheStatus) {
  // The limits are changed through this registry, while the check below is fetched through Index()
  // and gets no threshold argument. The test therefore passes only if both lead to the same
  // record.
  auto registry = Registry();
  ASSERT_TRUE(schema::UnmarshalThresholds("leavesNotOnline:\n  fail: 3\n  warn: 1\n", registry->Thresholds).ok());
  FakeReport report;
  Base(report).Data("h1", "clusterTopology", Topology({{"a", "1", "offline"}, {"b", "2", "offline"}}, {}));
  // Two offline leaves lie between warn 1 and fail 3, hence Warning. Under limits of 1 and 1 the
  // same report would give Failure, so the expected status proves that the file was applied.
  EXPECT_EQ(Got(Index().at("leavesNotOnline")->Check(report.Reader())),
            (Want{{Status::Warning, "leaf node on host a and port 1 is offline"},
                  {Status::Warning, "leaf node on host b and port 2 is offline"}}));
  // Puts the limits back to 1 and 1. The changed record is reachable outside this test through
  // Index(), so leaving fail at 3 could alter what other users of the registry see.
  ASSERT_TRUE(schema::UnmarshalThresholds("leavesNotOnline:\n  fail: 1\n  warn: 1\n", registry->Thresholds).ok());
  // A key that the thresholds do not accept must produce an error, and the message has to contain
  // that key so the user can find the entry in the file.
  base::core::Error refused = schema::UnmarshalThresholds("autoAttach:\n  fail: 1\n", registry->Thresholds);
  EXPECT_TRUE(refused);
  EXPECT_NE(refused.Message().find("autoAttach"), std::string::npos) << refused.Message();
}

// The master M1 with its variables and SHOW LEAVES rows of the columns
// Host, Port, Availability_Group, Pair_Host, Pair_Port.
FakeReport& Leaves(FakeReport& report, const std::map<std::string, std::string>& vars, const Rows& leaves,
                   const std::string& err = "", std::vector<std::string> columns = {}) {
  // An empty list stands for the full set of five columns. Rows may be shorter than that: the
  // load-balanced cases give three cells and leave the pair columns without a value. Tests of a
  // missing column pass their own list, and their rows must then follow its order.
  if (columns.empty()) columns = {"Host", "Port", "Availability_Group", "Pair_Host", "Pair_Port"};
  // Base is called here, so callers hand in a fresh report and must not register the nodes
  // themselves.
  Base(report).Data("h1", "showVariables", ShowVariables({{"M1", vars}}));
  report.Data("h1", "clusterTopology",
              {{"M1",
                {{"ShowLeaves", Answer("M1", columns, leaves, err)},
                 {"ShowAggregators", Answer("M1", {}, {})},
                 {"ShowLeafStatusExtended", Answer("M1", {}, {})}}}});
  return report;
}

// The master's variables decide which rules apply to the leaves. Redundancy 1 allows group 1
// alone, redundancy 2 with "paired" examines the partners, and redundancy 2 with "load_balanced"
// compares the group sizes and how groups are spread over hosts.
TEST(HighAvailabilityTest, GroupsPairsAndBalance) {
  const std::map<std::string, std::string> single = {{"redundancy_level", "1"}, {"leaf_failover_fanout", "paired"}};
  const std::map<std::string, std::string> paired = {{"redundancy_level", "2"}, {"leaf_failover_fanout", "paired"}};
  const std::map<std::string, std::string> balanced = {{"redundancy_level", "2"}, {"leaf_failover_fanout", "load_balanced"}};
  // Gives the first `one` leaves group 1 and the rest group 2, alternating between h1 and h2.
  // Ports count up from 3306, so no host and port pair repeats. With spread(5, 2), indexes 5 and 6
  // are in group 2 and land on h2 and h1, which leaves both hosts with mixed groups.
  auto spread = [](int one, int two) {
    Rows rows;
    for (int i = 0; i < one + two; ++i) rows.push_back({"h" + std::to_string(i % 2 ? 2 : 1), std::to_string(3306 + i), i < one ? "1" : "2"});
    return rows;
  };
  // The rows of a case are chosen so that the leaves not named in `want` are valid. In "a pair
  // that is not returned", h2 and h3 point at each other and pass, while h1 points at h2 and gets
  // the single Failure.
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    Rows leaves;
    Want want;
  } cases[] = {
      {"redundancy 1, every leaf in group 1", single, {{"a", "1", "1", "NULL", "NULL"}, {"b", "1", "1", "NULL", "NULL"}}, {}},
      {"redundancy 1 on a release without the fanout", {{"redundancy_level", "1"}},
       {{"a", "1", "1"}, {"b", "1", "2"}},
       {{Status::Failure, "A leaf node on host b:1 has availability group '2', which is not allowed when redundancy_level = 1"}}},
      {"redundancy 1, load balanced", {{"redundancy_level", "1"}, {"leaf_failover_fanout", "load_balanced"}}, {{"a", "1", "1"}}, {}},
      {"redundancy 3", {{"redundancy_level", "3"}, {"leaf_failover_fanout", "paired"}}, {},
       {{Status::Failure, "Unsupported redundancy_level value: expected 1 or 2, but returned 3"}}},
      {"an unknown fanout", {{"redundancy_level", "2"}, {"leaf_failover_fanout", "Paired"}}, {},
       {{Status::Failure, "Unsupported leaf_failover_fanout value: expected \"paired\" or \"load_balanced\", but returned \"Paired\""}}},
      {"no fanout with redundancy 2", {{"redundancy_level", "2"}}, {},
       {{Status::Unavailable, "leaf_failover_fanout unavailable on node M1: leaf_failover_fanout not found in `SHOW VARIABLES` output"}}},
      {"no redundancy level", {{"leaf_failover_fanout", "paired"}}, {},
       {{Status::Unavailable, "redundancy_level unavailable on node M1: redundancy_level not found in `SHOW VARIABLES` output"}}},
      {"a good pair", paired, {{"h1", "3306", "1", "h2", "3306"}, {"h2", "3306", "2", "h1", "3306"}}, {}},
      {"a pair that is not returned", paired,
       {{"h1", "3306", "1", "h2", "3306"}, {"h2", "3306", "2", "h3", "3306"}, {"h3", "3306", "1", "h2", "3306"}},
       {{Status::Failure, "A leaf node on host h1:3306 is paired to a leaf node that is not paired back to it"}}},
      {"a pair on one host", paired, {{"h1", "3306", "1", "h1", "3307"}, {"h1", "3307", "2", "h1", "3306"}},
       {{Status::Warning, "Two leaf nodes are paired together on host h1:3306"},
        {Status::Warning, "Two leaf nodes are paired together on host h1:3307"}}},
      {"no paired host", paired, {{"h1", "3306", "1", "NULL", "NULL"}, {"h2", "3306", "2", "h1", "3306"}},
       {{Status::Failure, "A leaf node on host h1:3306 does not have a paired host"},
        {Status::Failure, "A leaf node on host h2:3306 is paired to a leaf node that is not paired back to it"}}},
      {"no paired port", paired, {{"h1", "3306", "1", "h2", "NULL"}},
       {{Status::Failure, "A leaf node on host h1:3306 does not have a paired port"}}},
      {"paired to itself and to nobody", paired, {{"h1", "3306", "1", "h1", "3306"}, {"h2", "3306", "2", "h9", "1"}},
       {{Status::Failure, "A leaf node is paired to itself on host h1:3306"},
        {Status::Failure, "A leaf node on host h2:3306 is paired to an unknown leaf h9:1"}}},
      {"a pair in one group", paired, {{"h1", "3306", "1", "h2", "3306"}, {"h2", "3306", "1", "h1", "3306"}},
       {{Status::Failure, "A leaf node on host h1:3306 is paired to another leaf node in the same availability group 1"},
        {Status::Failure, "A leaf node on host h2:3306 is paired to another leaf node in the same availability group 1"}}},
      {"one host and port twice", paired,
       {{"h1", "3306", "1", "h2", "3306"}, {"h2", "3306", "2", "h1", "3306"}, {"h1", "3306", "2", "h9", "9"}},
       {{Status::Warning, "Multiple nodes present on port 3306 on host h1"}}},
      {"a third group", balanced, {{"h1", "1", "1"}, {"h2", "1", "2"}, {"h3", "1", "3"}},
       {{Status::Warning, "A leaf node on host h3:1 has availability group '3' when only '1' or '2' is allowed"}}},
      {"five against two", balanced, spread(5, 2),
       {{Status::Warning, "Host h1 contains leaf nodes from different availability groups"},
        {Status::Warning, "Host h2 contains leaf nodes from different availability groups"},
        {Status::Warning, "Availability group 1 contains more than twice as many leaf nodes in availability group 2. (5 versus 2)"}}},
      {"four against two on hosts of one group", balanced,
       {{"h1", "1", "1"}, {"h1", "2", "1"}, {"h2", "1", "1"}, {"h2", "2", "1"}, {"h3", "1", "2"}, {"h3", "2", "2"}}, {}},
      {"two against five", balanced, {{"h1", "1", "1"}, {"h1", "2", "1"}, {"h2", "1", "2"}, {"h2", "2", "2"}, {"h2", "3", "2"}, {"h2", "4", "2"}, {"h2", "5", "2"}},
       {{Status::Warning, "Availability group 2 contains more than twice as many leaf nodes in availability group 1. (5 versus 2)"}}},
      {"every leaf in group 1", balanced, {{"h1", "1", "1"}, {"h2", "1", "1"}},
       {{Status::Failure, "No leaf nodes present in availability group 2"}}},
      {"one host with both groups", balanced, {{"h1", "1", "1"}, {"h1", "2", "2"}}, {}},
      {"no leaves", balanced, {}, {}},
  };
  // Some limits in the table are easy to break. Imbalance means strictly more than twice: 5
  // against 2 warns because 5 > 4, and 4 against 2 passes. A repeated host and port keeps its
  // first row, so the partner h9:9 of the later one is never reported as unknown. A missing fanout
  // is accepted with redundancy 1 but makes the check Unavailable with redundancy 2. Mixed groups
  // are not reported when the cluster has a single host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    Leaves(report, c.vars, c.leaves);
    EXPECT_EQ(Got(HighAvailabilityCheck(report.Reader())), c.want);
  }
}

// Missing input has to show up as a result of its own, with a message telling which input was
// absent, and must not pass as a healthy cluster.
TEST(HighAvailabilityTest, MissingColumnsAndInputs) {
  const std::map<std::string, std::string> paired = {{"redundancy_level", "2"}, {"leaf_failover_fanout", "paired"}};
  // Without the group column there is one Warning per leaf, hence the same text twice. The two
  // leaves do point at each other, so the pairing rules add nothing.
  FakeReport no_group;
  Leaves(no_group, paired, {{"h1", "3306", "h2", "3306"}, {"h2", "3306", "h1", "3306"}}, "",
         {"Host", "Port", "Pair_Host", "Pair_Port"});
  EXPECT_EQ(Got(HighAvailabilityCheck(no_group.Reader())),
            (Want{{Status::Warning, "A leaf node does not have 'Availability_Group' value"},
                  {Status::Warning, "A leaf node does not have 'Availability_Group' value"}}));
  // Without Pair_Port a leaf takes no part in the pairing; its partner is
  // then not paired back.
  FakeReport no_pair_port;
  Leaves(no_pair_port, paired, {{"h1", "3306", "1", "h2"}}, "", {"Host", "Port", "Availability_Group", "Pair_Host"});
  EXPECT_EQ(Got(HighAvailabilityCheck(no_pair_port.Reader())),
            (Want{{Status::Warning, "A leaf node does not have 'Pair_Port' value"}}));

  // SHOW LEAVES failed on the server, so the error is quoted in the result and no rule about
  // leaves is applied.
  FakeReport failed;
  Leaves(failed, paired, {}, "Error 1045: denied");
  EXPECT_EQ(Got(HighAvailabilityCheck(failed.Reader())),
            (Want{{Status::Unavailable, "`SHOW LEAVES` returned 'Error 1045: denied' error"}}));
  // The variables are present here, so the missing topology entry for M1 is the sole reason for
  // the result.
  FakeReport no_topology;
  Base(no_topology).Data("h1", "showVariables", ShowVariables({{"M1", paired}}));
  no_topology.Data("h1", "clusterTopology", base::core::Json::object());
  EXPECT_EQ(Got(HighAvailabilityCheck(no_topology.Reader())),
            (Want{{Status::Unavailable, "clusterTopology unavailable on node M1: cluster topology not found for node M1"}}));
  // Variables exist, but for L1. They must not be used in place of those of the master, whose
  // settings decide the rules.
  FakeReport no_variables;
  Base(no_variables).Data("h1", "showVariables", ShowVariables({{"L1", paired}}));
  EXPECT_EQ(Got(HighAvailabilityCheck(no_variables.Reader())),
            (Want{{Status::Unavailable, "showVariables unavailable on node M1: Could not find `SHOW VARIABLES` output for "
                                        "Master Aggregator node M1"}}));
  // With no nodes at all there is no master to ask, which is a Skip and not an Unavailable.
  EXPECT_EQ(Got(HighAvailabilityCheck(FakeReport().Reader())),
            (Want{{Status::Skip, "Skipping the check as the report contains no information about the Master Aggregator"}}));
}

// This collector's payload is an array of answers, unlike clusterTopology, which is an object
// keyed by node ID. Cells are strings even for the memory figures, so the check has to parse them.
base::core::Json MvNodes(const Rows& rows) {
  return base::core::Json::array({Answer("M1", {"MAX_MEMORY_MB", "MEMORY_USED_MB", "IP_ADDR", "PORT"}, rows)});
}

// The free share is the maximum minus the used memory, relative to the maximum, and a limit is
// broken when the share is strictly below it. 1000 with 950 used leaves 5 percent and fails, 880
// leaves 12 and warns, 850 leaves exactly 15 and passes. A maximum of 0 counts as a Failure.
TEST(ClusterMemoryUsageTest, FreeShareAgainstTheLimits) {
  struct Case {
    std::string name;
    Rows rows;
    double fail = 10, warn = 15;
    Want want;
  } cases[] = {
      {"5 percent free", {{"1000", "950", "10.0.0.1", "3306"}}, 10, 15,
       {{Status::Failure, "less then 10% of memory is available on 10.0.0.1:3306"}}},
      {"12 percent free", {{"1000", "880", "10.0.0.1", "3306"}}, 10, 15,
       {{Status::Warning, "less then 15% of memory is available on 10.0.0.1:3306"}}},
      {"15 percent free", {{"1000", "850", "10.0.0.1", "3306"}}, 10, 15, {}},
      {"no maximum", {{"0", "0", "a", "1"}}, 10, 15, {{Status::Failure, "less then 10% of memory is available on a:1"}}},
      {"fail 10.9 compares as 10", {{"1000", "895", "a", "1"}}, 10.9, 15,
       {{Status::Warning, "less then 15% of memory is available on a:1"}}},
      {"fail 10.9 prints as it is", {{"1000", "905", "a", "1"}}, 10.9, 15,
       {{Status::Failure, "less then 10.9% of memory is available on a:1"}}},
      {"a bad number ends the node's rows", {{"1000", "lots", "a", "1"}, {"1000", "999", "b", "2"}}, 10, 15,
       {{Status::Unavailable,
         "informationSchemaMvNodes unavailable on node h1:3306 (M1): strconv.ParseInt: parsing \"lots\": invalid syntax"}}},
  };
  // A fractional limit is cut to a whole number for the comparison but printed in full. With fail
  // 10.9, 895 used of 1000 leaves 10.5 percent, which is not below 10 and so only warns; 905
  // leaves 9.5 and fails with "10.9%" in the text. A cell that cannot be parsed ends the node's
  // rows, so b:2 goes unreported although it is nearly full.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    Cluster(report, "h1", {{"M1", db::dravik::Role::Master}}).Data("h1", "informationSchemaMvNodes", MvNodes(c.rows));
    EXPECT_EQ(Got(ClusterMemoryUsageCheck(report.Reader(), schema::FloatThreshold(c.fail, c.warn))), c.want);
  }
}

// Makes one answer per node in the array. The std::map sorts by node ID, so L1 precedes L2
// whatever order the caller writes.
base::core::Json Databases(const std::map<std::string, Rows>& nodes) {
  base::core::Json out = base::core::Json::array();
  for (const auto& [id, rows] : nodes) out.push_back(Answer(id, {"Database", "State"}, rows));
  return out;
}

// One report serves four checks, so a change to a row can affect several expectations. States are
// compared exactly: "Pending" on db3 and the trailing space in L2's "replication paused " keep
// those rows out of the results.
TEST(DatabaseStatesTest, PausedUnrecoverableAndPending) {
  FakeReport report;
  Base(report);
  report.Data(
      "h1", "showDatabasesExtended",
      base::core::Json::array({Answer("M1", {"Database", "State"},
                                      {{"cluster", "online"}, {"db1", "replication paused"}, {"db2", "pending"}})}));
  report.Data("h2", "showDatabasesExtended",
              Databases({{"L1", {{"db1", "replication paused"}, {"db2", "pending"}, {"db3", "Pending"}, {"db4", "unrecoverable"}}},
                         {"L2", {{"db1", "replication paused "}}}}));
  // h3 has this collector and no nodes. Three of the checks answer SkipHost for it, whereas
  // PendingDatabasesCheck goes straight to the database list and reports that collector as
  // missing.
  report.Data("h3", "dravikctlInfo", {{"Binary", {{"path", ""}}}});
  // db1 is paused on M1 and on L1 and still gives a single Note, since the nodes are gathered per
  // database.
  EXPECT_EQ(Got(ReplicationPausedDatabasesCheck(report.Reader())),
            (Want{{Status::SkipHost, "Skipping check on host h3 because dravikctl is not installed"},
                  {Status::Failure, "databases in 'replication paused' state present in cluster"},
                  {Status::Note, "database 'db1' has state 'replication paused' on node(s) h1:3306 (M1), h2:3306 (L1)"},
                  {Status::Note, Doc("/dravik-report-redir/database-states")}}));
  // The level passed in becomes the status of the finding: the unrecoverable check is run with
  // Warn and the pending check with Fail.
  const schema::OutputLevelThreshold fail(schema::OutputLevel::Fail), warn(schema::OutputLevel::Warn);
  EXPECT_EQ(Got(UnrecoverableDatabasesCheck(report.Reader(), warn)),
            (Want{{Status::SkipHost, "Skipping check on host h3 because dravikctl is not installed"},
                  {Status::Warning, "databases in 'unrecoverable' state present in cluster"},
                  {Status::Note, "database 'db4' has state 'unrecoverable' on node(s) h2:3306 (L1)"}}));
  EXPECT_EQ(Got(PendingDatabasesCheck(report.Reader(), fail)),
            (Want{{Status::Unavailable,
                   "showDatabasesExtended unavailable on host h3: No collector found with ID showDatabasesExtended on host h3"},
                  {Status::Failure, "database db2 has state 'pending' on the following nodes:\nh1:3306 (M1)\nh2:3306 (L1)"}}));
  // M1 is the one node whose list contains "cluster", so L1 and L2 are reported separately.
  EXPECT_EQ(Got(MissingClusterDbCheck(report.Reader())),
            (Want{{Status::Failure, "internal database 'cluster' does not exist on node h2:3306 (L1)"},
                  {Status::Failure, "internal database 'cluster' does not exist on node h2:3307 (L2)"},
                  {Status::SkipHost, "Skipping check on host h3 because dravikctl is not installed"}}));

  // A guard failure alone still brings the documentation Note.
  FakeReport broken;
  broken.Data("h1", "dravikctlInfo", {{"Binary", {{"path", "/usr/bin/dravikctl"}}}});
  broken.Failed("h1", "nodes", "boom");
  auto got = Got(ReplicationPausedDatabasesCheck(broken.Reader()));
  // Stops the test here if the size differs, because got[0] and got[1] are read next. Of the first
  // result only the status is compared, so its wording may change freely.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, Status::Failure);
  EXPECT_EQ(got[1], (std::pair{Status::Note, Doc("/dravik-report-redir/database-states")}));
  EXPECT_EQ(Got(PendingDatabasesCheck(FakeReport().Reader(), fail)), Want{});
}

// A database counts as secondary unless Master_URI is exactly "NULL", so the lower-case "null" of
// db2 is reported. A1 also lists a replicating database, dbx, and it must stay out because the
// master's answer alone is used.
TEST(DatabaseStatesTest, SecondaryDatabasesOfTheMasterOnly) {
  FakeReport report;
  Cluster(report, "h1", {{"M1", db::dravik::Role::Master}, {"A1", db::dravik::Role::Aggregator, 3307}});
  report.Data(
      "h1", "showReplicationStatus",
      base::core::Json::array({Answer("M1", {"Database", "Master_URI"},
                                      {{"db1", "NULL"}, {"db2", "null"}, {"db3", ""}, {"db4", "10.0.0.5:3306/db4"}}),
                               Answer("A1", {"Database", "Master_URI"}, {{"dbx", "10.0.0.5:3306/dbx"}})}));
  const schema::OutputLevelThreshold warn(schema::OutputLevel::Warn);
  EXPECT_EQ(Got(SecondaryDatabasesCheck(report.Reader(), warn)),
            (Want{{Status::Warning, "Secondary database 'db2' is replicating from 'null'"},
                  {Status::Warning, "Secondary database 'db3' is replicating from ''"},
                  {Status::Warning, "Secondary database 'db4' is replicating from '10.0.0.5:3306/db4'"},
                  {Status::Note, "For details about secondary databases see " + Doc("/dravik-report-redir/secondary-databases")}}));
  EXPECT_EQ(Got(SecondaryDatabasesCheck(FakeReport().Reader(), warn)),
            (Want{{Status::Skip, "Skipping the check as the report contains no information about the Master Aggregator"}}));
}

// Pins how lag text is read. NULL in either case is zero, and so is a number whose magnitude is
// below 0.000001: 0.0000009 is zero, while 0.000001 and -0.000001 are not. Text that is not a
// plain number, including " 1" with its leading space, is an error and not a zero.
TEST(LagValueTest, ZeroNullAndErrors) {
  struct Case {
    std::string text;
    bool zero, error;
  } cases[] = {{"NULL", true, false},   {"null", true, false},     {"0.0000009", true, false}, {"1e-7", true, false},
               {"0.000001", false, false}, {"-0.000001", false, false}, {"12", false, false},  {"", false, true},
               {" 1", false, true},     {"abc", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto zero = LagValueIsZero(c.text);
    ASSERT_EQ(!zero.ok(), c.error);
    // The value may be read only when parsing succeeded; for the error cases the comparison above
    // is the whole test.
    if (zero.ok()) EXPECT_EQ(*zero, c.zero);
  }
}

// Connected is compared without regard to case, as "No" and "NO" are both reported. Role is
// case-sensitive, which is why "Slave" for db2 is left out, yet "async slave" counts because it
// contains the word.
TEST(ReplicationTest, DisconnectedSlavesOnEveryReadableHost) {
  FakeReport report;
  Cluster(report, "a", {{"L1"}});
  Cluster(report, "b", {{"L2"}});
  Cluster(report, "c", {{"L3"}});
  const std::vector<std::string> cols = {"Role", "Connected", "Database"};
  report.Data("a", "showReplicationStatus",
              base::core::Json::array(
                  {Answer("L1", cols, {{"slave", "No", "db1"}, {"Slave", "no", "db2"}, {"slave", "yes", "db3"}})}));
  // b has no replication data; c, after it, still counts.
  report.Data("c", "showReplicationStatus",
              base::core::Json::array({Answer("L3", cols, {{"async slave", "NO", "db9"}})}));
  EXPECT_EQ(Got(DisconnectedReplicationSlavesCheck(report.Reader())),
            (Want{{Status::Failure, "slave for db1 is disconnected on a:3306 (L1)"},
                  {Status::Unavailable,
                   "showReplicationStatus unavailable on host b: No collector found with ID showReplicationStatus on host b"},
                  {Status::Failure, "async slave for db9 is disconnected on c:3306 (L3)"}}));
}

// Rows with IS_DR of "0" or "NULL" are skipped even with a lag of 99, but the lower-case "null" of
// db6 is not. The lag and the catch-up time are judged separately: db3's lag of 0.0000005 passes
// as zero, and its "soon" is still reported as unparsable.
TEST(ReplicationTest, LagOfReplicatedDatabases) {
  FakeReport report;
  Cluster(report, "h1", {{"M1", db::dravik::Role::Master}, {"A1", db::dravik::Role::Aggregator, 3307}});
  const std::vector<std::string> cols = {"IS_DR", "DATABASE_NAME", "LSN_LAG", "ESTIMATED_CATCHUP_TIME_S"};
  report.Data("h1", "informationSchemaMvAggregatedReplicationStatus",
              base::core::Json::array({Answer("M1", cols,
                                              {{"1", "db1", "0", "NULL"},
                                               {"1", "db2", "12", "0"},
                                               {"1", "db3", "0.0000005", "soon"},
                                               {"NULL", "db4", "99", "99"},
                                               {"0", "db5", "99", "99"},
                                               {"null", "db6", "7", "0"}}),
                                       Answer("A1", {}, {}, "Error 1146")}));
  // A1's failed answer adds an Unavailable result after M1's findings and does not replace them.
  EXPECT_EQ(Got(ReplicationLagCheck(report.Reader())),
            (Want{                  {Status::Failure, "The \"db2\" database has a non-zero \"LSN_LAG\" value (12)"},
                  {Status::Failure, "Failed to parse the \"ESTIMATED_CATCHUP_TIME_S\" value (soon) for the \"db3\" database. "
                                    "Error: strconv.ParseFloat: parsing \"soon\": invalid syntax"},
                  {Status::Failure, "The \"db6\" database has a non-zero \"LSN_LAG\" value (7)"},
                  {Status::Unavailable, "informationSchemaMvAggregatedReplicationStatus unavailable on node A1: Error 1146"}}));
}

// "Detached Master" counts as a master, so db_0 has two and is a duplicate. A master with a slave
// (db_1) is fine, and so are two references (db_2). "Leader" fits no known role and is reported by
// itself.
TEST(PartitionsTest, DuplicatePartitionDatabases) {
  FakeReport report;
  Base(report);
  const std::vector<std::string> cols = {"Database", "Metadata Role", "State", "Position", "Host", "Port"};
  report.Data("h1", "showClusterStatus",
              base::core::Json::array({Answer("M1", cols,
                                              {{"db_0", "Master", "online", "0:1", "10.0.0.2", "3306"},
                                               {"db_0", "Detached Master", "replicating", "0:2", "10.0.0.3", "3306"},
                                               {"db_1", "Master", "online", "1:1", "10.0.0.2", "3306"},
                                               {"db_1", "Slave", "online", "1:2", "10.0.0.3", "3306"},
                                               {"db_2", "Reference", "online", "", "10.0.0.2", "3306"},
                                               {"db_2", "Reference", "online", "", "10.0.0.3", "3306"},
                                               {"db_3", "Leader", "online", "", "10.0.0.4", "3307"}})}));
  // Duplicates can be known only after all hosts are read, so they follow the Unavailable result
  // of h2, while the unknown role is reported during reading. The Note names M1, the node whose
  // output held the rows, not the Host and Port cells.
  EXPECT_EQ(Got(DuplicatePartitionDatabaseCheck(report.Reader())),
            (Want{{Status::Failure,
                   "the database db_3 has a metadata role 'Leader' on node 10.0.0.4:3307 which is not a 'master' or a 'slave'"},
                  {Status::Unavailable,
                   "showClusterStatus unavailable on host h2: No collector found with ID showClusterStatus on host h2"},
                  {Status::Failure, "duplicate master partitions found for db_0"},
                  {Status::Note, "the duplicate partitions for db_0\non h1:3306 (M1) at position 0:1 with state 'online'\n"
                                 "on h1:3306 (M1) at position 0:2 with state 'replicating'"}}));
}

TEST(PartitionsTest, OrphansRebalanceAndRedundancy) {
  const schema::OutputLevelThreshold fail(schema::OutputLevel::Fail), warn(schema::OutputLevel::Warn);
  FakeReport report;
  Base(report);
  // Only h1 gets this collector, and the expected list shows that its absence on h2 is not
  // reported by the orphan check.
  report.Data("h1", "explainOrphanDatabases",
              {{"M1", Answer("M1", {"Database", "Target_Host", "Target_Port"}, {{"db_3", "10.0.0.2", "3306"}})}});
  EXPECT_EQ(Got(OrphanDatabasesCheck(report.Reader(), warn)),
            (Want{{Status::Warning, "found orphan database db_3 on dravik node 10.0.0.2:3306"}}));

  // Added to the same report, next to the orphan data. The check counts databases with at least
  // one action, not actions: db1 has one and db2 has two, which makes 2 and not 3. The empty db3
  // and the failed db4 are not counted, and db4's error yields no result.
  report.Data("h1", "explainRebalancePartitions",
              {{"M1", {{"db1", Answer("M1", {"Action"}, {{"COPY"}})},
                       {"db2", Answer("M1", {"Action"}, {{"MOVE"}, {"DROP"}})},
                       {"db3", Answer("M1", {"Action"}, {})},
                       {"db4", Answer("M1", {}, {}, "Error 1049")}}}});
  EXPECT_EQ(Got(ExplainRebalancePartitionsCheckerCheck(report.Reader(), fail)),
            (Want{{Status::Failure, "found 2 databases which need to be rebalanced on node h1:3306 (M1)"},
                  {Status::Unavailable, "EXPLAIN REBALANCE PARTITIONS unavailable on host h2: No collector found with ID "
                                        "explainRebalancePartitions on host h2"}}));

  // Rows are grouped by Ordinal, and the partition name in the message is the database plus the
  // ordinal, as in db1_0. Roles match in any case, so "SLAVE" covers the "Master" of ordinal 0.
  const std::vector<std::string> cols = {"Ordinal", "Host", "Port", "Role"};
  struct Case {
    std::string name, redundancy;
    Rows rows;
    Want want;
  } cases[] = {
      {"not highly available", "1", {}, {{Status::Warning, "this cluster is not configured for high availabililty"}}},
      {"every master replicated", "2",
       {{"0", "10.0.0.2", "3306", "Master"}, {"0", "10.0.0.3", "3306", "SLAVE"}, {"1", "10.0.0.3", "3306", "slave"}}, {}},
      {"a master without replica, at its last place", "2",
       {{"0", "10.0.0.2", "3306", "Master"}, {"0", "10.0.0.4", "3306", "master"}},
       {{Status::Failure, "master partition db1_0 (on 10.0.0.4:3306) missing slave partition"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport r;
    Base(r);
    r.Data("h1", "showVariables", ShowVariables({{"M1", {{"redundancy_level", c.redundancy}}}}));
    r.Data("h1", "showPartitions", {{"M1", {{"db1", Answer("M1", cols, c.rows)}}}});
    EXPECT_EQ(Got(UserDatabaseRedundancyCheck(r.Reader(), fail)), c.want);
  }
}

}  // namespace
}  // namespace traskel::ops::report::checkers
