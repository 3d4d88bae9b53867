// The long help of the commands that list a registry: the command's first
// line, the heading, the registry's table without its common indentation,
// then the examples.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/textwrap/textwrap.h"
#include "cli/root.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/checker_registry.h"
#include "programs/report/check.h"
#include "programs/report/collect.h"
#include "programs/report/collect_kube.h"
#include "programs/report/collect_local.h"
#include "programs/report/root.h"

namespace traskel::programs::report {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds each command and checks its long help twice: first the exact opening, up to the start of
// the first example, then single rows of the table. The row checks catch a mixed-up registry,
// which the opening alone would miss if two registries printed the same table.
TEST(RegistryHelpTest, EachCommandListsItsRegistryUnderItsHeading) {
  model::env::Env env;
  const std::string collectors_heading = "Available collectors (some collectors are excluded by default):";
  const std::string collectors = ops::report::collectors::Registry()->Help();
  const std::string with_kube = ops::report::collectors::RegistryWithKubeCollectors()->Help();
  struct Case {
    cli::Command command;
    std::string first_line, heading, table;
    // A row only this table has, and one it must not have.
    std::string listed, absent;
  };
  // The listed and absent names are chosen to tell the registries apart: "showPods" appears with
  // the kube collectors and not in the plain collector table, while "procFs" is a collector and
  // "orchestratorProcesses" a checker.
  const std::vector<Case> cases = {
      {CollectLocal(env), "Build a diagnostics report for the local host.", collectors_heading, collectors, "procFs",
       "showPods"},
      {Collect(env, "/bin/true"), "Build a diagnostics report for the cluster.", collectors_heading, collectors,
       "procFs", "showPods"},
      {CollectAndCheck(env, "/bin/true"), "Build a diagnostics report for the cluster and check it for issues",
       collectors_heading, collectors, "procFs", "showPods"},
      {CollectKube(env, "/bin/true"), "Build a diagnostics report for the kube cluster.", collectors_heading, with_kube,
       "showPods", "orchestratorProcesses"},
      {Check(env), "Checks the provided report for issues.",
       "Available Checkers:", ops::report::driver::CheckerRegistry()->Help(), "orchestratorProcesses", "procFs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.Spec.Use);
    // Ends the test when no help maker is set, because the next line calls it.
    ASSERT_TRUE(c.command.Spec.MakeLongHelp);
    const std::string help = c.command.Spec.MakeLongHelp();
    EXPECT_THAT(help, StartsWith(c.first_line + "\n\n" + c.heading + "\n\n" + base::text::textwrap::Dedent(c.table) +
                                 "\n\nExamples:\n\n# "));
    // Cuts the text before the examples, so a name mentioned in an example cannot satisfy or upset
    // the row checks below.
    const std::string table = help.substr(0, help.find("\n\nExamples:"));
    // The bar and the trailing space pin the whole cell: "| procFs " would not match a row for a
    // longer name such as "procFsExtra".
    EXPECT_THAT(table, HasSubstr("| " + c.listed + " "));
    EXPECT_THAT(table, Not(HasSubstr("| " + c.absent + " ")));
  }
}

// The commands in the order the program makes and adds them (help lists
// them by name).
TEST(ReportRootTest, CommandsInTheirOrder) {
  model::env::Env env;
  // The callback passed here does nothing and reports success; the test builds the command tree
  // without running a command.
  cli::Root root = cli::MakeRootCmd({"plenk-report", "test", ""})(
      env, [](model::env::Env&, model::env::EnvOptions&, const std::string&) { return base::core::Error(); });
  // "completion" comes first in the expected list although this call does not add it: it is
  // already on the root. The call also stores "/bin/true" in ExecutablePath(), where it stays for
  // later tests in the same process.
  AddCommands(env, root, "/bin/true");
  EXPECT_EQ(root.CommandNames(),
            (std::vector<std::string>{"completion", "collect-local", "collect", "collect-kube", "check",
                                      "collect-and-check", "calibrate", "calibrate-blob-storage", "send-alert"}));
}

}  // namespace
}  // namespace traskel::programs::report
