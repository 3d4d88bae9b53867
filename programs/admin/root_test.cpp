// The program's commands, in the order it makes and adds them (help lists
// them by name).
#include "programs/admin/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "cli/root.h"
#include "model/env/env.h"
#include "tests/support/bash_completion.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::admin {
namespace {

// The program's root with every command added.
class AdminRoot : public ::testing::Test {
 protected:
  // The Io manager is put in place before the commands are made. It reads from an empty input, and
  // its two outputs are separate writers, so that the test can read out_ without text from the
  // other one.
  AdminRoot() {
    env_.Io = base::io::NewManager(std::make_shared<base::core::StringReader>(""), out_,
                                   std::make_shared<base::core::StringWriter>());
    AddCommands(env_, root_);
  }
  // Kept as a member because the completion test reads the generated script back from it.
  std::shared_ptr<base::core::StringWriter> out_ = std::make_shared<base::core::StringWriter>();
  model::env::Env env_;
  // Declared after env_, because it is built with it. Members are destroyed in reverse order, so
  // the root and its commands go before the env that they refer to, as AddCommands demands. The
  // callback does no setup and returns an empty error, which means success.
  cli::Root root_ = cli::MakeRootCmd({"plenk-admin", "test", ""})(
      env_, [](model::env::Env&, model::env::EnvOptions&, const std::string&) { return base::core::Error(); });
};

TEST_F(AdminRoot, CommandsInTheirOrder) {
  const cli::Root& root = root_;
  // The first name, completion, isn't added by AddCommands: it comes with the root from
  // MakeRootCmd. The names after it follow the calls in AddCommands one for one, and the vectors
  // are compared whole, so an extra, missing or swapped command fails the test.
  EXPECT_EQ(root.CommandNames(), (std::vector<std::string>{"completion",
                                                           "create-node",
                                                           "delete-node",
                                                           "unregister-node",
                                                           "describe-node",
                                                           "list-nodes",
                                                           "start-node",
                                                           "stop-node",
                                                           "snapshot-database",
                                                           "register-node",
                                                           "restart-node",
                                                           "enable-nodes-autostart",
                                                           "disable-nodes-autostart",
                                                           "enable-systemd-client",
                                                           "enable-high-availability",
                                                           "update-node-basedir",
                                                           "add-aggregator",
                                                           "add-leaf",
                                                           "bootstrap-aggregator",
                                                           "remove-aggregator",
                                                           "remove-leaf",
                                                           "change-root-password",
                                                           "update-config",
                                                           "show-aggregators",
                                                           "show-leaves",
                                                           "show-cluster",
                                                           "optimize",
                                                           "query",
                                                           "put-file",
                                                           "validate-backup",
                                                           "create-backup",
                                                           "restore-backup",
                                                           "delete-backup",
                                                           "list-backups",
                                                           "summarize-backups",
                                                           "configure-monitoring",
                                                           "start-monitoring",
                                                           "stop-monitoring",
                                                           "sync-ldap",
                                                           "dump"}));
}

// Flags that nothing refuses to leave out, but that a command is of no use
// without, are what the completion offers first; the flags the parser
// requires are offered so as well.
TEST_F(AdminRoot, CompletionOffersTheFlagsACommandNeedsFirst) {
  // An error converts to true, so ASSERT_FALSE demands success. It ends the test at once on
  // failure, since the checks below would be of no use without a script.
  ASSERT_FALSE(cli::ExecuteAndClose(env_, root_, {"completion", "bash"}));
  tests::support::TempDir dir;
  const std::string script = dir / "plenk-admin.bash";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before bash reads it; a named stream could still hold part of the script in its buffer.
  std::ofstream(script) << out_->str();
  struct Case {
    // Each line ends in '', an empty word, so that no typed letters narrow what is offered.
    std::string line;
    // The whole output is compared, including the final line feed, so any further flag offered at
    // this stage fails the case.
    std::string offered;
  };
  // The put-file case has --host already given and still expects both path flags, on one line and
  // separated by a space. It shows that a flag which was given isn't offered again while others
  // are needed.
  for (const Case& c : std::vector<Case>{
           {"plenk-admin update-config ''", "--key\n"},
           {"plenk-admin query ''", "--sql\n"},
           {"plenk-admin put-file --host h1 ''", "--source-path --target-path\n"},
       }) {
    // EXPECT lets the remaining cases run after a failure, and the line is added to the message to
    // tell which case it was.
    EXPECT_EQ(tests::support::BashCompletes(script, "plenk-admin", c.line), c.offered) << c.line;
  }
  // Once given, the rest of the command's flags follow.
  EXPECT_THAT(tests::support::BashCompletes(script, "plenk-admin", "plenk-admin update-config --key k ''"),
              ::testing::HasSubstr("--value"));
  // The quoted statement contains a space and must count as the single value of --sql. Only a part
  // of the output is checked here, so new flags on the command don't break the test.
  EXPECT_THAT(tests::support::BashCompletes(script, "plenk-admin", "plenk-admin query --sql 'select 1' ''"),
              ::testing::HasSubstr("--host"));
}

}  // namespace
}  // namespace traskel::programs::admin
