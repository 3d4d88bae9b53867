// The two forms of one command line description: what the run sends and
// what a plan shows, where a password, a renamed or left-out flag and the
// plan's own order must each land on their side only.
#include "db/dravikctl/client/invocation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace traskel::db::dravikctl::client {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Each case is checked in three forms: Argv with the sealed text handed in, PlanText and RunText.
// Only Argv is given the sealed text, so both shown forms have to come out complete without it.
TEST(Invocation, RunAndPlanForms) {
  struct Case {
    std::string name;
    Invocation line;
    std::vector<std::string> argv;  // with the password sealed as "SEALED"
    std::string plan;
    // The words of argv in the same order, with the password's value masked. The plan may differ
    // from them in flag names, in the words it holds and in their order.
    std::string run_text;
  };
  // These records are filled by position, so a field added or moved in their declarations shifts
  // the values here, and may still compile where the types happen to fit.
  QueryArgs query{"AB12", "SELECT 1", "app", "secret", {}, true, 0};
  ChangeRootPasswordArgs change{{"A"}, false, "new", true};
  RegisterNodeArgs reg{"/n.cnf", "", "", "", "", 0, "", "OFF", "pw", true, true};
  const std::vector<Case> cases = {
      {"a password is sealed in the run and masked elsewhere",
       AddAggregatorLine({"h", 3306, "", "pw"}),
       {"add-aggregator", "--host", "h", "--port", "3306", "--secure-password", "SEALED"},
       "add-aggregator --host h --port 3306 --password ●●●●●●",
       "add-aggregator --host h --port 3306 --secure-password ●●●●●●"},
      {"a clear password is sent as it is and shown masked", QueryLine(query),
       {"query", "--dravik-id", "AB12", "--sql", "SELECT 1", "--password", "secret", "--user", "app"},
       "query --dravik-id AB12 --sql SELECT 1 --password ●●●●●● --user app",
       "query --dravik-id AB12 --sql SELECT 1 --password ●●●●●● --user app"},
      {"the plan keeps the flag's own name when the run renames it",
       ChangeRootPasswordLine(change).RenameInRun("--fix-secure-key", "--reset-encryption-key"),
       {"change-root-password", "--dravik-id", "A", "--reset-encryption-key", "--secure-password", "SEALED"},
       "change-root-password --dravik-id A --password ●●●●●● --fix-secure-key",
       "change-root-password --dravik-id A --reset-encryption-key --secure-password ●●●●●●"},
      {"a flag the run leaves out stays in the plan; a run-only one stays out of it",
       RegisterNodeLine(reg).LeaveOutOfRun("--ssl-fips-mode"),
       {"register-node", "--dravik-config", "/n.cnf", "--secure-password", "SEALED", "--force",
        "--read-only-cnf"},
       "register-node --dravik-config /n.cnf --password ●●●●●● --ssl-fips-mode OFF --force",
       "register-node --dravik-config /n.cnf --secure-password ●●●●●● --force --read-only-cnf"},
      {"a word under the plan's own condition", BootstrapAggregatorLine({"h", ""}),
       {"bootstrap-aggregator", "--host", "h"}, "bootstrap-aggregator --host h --dravik-id ",
       "bootstrap-aggregator --host h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ElementsAreArray compares order as well as content, so a flag that moves within the run
    // fails here even when no word is lost.
    EXPECT_THAT(c.line.Argv("SEALED"), ElementsAreArray(c.argv));
    EXPECT_EQ(c.line.PlanText(), c.plan);
    EXPECT_EQ(c.line.RunText(), c.run_text);
    // A second guard beside the exact comparisons: whatever a case expects, neither the sealed
    // text nor the clear password of the query case may be in a shown form.
    for (const std::string& shown : {c.line.PlanText(), c.line.RunText()}) {
      EXPECT_THAT(shown, Not(HasSubstr("SEALED")));
      EXPECT_THAT(shown, Not(HasSubstr("secret")));
    }
  }
}

TEST(Invocation, FlagsNamedFirstLeadTheRunText) {
  UpdateConfigArgs args;
  args.Key = "k";
  args.Value = "v";
  args.Global = true;
  const Invocation line = UpdateConfigLine(args);
  // The switch goes by two names, --set-global in the run and --global in the plan. RunText puts
  // it last unless it is named in the list, which moves it ahead of --key and leaves the others in
  // their order. The name given there is the run's, not the plan's.
  EXPECT_EQ(line.RunText(), "update-config --key k --value v --set-global");
  EXPECT_EQ(line.RunText({"--set-global"}), "update-config --set-global --key k --value v");
  EXPECT_EQ(line.PlanText(), "update-config --key k --value v --global");
}

}  // namespace
}  // namespace traskel::db::dravikctl::client
