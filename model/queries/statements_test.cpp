// The statement library on scripted answers of dravikctl: records read from
// missing, NULL and odd values, the shape errors, and the errors that the
// statements replace or wrap; the storage clauses through a real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core/json.h"
#include "base/io/io_testing.h"
#include "base/proc/fake_commander_testing.h"
#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "model/queries/cluster.h"
#include "model/queries/partitions.h"
#include "model/queries/schema.h"
#include "model/queries/send.h"
#include "tests/support/mariadb_server.h"

namespace traskel::model::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A dravikctl whose `query` answers with `answer` (a query record as JSON,
// or a failure when `fail` is set), whose `version` reports `version`, and
// which records the statements.
class ScriptedCtl {
 public:
  // The callback holds `this`, so a ScriptedCtl has to stay at one address while its client is in
  // use; the tests build it in place and pass only connectors around.
  ScriptedCtl()
      : fake_([this](const base::proc::FakeCall& call) { return Reply(call); }),
        client_(std::make_shared<db::dravikctl::client::Client>(
            fake_.Get(), db::dravikctl::client::Config{"", "", streams_.io.get()})) {}

  // Read when a call is made, not when the connector is built, so a test can swap the answer
  // between two queries on one object.
  std::string answer = "{}";
  // While this is non-empty it wins over `answer`, but the two version commands still succeed.
  std::string fail;  // standard error of a failed run
  std::string version = "8.1.30";

  // Each connector shares the one client, so calls made through several connectors land in the
  // same record.
  NodeConnector Conn() const { return {"AB12", client_}; }
  // Picks the argument that follows each "--sql" in the recorded calls, in call order. The bound
  // `i + 1 < size` skips a trailing flag without a value and also holds for an empty argument
  // list, where `size() - 1` would wrap around.
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (const auto& call : fake_.Calls()) {
      for (size_t i = 0; i + 1 < call.args.size(); ++i) {
        if (call.args[i] == "--sql") out.push_back(call.args[i + 1]);
      }
    }
    return out;
  }

 private:
  // Chooses the reply by whole arguments, so "api-version" does not count as "version". A call
  // with neither word is taken for a query and gets the failure or the scripted answer.
  base::proc::FakeReply Reply(const base::proc::FakeCall& call) {
    auto has = [&](const char* word) {
      return std::find(call.args.begin(), call.args.end(), word) != call.args.end();
    };
    if (has("api-version")) return {R"({"version": 18})"};
    if (has("version")) return {R"({"version": ")" + version + R"(", "commitHash": "abc"})"};
    if (!fail.empty()) return {"", fail, 1};
    return {answer};
  }

  // Members are initialised in this order, and the client takes pointers from the two above it, so
  // `streams_` and `fake_` must stay declared before `client_`.
  base::io::testing::Streams streams_;
  base::proc::FakeCommander fake_;
  std::shared_ptr<db::dravikctl::client::Client> client_;
};

base::core::ContextPtr StatementsCtx() { return base::core::Context::Background(); }

// The braces make an object with the single key "rows", the record form that the statements read.
std::string Rows(const nlohmann::json& rows) { return nlohmann::json{{"rows", rows}}.dump(); }

// A bad cell does not fail the listing: unreadable numbers become -1 and an unreadable ID becomes
// empty, while the rest of the row is kept.
TEST(RecordsTest, NodeViewReadsOddValuesLeniently) {
  ScriptedCtl ctl;
  // The first row holds the rejected forms: a trailing letter ("12a"), a leading blank (" 1"), the
  // text "NULL", and twenty digits, which exceed a 64-bit integer. "ca" in lower case still reads
  // as an aggregator.
  ctl.answer = Rows({{{"ID", "12a"}, {"IP_ADDR", "10.0.0.1"}, {"PORT", " 1"}, {"TYPE", "ca"},
                      {"AVAILABILITY_GROUP", "NULL"}, {"NUM_CPUS", "8"}, {"MAX_MEMORY_MB", "99999999999999999999"}},
                     {{"ID", "3"}, {"TYPE", "LEAF"}, {"UPTIME", "+60"}, {"TOTAL_DATA_DISK_MB", "-5"}}});
  auto nodes = GetNodes(StatementsCtx(), ctl.Conn(), std::chrono::seconds(0));
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 2u);
  const MVNode& a = (*nodes)[0];
  EXPECT_EQ(a.ID, "");
  EXPECT_EQ(a.IPAddr, "10.0.0.1");
  EXPECT_EQ(a.Port, -1);
  EXPECT_EQ(a.Type, db::dravik::Role::Aggregator);
  EXPECT_EQ(a.AvailabilityGroup, -1);
  EXPECT_EQ(a.NumCPUs, 8);
  EXPECT_EQ(a.MaxMemoryMB, -1);
  // The first row has no UPTIME at all, and a missing column gives the same -1 as an unreadable
  // one.
  EXPECT_EQ(a.Uptime, -1);
  const MVNode& b = (*nodes)[1];
  EXPECT_EQ(b.ID, "3");
  // A leading plus sign is accepted, unlike the leading blank in the first row's PORT.
  EXPECT_EQ(b.Uptime, 60);
  // Negative numbers pass through, so a -1 in a record can be a real value as well as the mark for
  // an unreadable one.
  EXPECT_EQ(b.TotalDataDiskMB, -5);
  EXPECT_EQ(b.State, "");
  // The script returns the same two rows whatever the SQL says, so getting one leaf back shows
  // that GetLeaves filters by type itself and does not rely on the statement.
  auto leaves = GetLeaves(StatementsCtx(), ctl.Conn(), std::chrono::seconds(0));
  ASSERT_TRUE(leaves.ok());
  ASSERT_EQ(leaves->size(), 1u);
  EXPECT_EQ((*leaves)[0].ID, "3");
  // A record without the "rows" key counts as an empty result, not as an error.
  ctl.answer = "{}";
  auto none = GetLeaves(StatementsCtx(), ctl.Conn(), std::chrono::seconds(0));
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
}

TEST(RecordsTest, AnswersOfTheWrongShape) {
  struct Case {
    std::string name;
    nlohmann::json rows;
    std::function<std::string(const NodeConnector&)> run;
    std::string want;  // the value, or "error: " and the message
  };
  // Folds a result of either type into one string so that a single table can hold all cases. The
  // branch has to be `if constexpr`, because std::to_string has no overload for std::string and a
  // plain `if` would not compile.
  auto text = [](const auto& result) -> std::string {
    if (!result.ok()) return "error: " + result.error().Message();
    if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, std::string>) {
      return *result;
    } else {
      return std::to_string(*result);
    }
  };
  auto node_id = [&](const NodeConnector& c) { return text(GetNodeID(StatementsCtx(), c)); };
  auto variable = [&](const NodeConnector& c) { return text(GetVariableAsString(StatementsCtx(), c, "v")); };
  auto cores = [&](const NodeConnector& c) { return text(CountCPUCoresOnLeaves(StatementsCtx(), c)); };
  auto cs_rows = [&](const NodeConnector& c) { return text(CountColumnstoreRows(StatementsCtx(), c, "1", false)); };
  const std::string no_id = "error: Could not get node id";
  const std::string no_cores =
      "error: empty set returned by the query executed to find the number of CPU cores on leaf nodes";
  // Strictness differs by statement. A node ID needs exactly one row with a number, and each miss
  // gives the same message. A variable takes the first of two rows and reads a missing column as
  // "". The core count hands "NULL" on as text, while the columnstore count turns "NULL" and ""
  // into 0 but fails on "null", since the match is case-sensitive.
  const Case cases[] = {
      {"node id", nlohmann::json::array({{{"NODE_ID", "7"}}}), node_id, "7"},
      {"node id empty", nlohmann::json::array({{{"NODE_ID", ""}}}), node_id, no_id},
      {"node id no number", nlohmann::json::array({{{"NODE_ID", "seven"}}}), node_id, no_id},
      {"node id missing", nlohmann::json::array({{{"ID", "7"}}}), node_id, no_id},
      {"node id two rows", nlohmann::json::array({{{"NODE_ID", "7"}}, {{"NODE_ID", "8"}}}), node_id, no_id},
      {"node id no rows", nlohmann::json::array(), node_id, no_id},
      {"variable", nlohmann::json::array({{{"Value", "1"}}, {{"Value", "2"}}}), variable, "1"},
      {"variable without value", nlohmann::json::array({{{"Variable_name", "v"}}}), variable, ""},
      {"no variable", nlohmann::json::array(), variable, "error: Variable does not exist"},
      {"cores", nlohmann::json::array({{{"SUM(num_cpus)", "NULL"}}}), cores, "NULL"},
      {"no cores row", nlohmann::json::array(), cores, no_cores},
      {"cores column missing", nlohmann::json::array({{{"sum", "8"}}}), cores,
       "error: an error occurred while finding the number of CPU cores on leaf nodes"},
      {"columnstore", nlohmann::json::array({{{"total_rows", "42"}}}), cs_rows, "42"},
      {"columnstore NULL", nlohmann::json::array({{{"total_rows", "NULL"}}}), cs_rows, "0"},
      {"columnstore empty", nlohmann::json::array({{{"total_rows", ""}}}), cs_rows, "0"},
      {"columnstore null in lower case", nlohmann::json::array({{{"total_rows", "null"}}}), cs_rows,
       "error: strconv.ParseInt: parsing \"null\": invalid syntax"},
      {"columnstore blank", nlohmann::json::array({{{"total_rows", "4 2"}}}), cs_rows,
       "error: strconv.ParseInt: parsing \"4 2\": invalid syntax"},
      {"columnstore two values", nlohmann::json::array({{{"a", "1"}, {"b", "2"}}}), cs_rows,
       "error: expected 1 value in the only row of the query result, got 2"},
      {"cluster id two rows", nlohmann::json::array({{{"a", "1"}}, {{"a", "2"}}}),
       [&](const NodeConnector& c) { return text(GetClusterID(StatementsCtx(), c)); },
       "error: unable to get the cluster id: expected 1 row in the query result, got 2"},
      {"cluster name no rows", nlohmann::json::array(),
       [&](const NodeConnector& c) { return text(GetClusterName(StatementsCtx(), c)); },
       "error: unable to get the cluster name: expected 1 row in the query result, got 0"},
      {"create view without its column", nlohmann::json::array({{{"View", "v"}}}),
       [&](const NodeConnector& c) { return text(ShowCreateView(StatementsCtx(), c, "db", "v")); }, ""},
      {"create table without rows", nlohmann::json::array(),
       [&](const NodeConnector& c) { return text(ShowCreateTable(StatementsCtx(), c, "db", "t")); },
       "error: Unexpected number of rows 0"},
      {"sync options without rows", nlohmann::json::array(),
       [&](const NodeConnector& c) {
         // The options have no single value to print, so "ok" stands for success here.
         auto o = ShowSyncOptions(StatementsCtx(), c, "db");
         return o.ok() ? std::string("ok") : "error: " + o.error().Message();
       },
       "error: Unexpected number of rows 0"},
      {"procedures named for another database", nlohmann::json::array({{{"Procedures_in_other", "p"}}}),
       [&](const NodeConnector& c) {
         // The expected column name is built from the database asked for: "db" needs
         // Procedures_in_db, so a row carrying Procedures_in_other is refused instead of being
         // read by position.
         auto v = ShowProcedures(StatementsCtx(), c, "db");
         return v.ok() ? std::to_string(v->size()) : "error: " + v.error().Message();
       },
       "error: expected column Procedures_in_db not found in the row 0"},
      {"grants with two values in the second row",
       nlohmann::json::array({{{"g", "GRANT 1"}}, {{"g", "GRANT 2"}, {"h", "x"}}}),
       [&](const NodeConnector& c) {
         // Row numbers in this message start at 0. The first row has one value and passes, the
         // second has two, hence "returned 2 in row 1".
         auto v = ShowGrantsForRole(StatementsCtx(), c, "r");
         return v.ok() ? std::to_string(v->size()) : "error: " + v.error().Message();
       },
       "error: expected 1 value in each row of the query result, but returned 2 in row 1"},
  };
  // A fresh ScriptedCtl for each case keeps answers and recorded calls from leaking into the next
  // one.
  for (const Case& c : cases) {
    ScriptedCtl ctl;
    ctl.answer = Rows(c.rows);
    EXPECT_EQ(c.run(ctl.Conn()), c.want) << c.name;
  }
}

// Unlike the numeric columns, a role that is not recognised fails the whole listing; case matters,
// so "master" is refused where "Master" is read.
TEST(RecordsTest, PartitionRolesMustBeExact) {
  struct Case {
    std::string role;
    std::string error;
  };
  const Case cases[] = {
      {"master", "Read invalid role \"master\" for partition"},
      {"", "Read invalid role \"\" for partition"},
      {"Ma\"s\\ter\n", "Read invalid role \"Ma\\\"s\\\\ter\\n\" for partition"},
  };
  for (const Case& c : cases) {
    ScriptedCtl ctl;
    // A valid row comes first to show that one bad role discards the rows already read.
    ctl.answer = Rows({{{"ROLE", "Master"}, {"ORDINAL", "0"}}, {{"ROLE", c.role}}});
    auto parts = ListPartitionsForDatabase(StatementsCtx(), ctl.Conn(), "db");
    ASSERT_FALSE(parts.ok()) << c.role;
    EXPECT_EQ(parts.error().Message(), c.error);
  }
  ScriptedCtl ctl;
  // With a good role the other columns are lenient again: ordinal "x" becomes -1 and node ID "7a"
  // becomes empty, while port "3307" is read as usual.
  ctl.answer = Rows({{{"ROLE", "Slave"}, {"ORDINAL", "x"}, {"NODE_ID", "7a"}, {"PORT", "3307"},
                      {"HOST", "h"}, {"DATABASE_NAME", "db"}}});
  auto parts = ListPartitionsForDatabase(StatementsCtx(), ctl.Conn(), "db");
  ASSERT_TRUE(parts.ok()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].Role, queries::FilterSlave);
  EXPECT_EQ((*parts)[0].Ordinal, -1);
  EXPECT_EQ((*parts)[0].NodeID, "");
  EXPECT_EQ((*parts)[0].Port, 3307);
}

TEST(RecordsTest, ListingsReadEveryColumnByName) {
  ScriptedCtl ctl;
  // Text columns are copied as they are, so "NULL" stays a four-letter string here and is not
  // turned into an empty value.
  ctl.answer = Rows({{{"User", "'u'@'%'"}, {"Type", "Native"}, {"Is deleted", "NO"},
                      {"Default resource pool", "NULL"}, {"Is local", "YES"}}});
  auto users = ShowUsers(StatementsCtx(), ctl.Conn());
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].User, "'u'@'%'");
  EXPECT_EQ((*users)[0].DefaultResourcePool, "NULL");
  EXPECT_EQ((*users)[0].IsLocal, "YES");
  // Columns left out of the row, such as the query timeout, read as empty strings.
  ctl.answer = Rows({{{"Pool_Name", "p"}, {"Max_Queue_Depth", "10"}}});
  auto pools = ShowResourcePools(StatementsCtx(), ctl.Conn());
  ASSERT_TRUE(pools.ok());
  EXPECT_EQ((*pools)[0].PoolName, "p");
  EXPECT_EQ((*pools)[0].MaxQueueDepth, "10");
  EXPECT_EQ((*pools)[0].QueryTimeout, "");
  // The name column carries the database name as a suffix, so it must match the "db1" passed to
  // ShowTables. The lower-case "columnstore" on this view does not set IsColumnstore.
  ctl.answer = Rows({{{"Tables_in_db1", "t"}, {"Storage_type", "columnstore"}, {"Table_type", "VIEW"}}});
  auto tables = ShowTables(StatementsCtx(), ctl.Conn(), "db1");
  ASSERT_TRUE(tables.ok());
  EXPECT_EQ((*tables)[0].Name, "t");
  EXPECT_FALSE((*tables)[0].IsColumnstore);
  EXPECT_TRUE((*tables)[0].IsView);
  // The options come from the first row, so the "0" in the second changes nothing. A flag is set
  // by "1"; the text "true" leaves it off.
  ctl.answer = Rows({{{"IS_SYNC", "1"}, {"IS_SYNC_DURABILITY", "true"}}, {{"IS_SYNC", "0"}}});
  auto sync = ShowSyncOptions(StatementsCtx(), ctl.Conn(), "db");
  ASSERT_TRUE(sync.ok());
  EXPECT_TRUE(sync->IsSyncReplication);
  EXPECT_FALSE(sync->IsSyncDurability);
  // Database "b" has no IS_SYNC value, and that does not make it asynchronous; the next answer
  // shows that an explicit "0" does. Each value_or default is the opposite of the expected result,
  // so a failed call cannot pass as a match.
  ctl.answer = Rows({{{"DATABASE_NAME", "a"}, {"IS_SYNC", "1"}}, {{"DATABASE_NAME", "b"}}});
  EXPECT_FALSE(HasAsyncReplDatabases(StatementsCtx(), ctl.Conn()).value_or(true));
  ctl.answer = Rows({{{"DATABASE_NAME", "a"}, {"IS_SYNC", "1"}}, {{"DATABASE_NAME", "b"}, {"IS_SYNC", "0"}}});
  EXPECT_TRUE(HasAsyncReplDatabases(StatementsCtx(), ctl.Conn()).value_or(false));
}

TEST(ErrorsTest, ReplacedAndKeptFailures) {
  ScriptedCtl ctl;
  // SetLoadBalancedMode swaps this unknown-variable failure for a message about the needed server
  // version.
  ctl.fail = "Error 1193: Unknown system variable 'leaf_failover_fanout'\n";
  EXPECT_EQ(SetLoadBalancedMode(StatementsCtx(), ctl.Conn()).Message(),
            "load_balanced mode is available in Quarnel DB 7.1 and higher versions");
  // A different server error must not be replaced, or the user would be told to upgrade for an
  // unrelated problem.
  ctl.fail = "Error 1706: This statement must be run on the master aggregator\n";
  base::core::Error other = SetLoadBalancedMode(StatementsCtx(), ctl.Conn());
  EXPECT_THAT(other.Message(), HasSubstr("error running dravikctl"));
  EXPECT_THAT(other.Message(), HasSubstr("Error 1706"));
  // The client's error comes back unchanged elsewhere.
  auto direct = ctl.Conn().Query(StatementsCtx(), "SNAPSHOT DATABASE `db`");
  // The raw query's failure is the yardstick: SnapshotDatabase must return exactly this text, with
  // no prefix of its own.
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(SnapshotDatabase(StatementsCtx(), ctl.Conn(), "db").Message(), direct.error().Message());
  EXPECT_THAT(GetNodes(StatementsCtx(), ctl.Conn(), std::chrono::seconds(0)).error().Message(), HasSubstr("Error 1706"));
}

TEST(VersionTest, IsCurrentVersionLessThan) {
  struct Case {
    std::string reported;
    std::string want;
  };
  // Semantic version order applies: build metadata is ignored, so 7.1.0+build.5 equals 7.1.0, and
  // a pre-release sorts below its release, so 7.1.0-rc1 is less. "7.1" lacks the third part and
  // gives an error, not a guess.
  const Case cases[] = {
      {"7.1.0", "false"},  {"7.1.0+build.5", "false"}, {"7.2.0", "false"},
      {"7.1.0-rc1", "true"}, {"7.0.9", "true"},
      {"7.1", "error: Could not parse the server version"},
  };
  for (const Case& c : cases) {
    ScriptedCtl ctl;
    ctl.version = c.reported;
    auto less = IsCurrentVersionLessThan(StatementsCtx(), ctl.Conn(), *base::text::ParseSemVer("7.1.0"));
    std::string got = less.ok() ? (*less ? "true" : "false") : "error: " + less.error().Message();
    // Compares the start of the text only, which leaves the tail of the parse error open.
    EXPECT_THAT(got, ::testing::StartsWith(c.want)) << c.reported;
  }
}

TEST(EnsureNodeIDsTest, AsksOnlyNodesWithoutAnID) {
  ScriptedCtl ctl;
  ctl.answer = Rows({{{"NODE_ID", "9"}}});
  auto host = std::make_shared<fleet::system::LocalHost>("h1", "", "", "", "");
  std::vector<cluster::Node> nodes(3);
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].DravikID = "N" + std::to_string(i);
    nodes[i].Host = host;
  }
  // Nodes 0 and 2 know their IDs, which leaves N1 as the one node to ask.
  nodes[0].NodeID = "1";
  nodes[2].NodeID = "3";
  std::vector<std::string> connected;
  ClusterAccess access;
  access.NewNodeConnector = [&](const base::core::ContextPtr&,
                                const cluster::Node& node) -> base::core::Result<NodeConnector> {
    // Recorded before the failure branch, so attempted connections are listed too, not just
    // successful ones.
    connected.push_back(node.DravikID);
    if (node.DravikID == "fails") return base::core::MakeError("failed to connect to host h1: no");
    return ctl.Conn();
  };
  // With no ID to fill in, neither a connection nor a statement may be made.
  auto all_known = EnsureNodeIDs(StatementsCtx(), access, {nodes[0], nodes[2]});
  ASSERT_TRUE(all_known.ok());
  EXPECT_THAT(connected, IsEmpty());
  EXPECT_THAT(ctl.Statements(), IsEmpty());

  auto filled = EnsureNodeIDs(StatementsCtx(), access, nodes);
  ASSERT_TRUE(filled.ok()) << filled.error().Message();
  EXPECT_EQ((*filled)[0].NodeID, "1");
  EXPECT_EQ((*filled)[1].NodeID, "9");
  EXPECT_EQ((*filled)[2].NodeID, "3");
  EXPECT_EQ(nodes[1].NodeID, "");  // the input is not changed
  EXPECT_THAT(connected, ElementsAre("N1"));

  // The input vector still has no ID for node 1, so it is asked again, and its new name makes the
  // connector fail. That error must come back without added text.
  nodes[1].DravikID = "fails";
  auto failed = EnsureNodeIDs(StatementsCtx(), access, nodes);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "failed to connect to host h1: no");
  // Now the connection works but the answer holds an empty ID, so the failure comes from reading
  // the node ID.
  ctl.answer = Rows({{{"NODE_ID", ""}}});
  nodes[1].DravikID = "N1";
  EXPECT_EQ(EnsureNodeIDs(StatementsCtx(), access, nodes).error().Message(), "Could not get node id");
}

// Names match exactly and with case, so "DRAVIK" is a user database. "cluster_1" is a system one,
// but "cluster_" without a number and "xcluster_1" with a prefix are not.
TEST(SystemDatabasesTest, IsUserDatabase) {
  const std::pair<const char*, bool> cases[] = {
      {"cluster_1", false}, {"information_schema", false}, {"sharding", false}, {"cluster", false},
      {"dravik", false},    {"app", true},                 {"cluster_", true},  {"Cluster", true},
      {"DRAVIK", true},     {"xcluster_1", true},          {"", true},
  };
  for (const auto& [db, want] : cases) EXPECT_EQ(IsUserDatabase(db), want) << db;
}

TEST(StorageClausesTest, JSONReachesTheServerUnchanged) {
  // A null value means that the clause is left out altogether, not written with an empty object.
  EXPECT_THAT(*GetStorageConfigQueryParts(nullptr), IsEmpty());
  EXPECT_THAT(*GetStorageCredentialsQueryParts(nullptr), IsEmpty());
  base::core::Json config = base::core::Json::object();
  // "region" is set before "endpoint", against alphabetical order, so the expected text can tell
  // insertion order from sorted keys.
  config["region"] = "it's";
  config["endpoint"] = "a\"b\\c\nd<e>&";
  auto parts = GetStorageConfigQueryParts(&config);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0], "CONFIG");
  // Keys in the value's order, "<>&" escaped, then every backslash and
  // single quote escaped once more for the server's string reader.
  const std::string json = R"({"region":"it's","endpoint":"a\"b\\c\nd\u003ce\u003e\u0026"})";
  EXPECT_EQ((*parts)[1], R"('{"region":"it\'s","endpoint":"a\\"b\\\\c\\nd\\u003ce\\u003e\\u0026"}')");
  auto creds = GetStorageCredentialsQueryParts(&config);
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ((*creds)[0], "CREDENTIALS");

  // What the server makes of the literal is the JSON text itself.
  tests::support::MariaDBServer* db = nullptr;
  REQUIRE_MARIADB_SERVER(db);
  std::string out;
  // HEX keeps quotes, backslashes and newlines out of the printed result, so the comparison is
  // byte for byte and does not depend on how the output is formatted.
  ASSERT_TRUE(db->RunSql("SELECT HEX(" + (*parts)[1] + ")", &out)) << out;
  std::string hex;
  for (unsigned char ch : json) hex += fmt::format("{:02X}", ch);
  // Drops trailing newlines. If the output is nothing but newlines, find_last_not_of gives npos,
  // adding 1 wraps to 0, and the comparison fails on an empty string.
  EXPECT_EQ(out.substr(0, out.find_last_not_of("\n") + 1), hex);
}

}  // namespace
}  // namespace traskel::model::queries
