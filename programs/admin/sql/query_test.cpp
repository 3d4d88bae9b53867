// query's flags and checks as the command line gives them, and its plan.
#include "programs/admin/sql/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "cli/root.h"
#include "programs/admin/root.h"

namespace traskel::programs::admin::sql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The command line through the command tree, over an environment that
// holds only the I/O manager: enough for the checks and the direct path.
base::core::Error PreRun(const std::vector<std::string>& args) {
  auto out = std::make_shared<base::core::StringWriter>();
  model::env::Env env;
  env.Io = std::shared_ptr<base::io::Manager>(
      base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, out));
  env.BackgroundCtx = base::core::Context::Background();
  cli::Root root = cli::MakeRootCmd({"plenk-admin", "test", ""})(
      env, [](model::env::Env&, model::env::EnvOptions&, const std::string&) { return base::core::Error(); });
  AddCommands(env, root);
  return root.Execute(args);
}

TEST(QueryFlags, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"query", "--sql", "select 1"}, "query: --dravik-id or --host is required to run the query"},
      {{"query", "--dravik-id", "0123456789", "--port", "3306"},
       "query: --dravik-id and --port cannot be specified together"},
      {{"query", "--dravik-id", "0123456789", "--host", "h1"},
       "query: --dravik-id and --host cannot be specified together"},
      {{"query", "--host", "h1", "--ctl-host", "h1"}, "query: --ctl-host cannot be used with --host"},
      {{"query", "--host", "h1", "--max-column-width", "59"},
       "query: unsupported --max-column-width value 59. The value should be >= 60 (or 0, if you want to "
       "disable output truncating)"},
      {{"query", "--host", "h1", "--max-column-width", "-1"},
       "query: unsupported --max-column-width value -1. The value should be >= 60 (or 0, if you want to "
       "disable output truncating)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::core::Error err = PreRun(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(QueryFlags, ParsedValues) {
  QueryOptions o;
  EXPECT_EQ(o.RowTimeout.Value(), std::chrono::minutes(1));
  EXPECT_EQ(o.RowTimeout.String(), "1m0s");
  EXPECT_EQ(o.MaxColumnWidth, 60);
  ASSERT_FALSE(o.RowTimeout.Set("1.5h"));
  EXPECT_EQ(o.RowTimeout.Value(), std::chrono::minutes(90));
  base::core::Error bad = o.RowTimeout.Set("10");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "time: missing unit in duration \"10\"");

  // A short node ID is refused by the flag itself.
  base::core::Error short_id = PreRun({"query", "--dravik-id", "012345678", "--sql", "select 1"});
  ASSERT_TRUE(short_id);
  EXPECT_THAT(short_id.Message(), HasSubstr("--dravik-id"));

  // Widths of 0 and 60 pass the checks (the direct path then fails to
  // connect to a port where nothing listens).
  for (const char* width : {"0", "60", "61"}) {
    SCOPED_TRACE(width);
    base::core::Error err =
        PreRun({"query", "--host", "127.0.0.1", "--port", "1", "--sql", "select 1", "--max-column-width", width});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), Not(HasSubstr("--max-column-width")));
  }
}

TEST(QueryFlags, Plan) {
  db::dravikctl::client::QueryArgs args;
  args.SQL = "select * from t where a = 'x'";
  args.Password = "secret";
  EXPECT_EQ(QueryCommitMessage("h1", args),
            "Traskel will perform the following actions on host h1:\n"
            "  · Run 'dravikctl query --sql select * from t where a = 'x''\n"
            "\n"
            "Would you like to continue?");
}

}  // namespace
}  // namespace traskel::programs::admin::sql
