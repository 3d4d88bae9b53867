/*
 * Runs the engine variable checks against made-up reports and compares the status and text of
 * their results. A test builds a FakeReport, declares hosts and nodes with Cluster, stores
 * collector answers with Data and passes the report's reader to a check. The tables list only what
 * differs from a node in good order, so an expected list that is empty means the check stayed
 * silent. Message texts are compared in full nearly throughout, so rewording a message in a check
 * means changing it here too.
 */
#include <gtest/gtest.h>

#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/cluster_testing.h"
#include "ops/report/checkers/default_variables.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

// Builds one host with one master whose sync variables are the given ones. The report is changed
// in place and returned, so it must be a fresh one for each case.
FakeReport& WithSync(FakeReport& report, const std::map<std::string, std::string>& vars) {
  Cluster(report, "h1", {{"M1", db::dravik::Role::Master}});
  std::vector<std::vector<std::string>> rows;
  // The collector's data holds statements and not pairs, so each variable is written as the
  // statement that would set it, for example "SET GLOBAL auto_attach = ON;".
  for (const auto& [k, v] : vars) rows.push_back({"SET GLOBAL " + k + " = " + v + ";"});
  // An empty map still gives M1 an answer, with no rows. That is how the case without a delay gets
  // past the lookup of the node and reaches the parser.
  report.Data("h1", "syncVariables", base::core::Json::array({Answer("M1", {"Query"}, rows)}));
  return report;
}

// Covers both checks that read the master's sync variables. Since they share the lookup of the
// master, the two ways it can come up empty are tested once each, after the table.
TEST(MasterSyncVariableTest, AttachDelayAndAutoAttach) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    // A pointer to the check under test, which lets one table serve both checks.
    Results (*check)(schema::ReportReader&);
    Want want;
  } cases[] = {
      {"default delay", {{"attach_rebalance_delay_seconds", "120"}}, AttachRebalanceDelayCheck, {}},
      {"a day", {{"attach_rebalance_delay_seconds", "86400"}}, AttachRebalanceDelayCheck,
       {{Status::Warning, "attach_rebalance_delay_seconds sync variable is set to 86400. This may impact how quickly a leaf "
                          "will heal after a failover.\nIf you did not explicitly set this value, it is recommended that you "
                          "set attach_rebalance_delay_seconds to its default value by running\n'SET GLOBAL "
                          "attach_rebalance_delay_seconds = 120;' on the Master Aggregator node."}}},
      {"ten minutes", {{"attach_rebalance_delay_seconds", "600"}}, AttachRebalanceDelayCheck,
       {{Status::Warning, "attach_rebalance_delay_seconds sync variable is set to 600. Default value of this variable is "
                          "120.\nSetting this variable to a large value may impact how quickly a leaf will heal after a failover."}}},
      {"no delay", {}, AttachRebalanceDelayCheck,
       {{Status::Failure, "could not parse attach_rebalance_delay_seconds variable value: strconv.ParseUint: parsing \"\": invalid syntax"}}},
      {"auto attach on", {{"auto_attach", "ON"}}, AutoAttachCheck, {}},
      {"auto attach in lower case", {{"auto_attach", "on"}}, AutoAttachCheck,
       {{Status::Warning, "The auto_attach sync variable value is set to \"on\" and is preventing the nodes from reattaching "
                          "after restart.\nIf you did not explicitly set this value, set auto_attach to the default value by "
                          "running\n'plenk-admin update-config --key auto_attach --value \"ON\"'"}}},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, as the cases share the same assertion.
    SCOPED_TRACE(c.name);
    FakeReport report;
    WithSync(report, c.vars);
    EXPECT_EQ(Got(c.check(report.Reader())), c.want);
  }
  // The master is known here but the collector's list is empty, so the lookup by node ID fails.
  // This differs from an answer without rows, which counts as found.
  FakeReport absent;
  Cluster(absent, "h1", {{"M1", db::dravik::Role::Master}}).Data("h1", "syncVariables", base::core::Json::array());
  EXPECT_EQ(Got(AutoAttachCheck(absent.Reader())), (Want{{Status::Unavailable, "syncVariables unavailable on node M1: <nil>"}}));
  // No host is declared, so the search for a master visits nothing and leaves only the skip
  // result.
  EXPECT_EQ(Got(AttachRebalanceDelayCheck(FakeReport().Reader())),
            (Want{{Status::Skip, "Skipping the check as the report contains no information about the Master Aggregator"}}));
}

// Uses one report for two checks. M1 has both detection settings right, L1 has one switched off
// and one in the wrong case, and L2 lacks both, so each branch of the detection check is met.
TEST(NodeVariablesTest, FailureDetectionAndInterpreterMode) {
  FakeReport report;
  Cluster(report, "h1", {{"M1", db::dravik::Role::Master}, {"L1"}, {"L2"}});
  report.Data("h1", "showVariables",
              ShowVariables({{"M1", {{"leaf_failure_detection", "ON"}, {"aggregator_failure_detection", "ON"}, {"interpreter_mode", "interpret_first"}}},
                             {"L1", {{"leaf_failure_detection", "OFF"}, {"aggregator_failure_detection", "on"}, {"interpreter_mode", "interpret_first"}}},
                             {"L2", {{"interpreter_mode", "compile"}}}}));
  // M1 adds nothing. For L1 and L2 the aggregator setting comes before the leaf setting, which is
  // the order in which the check walks the recommended settings.
  EXPECT_EQ(Got(FailureDetectionOnCheck(report.Reader())),
            (Want{{Status::Failure, "aggregator_failure_detection is on on node h1:3306 (L1) (recommended: ON)"},
                  {Status::Failure, "leaf_failure_detection is OFF on node h1:3306 (L1) (recommended: ON)"},
                  {Status::Unavailable, "showVariables unavailable on node h1:3306 (L2): Unable to get variable 'aggregator_failure_detection'"},
                  {Status::Unavailable, "showVariables unavailable on node h1:3306 (L2): Unable to get variable 'leaf_failure_detection'"}}));
  // Modes are listed by name, so compile precedes interpret_first, and the two nodes that share a
  // mode are joined in one paragraph, L1 before M1.
  EXPECT_EQ(Got(InterpreterModeCheck(report.Reader())),
            (Want{{Status::Failure, "Inconsistent interpreter_mode configuration detected"},
                  {Status::Note, "compile interpreter mode on:\nh1:3306 (L2)\ninterpret_first interpreter mode on:\nh1:3306 (L1)\nh1:3306 (M1)"}}));
  // A single leaf without a master is enough, because this check reads the variables of the nodes
  // and never looks for the master.
  FakeReport mbc;
  Cluster(mbc, "h1", {{"L1"}}).Data("h1", "showVariables", ShowVariables({{"L1", {{"interpreter_mode", "MBC"}}}}));
  // One mode on all nodes is consistent, yet MBC still draws its own warning and list, so three
  // results are expected.
  EXPECT_EQ(Got(InterpreterModeCheck(mbc.Reader())),
            (Want{{Status::Note, "interpreter mode MBC found on all nodes"},
                  {Status::Warning, "MBC interpreter_mode detected"},
                  {Status::Note, "MBC interpreter_mode on:\nh1:3306 (L1)"}}));
}

using Vars = std::map<std::string, std::map<std::string, std::string>>;

// A node that keeps every default of `table` and the required settings,
// at `version`, with `changes` on top (an empty value removes the variable).
std::map<std::string, std::string> Node(const std::string& table, const std::string& version,
                                        const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> vars;
  // Takes the first accepted value, the same one the check names as the default in its notes.
  for (const auto& [name, accepted] : RowsOf(table)) vars[name] = accepted.front();
  // Written after the table so that these texts win where a name is in both. The check compares
  // them letter by letter, and another spelling of the same number would be reported.
  for (const auto& [name, value] :
       std::map<std::string, std::string>{{"default_distributed_ddl_timeout", "180000"},
                                          {"internal_keepalive_count", "5"},
                                          {"internal_keepalive_timeout", "90"},
                                          {"internal_set_keepalive_on_connections", "ON"},
                                          {"distributed_heartbeat_timeout", "10"},
                                          {"heartbeat_period_ms", "150"},
                                          {"heartbeats_failed_before_node_failure", "200"},
                                          {"heartbeats_failed_before_reconnect", "67"}}) {
    vars[name] = value;
  }
  vars["dravik_version"] = version;
  // Applied last, so a case can override or remove anything set above, the version included; the
  // case without a version depends on that.
  for (const auto& [name, value] : changes) {
    // As empty means removal, a case cannot give a variable an empty value through this helper.
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  return vars;
}

// Checks the required settings, the choice of the table by version and the comparison with the
// defaults. Table and version are separate arguments of Node, so a node can hold the 7.1 values
// while it reports 7.2.5; its group_concat_max_len of 1 then goes unmentioned, as that release has
// no table.
TEST(DefaultVariablesTest, RequiredSettingsAndTheReleaseDefaults) {
  // The label the checks give a node: host, port and, in brackets, the node ID.
  const std::string node = "h1:3306 (L1)";
  // The cases near the end show the two comparisons side by side. A distributed_heartbeat_timeout
  // of "10.0" breaks the required text "10" but equals the default as a number, so it gives a
  // warning and no note, while 200000 for default_distributed_ddl_timeout breaks both and gives
  // two results.
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    Want want;
  } cases[] = {
      {"every default kept", Node("7.5", "7.5.8", {}), {}},
      {"a 7.3 default named", Node("7.3", "7.3.12", {{"group_concat_max_len", "8192"}}),
       {{Status::Note, "group_concat_max_len is set to 8192 on node " + node + " (default: 16777216))"}}},
      {"case and numeric equality accepted",
       Node("7.5", "7.5.1", {{"auto_attach", "true"}, {"cardinality_estimation_level", "7.10"}}), {}},
      {"the second accepted value", Node("7.1", "7.1.2", {{"cardinality_estimation_level", "6.0"}}), {}},
      {"older than the table", Node("7.0", "6.8.10", {}),
       {{Status::Warning, "Cannot compare variable values with defaults for Quarnel DB versions earlier than 7.0.0; node " +
                              node + " has version 6.8.10"}}},
      {"no patch number", Node("7.5", "7.5", {}),
       {{Status::Warning, "Cannot parse Quarnel DB version 7.5 on " + node}}},
      {"no version", Node("7.5", "7.5.8", {{"dravik_version", ""}}),
       {{Status::Unavailable, "dravik_version unavailable on node " + node + ": dravik_version not found in `SHOW VARIABLES` output"},
        {Status::Warning, "Cannot parse Quarnel DB version 7.5 on " + node}}},
      {"a release without a table", Node("7.1", "7.2.5", {{"heartbeat_period_ms", "150.0"}, {"group_concat_max_len", "1"}}),
       {{Status::Warning, "heartbeat_period_ms is 150.0 on " + node + " (expected: 150)"}}},
      {"a newer release without a table", Node("7.5", "8.0.1", {{"internal_keepalive_count", ""}}),
       {{Status::Unavailable, "internal_keepalive_count unavailable on node " + node +
                                  ": internal_keepalive_count not found in `SHOW VARIABLES` output"}}},
      {"required and default at once", Node("7.5", "7.5.2", {{"default_distributed_ddl_timeout", "200000"}}),
       {{Status::Warning, "default_distributed_ddl_timeout is 200000 on " + node + " (expected: 180000)"},
        {Status::Note, "default_distributed_ddl_timeout is set to 200000 on node " + node + " (default: 180000))"}}},
      {"required text, default number", Node("7.5", "7.5.2", {{"distributed_heartbeat_timeout", "10.0"}}),
       {{Status::Warning, "distributed_heartbeat_timeout is 10.0 on " + node + " (expected: 10)"}}},
      {"a default missing", Node("7.3", "7.3.1", {{"json_agg_max_len", ""}}),
       {{Status::Note, "json_agg_max_len is not found in the output of the SHOW VARIABLES command ran on " + node}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    Cluster(report, "h1", {{"L1"}}).Data("h1", "showVariables", ShowVariables({{"L1", c.vars}}));
    // The order counts as well: results about required settings come first, then those about the
    // version, then the notes on defaults.
    EXPECT_EQ(Got(DefaultVariablesCheck(report.Reader())), c.want);
  }
}

// Starts from a node with all defaults and changes one or two settings per case, to show that
// switches are compared as text and numbers by value.
TEST(DefaultWorkloadManagementTest, SwitchesAsTextsNumbersAsNumbers) {
  // Has to name every setting the check looks at, since one left out would add an Unavailable
  // result to each case.
  const std::map<std::string, std::string> defaults = {
      {"workload_management", "ON"},
      {"workload_management_memory_queuing", "ON"},
      {"workload_management_expected_aggregators", "0"},
      {"workload_management_max_connections_per_leaf", "10000"},
      {"workload_management_max_queue_depth", "100"},
      {"workload_management_max_threads_per_leaf", "8192"},
      {"workload_management_memory_queue_threshold", "0.01"},
      {"workload_management_queue_time_warning_ratio", "0.5"},
      {"workload_management_queue_timeout", "3600"},
  };
  const std::string node = "h1:3306 (L1)";
  // Expected defaults of numbers carry six decimals, as in 0.010000, because the check prints them
  // with the f format. Text in place of a number is expected to give two warnings, also where the
  // default is 0, which guards against a failed parse being taken for zero.
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    Want want;
  } cases[] = {
      {"defaults", {}, {}},
      {"equal numbers in other spellings", {{"workload_management_max_queue_depth", "100.0"}, {"workload_management_queue_timeout", "3.6e3"}}, {}},
      {"a switch in lower case", {{"workload_management", "on"}},
       {{Status::Warning, "workload_management is set to on on " + node + " (default: ON)"}}},
      {"a changed fraction", {{"workload_management_memory_queue_threshold", "0.02"}},
       {{Status::Warning, "workload_management_memory_queue_threshold is set to 0.02 on " + node + " (default: 0.010000)"}}},
      {"not a number", {{"workload_management_max_queue_depth", "abc"}},
       {{Status::Warning, "Type mismatch for the field workload_management_max_queue_depth, expected a numeric value but given a string value: abc"},
        {Status::Warning, "workload_management_max_queue_depth is set to abc on " + node + " (default: 100.000000)"}}},
      {"not a number where the default is 0", {{"workload_management_expected_aggregators", "none"}},
       {{Status::Warning, "Type mismatch for the field workload_management_expected_aggregators, expected a numeric value but given a string value: none"},
        {Status::Warning, "workload_management_expected_aggregators is set to none on " + node + " (default: 0.000000)"}}},
      {"missing settings", {{"workload_management_memory_queuing", ""}, {"workload_management_queue_timeout", ""}},
       {{Status::Unavailable, "workload_management_memory_queuing unavailable on node " + node +
                                  ": workload_management_memory_queuing not found in `SHOW VARIABLES` output"},
        {Status::Unavailable, "workload_management_queue_timeout unavailable on node " + node +
                                  ": workload_management_queue_timeout not found in `SHOW VARIABLES` output"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so that a change does not leak into the next one.
    auto vars = defaults;
    for (const auto& [name, value] : c.changes) {
      // An empty value removes the setting, as in Node above.
      if (value.empty()) {
        vars.erase(name);
      } else {
        vars[name] = value;
      }
    }
    FakeReport report;
    Cluster(report, "h1", {{"L1"}}).Data("h1", "showVariables", ShowVariables({{"L1", vars}}));
    EXPECT_EQ(Got(DefaultWorkloadManagementCheck(report.Reader())), c.want);
  }
}

// Both checks go on past a host they cannot read and a node that failed.
TEST(DefaultVariablesTest, UnreadableHostsAndNodesAreUnavailable) {
  FakeReport report;
  // Sets up four situations in one report: L1 answers with an error, L2 answers with one changed
  // setting, h2 has a node but no variables, and h3 is only declared.
  Cluster(report, "h1", {{"L1"}, {"L2"}});
  base::core::Json answers = ShowVariables({{"L2", Node("7.5", "7.5.8", {{"workload_management", "OFF"}})}});
  // Added after L2 on purpose or not, the answer of L1 is still expected first: answers are kept
  // in a map by node ID, so their order in the list has no effect.
  answers.push_back(Answer("L1", {}, {}, "Error 2002: cannot connect"));
  report.Data("h1", "showVariables", answers);
  Cluster(report, "h2", {{"L3"}});
  report.Host("h3");
  const Want unreadable = {
      {Status::Unavailable, "showVariables unavailable on node h1:3306 (L1): Error 2002: cannot connect"}};
  Want got = Got(DefaultVariablesCheck(report.Reader()));
  // Stops the test when the count is off, as the lines below index the list. The four are one
  // result for L1, one for L2, one for h2 and one for h3.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], unreadable[0]);
  EXPECT_EQ(got[1], (std::pair<Status, std::string>{
                        Status::Note, "workload_management is set to OFF on node h1:3306 (L2) (default: ON))"}));
  EXPECT_EQ(got[2].first, Status::Unavailable);
  // Only the start of the text is pinned, because the rest is the reader's own error.
  EXPECT_NE(got[2].second.find("showVariables unavailable on host h2"), std::string::npos) << got[2].second;
  // For the host with nothing declared on it, the test asks only that the result is not a success;
  // its status and wording are left open.
  EXPECT_NE(got[3].first, Status::Success) << got[3].second;
  got = Got(DefaultWorkloadManagementCheck(report.Reader()));
  // A lower bound is enough here, since just the first two results are examined: the failed node
  // and the changed switch of the node after it.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], unreadable[0]);
  EXPECT_EQ(got[1], (std::pair<Status, std::string>{Status::Warning, "workload_management is set to OFF on h1:3306 (L2) (default: ON)"}));
}

}  // namespace
}  // namespace traskel::ops::report::checkers
