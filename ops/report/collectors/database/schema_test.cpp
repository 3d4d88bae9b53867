// The schema dumps, the data skew statement and the table statistics files
// against the simulated cluster: the exact text of a dump per server
// version, what reaches the nodes, and the files the master writes.
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/env/env.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/helpers/helpers_testing.h"
#include "tests/support/sim_world.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::collectors::database {
namespace {

using helpers::Body;
using helpers::SimNode;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;

// The slashes would split a path if the name were used as it stands, so the tests expect
// `a%2F..%2Fb` in entry names while statements and dump texts carry the raw name.
const std::string kDotDotDatabase = "a/../b";

// h1: the master and a leaf; h2: a child aggregator; h3: a leaf alone.
class SchemaAndStatisticsTest : public ::testing::Test {
 protected:
  // One simulated cluster serves the whole suite, so a test that changes it has to put it back:
  // injected rules are cleared in TearDown, and a changed server version is restored by the test
  // that set it.
  static void SetUpTestSuite() {
    world_ = new tests::support::SimWorld();
    // The names and texts are picked for their edge cases: the backtick in `we``ird` has to be
    // doubled in SQL, and the pipeline carries a credential that has to come out masked.
    Json app = {
        {"name", "app"},
        {"partitions", 2},
        {"tables", {{{"name", "t"}, {"create", "CREATE TABLE `t` (`a` int)"}},
                    {{"name", "we`ird"}, {"create", "CREATE TABLE `we``ird` (`b` int)"}}}},
        {"views", {{{"name", "v"}, {"create", "CREATE VIEW `v` AS SELECT 1"}}}},
        {"procedures", {{{"name", "p"}, {"create", "CREATE PROCEDURE p() AS BEGIN END"}}}},
        {"functions", {{{"name", "f"}, {"create", "CREATE FUNCTION f() RETURNS int AS BEGIN RETURN 1; END"}}}},
        {"pipelines",
         {{{"name", "pl"},
           {"create", R"(CREATE PIPELINE pl AS LOAD DATA S3 'b' CREDENTIALS '{"aws_secret_access_key": "pw-1"}' INTO TABLE t)"}}}}};
    // Table `t` gets two statistics rows, 6000 and 14000, so the skew test can work with a mean of
    // 10000 and a distance of 4000 on both sides. The row for `small`, with 10 rows in it, is
    // there to be absent from that result.
    Json spec = {
        {"hosts",
         {{{"name", "h1"}, {"nodes", {helpers::SimNode("m", 3306, "Master"), helpers::SimNode("l1", 3308, "Leaf")}}},
          {{"name", "h2"}, {"nodes", {helpers::SimNode("a", 3306, "Aggregator")}}},
          {{"name", "h3"}, {"nodes", {helpers::SimNode("l2", 3306, "Leaf")}}}}},
        {"databases",
         {app,
          {{"name", "empty"}, {"partitions", 2}},
          {{"name", kDotDotDatabase}, {"partitions", 2}, {"tables", {{{"name", "t2"}}}}}}},
        {"patch",
         {{"views",
           {{"TABLE_STATISTICS",
             {{{"DATABASE_NAME", "app"}, {"TABLE_NAME", "t"}, {"ROWS", "6000"}, {"MEMORY_USE", "10"}},
              {{"DATABASE_NAME", "app"}, {"TABLE_NAME", "t"}, {"ROWS", "14000"}, {"MEMORY_USE", "30"}},
              {{"DATABASE_NAME", "app"}, {"TABLE_NAME", "small"}, {"ROWS", "10"}, {"MEMORY_USE", "1"}}}}}}}}};
    std::string err = world_->Start(spec);
    ASSERT_EQ(err, "");
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  // Rules live in the shared cluster, not in the fixture object, so a rule left behind would make
  // statements of the next test fail.
  void TearDown() override {
    for (const char* host : {"h1", "h2", "h3"}) world_->Control(host, "clear-inject");
  }

  static std::string ID(const std::string& key) { return world_->ID(key); }
  static std::string Short(const std::string& key) { return ID(key).substr(0, 10); }
  static const char* NodeOf(const std::string& host) { return host == "h1" ? "m" : host == "h2" ? "a" : "l2"; }
  // Runs one collector as if on `host`. The statements recorded so far are taken and dropped
  // first, so a TakeStatements after this call shows what this run sent and nothing from an
  // earlier run.
  schema::CollectResult Run(const schema::Collector& c, const std::string& host) {
    world_->TakeStatements(host);
    schema::CollectorEnv env;
    env.Ctl = world_->Connector(NodeOf(host)).Ctl.get();
    env.Fs = fs_.get();
    env.Paths = &paths_;
    return c.Collect(base::core::Context::Background(), env, {});
  }
  // Adds a rule that answers matching statements in the node's place: `match` picks them by a
  // piece of their SQL, and the exit status, stdout and stderr are what the collector then sees.
  // The function returns void because ASSERT_EQ leaves it with a plain return.
  static void Inject(const std::string& host, const Json& rule) {
    ASSERT_EQ(world_->Control(host, "inject", {rule.dump()}), "");
  }
  static std::vector<std::string> Paths(const schema::CollectResult& r) {
    std::vector<std::string> paths;
    for (const auto& f : r.Output->Files) paths.push_back(f.Path);
    return paths;
  }
  // Lists what a collector left in the session directory, without the two entries that readdir
  // reports for the directory itself and its parent. A directory that does not open gives an empty
  // list.
  std::vector<std::string> SessionDirEntries() {
    std::vector<std::string> names;
    DIR* d = opendir(session_.path().c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    if (d != nullptr) closedir(d);
    return names;
  }

  static tests::support::SimWorld* world_;
  // GoogleTest builds a new fixture object for each test, so the directory is fresh every time,
  // unlike the static `world_`. It must stay declared above `paths_`, whose initializer reads
  // `session_.path()` and would otherwise run before the directory object exists.
  tests::support::TempDir session_;
  model::env::Paths paths_{.SessionDir = session_.path()};
  std::unique_ptr<base::fs::Fs> fs_ = base::fs::NewOsFs();
};
tests::support::SimWorld* SchemaAndStatisticsTest::world_ = nullptr;

const std::string kHeader = "-- Database: `app`\n\n-- CREATE DATABASE IF NOT EXISTS `app`;\n\n-- USE `app`;\n\n";
// The comment lines carry names raw, so `we`ird` has a single backtick there and a doubled one in
// its statement. A view is listed among the tables: its lone `;` comes before the CREATE VIEW
// text, while a table has it after its statement.
const std::string kTables =
    "-- Table: `app`.`t`\nCREATE TABLE `t` (`a` int);\n\n;\n\n"
    "-- Table: `app`.`we`ird`\nCREATE TABLE `we``ird` (`b` int);\n\n;\n\n"
    "-- Table: `app`.`v`\n;\n\nCREATE VIEW `v` AS SELECT 1;\n\n";
// The value `pw-1` of the fixture is replaced by five asterisks, and the rest of the statement,
// including the key in front of it, must come through unchanged.
const std::string kPipeline =
    "-- Pipeline: `app`.`pl`\n"
    R"(CREATE PIPELINE pl AS LOAD DATA S3 'b' CREDENTIALS '{"aws_secret_access_key": "*****"}' INTO TABLE t;)"
    "\n\n";

// Runs the same dump under four server versions. The table and pipeline parts must be identical in
// each, and the routines part alone may differ: 8.1.30 also dumps the function, the older ones
// stop at the procedure.
TEST_F(SchemaAndStatisticsTest, SchemaDumpFollowsTheServerVersion) {
  struct Case {
    std::string version;
    std::string routines;  // the text between the tables and the pipeline
  } cases[] = {
      {"8.1.30",
       "-- Procedure: `app`.`p`\nDELIMITER // \nCREATE PROCEDURE p() AS BEGIN END\n//\nDELIMITER ;\n\n"
       "-- Function: `app`.`f`\nDELIMITER // \nCREATE FUNCTION f() RETURNS int AS BEGIN RETURN 1; END\n//\n"
       "DELIMITER ;\n\n"},
      // SHOW PROCEDURES: procedures only, their name and text in the columns of the version.
      {"7.0.0-rc1", "-- Procedure: `app`.`p`\nDELIMITER // \nCREATE PROCEDURE p() AS BEGIN END\n//\nDELIMITER ;\n\n"},
      {"6.7.11", "-- Procedure: `app`.`p`\nDELIMITER // \nCREATE PROCEDURE p() AS BEGIN END\n//\nDELIMITER ;\n\n"},
      {"6.7.0", "-- Procedure: `app`.`p`\nDELIMITER // \nCREATE PROCEDURE p() AS BEGIN END\n//\nDELIMITER ;\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The version is changed in the shared cluster, so it outlasts this loop pass and has to be
    // set back after the loop.
    ASSERT_EQ(world_->Control("h1", "set-node", {"--dravik-id", ID("m"), "version=\"" + c.version + "\""}), "");
    schema::CollectResult r = Run(Schema, "h1");
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_FALSE(r.Output->Data.has_value());
    const std::string prefix = "Master-3306-" + Short("m") + "-";
    // Files come in the order of the databases in the spec. Only the slashes of `a/../b` are
    // escaped; its dots stay because the name does not consist of dots alone.
    ASSERT_THAT(Paths(r), ElementsAre(prefix + "app.sql", prefix + "empty.sql", prefix + "a%2F..%2Fb.sql"));
    EXPECT_EQ(helpers::Body(r.Output->Files[0]), kHeader + kTables + c.routines + kPipeline);
    EXPECT_EQ(helpers::Body(r.Output->Files[1]),
              "-- Database: `empty`\n\n-- CREATE DATABASE IF NOT EXISTS `empty`;\n\n-- USE `empty`;\n\n");
    // Escaping belongs to the entry name. Inside the dump the database keeps its real name.
    EXPECT_THAT(helpers::Body(r.Output->Files[2]), HasSubstr("-- Table: `a/../b`.`t2`\n"));
    auto sent = world_->TakeStatements("h1");
    EXPECT_THAT(sent, Contains("SHOW CREATE TABLE `app`.`we``ird`"));
    EXPECT_THAT(sent, Contains("SHOW CREATE TABLE `a/../b`.`t2`"));
    const bool listed = c.version == "8.1.30";
    // An exact count is compared, so both a missing and a repeated listing fail: none for 8.1.30,
    // one for each older version.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "SHOW PROCEDURES FROM `app`"), listed ? 0 : 1);
  }
  ASSERT_EQ(world_->Control("h1", "set-node", {"--dravik-id", ID("m"), "version=\"8.1.30\""}), "");
}

TEST_F(SchemaAndStatisticsTest, SchemaFailuresOfOneObjectStayInTheDump) {
  // A three-line failure stays a comment; a routine type that is not a word
  // is not sent.
  Inject("h1", {{"match", {{"sqlContains", "SHOW CREATE TABLE `app`.`t`"}}},
                {"exitStatus", 1},
                {"stderr", "Error 1146: one\ntwo\nthree\n"}});
  // The answer is used once, for the first routines listing, which belongs to `app` as the first
  // database. Its ROUTINE_TYPE is a whole statement tail, so if the type were pasted into a SHOW
  // CREATE, the DROP would reach the node.
  Inject("h1", {{"match", {{"sqlContains", "information_schema.routines"}}},
                {"times", 1},
                {"exitStatus", 0},
                {"stdout", Json{{"columns", {"ROUTINE_NAME", "ROUTINE_TYPE"}},
                                {"rows", {{{"ROUTINE_NAME", "p"}, {"ROUTINE_TYPE", "PROCEDURE `app`.`p`; DROP DATABASE app; --"}}}}}
                               .dump() +
                           "\n"}});
  schema::CollectResult r = Run(Schema, "h1");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  const std::string body = helpers::Body(r.Output->Files.at(0));
  const std::string head = kHeader + "-- Table: `app`.`t`\n-- ERROR: ";
  ASSERT_THAT(body, StartsWith(head));
  const size_t end = body.find("-- Table: `app`.`we`ird`");
  ASSERT_NE(end, std::string::npos);
  // Cuts out what stands between the heading of `t` and the heading of the next table, which is
  // the error comment with its closing blank line.
  const std::string comment = body.substr(kHeader.size() + std::string("-- Table: `app`.`t`\n").size(),
                                          end - kHeader.size() - std::string("-- Table: `app`.`t`\n").size());
  // The host's lines after its first come indented, as in every error text.
  EXPECT_THAT(comment, HasSubstr("one\n--    two\n--    three"));
  ASSERT_GE(comment.size(), 2u);
  EXPECT_EQ(comment.substr(comment.size() - 2), "\n\n");
  // Each newline inside the comment must be followed by `--`, or a later line of the message would
  // run as SQL when the dump is loaded. The bound leaves out the closing two newlines: with n
  // characters they sit at n-2 and n-1, and n-2 already ends the loop.
  for (size_t at = comment.find('\n'); at + 2 < comment.size(); at = comment.find('\n', at + 1)) {
    EXPECT_EQ(comment.substr(at + 1, 2), "--") << comment;
  }
  // The heading shows the type with one capital and the rest in lower case, which is why `DROP
  // DATABASE` from the answer reads `drop database` here.
  EXPECT_THAT(body, HasSubstr("-- Procedure `app`.`p`; drop database app; --: `app`.`p`\n-- ERROR: "));
  for (const std::string& sql : world_->TakeStatements("h1")) EXPECT_THAT(sql, Not(HasSubstr("DROP")));
}

// Covers the hosts that yield no files: h2 still does the work, which the recorded statements
// prove, but it asks for no pipelines; h3 has a leaf alone and ends without an error.
TEST_F(SchemaAndStatisticsTest, SchemaOnAggregatorsAndOtherHosts) {
  // A child aggregator's dumps are built but not kept; without aggregators
  // there is nothing.
  schema::CollectResult child = Run(Schema, "h2");
  ASSERT_FALSE(child.Err) << child.Err.Message();
  EXPECT_TRUE(child.Output->Files.empty());
  auto sent = world_->TakeStatements("h2");
  EXPECT_THAT(sent, Contains("SHOW CREATE TABLE `app`.`t`"));
  for (const std::string& sql : sent) EXPECT_THAT(sql, Not(HasSubstr("PIPELINE")));
  schema::CollectResult leaf = Run(Schema, "h3");
  ASSERT_FALSE(leaf.Err);
  EXPECT_TRUE(leaf.Output->Files.empty());

  // A listing failure on the child aggregator ends the collector.
  Inject("h2", {{"match", {{"sqlContains", "information_schema.tables"}}},
                {"exitStatus", 1},
                {"stderr", "Error 1146: gone\n"}});
  schema::CollectResult failed = Run(Schema, "h2");
  ASSERT_TRUE(failed.Err);
  EXPECT_THAT(failed.Err.Message(), HasSubstr("gone"));
  // Unlike the failure of one object, which is written into the dump, a failed listing leaves no
  // output object at all, so callers must look at Err before they touch Output.
  EXPECT_EQ(failed.Output, nullptr);
}

// The collector sends a single statement per aggregator. Its data has the shape ToJson gives a
// list of QueryResult: one object per node, with the answer's `rows` directly beside `DravikID`.
TEST_F(SchemaAndStatisticsTest, DataSkewnessGroupsTheTableStatistics) {
  schema::CollectResult r = Run(DataSkewness, "h1");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_THAT(world_->TakeStatements("h1"), ElementsAre(database::kDataSkewnessSQL));
  const Json& data = *r.Output->Data;
  ASSERT_EQ(data.size(), 1u) << data.dump();
  EXPECT_EQ(data[0]["DravikID"], ID("m"));
  ASSERT_EQ(data[0]["rows"].size(), 1u) << data.dump();
  EXPECT_EQ(data[0]["rows"][0]["TABLE_NAME"], "t");
  EXPECT_EQ(data[0]["rows"][0]["avg_rows"], "10000");
  // The mean of 6000 and 14000 is 10000, and both rows lie 4000 away from it, which is 40 percent
  // of the mean. Cells are strings, so the comparison is with text.
  EXPECT_EQ(data[0]["rows"][0]["row_skew"], "40");
  EXPECT_THAT(Paths(r), ElementsAre(Short("m") + "-Master-data-skewness.txt", Short("m") + "-Master-data-skewness.tsv"));

  schema::CollectResult none = Run(DataSkewness, "h3");
  ASSERT_FALSE(none.Err);
  EXPECT_EQ(*none.Output->Data, Json::array());
  EXPECT_TRUE(none.Output->Files.empty());
}

TEST_F(SchemaAndStatisticsTest, AnalyzeTablesFilesStayReadableAndTheirDirectoryGoes) {
  Inject("h1", {{"match", {{"sqlContains", "ANALYZE TABLE `app`.`we``ird`"}}},
                {"exitStatus", 1},
                {"stderr", "Error 1: Can't create/write to file\n"}});
  schema::CollectResult r = Run(AnalyzeTables, "h1");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The directory is already empty here, yet the file bodies are read further down. A body
  // therefore has to stay readable after its name is gone from the directory.
  EXPECT_THAT(SessionDirEntries(), ElementsAre());

  const std::string s = Short("m");
  const Json& data = *r.Output->Data;
  EXPECT_EQ(data[ID("m")]["optimizer_state"], s + "-optimizer-state.json");
  // A database without tables keeps an empty object. `we`ird` and `v` are missing because their
  // analysis failed, and a failed table appears under `errors` instead.
  EXPECT_EQ(data[ID("m")]["databases"],
            (Json{{"app", {{"t", s + "-app-t.json"}}}, {"empty", Json::object()}, {kDotDotDatabase, {{"t2", s + "-a%2F..%2Fb-t2.json"}}}}));
  EXPECT_FALSE(data["errors"].contains("optimizer_state"));
  EXPECT_THAT(data["errors"]["databases"]["app"]["we`ird"].get<std::string>(), HasSubstr("Can't create/write"));
  // No rule was injected for the view: the simulated node itself refuses to analyze it.
  EXPECT_THAT(data["errors"]["databases"]["app"]["v"].get<std::string>(), HasSubstr("1146"));
  ASSERT_THAT(Paths(r), ElementsAre(s + "-optimizer-state.json", s + "-app-t.json", s + "-a%2F..%2Fb-t2.json"));
  std::vector<std::string> bodies;
  for (const schema::FileInfo& f : r.Output->Files) {
    SCOPED_TRACE(f.Path);
    EXPECT_EQ(f.Err, "");
    ASSERT_TRUE(f.Body);
    bodies.push_back(helpers::Body(f));
    // With exceptions turned off, parse returns a discarded value for text that is not JSON, so a
    // broken file shows up as a failed check and the loop goes on.
    EXPECT_FALSE(Json::parse(bodies.back(), nullptr, false).is_discarded());
  }
  EXPECT_THAT(bodies[2], HasSubstr(R"("database": "a/../b")"));

  // A refused optimizer state goes to "errors"; a failed listing ends the
  // collector, and the directory goes with it.
  Inject("h1", {{"match", {{"sqlContains", "OPTIMIZER_STATE"}}}, {"exitStatus", 1}, {"stderr", "Error 1: refused\n"}});
  // Both rules are active in this run, and the listing failure is the one that decides the
  // outcome.
  Inject("h1", {{"match", {{"sqlContains", "information_schema.tables"}}},
                {"exitStatus", 1},
                {"stderr", "Error 1146: gone\n"}});
  schema::CollectResult failed = Run(AnalyzeTables, "h1");
  ASSERT_TRUE(failed.Err);
  EXPECT_THAT(failed.Err.Message(), HasSubstr("gone"));
  EXPECT_THAT(SessionDirEntries(), ElementsAre());
  // The listing rule has to go before the next run, but clearing removes every rule, so the
  // optimizer rule is injected again.
  world_->Control("h1", "clear-inject");
  Inject("h1", {{"match", {{"sqlContains", "OPTIMIZER_STATE"}}}, {"exitStatus", 1}, {"stderr", "Error 1: refused\n"}});
  schema::CollectResult refused = Run(AnalyzeTables, "h1");
  ASSERT_FALSE(refused.Err);
  EXPECT_FALSE((*refused.Output->Data)[ID("m")].contains("optimizer_state"));
  EXPECT_THAT((*refused.Output->Data)["errors"]["optimizer_state"].get<std::string>(), HasSubstr("refused"));

  schema::CollectResult none = Run(AnalyzeTables, "h3");
  ASSERT_FALSE(none.Err);
  // Without an aggregator the data is an empty object, without even an `errors` member, whereas
  // the skew collector gives an empty array.
  EXPECT_EQ(*none.Output->Data, Json::object());
  EXPECT_TRUE(none.Output->Files.empty());
}

}  // namespace
}  // namespace traskel::ops::report::collectors::database
