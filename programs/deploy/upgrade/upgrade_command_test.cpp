// The flag rules of `upgrade`, which hold before any host is contacted.
#include "programs/deploy/upgrade/upgrade_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "ops/upgrade/package_adapter.h"
#include "tests/support/program_session.h"

namespace traskel::programs::deploy::upgrade {
namespace {

using ::testing::HasSubstr;

// What an accepted command line ends with: its flags passed and the run went on to look for a
// master. The test compares it whole, so any rewording of the message has to be made here too.
const char* const kNoMaster =
    "refusing to upgrade a cluster with no master aggregator, make sure that a master aggregator exists in this "
    "cluster and it shows up in 'plenk-admin list-nodes' before continuing";

TEST(UpgradeCommand, FlagRulesComeBeforeAnyHostIsContacted) {
  struct Case {
    std::vector<std::string> args;
    // The full message, prefix included: conflicts between two flags of the command start with
    // "upgrade: ", while the clash of --online with --yes does not.
    std::string error;
  };
  // The second case breaks two rules at once, --version with --file-path and --online with --yes,
  // and expects the first error, which pins the order of the checks. The accepted --online case
  // leaves out --yes for the same reason, and "DEB" shows that the package format may be given in
  // capitals.
  const std::vector<Case> cases = {
      {{"--yes", "upgrade", "--version", "7.3", "--file-path", "/tmp/p.deb"},
       "upgrade: --version and --file-path may not be used together"},
      {{"--yes", "upgrade", "--online", "--version", "7.3", "--file-path", "/tmp/p.deb"},
       "upgrade: --version and --file-path may not be used together"},
      {{"--yes", "upgrade", "--online"},
       "the online upgrade is not available in non-interactive mode, arguments --online and --yes cannot be used "
       "together"},
      {{"--yes", "upgrade", "--internal-skip-upgrade-precheck", "--precheck-only"},
       "upgrade: --internal-skip-upgrade-precheck and --precheck-only may not be used together"},
      {{"--yes", "upgrade", "--file-path", "/tmp/p.deb", "--preinstalled-path", "/opt/quarneldb-server-7.3.5"},
       "upgrade: --file-path and --preinstalled-path may not be used together"},
      {{"--yes", "upgrade", "--version", "7.3", "--preinstalled-path", "/opt/quarneldb-server-7.3.5"},
       "upgrade: --version and --preinstalled-path may not be used together"},
      {{"--yes", "upgrade", "--force-package-format", "deb", "--preinstalled-path", "/opt/quarneldb-server-7.3.5"},
       "upgrade: --force-package-format and --preinstalled-path may not be used together"},
      // Accepted: they reach the cluster, which has no master here.
      {{"--yes", "upgrade", "--force-package-format", "DEB", "--file-path", "/tmp/p.deb"}, kNoMaster},
      {{"--yes", "upgrade", "--force-package-format", "rpm", "--version", "7.3"}, kNoMaster},
      {{"upgrade", "--online"}, kNoMaster},
      {{"--yes", "upgrade", "--preinstalled-path", "/opt/quarneldb-server-7.3.5"}, kNoMaster},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // Only `upgrade` is added to the root, so --yes, placed before it, is parsed as a flag of the
    // program.
    auto ran = tests::support::RunOnce(
        "plenk-deploy",
        [](model::env::Env& env, const cli::Root& root) {
          cli::AddCommand(root, Upgrade(env, ops::upgrade::NewDeployPackageCommands()));
        },
        {}, c.args);
    // Even accepted flags must end in an error; a run without one stops the whole test, whereas a
    // wrong message below lets the remaining cases run.
    ASSERT_TRUE(ran.err);
    EXPECT_EQ(ran.err.Message(), c.error);
  }
}

}  // namespace
}  // namespace traskel::programs::deploy::upgrade
