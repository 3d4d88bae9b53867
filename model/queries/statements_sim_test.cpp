// The statement library against the test world's simulated dravikctl: the
// exact statement texts that reach the program (its call log), read back by
// a lexer with the server's quoting, so that a wrongly escaped operand fails
// with Error 1064 or names another object; answers from the shared cluster
// state, with columns by server version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core/json.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "db/sql/ctl_querier.h"
#include "fleet/system/host.h"
#include "model/queries/cluster.h"
#include "model/queries/partitions.h"
#include "model/queries/schema.h"
#include "model/queries/send.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/sim_world.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A database, objects, roles and accounts whose names hold every character
// that quoting must handle: backquote, single quote, backslash, "%" and "_".
const std::string kDB = "we`ird'db\\%_x";
// In memory the name is t`'\%_1: the doubled backslash belongs to the C++ literal, not to the
// name.
const std::string kTable = "t`'\\%_1";

using tests::support::SimWorld;

base::core::ContextPtr Ctx() { return base::core::Context::Background(); }

// One node entry of a world spec. The key is the name by which a test later asks the world for the
// node's connector or ID; it never shows up in a statement.
Json Node(const std::string& key, int port, const std::string& join, int group = 1,
          const std::string& version = "8.1.30") {
  return {{"key", key}, {"port", port}, {"join", join}, {"group", group}, {"version", version}};
}

// A master and one leaf on h1, and a database, tables, views, routines,
// pipelines, roles, groups, accounts and pools with hostile names.
class HostileNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Procedures, functions, aggregates and pipelines share this one-element array, so the SHOW
    // CREATE and listing cases for all four kinds look for the same name.
    Json objects = Json::array({Json{{"name", "p`'\\%_"}}});
    // The extra braces matter: nlohmann::json turns a list of pairs that begin with a string into
    // an object, so an array holding a single object needs a further level. The pending repair is
    // given as B, then A, while the expected message prints A first. The account "it's" has no
    // grants, which gives the grants cases an empty answer to check.
    Json spec = {
        {"hosts", {{{"name", "h1"}, {"nodes", {Node("m", 3306, "Master"), Node("l", 3307, "Leaf")}}}}},
        {"databases",
         {{{"name", kDB},
           {"partitions", 2},
           {"tables", {{{"name", kTable}, {"storage", "COLUMNSTORE"}, {"create", "CREATE TABLE t1"}},
                       {{"name", "rs"}, {"storage", "ROWSTORE"}}}},
           {"views", {{{"name", "v`'\\%_"}, {"create", "CREATE VIEW v"}}}},
           {"procedures", objects},
           {"functions", objects},
           {"aggregates", objects},
           {"pipelines", objects},
           {"pendingRepairs", {{kTable, {{{"B", "2"}, {"A", "1"}}}}}}}}},
        {"users",
         {{{"user", "o_b"}, {"privileges", {"SELECT"}}, {"grants", {"GRANT SELECT ON *.* TO 'o_b'@'%'"}}},
          {{"user", "oxb"}, {"privileges", {"SHOW METADATA"}}},
          {{"user", "O_B"}, {"privileges", {"SHOW METADATA"}}},
          {{"user", "it's"}, {"privileges", {"SHOW METADATA"}}}}},
        {"patch",
         {{"roles", {{"r`'\\%_", {{"grants", {"GRANT SELECT ON *.* TO ROLE 'r'"}}}}}},
          {"groups", {{"g`'\\%_", {{"users", {"'o_b'@'%'"}}, {"roles", {"r`'\\%_"}}}}}}}}};
    // Start reports failure as a text, empty on success. A fatal assertion in SetUp keeps the test
    // body from running, so no case works with a connector of a world that did not start.
    std::string err = world_.Start(spec);
    ASSERT_EQ(err, "");
    master_ = world_.Connector("m");
  }

  SimWorld world_;
  db::dravikctl::client::NodeConnector master_;
};

// Each case pairs a call with the one statement it must send and the answer rendered as text. The
// cases share one world and run in table order, and some build on earlier ones:
// snapshot_trigger_size is set to a string, read back, then set to -42. Keep the write before the
// read when adding or moving cases.
TEST_F(HostileNamesTest, OperandsReachTheServerQuotedAndFindTheirObjects) {
  struct Case {
    std::function<std::string()> run;  // the answer as text, or the error
    std::string statement;
    std::string answer;
  };
  // Turns a Result into text so that successes and expected failures fit the same string column;
  // `show` runs only on a value, never on an error.
  auto text = [](const auto& result, auto show) -> std::string {
    return result.ok() ? show(*result) : "error: " + result.error().Message();
  };
  // Puts "|" between the entries. An empty list gives "", which is what the case for the account
  // without grants expects.
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
    return out;
  };
  auto same = [](const std::string& s) { return s; };
  // An Error converts to true when it holds a failure, the opposite sense of ok() on a Result.
  auto ok = [](base::core::Error err) { return err ? "error: " + err.Message() : std::string("ok"); };
  auto conn = master_;
  auto ctx = Ctx();
  // Two quoting rules show in the expected texts, which C++ escapes once more. As an identifier,
  // we`ird'db\%_x is sent as `we``ird'db\%_x`: just the backquote is doubled. As a string literal
  // it is sent as 'we`ird\'db\\%_x': quote and backslash each get a backslash, the backquote
  // stays. SHOW GRANTS differs, doubling the quote instead: 'it''s'@'%'. The pattern
  // redundancy\_level travels with its backslash doubled, so that the server reads back an escaped
  // underscore and not a wildcard.
  const Case cases[] = {
      {[&] { return ok(SnapshotDatabase(ctx, conn, kDB)); }, "SNAPSHOT DATABASE `we``ird'db\\%_x`", "ok"},
      {[&] { return ok(SyncSnapshotDatabase(ctx, conn, kDB)); },
       "SYNC_SNAPSHOT DATABASE `we``ird'db\\%_x`", "ok"},
      {[&] { return ok(RestoreRedundancy(ctx, conn, kDB)); }, "RESTORE REDUNDANCY on `we``ird'db\\%_x`", "ok"},
      {[&] { return ok(Rebalance(ctx, conn, kDB)); }, "REBALANCE PARTITIONS on `we``ird'db\\%_x`", "ok"},
      {[&] { return text(ExplainRebalance(ctx, conn, kDB), [](auto& v) { return std::to_string(v.size()); }); },
       "EXPLAIN REBALANCE PARTITIONS on `we``ird'db\\%_x`", "0"},
      {[&] { return text(DoesDatabaseExist(ctx, conn, kDB), [](bool b) { return std::string(b ? "yes" : "no"); }); },
       "select * from information_schema.DISTRIBUTED_DATABASES where DATABASE_NAME='we`ird\\'db\\\\%_x'", "yes"},
      {[&] { return text(DoesDatabaseExist(ctx, conn, "we`ird'db\\%_y"), [](bool b) { return std::string(b ? "yes" : "no"); }); },
       "select * from information_schema.DISTRIBUTED_DATABASES where DATABASE_NAME='we`ird\\'db\\\\%_y'", "no"},
      {[&] {
         // Shows both flags in one word: "sync" alone, as expected here, means that replication is
         // synchronous and durability is not.
         return text(ShowSyncOptions(ctx, conn, kDB), [](const SyncOptions& o) {
           return std::string(o.IsSyncReplication ? "sync" : "async") + (o.IsSyncDurability ? "+durable" : "");
         });
       },
       "SELECT IS_SYNC, IS_SYNC_DURABILITY \n             FROM INFORMATION_SCHEMA.DISTRIBUTED_DATABASES\n"
       "             WHERE DATABASE_NAME = 'we`ird\\'db\\\\%_x'",
       "sync"},
      {[&] {
         // Prints ordinal@port for each partition. The world has a single leaf, so both partitions
         // of the database must be on port 3307.
         return text(ListPartitionsForDatabase(ctx, conn, kDB), [](const auto& parts) {
           std::string out;
           for (const auto& p : parts) out += std::to_string(p.Ordinal) + "@" + std::to_string(p.Port) + " ";
           return out;
         });
       },
       "SELECT DATABASE_NAME, ORDINAL, HOST, PORT, ROLE, NODE_ID\n\t\tFROM information_schema.distributed_partitions "
       "WHERE DATABASE_NAME='we`ird\\'db\\\\%_x'",
       "0@3307 1@3307 "},
      {[&] {
         // Marks columnstore tables with (c) and views with (v). The rowstore table "rs" must come
         // out bare, and the views must follow the tables.
         return text(ShowTables(ctx, conn, kDB), [](const std::vector<Table>& tables) {
           std::string out;
           for (const auto& t : tables) out += t.Name + (t.IsColumnstore ? "(c)" : "") + (t.IsView ? "(v)" : "") + " ";
           return out;
         });
       },
       "SHOW TABLES from `we``ird'db\\%_x` EXTENDED", "t`'\\%_1(c) rs v`'\\%_(v) "},
      {[&] { return ok(ExplainRepairTable(ctx, conn, kDB, "rs")); },
       "EXPLAIN _REPAIR_TABLE `we``ird'db\\%_x`.`rs`", "ok"},
      {[&] { return ok(ExplainRepairTable(ctx, conn, kDB, kTable)); },
       "EXPLAIN _REPAIR_TABLE `we``ird'db\\%_x`.`t``'\\%_1`",
       "error: Pending repair options for table `we`ird'db\\%_x`.`t`'\\%_1`:\n[map[A:1 B:2]]"},
      {[&] { return text(ShowCreateTable(ctx, conn, kDB, kTable), same); },
       "SHOW CREATE TABLE `we``ird'db\\%_x`.`t``'\\%_1`", "CREATE TABLE t1"},
      {[&] { return text(ShowCreateView(ctx, conn, kDB, "v`'\\%_"), same); },
       "SHOW CREATE VIEW `we``ird'db\\%_x`.`v``'\\%_`", "CREATE VIEW v"},
      {[&] { return text(ShowCreateProcedure(ctx, conn, kDB, "p`'\\%_"), same); },
       "SHOW CREATE PROCEDURE `we``ird'db\\%_x`.`p``'\\%_`", "CREATE PROCEDURE `p`'\\%_`"},
      {[&] { return text(ShowCreateFunction(ctx, conn, kDB, "p`'\\%_"), same); },
       "SHOW CREATE FUNCTION `we``ird'db\\%_x`.`p``'\\%_`", "CREATE FUNCTION `p`'\\%_`"},
      {[&] { return text(ShowCreateAggregate(ctx, conn, kDB, "p`'\\%_"), same); },
       "SHOW CREATE AGGREGATE `we``ird'db\\%_x`.`p``'\\%_`", "CREATE AGGREGATE `p`'\\%_`"},
      {[&] { return text(ShowCreatePipeline(ctx, conn, kDB, "p`'\\%_"), same); },
       "SHOW CREATE PIPELINE `we``ird'db\\%_x`.`p``'\\%_`", "CREATE PIPELINE `p`'\\%_`"},
      {[&] { return text(ShowProcedures(ctx, conn, kDB), joined); }, "SHOW PROCEDURES IN `we``ird'db\\%_x`", "p`'\\%_"},
      {[&] { return text(ShowFunctions(ctx, conn, kDB), joined); }, "SHOW FUNCTIONS IN `we``ird'db\\%_x`", "p`'\\%_"},
      {[&] { return text(ShowAggregates(ctx, conn, kDB), joined); }, "SHOW AGGREGATES IN `we``ird'db\\%_x`", "p`'\\%_"},
      {[&] { return text(ShowPipelines(ctx, conn, kDB), joined); }, "SHOW PIPELINES IN `we``ird'db\\%_x`", "p`'\\%_"},
      {[&] { return text(ShowUserRoles(ctx, conn), joined); }, "SHOW ROLES", "r`'\\%_"},
      {[&] { return text(ShowGroups(ctx, conn), joined); }, "SHOW GROUPS", "g`'\\%_"},
      {[&] { return text(ShowDatabases(ctx, conn), joined); },
       "SELECT `DATABASE_NAME` FROM `INFORMATION_SCHEMA`.`DISTRIBUTED_DATABASES`", kDB},
      {[&] { return text(ShowGrantsForRole(ctx, conn, "r`'\\%_"), joined); },
       "SHOW GRANTS FOR ROLE 'r`\\'\\\\%_'", "GRANT SELECT ON *.* TO ROLE 'r'"},
      {[&] { return text(ShowRolesForGroup(ctx, conn, "g`'\\%_"), joined); },
       "SHOW ROLES FOR GROUP 'g`\\'\\\\%_'", "r`'\\%_"},
      {[&] { return text(ShowUsersInGroup(ctx, conn, "g`'\\%_"), joined); },
       "SELECT `USER` FROM `INFORMATION_SCHEMA`.`USERS_GROUPS` WHERE `USERS_GROUPS`.`GROUP` = 'g`\\'\\\\%_'",
       "'o_b'@'%'"},
      {[&] { return text(ShowGrantsForUser(ctx, conn, "'o_b'@'%'"), joined); }, "SHOW GRANTS FOR 'o_b'@'%'",
       "GRANT SELECT ON *.* TO 'o_b'@'%'"},
      {[&] { return text(ShowGrantsForUser(ctx, conn, "'it's'@'%'"), joined); }, "SHOW GRANTS FOR 'it''s'@'%'", ""},
      {[&] { return text(GetVariableAsString(ctx, conn, "redundancy\\_level"), same); },
       "SHOW VARIABLES LIKE 'redundancy\\\\_level'", "1"},
      {[&] { return ok(SetGlobalVariableStr(ctx, conn, "snapshot_trigger_size", "it's \"1\"\\")); },
       "SET GLOBAL snapshot_trigger_size = 'it\\'s \\\"1\\\"\\\\'", "ok"},
      {[&] { return text(GetVariableAsString(ctx, conn, "snapshot_trigger_size"), same); },
       "SHOW VARIABLES LIKE 'snapshot_trigger_size'", "it's \"1\"\\"},
      {[&] { return ok(SetGlobalVariableInt(ctx, conn, "snapshot_trigger_size", -42)); },
       "SET GLOBAL snapshot_trigger_size = -42", "ok"},
  };
  for (const Case& c : cases) {
    // The call has to run before the log is read. Taking the statements empties the log, so the
    // next case starts from nothing.
    std::string answer = c.run();
    EXPECT_EQ(answer, c.answer) << c.statement;
    // ElementsAre with one matcher also fails on extra statements: a helper that sent a second
    // query would be caught here even if its answer were right.
    EXPECT_THAT(world_.TakeStatements("h1"), ElementsAre(c.statement));
  }
}

// The grantee column holds accounts as 'name'@'host'. The pattern therefore keeps the name's
// closing quote and puts the wildcard after it: 'oxb'% matches 'oxb'@'%' but not an account whose
// name merely begins with oxb.
TEST_F(HostileNamesTest, CheckPrivilegeCountsOnlyTheNamedAccount) {
  // "_" and "%" in the name are no wildcards, and case matters: oxb and O_B
  // hold the privilege, o_b does not.
  struct Case {
    std::string user;
    bool want;
    std::string statement;
  };
  // The wanted values are chosen so that a missing escape changes the result. Unescaped, 'o_b'%
  // would also match the account oxb and give true for o_b; likewise 'o%'% would match oxb,
  // although no account is called "o%".
  const Case cases[] = {
      {"o_b", false,
       "SELECT * FROM INFORMATION_SCHEMA.USER_PRIVILEGES WHERE grantee LIKE \"'o\\_b'%\" AND privilege_type = "
       "\"SHOW METADATA\""},
      {"O_B", true,
       "SELECT * FROM INFORMATION_SCHEMA.USER_PRIVILEGES WHERE grantee LIKE \"'O\\_B'%\" AND privilege_type = "
       "\"SHOW METADATA\""},
      {"oxb", true,
       "SELECT * FROM INFORMATION_SCHEMA.USER_PRIVILEGES WHERE grantee LIKE \"'oxb'%\" AND privilege_type = "
       "\"SHOW METADATA\""},
      {"it's", true,
       "SELECT * FROM INFORMATION_SCHEMA.USER_PRIVILEGES WHERE grantee LIKE \"'it\\'s'%\" AND privilege_type = "
       "\"SHOW METADATA\""},
      {"o%", false,
       "SELECT * FROM INFORMATION_SCHEMA.USER_PRIVILEGES WHERE grantee LIKE \"'o\\%'%\" AND privilege_type = "
       "\"SHOW METADATA\""},
  };
  for (const Case& c : cases) {
    auto has = CheckPrivilege(Ctx(), master_, c.user, "SHOW METADATA");
    // Has to be fatal: reading *has below needs a value.
    ASSERT_TRUE(has.ok()) << c.user << ": " << has.error().Message();
    EXPECT_EQ(*has, c.want) << c.user;
    EXPECT_THAT(world_.TakeStatements("h1"), ElementsAre(c.statement));
  }
}

// Runs the cluster helpers one after another and compares the whole log once at the end, so the
// order of the calls here is the order of the ten expected statements. A new call in between needs
// its statement at the same place in that list.
TEST_F(HostileNamesTest, ClusterStatementsAndTheirSending) {
  auto conn = master_;
  auto nodes = GetNodes(Ctx(), conn, 0s);
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 2u);
  // Sends the same statement as GetNodes, as the log below shows. The narrowing to leaves happens
  // on the returned rows: two nodes there, one leaf here.
  auto leaves = GetLeaves(Ctx(), conn, 30s);
  ASSERT_TRUE(leaves.ok()) << leaves.error().Message();
  ASSERT_EQ(leaves->size(), 1u);
  EXPECT_EQ((*leaves)[0].Port, 3307);
  EXPECT_EQ((*leaves)[0].Type, db::dravik::Role::Leaf);
  EXPECT_EQ((*leaves)[0].ID, "2");
  auto status = ShowClusterStatus(Ctx(), conn, 0s);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  ASSERT_EQ(status->size(), 2u);
  // The server reports partitions under the database's name with the ordinal appended, so the
  // first of the two rows is partition 0.
  EXPECT_EQ((*status)[0].Database, kDB + "_0");
  EXPECT_EQ((*status)[0].MetadataRole, "Master");

  // DETACH and ATTACH name the leaf by host and port alone, 'h1':3307, so the other fields of the
  // node stay unset.
  auto host = std::make_shared<fleet::system::LocalHost>("h1", "", "", "", "");
  cluster::Node leaf;
  leaf.Host = host;
  leaf.Port = 3307;
  EXPECT_FALSE(DetachLeaf(Ctx(), conn, leaf));
  EXPECT_FALSE(AttachLeaf(Ctx(), conn, leaf));
  EXPECT_FALSE(UpgradeVariables(Ctx(), conn));
  auto id = GetClusterID(Ctx(), conn);
  EXPECT_TRUE(id.ok() && !id->empty());
  auto name = GetClusterName(Ctx(), conn);
  EXPECT_TRUE(name.ok()) << name.error().Message();
  // Asked through the leaf's own connector, because LMV_NODES answers for the node that is
  // connected to. The result must agree with the ID that GetLeaves read from the master. The log
  // is kept per host, so this statement lands in the same list as those sent to the master.
  auto node_id = GetNodeID(Ctx(), world_.Connector("l"));
  EXPECT_EQ(node_id.value_or("?"), "2");
  // The server is 8.1: the variable exists.
  EXPECT_FALSE(SetLoadBalancedMode(Ctx(), conn));
  EXPECT_THAT(world_.TakeStatements("h1"),
              ElementsAre("SELECT *, @@dravik_version FROM INFORMATION_SCHEMA.MV_NODES",
                          "SELECT *, @@dravik_version FROM INFORMATION_SCHEMA.MV_NODES", "SHOW CLUSTER STATUS",
                          "DETACH LEAF 'h1':3307", "ATTACH LEAF 'h1':3307 NO REBALANCE", "UPGRADE VARIABLES",
                          "show cluster id", "select @@cluster_name as cluster_name",
                          "SELECT NODE_ID FROM INFORMATION_SCHEMA.LMV_NODES",
                          "SET GLOBAL leaf_failover_fanout='load_balanced'"));
}

// The row limits and the strict mode that reach dravikctl: no limit for
// zero, 60 s for the single values, 900 s for the columnstore sizes.
TEST_F(HostileNamesTest, RowLimitsAndStrictModeOnTheCommandLine) {
  auto conn = master_;
  EXPECT_TRUE(ShowClusterStatus(Ctx(), conn, 0s).ok());
  EXPECT_TRUE(ShowClusterStatus(Ctx(), conn, 30s).ok());
  EXPECT_TRUE(GetClusterID(Ctx(), conn).ok());
  // A failed call gives -1, so a result of 0 proves that the query itself succeeded. The two calls
  // differ in the last argument: true turns strict mode off, and the flag must then be missing
  // from the command line.
  EXPECT_EQ(CountColumnstoreRows(Ctx(), conn, "2", true).value_or(-1), 0);
  EXPECT_EQ(CountColumnstoreFields(Ctx(), conn, "2", false).value_or(-1), 0);
  // Limits are written in minutes and seconds: 60 s becomes 1m0s and 900 s becomes 15m0s, while 30
  // s stays 30s. The five expected entries follow the five calls above, and the fourth is the one
  // without --strict-mode.
  std::vector<std::string> flags;
  for (const auto& call : world_.TakeQueries("h1")) flags.push_back(call.flags);
  EXPECT_THAT(flags, ElementsAre("--strict-mode", "--row-timeout 30s --strict-mode",
                                 "--row-timeout 1m0s --strict-mode", "--row-timeout 15m0s",
                                 "--row-timeout 15m0s --strict-mode"));
}

// A snapshot that knows a fixed list of nodes and lists nothing.
class FixedSnapshot final : public cluster::Snapshot {
 public:
  explicit FixedSnapshot(std::vector<cluster::Node> nodes) : nodes_(std::move(nodes)) {}

  void AddNode(const std::string&, const std::string&) override {}
  void ClearCache() override {}
  void ForgetHost(const std::string&) override {}
  void DeleteNode(const std::string&) override {}
  // Ignores the prefix and returns its input whole, so nothing that depends on narrowing by prefix
  // can be tested with this class.
  base::core::Result<std::vector<cluster::Node>> FilterByDravikIDPrefix(const std::vector<cluster::Node>& nodes,
                                                                        std::string_view) override {
    return nodes;
  }
  // The map goes from role to host to the IDs of the nodes there.
  base::core::Result<cluster::RoleMap> GetRoleMap(const base::core::ContextPtr&) override {
    cluster::RoleMap roles;
    for (auto role :
         {db::dravik::Role::Master, db::dravik::Role::Aggregator, db::dravik::Role::Leaf, db::dravik::Role::Unknown}) {
      // Indexing alone creates the entry. A role without nodes is thus present with an empty host
      // map, and callers that look it up do not find it missing.
      roles[role];
    }
    for (const auto& n : nodes_) roles[n.Role][n.Host].push_back(n.DravikID);
    return roles;
  }
  // The host list is ignored: the answer covers all the nodes, also those on hosts the caller did
  // not ask for.
  base::core::Result<cluster::RoleMap> GetRoleMapOnHosts(const base::core::ContextPtr& ctx,
                                                         const std::vector<fleet::system::HostPtr>&) override {
    return GetRoleMap(ctx);
  }
  // Replaces what the caller's vector held instead of appending to it; `nodes` must not be null.
  base::core::Error ListNodesAllHosts(const base::core::ContextPtr&, std::vector<cluster::Node>* nodes) override {
    *nodes = nodes_;
    return {};
  }
  // The lookups by host or master below and this listing fail on purpose, so code that starts to
  // depend on them shows up as an error and not as an empty answer.
  base::core::Result<std::vector<cluster::Node>> ListNodesOnHost(const base::core::ContextPtr&,
                                                                 const fleet::system::HostPtr&) override {
    return base::core::MakeError("not listed");
  }
  base::core::Result<fleet::system::HostPtr> LookupHost(const std::string&) override {
    return base::core::MakeError("not listed");
  }
  base::core::Result<fleet::system::HostPtr> LookupHostByMaster(const base::core::ContextPtr&) override {
    return base::core::MakeError("not listed");
  }
  base::core::Result<fleet::system::HostPtr> LookupHostByNode(const base::core::ContextPtr&,
                                                              const std::string&) override {
    return base::core::MakeError("not listed");
  }
  base::core::Result<cluster::Node> LookupNodeByMaster(const base::core::ContextPtr&) override {
    return base::core::MakeError("not listed");
  }
  // Compares the whole ID, despite the parameter's name: a shortened ID finds nothing and ends in
  // the error.
  base::core::Result<cluster::Node> LookupNodeByDravikID(const base::core::ContextPtr&,
                                                         const std::string& prefix) override {
    for (const auto& n : nodes_) {
      if (n.DravikID == prefix) return n;
    }
    return base::core::Errorf("no node with ID {}", prefix);
  }
  // Reports success and writes nothing.
  base::core::Error SaveToDisk(base::fs::Fs&, const std::string&, const base::fs::UserInfo*) override { return {}; }

 private:
  std::vector<cluster::Node> nodes_;
};

// A master on h1 and four leaves on two hosts in two availability groups;
// with redundancy 2, database db has 8 master and 8 replica partitions.
class PartitionConnectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Database "empty" exists but has no partitions, which lets the tests tell it apart from a
    // name the server does not know.
    Json spec = {{"hosts",
                  {{{"name", "h1"}, {"nodes", {Node("m", 3306, "Master"), Node("l1", 3307, "Leaf", 1),
                                               Node("l2", 3308, "Leaf", 2)}}},
                   {{"name", "h2"}, {"nodes", {Node("l3", 3307, "Leaf", 1), Node("l4", 3308, "Leaf", 2)}}}}},
                 {"variables", {{"redundancy_level", "2"}}},
                 {"databases", {{{"name", "db"}, {"partitions", 8}}, {{"name", "empty"}, {"partitions", 0}}}}};
    ASSERT_EQ(world_.Start(spec), "");
    hosts_["h1"] = std::make_shared<fleet::system::LocalHost>("h1", "", "", "", "");
    hosts_["h2"] = std::make_shared<fleet::system::LocalHost>("h2", "", "", "", "");
    // The order of this list fixes the positions in leaves_, on which the override after the loop
    // and the shortened list in a later test depend: l4 must stay last.
    for (auto [key, host, port] : std::vector<std::tuple<std::string, std::string, int>>{
             {"l1", "h1", 3307}, {"l2", "h1", 3308}, {"l3", "h2", 3307}, {"l4", "h2", 3308}}) {
      cluster::Node n;
      n.DravikID = world_.ID(key);
      n.Role = db::dravik::Role::Leaf;
      n.Port = port;
      n.Host = hosts_[host];
      // The way back from a node to its spec key, needed when the code under test asks for a
      // connector and passes just the node.
      key_of_[n.DravikID] = key;
      leaves_.push_back(n);
    }
    // With the ID filled in, l4 is not asked for it, so the value has to be the one the server's
    // partition rows carry. Another number would leave the partitions on l4 without a matching
    // leaf.
    leaves_[3].NodeID = "5";  // known from the listing: not asked again
  }

  // Builds the access object that the code under test uses to reach the world. It holds the
  // snapshot by plain pointer and the fixture through `this`, so both must outlive it. Each
  // factory notes its call before connecting, and the tests check those notes.
  ClusterAccess Access(FixedSnapshot* snapshot) {
    ClusterAccess access;
    access.Snapshot = snapshot;
    access.NewMasterConnector = [this](const base::core::ContextPtr&, int level) -> base::core::Result<NodeConnector> {
      master_levels_.push_back(level);
      return world_.Connector("m");
    };
    access.NewNodeConnector = [this](const base::core::ContextPtr&,
                                     const cluster::Node& node) -> base::core::Result<NodeConnector> {
      // at() throws for a node that SetUp did not register, so a connection to an unexpected node
      // cannot go unnoticed.
      connected_.push_back(key_of_.at(node.DravikID));
      return world_.Connector(key_of_.at(node.DravikID));
    };
    return access;
  }

  // The node-ID questions sent to the leaves' hosts.
  int NodeIDQueries() {
    // Counting consumes the logs of both hosts, including the statements that do not match. A
    // second call right after the first returns 0, and no other check on the same statements can
    // follow.
    int n = 0;
    for (const char* host : {"h1", "h2"}) {
      // The comparison is added as 0 or 1.
      for (const auto& sql : world_.TakeStatements(host)) n += sql == "SELECT NODE_ID FROM INFORMATION_SCHEMA.LMV_NODES";
    }
    return n;
  }

  SimWorld world_;
  std::map<std::string, fleet::system::HostPtr> hosts_;
  std::map<std::string, std::string> key_of_;
  std::vector<cluster::Node> leaves_;
  std::vector<int> master_levels_;
  std::vector<std::string> connected_;
};

// Whatever the filter and the database, one master connector is made, all four leaves are
// connected and three are asked for their node ID. That holds even when no partition comes back.
TEST_F(PartitionConnectorsTest, EachFilterGetsItsPartitionsAfterEveryLeafIsConnected) {
  using queries::PartitionFilter;
  struct Case {
    std::string db;
    PartitionFilter filter;
    std::vector<std::string> labels;
  };
  // With redundancy 2, FilterAny gives each of the 8 partitions twice, once as master and once as
  // replica: 16 labels, with equal names side by side. A database without partitions and an
  // unknown one both give an empty list, not an error.
  const Case cases[] = {
      {"db", queries::FilterMaster, {"db_0", "db_1", "db_2", "db_3", "db_4", "db_5", "db_6", "db_7"}},
      {"db", queries::FilterSlave, {"db_0", "db_1", "db_2", "db_3", "db_4", "db_5", "db_6", "db_7"}},
      {"db",
       queries::FilterAny,
       {"db_0", "db_0", "db_1", "db_1", "db_2", "db_2", "db_3", "db_3", "db_4", "db_4", "db_5", "db_5", "db_6", "db_6",
        "db_7", "db_7"}},
      {"empty", queries::FilterAny, {}},
      {"no such database", queries::FilterMaster, {}},
  };
  for (const Case& c : cases) {
    FixedSnapshot snapshot(leaves_);
    // The fixture lives through all the cases, so the notes of the previous case must go, or the
    // exact lists expected below would not match.
    master_levels_.clear();
    connected_.clear();
    // Drops what was logged before the call, so that the count of node-ID questions belongs to
    // this case alone.
    world_.TakeStatements("h1");
    world_.TakeStatements("h2");
    auto got = ConnectorsForAllPartitions(Ctx(), Access(&snapshot), c.db, c.filter);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::vector<std::string> labels;
    // Collects the distinct client objects per leaf. Comparing bare addresses works because *got
    // keeps the connectors alive, so no address can be freed and used again meanwhile.
    std::map<std::string, std::set<const void*>> clients_by_leaf;
    for (const auto& pc : *got) {
      labels.push_back(pc.Partition);
      clients_by_leaf[pc.NodeConnector.DravikID].insert(pc.NodeConnector.Ctl.get());
    }
    EXPECT_EQ(labels, c.labels) << c.db << " " << c.filter;
    EXPECT_THAT(master_levels_, ElementsAre(1));
    // The set of leaves is fixed but the order of connecting is left open, hence the unordered
    // match.
    EXPECT_THAT(connected_, UnorderedElementsAre("l1", "l2", "l3", "l4"));
    EXPECT_EQ(NodeIDQueries(), 3) << "the leaf whose ID is known is not asked";
    // One client per leaf: all partitions on a leaf must share its connector. A connector made
    // anew for each partition would give a leaf with two masters two addresses here.
    for (const auto& [leaf, clients] : clients_by_leaf) EXPECT_EQ(clients.size(), 1u) << leaf;
    if (c.db == "db" && c.filter == queries::FilterMaster) {
      // Masters go round robin over the leaves: two per leaf.
      EXPECT_EQ(clients_by_leaf.size(), 4u);
    }
  }
}

// The server still places partitions on l4, but the snapshot no longer offers that leaf, so its
// node ID has no connector. The whole call must fail; the partitions on the three known leaves are
// not returned as a partial list.
TEST_F(PartitionConnectorsTest, APartitionOnALeafTheSnapshotLacksFails) {
  std::vector<cluster::Node> known(leaves_.begin(), leaves_.end() - 1);  // l4 (node ID 5) unknown
  FixedSnapshot snapshot(known);
  auto got = ConnectorsForAllPartitions(Ctx(), Access(&snapshot), "db", queries::FilterMaster);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Unable to find node with id 5 in node lookup");
}

TEST(VersionColumnsTest, NodeViewAndClusterIDFollowTheServerVersion) {
  struct Case {
    std::string version;
    int64_t max_table_memory;  // -1: the column is missing
    bool has_uptime;
    std::string cluster_id;
  };
  // The versions step through the columns: 6.6.9 has neither of the two, 6.7.5 has the table
  // memory but no uptime, and the later ones have both. The cluster ID is 77 throughout, because
  // callers must get the same field whichever column it was read from.
  const Case cases[] = {
      {"6.6.9", -1, false, "77"},  // CLUSTER_PARTITIONS before 6.7.0
      {"6.7.5", 13107, false, "77"},
      {"6.7.18", 13107, true, "77"},
      {"8.1.30", 13107, true, "77"},
  };
  for (const Case& c : cases) {
    // Each version needs a world of its own, since the nodes get their version from the spec at
    // the start.
    SimWorld world;
    Json spec = {{"hosts", {{{"name", "h1"}, {"nodes", {Node("m", 3306, "Master", 1, c.version),
                                                        Node("l", 3307, "Leaf", 1, c.version)}}}}},
                 {"databases", {{{"name", "app"}, {"partitions", 1}, {"clusterId", "77"}}}}};
    ASSERT_EQ(world.Start(spec), "");
    auto nodes = GetNodes(Ctx(), world.Connector("m"), 0s);
    ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
    ASSERT_EQ(nodes->size(), 2u);
    for (const MVNode& n : *nodes) {
      EXPECT_EQ(n.MaxTableMemoryMB, c.max_table_memory) << c.version;
      // A missing uptime shows as a negative number, so 0 still counts as a reported value.
      EXPECT_EQ(n.Uptime >= 0, c.has_uptime) << c.version;
      EXPECT_GT(n.NumCPUs, 0);
    }
    auto dbs = GetDistributedDatabasesFromInfoSchema(Ctx(), world.Connector("m"));
    ASSERT_TRUE(dbs.ok()) << dbs.error().Message();
    ASSERT_EQ(dbs->size(), 1u);
    EXPECT_EQ((*dbs)[0].ClusterID, c.cluster_id) << c.version;
  }
}

// The three databases each test one rule. "cluster_1" is a system database, while the bare
// "cluster_" has nothing after the prefix and is listed as a user's. "app" has a remote name,
// which marks it as a copy of a database elsewhere.
TEST(SimulatedServerTest, DatabaseListingsAndServerVersionGates) {
  SimWorld world;
  Json spec = {{"hosts", {{{"name", "h1"}, {"nodes", {Node("m", 3306, "Master", 1, "7.0.9"),
                                                      Node("l", 3307, "Leaf", 1, "7.0.9")}}}}},
               {"databases",
                {{{"name", "cluster_1"}, {"partitions", 1}},
                 {{"name", "cluster_"}, {"partitions", 1}, {"isSync", ""}},
                 {{"name", "app"}, {"partitions", 1}, {"remoteName", "primary_app"}}}}};
  ASSERT_EQ(world.Start(spec), "");
  auto conn = world.Connector("m");
  auto names = GetDistributedDatabaseNamesFromInfoSchema(Ctx(), conn);
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_THAT(*names, ElementsAre("cluster_", "app"));
  // The empty IS_SYNC of "cluster_" must not count as asynchronous. A failed call gives true and
  // so cannot pass for the expected false.
  EXPECT_EQ(HasAsyncReplDatabases(Ctx(), conn).value_or(true), false);
  auto all = ListAllNonDRPartitions(Ctx(), conn);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  for (const auto& p : *all) EXPECT_NE(p.DatabaseName, "app");
  // "cluster_1" and "cluster_" with one partition each. Unlike the name listing above, this one
  // keeps the system database and leaves out "app" because of its remote name.
  EXPECT_EQ(all->size(), 2u);
  auto extended = ShowDatabasesExtended(Ctx(), conn);
  ASSERT_TRUE(extended.ok()) << extended.error().Message();
  ASSERT_FALSE(extended->empty());
  EXPECT_EQ(extended->front().Memory, "1.25");
  auto cores = CountCPUCoresOnLeaves(Ctx(), conn);
  EXPECT_EQ(cores.value_or("?"), "8");
  // 7.0 has no leaf_failover_fanout.
  EXPECT_EQ(SetLoadBalancedMode(Ctx(), conn).Message(),
            "load_balanced mode is available in Quarnel DB 7.1 and higher versions");
  // Any other failure keeps its text.
  EXPECT_THAT(SetGlobalVariableStr(Ctx(), conn, "no_such_variable", "x").Message(),
              HasSubstr("Error 1193: Unknown system variable 'no_such_variable'"));
  // The name is used as a pattern; one that matches no variable is an error of its own and not an
  // empty value.
  EXPECT_THAT(GetVariableAsString(Ctx(), conn, "no_such_%").error().Message(), "Variable does not exist");
  // The node-control program's own version (the double's is 8.1.30).
  auto older = IsCurrentVersionLessThan(Ctx(), conn, *base::text::ParseSemVer("8.2.0"));
  // The fallback is the opposite of the wanted answer, here and below, so a failed call cannot
  // pass.
  EXPECT_TRUE(older.value_or(false));
  // An equal version is not less. The case also shows whose version is compared: the server runs
  // 7.0.9, which is below 8.1.30 and would give true.
  auto same = IsCurrentVersionLessThan(Ctx(), conn, *base::text::ParseSemVer("8.1.30"));
  EXPECT_FALSE(same.value_or(true));
}

}  // namespace
}  // namespace traskel::model::queries
