// The listings against the test world's simulated dravikctl, installed in a
// temporary directory of this machine with one master aggregator that
// reports running.
#include "ops/report/query/query.h"

#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/core/stream.h"
#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "db/dravikctl/client/client.h"
#include "host/connection/connection.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::query {
namespace {

using ::testing::HasSubstr;

// Used both to create the simulated node and as the target of the queries. The two must agree, or
// the query goes to a node that does not exist.
const std::string kMaster = "MA00000000000000000000000000000000000001";

std::string SimDir() { return tests::support::SourceDir() + "/tests/world/dravikctl"; }

// Runs a program to its end. Both output streams go into one buffer, and on failure that text is
// attached to the error, so a failed setup step can show what the tool printed.
base::core::Error RunTool(const base::proc::Commander& comm, const std::string& program,
                          const std::vector<std::string>& args) {
  base::proc::CmdPtr cmd = comm(base::core::Context::Background(), program, args);
  auto out = std::make_shared<base::core::StringWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(out);
  base::proc::RunResult result = cmd->Run();
  return result.err ? base::core::Wrap(result.err, out->str()) : base::core::Error();
}

// Brackets keep the names apart, so one string comparison checks count, order and spelling.
std::string Names(const std::vector<Database>& dbs) {
  std::string out;
  for (const auto& db : dbs) out += "[" + db.Name + "]";
  return out;
}

class QueryTest : public ::testing::Test {
 protected:
  // The order matters: init-host prepares the settings that the later steps are given, install
  // puts the tool where the client looks for it, and the Python code fills the simulated cluster
  // before a query runs.
  void SetUp() override {
    comm_ = base::proc::NewCommander({base::proc::Execer});
    // A user id without an entry in the user database gives a null pointer, for example in some
    // containers. The number then serves as the user name.
    struct passwd* pw = getpwuid(geteuid());
    std::string user = pw ? pw->pw_name : std::to_string(geteuid());
    base::core::Error init = Sim({"init-host", "--settings", Settings(), "--config", dir_ / "etc/dravikctl.hcl",
                                  "--user", user, "hostname=\"simhost\""});
    ASSERT_FALSE(init) << init.Message();
    ASSERT_FALSE(Sim({"install", "--bin", dir_ / "bin/dravikctl", "--settings", Settings()}));
    // The last database name passes two levels of escaping. C++ turns te\\\\b\\'s into te\\b\'s,
    // and Python reads that as te\b's, so the stored name holds one backslash and one single
    // quote.
    ASSERT_FALSE(Python("control.add_node(S, '" + kMaster +
                        "', 3306, join='Master', processState='Running')\n"
                        "control.add_database(S, 'app', partitions=1, tables=[{'name': 't1'}, {'name': 't2'}],"
                        " views=[{'name': 'v'}], procedures=[{'name': 'p'}], functions=[{'name': 'f'}],"
                        " pipelines=[{'name': 'pl', 'state': 'Running'}])\n"
                        "control.add_database(S, 'nothing', partitions=1)\n"
                        "control.add_database(S, 'q\"uo`te\\\\b\\'s', partitions=1, tables=[{'name': 'odd'}],"
                        " pipelines=[{'name': 'op'}])\n"));
    conn_ = host::connection::Local(comm_, std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
    // The client is built from the connection and a raw pointer into streams_, and env_ holds a
    // raw pointer to the client. The members are declared in that order, so client_ is destroyed
    // before streams_ and conn_.
    client_ = std::make_unique<db::dravikctl::client::Client>(
        db::dravikctl::client::New(*conn_, {dir_ / "bin/dravikctl", dir_ / "etc/dravikctl.hcl", streams_.io.get()}));
    env_.Ctl = client_.get();
    node_.DravikID = kMaster;
  }

  std::string Settings() { return dir_ / "settings.json"; }
  base::core::Error Sim(std::vector<std::string> args) { return RunTool(comm_, SimDir() + "/dravik-sim", args); }
  // Puts a prologue before the code that imports the simulator's control module and sets S to the
  // settings path, so callers can use both names directly.
  base::core::Error Python(const std::string& code) {
    return RunTool(comm_, "/usr/bin/python3",
               {"-c", "import sys\nsys.path.insert(0, '" + SimDir() + "')\nfrom dravik_sim import control\nS = '" +
                          Settings() + "'\n" + code});
  }

  tests::support::TempDir dir_;
  base::proc::Commander comm_;
  base::io::testing::Streams streams_;
  std::shared_ptr<host::connection::LocalConnection> conn_;
  std::unique_ptr<db::dravikctl::client::Client> client_;
  schema::CollectorEnv env_;
  Node node_;
  base::core::ContextPtr ctx_ = base::core::Context::Background();
};

TEST_F(QueryTest, ListingsOfTheCluster) {
  // The same name as the one stored in SetUp, here with only the C++ level of escaping.
  const std::string odd = "q\"uo`te\\b's";
  auto dbs = Databases(ctx_, env_, node_);
  ASSERT_TRUE(dbs.ok()) << dbs.error().Message();
  // The schemas cluster and information_schema are missing here and appear only in the full list
  // below.
  EXPECT_EQ(Names(*dbs), "[app][nothing][" + odd + "]");
  auto all = AllDatabases(ctx_, env_, node_);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(Names(*all), "[app][cluster][information_schema][nothing][" + odd + "]");

  auto tables = Tables(ctx_, env_, node_, "app");
  ASSERT_TRUE(tables.ok()) << tables.error().Message();
  // Two tables and one view, which comes last.
  ASSERT_EQ(tables->size(), 3u);
  EXPECT_EQ((*tables)[0].Name, "t1");
  EXPECT_EQ((*tables)[2].Name, "v");
  // A database without tables is a success with an empty list, not an error.
  auto none = Tables(ctx_, env_, node_, "nothing");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // Quotes, backquotes and backslashes in a name stay inside its literal.
  auto odd_tables = Tables(ctx_, env_, node_, odd);
  ASSERT_TRUE(odd_tables.ok()) << odd_tables.error().Message();
  ASSERT_EQ(odd_tables->size(), 1u);
  EXPECT_EQ((*odd_tables)[0].Name, "odd");
  // Pasted between plain quotes, this name would close the literal and make the condition
  // TABLE_SCHEMA = 'x' or TABLE_SCHEMA = 'app', which returns the three rows of app. Escaped, it
  // is one odd name that matches nothing.
  auto injected = Tables(ctx_, env_, node_, "x' or TABLE_SCHEMA = 'app");
  ASSERT_TRUE(injected.ok()) << injected.error().Message();
  EXPECT_TRUE(injected->empty());

  auto routines = Routines(ctx_, env_, node_, "app");
  ASSERT_TRUE(routines.ok()) << routines.error().Message();
  ASSERT_EQ(routines->size(), 2u);
  EXPECT_EQ((*routines)[0].Name, "p");
  EXPECT_EQ((*routines)[0].Type, "PROCEDURE");
  EXPECT_EQ((*routines)[1].Type, "FUNCTION");

  auto pipelines = Pipelines(ctx_, env_, node_, "app");
  ASSERT_TRUE(pipelines.ok()) << pipelines.error().Message();
  ASSERT_EQ(pipelines->size(), 1u);
  EXPECT_EQ((*pipelines)[0].Name, "pl");
  EXPECT_EQ((*pipelines)[0].State, "Running");
  auto odd_pipelines = Pipelines(ctx_, env_, node_, odd);
  ASSERT_TRUE(odd_pipelines.ok());
  ASSERT_EQ(odd_pipelines->size(), 1u);
  // SetUp gave this pipeline no state, so the value is the simulator's default.
  EXPECT_EQ((*odd_pipelines)[0].State, "Stopped");
}

TEST_F(QueryTest, MissingColumnsAndFailures) {
  // The injected answer succeeds but has no ROUTINE_TYPE column, so Type must come back empty. It
  // applies once and is used up by the next call.
  ASSERT_FALSE(Sim({"inject", "--settings", Settings(),
                    R"({"match": {"subcommand": "query", "sqlContains": "information_schema.routines"},)"
                    R"( "times": 1, "exitStatus": 0, "stdout": "{\"columns\": [\"ROUTINE_NAME\"], \"rows\": [{\"ROUTINE_NAME\": \"p\"}]}\n"})"}));
  auto routines = Routines(ctx_, env_, node_, "app");
  ASSERT_TRUE(routines.ok()) << routines.error().Message();
  ASSERT_EQ(routines->size(), 1u);
  EXPECT_EQ((*routines)[0].Name, "p");
  EXPECT_EQ((*routines)[0].Type, "");

  // This rule matches any query, but only once. Pipelines uses it up, so the last check reaches
  // the simulator itself.
  ASSERT_FALSE(Sim({"inject", "--settings", Settings(),
                    R"({"match": {"subcommand": "query"}, "times": 1, "exitStatus": 1, "stderr": "Error 1146: Table 'information_schema.PIPELINES' doesn't exist\n"})"}));
  auto failed = Pipelines(ctx_, env_, node_, "app");
  ASSERT_FALSE(failed.ok());
  // What the tool printed on stderr has to reach the caller inside the error message.
  EXPECT_THAT(failed.error().Message(), HasSubstr("Error 1146"));

  // Here the failure comes from the unknown node and not from an injected answer.
  Node stranger;
  stranger.DravikID = "NOSUCHNODE";
  EXPECT_FALSE(Databases(ctx_, env_, stranger).ok());
}

}  // namespace
}  // namespace traskel::ops::report::query
