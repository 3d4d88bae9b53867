// The topology commands' flag handling, parsed and checked as plenk-admin
// does it, over an environment without hosts: everything here is refused
// before any host is contacted.
#include "programs/admin/topology/topology.h"
#include "programs/admin/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/stream.h"
#include "base/io/manager.h"

namespace traskel::programs::admin::topology {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs one command line through a fresh root and returns its error. init_error is what the step
// that sets up the environment reports, so a test can tell from the message whether that step was
// reached; left empty, setup succeeds. Input is empty and the session not interactive, so nothing
// waits for an answer.
base::core::Error Admin(const std::vector<std::string>& args, base::core::Error init_error = {}) {
  model::env::Env env;
  env.Io =
      base::io::NewManager(std::make_shared<base::core::StringReader>(""), std::make_shared<base::core::StringWriter>(),
                           std::make_shared<base::core::StringWriter>());
  env.Io->SetInteractive(false);
  cli::Root root = cli::MakeRootCmd({"plenk-admin", "test", ""})(
      env, [init_error](model::env::Env&, model::env::EnvOptions&, const std::string&) { return init_error; });
  AddCommands(env, root);
  return root.Execute(args);
}

// Setup succeeds in all these cases, so the error comes from the checks on the flags. The whole
// message is compared, including whether it starts with the command's name, which differs between
// commands.
TEST(TopologyFlags, RefusedBeforeAnyHost) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"add-aggregator", "--port", "3306"}, "add-aggregator: --port has to be specified with a --host"},
      {{"add-leaf", "--port", "3306", "-p", "x"}, "add-leaf: --port has to be specified with a --host"},
      {{"add-leaf", "--dravik-id", "0123456789", "--port", "3306"},
       "--dravik-id and --port cannot be specified together"},
      {{"add-aggregator", "--dravik-id", "0123456789", "--host", "h1", "--port", "3306"},
       "--dravik-id and --port cannot be specified together"},
      {{"bootstrap-aggregator"}, "required flag(s) \"dravik-id\" not set"},
      {{"bootstrap-aggregator", "--force"}, "required flag(s) \"dravik-id\" not set"},
      {{"remove-aggregator", "--port", "3306"},
       "remove-aggregator: --dravik-id or --host is required specify a node to remove"},
      {{"remove-leaf", "--force"}, "remove-leaf: --dravik-id or --host is required specify a node to remove"},
      {{"remove-aggregator", "--dravik-id", "0123456789", "--port", "3306"},
       "remove-aggregator: --dravik-id and --port cannot be specified together"},
      {{"remove-leaf", "--dravik-id", "0123456789", "--host", "h2", "--port", "3307"},
       "remove-leaf: --dravik-id and --port cannot be specified together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    base::core::Error err = Admin(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(TopologyFlags, ShortIDsAndBadPortsAreParseErrors) {
  // Nine characters after trimming are one short, for every command that
  // takes a node ID.
  for (const char* command : {"add-aggregator", "add-leaf", "bootstrap-aggregator", "remove-aggregator",
                              "remove-leaf"}) {
    SCOPED_TRACE(command);
    // The text has 11 characters with its blanks and 9 without, so a length check made before
    // trimming would let it pass the minimum of 10. Setup would report "not reached", which shows
    // that the value is refused while parsing.
    base::core::Error err = Admin({command, "--dravik-id", " 012345678 "}, base::core::MakeError("not reached"));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("dravik-id must be at least 10 characters"));
  }
  // 65536 is one above the largest port, 65535.
  base::core::Error err =
      Admin({"remove-leaf", "--host", "h2", "--port", "65536"}, base::core::MakeError("not reached"));
  ASSERT_TRUE(err);
  // The wording of the port error is left open; what matters is that parsing failed before setup
  // ran.
  EXPECT_THAT(err.Message(), Not(HasSubstr("not reached")));
}

// Both errors are possible here, and the one from setup wins. With a setup that succeeds, the same
// command line gives the "required flag(s)" message in the table above, so a missing ID is noticed
// later than a malformed one.
TEST(TopologyFlags, RequiredIDIsCheckedAfterTheEnvironment) {
  base::core::Error err = Admin({"bootstrap-aggregator"}, base::core::MakeError("no config"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no config");
}

}  // namespace
}  // namespace traskel::programs::admin::topology
