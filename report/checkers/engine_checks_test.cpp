/*
 * Runs the engine variable checks against small fake reports and compares the whole result list,
 * with status, exact message text and order. The first test feeds sync variables of a single
 * master through a table of cases, then covers a master without an answer and a report without a
 * master. The second feeds the variables of several nodes through the per-node checks. Since
 * messages are matched word for word, a change of wording in a check must be repeated here.
 */
#include <gtest/gtest.h>

#include "report/checkers/cluster_checks.h"
#include "report/checkers/cluster_fixture.h"

namespace report::checkers {
namespace {

using namespace testing;

// Adds a master M1 on h1 and its answer, with one row per variable in the form of a statement,
// such as "SET GLOBAL auto_attach = ON;". An empty map still gives M1 an answer, only without
// rows, so the check gets past the node lookup and meets a missing variable.
FakeReport& WithSync(FakeReport& report, const std::map<std::string, std::string>& vars) {
  Cluster(report, "h1", {{"M1", dravik::Role::Master}});
  std::vector<std::vector<std::string>> rows;
  for (const auto& [k, v] : vars) rows.push_back({"SET GLOBAL " + k + " = " + v + ";"});
  report.Data("h1", "syncVariables", util::Json::array({Answer("M1", {"Query"}, rows)}));
  return report;
}

TEST(MasterSyncVariableTest, AttachDelayAndAutoAttach) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    // Both checks share this signature, so a plain function pointer lets one table drive them.
    Results (*check)(schema::ReportReader&);
    Want want;
  } cases[] = {
      {"default delay", {{"attach_rebalance_delay_seconds", "120"}}, attachRebalanceDelayCheck, {}},
      {"a day", {{"attach_rebalance_delay_seconds", "86400"}}, attachRebalanceDelayCheck,
       {{Status::Warning, "attach_rebalance_delay_seconds sync variable is set to 86400. This may impact how quickly a leaf "
                          "will heal after a failover.\nIf you did not explicitly set this value, it is recommended that you "
                          "set attach_rebalance_delay_seconds to its default value by running\n'SET GLOBAL "
                          "attach_rebalance_delay_seconds = 120;' on the Master Aggregator node."}}},
      {"ten minutes", {{"attach_rebalance_delay_seconds", "600"}}, attachRebalanceDelayCheck,
       {{Status::Warning, "attach_rebalance_delay_seconds sync variable is set to 600. Default value of this variable is "
                          "120.\nSetting this variable to a large value may impact how quickly a leaf will heal after a failover."}}},
      {"no delay", {}, attachRebalanceDelayCheck,
       {{Status::Failure, "could not parse attach_rebalance_delay_seconds variable value: strconv.ParseUint: parsing \"\": invalid syntax"}}},
      {"auto attach on", {{"auto_attach", "ON"}}, autoAttachCheck, {}},
      {"auto attach in lower case", {{"auto_attach", "on"}}, autoAttachCheck,
       {{Status::Warning, "The auto_attach sync variable value is set to \"on\" and is preventing the nodes from reattaching "
                          "after restart.\nIf you did not explicitly set this value, set auto_attach to the default value by "
                          "running\n'plenk-admin update-config --key auto_attach --value \"ON\"'"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // WithSync adds to the report it is given, so each case starts from a new one to keep out the
    // previous case's data.
    FakeReport report;
    WithSync(report, c.vars);
    EXPECT_EQ(Got(c.check(report.Reader())), c.want);
  }
  // Here the collected data exists but is an empty array: the host read succeeds, the lookup of M1
  // finds nothing, and the reason becomes "<nil>".
  FakeReport absent;
  Cluster(absent, "h1", {{"M1", dravik::Role::Master}}).Data("h1", "syncVariables", util::Json::array());
  EXPECT_EQ(Got(autoAttachCheck(absent.Reader())), (Want{{Status::Unavailable, "syncVariables unavailable on node M1: <nil>"}}));
  // An empty report stops at the master lookup, whose Skip result must come through unchanged. The
  // temporary FakeReport lives until the end of the full expression, long enough for the check to
  // read it.
  EXPECT_EQ(Got(attachRebalanceDelayCheck(FakeReport().Reader())),
            (Want{{Status::Skip, "Skipping the check as the report contains no information about the Master Aggregator"}}));
}

TEST(NodeVariablesTest, FailureDetectionAndInterpreterMode) {
  FakeReport report;
  Cluster(report, "h1", {{"M1", dravik::Role::Master}, {"L1"}, {"L2"}});
  // M1 has both recommended values, L1 has one "OFF" and one lower-case "on", and L2 lacks both
  // detection variables. That covers the silent, Failure and Unavailable outcomes in one report.
  report.Data("h1", "showVariables",
              ShowVariables({{"M1", {{"leaf_failure_detection", "ON"}, {"aggregator_failure_detection", "ON"}, {"interpreter_mode", "interpret_first"}}},
                             {"L1", {{"leaf_failure_detection", "OFF"}, {"aggregator_failure_detection", "on"}, {"interpreter_mode", "interpret_first"}}},
                             {"L2", {{"interpreter_mode", "compile"}}}}));
  // M1 adds nothing. For L1 and L2 the aggregator setting is expected before the leaf setting, so
  // the order of the recommended settings is part of what is checked.
  EXPECT_EQ(Got(failureDetectionOnCheck(report.Reader())),
            (Want{{Status::Failure, "aggregator_failure_detection is on on node h1:3306 (L1) (recommended: ON)"},
                  {Status::Failure, "leaf_failure_detection is OFF on node h1:3306 (L1) (recommended: ON)"},
                  {Status::Unavailable, "showVariables unavailable on node h1:3306 (L2): Unable to get variable 'aggregator_failure_detection'"},
                  {Status::Unavailable, "showVariables unavailable on node h1:3306 (L2): Unable to get variable 'leaf_failure_detection'"}}));
  // "compile" sorts before "interpret_first", so L2's paragraph leads although L2 was given last.
  // Within the second paragraph L1 comes before M1, following the order in which the nodes are
  // visited.
  EXPECT_EQ(Got(interpreterModeCheck(report.Reader())),
            (Want{{Status::Failure, "Inconsistent interpreter_mode configuration detected"},
                  {Status::Note, "compile interpreter mode on:\nh1:3306 (L2)\ninterpret_first interpreter mode on:\nh1:3306 (L1)\nh1:3306 (M1)"}}));
  // A single node on MBC is consistent, yet it must yield three results: the note on the common
  // mode, then the warning and the node list.
  FakeReport mbc;
  Cluster(mbc, "h1", {{"L1"}}).Data("h1", "showVariables", ShowVariables({{"L1", {{"interpreter_mode", "MBC"}}}}));
  EXPECT_EQ(Got(interpreterModeCheck(mbc.Reader())),
            (Want{{Status::Note, "interpreter mode MBC found on all nodes"},
                  {Status::Warning, "MBC interpreter_mode detected"},
                  {Status::Note, "MBC interpreter_mode on:\nh1:3306 (L1)"}}));
}

}  // namespace
}  // namespace report::checkers
