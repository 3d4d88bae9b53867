// The database rows of the catalogue against the simulated cluster: which
// nodes each asks, the statements that reach them, data and entry names,
// masked secrets, and the readers over an archive written from the output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/database/sql.h"
#include "ops/report/collectors/helpers/helpers_testing.h"
#include "tests/support/sim_world.h"

namespace traskel::ops::report::collectors::database {
namespace {

using helpers::Body;
using helpers::SimNode;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Holds a backtick, which SQL must double inside a quoted identifier, and a "/../" that must not
// reach an archive path. The tests expect we``ird/../x in statements and we`ird%2F..%2Fx in entry
// names.
const std::string kOddDatabase = "we`ird/../x";
// Carries two secrets, one under a top-level key and one inside a nested object, so that masking
// is checked at both depths.
const std::string kSecretClause = R"(CREDENTIALS '{"aws_secret_access_key": "pw-123", "nested": {"t": "tok-9"}}')";

// h1: the master, a child aggregator and a leaf; h2: one leaf.
class DatabaseCollectorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One world serves the whole suite, so its statement log carries over from test to test unless
    // it is drained.
    world_ = new tests::support::SimWorld();
    // The node keys used here, such as "m" and "l2", are what the tests pass to ID(). The patch
    // section plants rows with secrets in the process list and plan cache, and two pipeline
    // batches for the row limit test.
    Json spec = {
        {"hosts",
         {{{"name", "h1"},
           {"nodes",
            {helpers::SimNode("m", 3306, "Master"), helpers::SimNode("a", 3307, "Aggregator"),
             helpers::SimNode("l1", 3308, "Leaf")}}},
          {{"name", "h2"}, {"nodes", {helpers::SimNode("l2", 3306, "Leaf")}}}}},
        {"databases",
         {{{"name", "app"}, {"partitions", 2}, {"tables", {{{"name", "t"}}}}},
          {{"name", kOddDatabase}, {"partitions", 2}, {"tables", {{{"name", "odd_t"}}}}}}},
        {"variables",
         {{"exporter_password", "var-pw-88"}, {"expire_root_password", "OFF"}, {"password_min_length", "8"}}},
        {"patch",
         {{"syncVariables", {"redundancy_level", "exporter_password", "password_min_length"}},
          {"views",
           {{"PROCESSLIST",
             {{{"ID", "1"}, {"INFO", "CREATE PIPELINE p AS LOAD DATA S3 'b' " + kSecretClause}},
              {{"ID", "2"}, {"INFO", "SET GLOBAL exporter_password = 'exp-77'"}},
              {{"ID", "3"}, {"INFO", "CREATE USER 'u'@'%' IDENTIFIED BY 'idb-55'"}},
              {{"ID", "4"}, {"INFO", "SET PASSWORD FOR 'u'@'%' = PASSWORD('fn-33')"}}}},
            {"PIPELINES_BATCHES", {{{"BATCH_ID", "1"}}, {{"BATCH_ID", "2"}}}}}},
          {"statements", {{"SHOW PLANCACHE", {{{"QueryText", "BACKUP DATABASE d TO S3 'b' " + kSecretClause}}}}}}}}};
    // Start reports failure as text, and an empty string means that the world is up.
    std::string err = world_->Start(spec);
    ASSERT_EQ(err, "");
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  static std::string ID(const std::string& key) { return world_->ID(key); }
  // Sets Ctl alone and leaves the other fields at their defaults. Host h1 is reached through its
  // master and any other name through l2. The connector is borrowed from the world, so it must not
  // be used after the suite is torn down.
  static schema::CollectorEnv Env(const std::string& host) {
    schema::CollectorEnv env;
    env.Ctl = world_->Connector(host == "h1" ? "m" : "l2").Ctl.get();
    return env;
  }
  // Drains the host's statement log before collecting, so a TakeStatements call right after this
  // one returns just the statements of this run.
  static schema::CollectResult Run(const schema::Collector& c, const std::string& host,
                                   const schema::OptValues& opts = {}) {
    world_->TakeStatements(host);
    return c.Collect(base::core::Context::Background(), Env(host), opts);
  }
  // Dereferences Output without a check, so call it only on a result that has one.
  static std::vector<std::string> Paths(const schema::CollectResult& r) {
    std::vector<std::string> paths;
    for (const auto& f : r.Output->Files) paths.push_back(f.Path);
    return paths;
  }
  // Entry names start with the first ten characters of the node ID, while the data is keyed by the
  // full ID.
  static std::string Short(const std::string& key) { return ID(key).substr(0, 10); }

  static tests::support::SimWorld* world_;
};
tests::support::SimWorld* DatabaseCollectorsTest::world_ = nullptr;

// Host h1 has a master, an aggregator and a leaf, and h2 has one leaf, so the same collector gives
// different node lists on each. A master-only collector must succeed on h2 with an empty array,
// not fail.
TEST_F(DatabaseCollectorsTest, EachCollectorAsksItsNodeSet) {
  struct Case {
    const schema::Collector* c;
    std::string host;
    std::vector<std::string> nodes;  // the keys of the nodes answering, in order
  } cases[] = {
      {&ShowClusterStatus, "h1", {"m"}},
      {&ShowClusterStatus, "h2", {}},
      {&InformationSchemaMvNodes, "h1", {"m"}},
      {&ShowResourcePools, "h1", {"m", "a"}},
      {&ShowWorkloadManagementStatus, "h2", {}},
      {&ShowVariables, "h1", {"m", "a", "l1"}},
      {&ShowVariables, "h2", {"l2"}},
      {&InformationSchemaTables, "h2", {"l2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c->ID + " on " + c.host);
    schema::CollectResult r = Run(*c.c, c.host);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    ASSERT_TRUE(r.Output->Data->is_array());
    std::vector<std::string> ids;
    for (const auto& item : *r.Output->Data) {
      ids.push_back(item["DravikID"]);
      // An answer without an error has no "Err" key at all, rather than an empty one.
      EXPECT_FALSE(item.contains("Err")) << item.dump();
    }
    std::vector<std::string> want;
    for (const auto& key : c.nodes) want.push_back(ID(key));
    // Compares whole vectors, so the order of the nodes counts as well as the set.
    EXPECT_EQ(ids, want);
    // Each answering node gives a .txt and a .tsv entry, so three nodes make six files and no
    // nodes make none.
    EXPECT_EQ(r.Output->Files.size(), 2 * want.size());
  }

  schema::CollectResult tables = Run(InformationSchemaTables, "h1");
  const std::string sql = "SELECT * FROM information_schema.TABLES WHERE TABLE_SCHEMA NOT IN " + DatabasesToSkipSQL;
  // The same statement once for each of the three nodes of h1. The log is emptied by this call, so
  // it can be checked only once per run.
  EXPECT_THAT(world_->TakeStatements("h1"), ElementsAre(sql, sql, sql));
  EXPECT_THAT(Paths(tables), ElementsAre(Short("m") + "-Master-information-schema-tables.txt",
                                         Short("m") + "-Master-information-schema-tables.tsv",
                                         Short("a") + "-Aggregator-information-schema-tables.txt",
                                         Short("a") + "-Aggregator-information-schema-tables.tsv",
                                         Short("l1") + "-Leaf-information-schema-tables.txt",
                                         Short("l1") + "-Leaf-information-schema-tables.tsv"));
  // Index 1 is the master's .tsv. The tabs around the names pin them to whole cells, and the next
  // check shows that the skip list in the statement took effect.
  EXPECT_THAT(helpers::Body(tables.Output->Files[1]), HasSubstr("\tapp\tt\t"));
  EXPECT_THAT(helpers::Body(tables.Output->Files[1]), Not(HasSubstr("information_schema")));
}

TEST_F(DatabaseCollectorsTest, MasterOnlyCollectorsGiveEmptyResultsElsewhere) {
  for (const schema::Collector* c :
       {&collectors::ClusterTopology, &InformationSchemaRoutines, &InformationSchemaPipelines,
        &InformationSchemaColumnarSegments, &ShowRebalanceStatus, &ExplainOrphanDatabases, &ExplainRebalancePartitions,
        &ExplainRestoreRedundancy}) {
    schema::CollectResult r = Run(*c, "h2");
    ASSERT_FALSE(r.Err) << c->ID << ": " << r.Err.Message();
    // These collectors key their data by name, so having no node to ask gives an empty object,
    // where the collectors of the previous test give an empty array.
    EXPECT_EQ(*r.Output->Data, base::core::Json::object()) << c->ID;
    EXPECT_TRUE(r.Output->Files.empty()) << c->ID;
  }
  // The view-list collectors keep each view, with no answers.
  schema::CollectResult sysinfo = Run(InformationSchemaMvSysinfo, "h2");
  // Comparing the full dump catches an extra view as well as a dropped one.
  EXPECT_EQ(sysinfo.Output->Data->dump(),
            R"({"MV_SYSINFO_CPU":[],"MV_SYSINFO_CPULIST":[],"MV_SYSINFO_DISK":[],"MV_SYSINFO_MEM":[],"MV_SYSINFO_NET":[]})");
  EXPECT_TRUE(sysinfo.Output->Files.empty());

  schema::CollectResult topology = Run(collectors::ClusterTopology, "h1");
  // ElementsAre also fixes the order of the three statements, which the order of the entries below
  // follows.
  EXPECT_THAT(world_->TakeStatements("h1"), ElementsAre("SHOW LEAVES", "SHOW AGGREGATORS", "SHOW LEAF STATUS EXTENDED"));
  EXPECT_THAT(Paths(topology), ElementsAre(Short("m") + "-Master-show-leaves.txt", Short("m") + "-Master-show-leaves.tsv",
                                           Short("m") + "-Master-show-aggregators.txt",
                                           Short("m") + "-Master-show-aggregators.tsv",
                                           Short("m") + "-Master-show-leaf-status-extended.txt",
                                           Short("m") + "-Master-show-leaf-status-extended.tsv"));

  helpers::TestReport report;
  // Moves the output into the report, so the checks on its paths have to come before this line.
  report.Add(collectors::ClusterTopology.ID, std::move(topology));
  auto read = ClusterTopologyReader(report.Reader(), helpers::kHost);
  ASSERT_FALSE(read.Err) << read.Err.Message();
  ASSERT_EQ(read.Topology.size(), 1u);
  // The master answers for the whole cluster, so both leaves are listed although h1 hosts just
  // one. The expected Node_ID of "3" agrees with l1 being the third node in the spec.
  const auto& leaves = read.Topology.at(ID("m")).ShowLeaves.Query.Rows;
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].at("Node_ID"), "3");
  EXPECT_EQ(read.Topology.at(ID("m")).ShowLeafStatusExtended.Query.Rows.size(), 2u);
}

TEST_F(DatabaseCollectorsTest, PerDatabaseStatementsAddressEachDatabaseAndStayInTheirDirectory) {
  schema::CollectResult r = Run(ShowTableStatus, "h1");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The sequence appears twice because the master and the aggregator each list their databases and
  // then query them one by one. The leaf on h1 is not asked.
  EXPECT_THAT(world_->TakeStatements("h1"),
              ElementsAre("select DATABASE_NAME as name from information_schema.distributed_databases",
                          "SHOW TABLE STATUS FROM `app`", "SHOW TABLE STATUS FROM `we``ird/../x`",
                          "select DATABASE_NAME as name from information_schema.distributed_databases",
                          "SHOW TABLE STATUS FROM `app`", "SHOW TABLE STATUS FROM `we``ird/../x`"));
  const base::core::Json& data = *r.Output->Data;
  ASSERT_EQ(data.size(), 2u);
  // The data keeps the raw database name as its key, and only the statement and the entry name
  // carry encoded forms.
  const base::core::Json& odd = data[ID("a")][kOddDatabase];
  EXPECT_EQ(odd["rows"][0]["Name"], "odd_t") << odd.dump();
  // A slash in a name would put the entry in another directory of the archive, so each slash of
  // the database name must arrive encoded.
  for (const std::string& path : Paths(r)) {
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
  }
  EXPECT_THAT(Paths(r), ::testing::Contains(Short("a") + "-Aggregator-show-table-status-we`ird%2F..%2Fx.tsv"));

  schema::CollectResult partitions = Run(ShowPartitions, "h1");
  helpers::TestReport report;
  report.Add(ShowPartitions.ID, std::move(partitions));
  // Reads back through the archive, which shows that the odd name survives the round trip as a
  // key. The two rows match the two partitions the spec gives that database.
  auto read = ShowPartitionsReader(report.Reader(), helpers::kHost);
  ASSERT_FALSE(read.Err) << read.Err.Message();
  EXPECT_EQ(read.Partitions.at(ID("m")).at(kOddDatabase).Query.Rows.size(), 2u);
  EXPECT_EQ(read.Partitions.at(ID("a")).at("app").Query.Columns.front(), "Ordinal");

  schema::CollectResult restore = Run(ExplainRestoreRedundancy, "h1");
  // One listing and one statement per database, not two sets as above, because only the master is
  // asked here.
  EXPECT_THAT(world_->TakeStatements("h1"),
              ElementsAre("select DATABASE_NAME as name from information_schema.distributed_databases",
                          "EXPLAIN RESTORE REDUNDANCY ON `app`", "EXPLAIN RESTORE REDUNDANCY ON `we``ird/../x`"));
  EXPECT_THAT(Paths(restore), ::testing::Contains(Short("m") + "-Master-explain-restore-redundancy-we`ird%2F..%2Fx.txt"));
  // Both collectors share one report, and each reader must find its own data in it.
  helpers::TestReport explain;
  explain.Add(ExplainRebalancePartitions.ID, Run(ExplainRebalancePartitions, "h1"));
  explain.Add(ExplainOrphanDatabases.ID, Run(ExplainOrphanDatabases, "h1"));
  auto rebalance = ExplainRebalancePartitionsReader(explain.Reader(), helpers::kHost);
  ASSERT_FALSE(rebalance.Err) << rebalance.Err.Message();
  EXPECT_EQ(rebalance.Partitions.at(ID("m")).size(), 2u);
  EXPECT_TRUE(rebalance.Partitions.at(ID("m")).at(kOddDatabase).Err.empty());
  auto orphans = ExplainOrphanDatabasesReader(explain.Reader(), helpers::kHost);
  ASSERT_FALSE(orphans.Err) << orphans.Err.Message();
  EXPECT_EQ(orphans.Results.at(ID("m")).Query.Columns.front(), "Database");

  // Every schema the leaf lists, the system ones too.
  schema::CollectResult status = Run(ShowDatabaseStatus, "h2");
  ASSERT_FALSE(status.Err) << status.Err.Message();
  std::vector<std::string> names;
  for (auto& [name, value] : (*status.Output->Data)[ID("l2")].items()) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("app", "cluster", "information_schema", kOddDatabase));
  // A leaf has no distributed databases of its own to list partitions for.
  schema::CollectResult none = Run(ShowPartitions, "h2");
  EXPECT_EQ(*none.Output->Data, base::core::Json::object());
}

TEST_F(DatabaseCollectorsTest, SecretsAreMaskedInDataAndEntries) {
  for (const schema::Collector* c : {&InformationSchemaProcesslist, &ShowPlancache}) {
    schema::CollectResult r = Run(*c, "h1");
    ASSERT_FALSE(r.Err) << r.Err.Message();
    const std::string data = r.Output->Data->dump();
    // The statement text is a string inside JSON, so the dump shows its quotes with a backslash,
    // and the raw literal matches that form. The key names must stay readable while the values
    // become asterisks.
    EXPECT_THAT(data, HasSubstr(R"(\"aws_secret_access_key\": \"*****\")")) << c->ID;
    EXPECT_THAT(data, HasSubstr(R"({\"t\": \"*****\"})")) << c->ID;
    // The entries are rendered apart from the data, so masking in one does not prove masking in
    // the other.
    for (const auto& f : r.Output->Files) {
      const std::string body = helpers::Body(f);
      EXPECT_THAT(body, Not(HasSubstr("pw-123"))) << c->ID << " " << f.Path;
      EXPECT_THAT(body, Not(HasSubstr("tok-9"))) << c->ID << " " << f.Path;
    }
    EXPECT_THAT(data, Not(HasSubstr("pw-123")));
  }
  // The statements running in the process list, with the passwords they carry.
  schema::CollectResult r = Run(InformationSchemaProcesslist, "h1");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  const std::string data = r.Output->Data->dump();
  EXPECT_THAT(data, HasSubstr("SET GLOBAL exporter_password = '*****'"));
  for (const char* secret : {"exp-77", "idb-55", "fn-33"}) {
    EXPECT_THAT(data, Not(HasSubstr(secret)));
    for (const auto& f : r.Output->Files) EXPECT_THAT(helpers::Body(f), Not(HasSubstr(secret))) << f.Path;
  }
}

// A variable whose value is a secret keeps its name and shows that it is
// set; the other variables stay as the server gave them.
TEST_F(DatabaseCollectorsTest, SecretVariablesAreMaskedInDataAndEntries) {
  helpers::TestReport report;
  for (const schema::Collector* c : {&ShowVariables, &SyncVariables}) {
    schema::CollectResult r = Run(*c, "h1");
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_THAT(r.Output->Data->dump(), Not(HasSubstr("var-pw-88"))) << c->ID;
    // The name has to remain, so that dropping the whole row would not pass as masking.
    EXPECT_THAT(r.Output->Data->dump(), HasSubstr("exporter_password")) << c->ID;
    ASSERT_FALSE(r.Output->Files.empty()) << c->ID;
    for (const auto& f : r.Output->Files) EXPECT_THAT(helpers::Body(f), Not(HasSubstr("var-pw-88"))) << f.Path;
    // Moves the result away, so it must stay the last use of r in the loop.
    report.Add(c->ID, std::move(r));
  }
  auto variables = ReadShowVariables(report.Reader(), helpers::kHost);
  ASSERT_TRUE(variables.ok()) << variables.error().Message();
  for (const char* key : {"m", "a", "l1"}) {
    const auto& v = variables->at(ID(key)).Variables;
    // The other two names also contain "password" but hold plain settings, so masking by that word
    // alone would fail the checks on "OFF" and "8".
    EXPECT_EQ(v.at("exporter_password"), "*****") << key;
    EXPECT_EQ(v.at("expire_root_password"), "OFF") << key;
    EXPECT_EQ(v.at("password_min_length"), "8") << key;
  }
  auto sync = ReadSyncVariables(report.Reader(), helpers::kHost);
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(sync->at(ID("m")).Variables.at("exporter_password"), "*****");
  EXPECT_EQ(sync->at(ID("m")).Variables.at("password_min_length"), "8");
  // Searches all entries of the report together, which covers the stored data as well as the files
  // checked one by one above.
  EXPECT_THAT(report.AllEntries(), Not(HasSubstr("var-pw-88")));
}

TEST_F(DatabaseCollectorsTest, PipelineRowLimitAndFailedStatements) {
  // The limitRows option arrives as text and must appear as a LIMIT on all four statements.
  schema::CollectResult r = Run(InformationSchemaPipelines, "h1", {{"limitRows", "2"}});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_THAT(world_->TakeStatements("h1"),
              ElementsAre("SELECT * FROM information_schema.PIPELINES LIMIT 2",
                          "SELECT * FROM information_schema.PIPELINES_BATCHES LIMIT 2",
                          "SELECT * FROM information_schema.PIPELINES_CURSORS LIMIT 2",
                          "SELECT * FROM information_schema.PIPELINES_ERRORS LIMIT 2"));
  const auto& files = r.Output->Files;
  // Four statements with two entries each make eight, so indexes 2 and 3 are the .txt and .tsv of
  // the batches.
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files[2].Path, Short("m") + "-Master-pipelines-batches.txt");
  // The spec plants two batches, which reaches the limit of 2, so the text entry opens with the
  // notice. The pipelines entry at index 0 must not have it, which shows that the notice does not
  // depend on the option alone.
  EXPECT_THAT(helpers::Body(files[2]),
              ::testing::StartsWith("...SELECT * FROM information_schema.pipelines-batches TRUNCATED TO 2 ROWS...\n"));
  EXPECT_THAT(helpers::Body(files[3]), HasSubstr("\tBATCH_ID\t"));
  EXPECT_THAT(helpers::Body(files[0]), Not(HasSubstr("TRUNCATED")));
  // The key is there although the spec plants no rows for this view.
  EXPECT_TRUE((*r.Output->Data)[ID("m")].contains("PipelinesErrors"));

  // Views the server lacks fail per statement; the collector goes on. The
  // simulated server has the extended sinkless status view (empty) only.
  schema::CollectResult sinkless = Run(InformationSchemaMvSinkless, "h1");
  // A failed statement is not a failed collector: Err stays unset here and each failure is carried
  // by its own entries.
  ASSERT_FALSE(sinkless.Err);
  // Six views with two entries each, so index 10 is the .txt of the sixth view.
  ASSERT_EQ(sinkless.Output->Files.size(), 12u);
  EXPECT_EQ(sinkless.Output->Files[10].Path, Short("m") + "-Master-mv-milestones.txt");
  for (const auto& f : sinkless.Output->Files) {
    if (f.Path.find("-mv-sinkless-status-extended.") != std::string::npos) {
      EXPECT_EQ(f.Err, "") << f.Path;
      continue;
    }
    // 1146 is the MySQL error code for a table that does not exist. The error text is also the
    // body of the entry, so someone opening the archive sees why there are no rows.
    EXPECT_THAT(f.Err, HasSubstr("1146")) << f.Path;
    EXPECT_EQ(helpers::Body(f), f.Err);
  }
  const base::core::Json& milestones = (*sinkless.Output->Data)["MV_MILESTONES"];
  ASSERT_EQ(milestones.size(), 1u);
  EXPECT_EQ(milestones[0].size(), 2u) << milestones.dump();
}

TEST_F(DatabaseCollectorsTest, ReadersGiveVariablesByNode) {
  helpers::TestReport report;
  report.Add(ShowVariables.ID, Run(ShowVariables, "h1"));
  report.Add(ShowStatusExtended.ID, Run(ShowStatusExtended, "h1"));
  report.Add(SyncVariables.ID, Run(SyncVariables, "h1"));
  report.Add(InformationSchemaMvNodes.ID, Run(InformationSchemaMvNodes, "h1"));
  auto variables = ReadShowVariables(report.Reader(), helpers::kHost);
  ASSERT_TRUE(variables.ok()) << variables.error().Message();
  // One entry for each of the three nodes on h1, keyed by full ID.
  EXPECT_EQ(variables->size(), 3u);
  EXPECT_FALSE(variables->at(ID("a")).Err);
  EXPECT_TRUE(variables->at(ID("a")).Variables.count("redundancy_level"));
  auto status = ShowStatusExtendedReader(report.Reader(), helpers::kHost);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->at(ID("l1")).Variables.at("Uptime"), "1000");
  auto sync = ReadSyncVariables(report.Reader(), helpers::kHost);
  ASSERT_TRUE(sync.ok());
  // Guards the loop below, which would pass without checking anything if the map were empty.
  EXPECT_FALSE(sync->at(ID("m")).Variables.empty());
  for (const auto& [name, value] : sync->at(ID("m")).Variables) {
    EXPECT_EQ(value.find(' '), std::string::npos) << name << "=" << value;
  }
  auto nodes = InformationSchemaMvNodesReader(report.Reader(), helpers::kHost);
  ASSERT_FALSE(nodes.Err);
  // A single result, since only the master is asked, but its four rows cover the nodes of both
  // hosts.
  ASSERT_EQ(nodes.Results.size(), 1u);
  EXPECT_EQ(nodes.Results[0].Query.Rows.size(), 4u);
  // A collector that is not in the report is the reader's error.
  EXPECT_FALSE(ShowClusterStatusReader(report.Reader(), helpers::kHost).Err.ok());
}

// Every node of the host, in the order the listing gives, each answering or
// failing on its own.
TEST_F(DatabaseCollectorsTest, QueryAllNodesAsksEveryListedNode) {
  auto ctx = base::core::Context::Background();
  // This test calls QueryAllNodes directly instead of going through Run, so it has to drain the
  // log itself.
  world_->TakeStatements("h1");
  const std::string answered = "SHOW VARIABLES LIKE '%'";
  // The second statement is one the server rejects. The call as a whole must still succeed, with
  // the failure in each node's Err.
  for (const std::string& sql : {answered, std::string("SHOW NO SUCH THING")}) {
    SCOPED_TRACE(sql);
    auto results = database::QueryAllNodes(ctx, *Env("h1").Ctl, sql);
    ASSERT_TRUE(results.ok()) << results.error().Message();
    std::vector<std::string> ids;
    for (const database::QueryResult& r : *results) {
      ids.push_back(r.DravikID);
      // Err must be empty for the good statement and filled for the bad one, and this single
      // comparison covers both directions.
      EXPECT_EQ(r.Err.empty(), sql == answered) << r.DravikID << ": " << r.Err;
    }
    EXPECT_THAT(ids, ElementsAre(ID("m"), ID("a"), ID("l1")));
    // The bad statement is logged three times too, so a failure on the first node does not stop
    // the others from being asked.
    EXPECT_THAT(world_->TakeStatements("h1"), ElementsAre(sql, sql, sql));
  }
}

// Needs no simulated cluster, so it stands outside the fixture. The client points at a program
// path that does not exist, which makes the node listing fail before any statement could be sent.
TEST(DatabaseCollectorsListingTest, AFailedNodeListingFailsTheCollector) {
  // Declared before the client, which is given a pointer to its io, so that it is destroyed after
  // the client.
  base::io::testing::Streams streams;
  db::dravikctl::client::Client ctl(
      base::proc::NewCommander({base::proc::Execer}),
      db::dravikctl::client::Config{"/nonexistent/dravikctl", "/nonexistent/dravikctl.hcl", streams.io.get()});
  schema::CollectorEnv env;
  env.Ctl = &ctl;
  // The four collectors ask different sets of nodes and build their data in different shapes, and
  // each must pass the listing failure on.
  for (const schema::Collector* c :
       {&ShowVariables, &ShowClusterStatus, &ShowTableStatus, &collectors::ClusterTopology}) {
    schema::CollectResult r = c->Collect(base::core::Context::Background(), env, {});
    EXPECT_TRUE(r.Err) << c->ID;
    // A failed listing leaves Output null, unlike a host without matching nodes, which gives an
    // empty output and no error.
    EXPECT_FALSE(r.Output) << c->ID;
  }
  // The listing's own failure, and no results.
  auto listed = ctl.ListNodes(base::core::Context::Background());
  ASSERT_FALSE(listed.ok());
  auto all = database::QueryAllNodes(base::core::Context::Background(), ctl, "SHOW VARIABLES");
  ASSERT_FALSE(all.ok());
  // The messages must be equal, so QueryAllNodes may not add words of its own to the listing's
  // error.
  EXPECT_EQ(all.error().Message(), listed.error().Message());
}

}  // namespace
}  // namespace traskel::ops::report::collectors::database
