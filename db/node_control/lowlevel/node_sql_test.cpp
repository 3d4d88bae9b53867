// The commands that speak SQL to a running node of the fake server:
// membership, configuration and the high-availability checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "db/node_control/lowlevel/commands_testing.h"
#include "tests/support/within.h"

namespace traskel::db::node_control::lowlevel {
namespace {

namespace cnf = dravik::cnf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tests::support::FakeDravikdHost;

// Each test runs against its own started node: Fake scripts the server's answers while it runs,
// and Sent reads back the statements it received. Error values convert to true when they hold an
// error, so ASSERT_FALSE around a command means that it succeeded.
class NodeSqlTest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    testing::CommandsFixture::SetUp();
    // The base fixture may skip the test, in which case node stays null and TearDown has nothing
    // to stop.
    if (IsSkipped()) return;
    node = MakeNode();
    ASSERT_FALSE(node->Start(Timeout(std::chrono::seconds(20)), true));
    datadir = Datadir(*node);
    port = node->GetConnectionInfo().Port;
  }
  void TearDown() override {
    // The node is stopped before the base fixture is torn down, and a failed stop does not fail
    // the test.
    if (node) node->Stop(Timeout(std::chrono::seconds(10))).Ignore();
    testing::CommandsFixture::TearDown();
  }
  // The statements sent since the last call, without the session set-up
  // and the node ID checks of each connection.
  std::vector<std::string> Sent() {
    std::vector<std::string> all = FakeDravikdHost::Statements(datadir), out;
    for (size_t i = seen_; i < all.size(); ++i) {
      // Session statements such as "SET NAMES" are dropped, while "SET GLOBAL" and "SET PASSWORD"
      // stay because the tests assert on them.
      if (all[i].rfind("SET ", 0) == 0 && all[i].rfind("SET GLOBAL", 0) != 0 && all[i].rfind("SET PASSWORD", 0) != 0) {
        continue;
      }
      if (all[i] == "SELECT @@dravik_id") continue;
      out.push_back(all[i]);
    }
    // The position moves past the filtered statements too, so a bare call to Sent() discards
    // everything logged so far.
    seen_ = all.size();
    return out;
  }
  // Takes effect without a restart: the tests call it on the running node and expect the next
  // statement to be answered from the new content.
  void Fake(const std::string& json) { FakeDravikdHost::WriteFile(datadir + "/fake.json", json); }
  auto Ctx() { return Timeout(std::chrono::seconds(10)); }

  std::shared_ptr<system::LocalNode> node;
  std::string datadir;
  int port = 0;

 private:
  // How many entries of the node's statement log earlier calls of Sent have consumed, filtered
  // ones included.
  size_t seen_ = 0;
};

TEST_F(NodeSqlTest, Membership) {
  // Drops whatever starting the node has logged, so that the list below begins with the first
  // AddLeaf.
  Sent();
  // The quote in the password checks escaping: p'w has to arrive as 'p\'w'.
  dravik::LeafOptions leaf{.Host = "10.0.0.2", .Port = 3307, .User = "root", .Password = "p'w"};
  ASSERT_FALSE(commands.AddLeaf(Ctx(), *node, *node, leaf));
  // The first call left the group unset and gets no INTO GROUP clause; with 2 the statement ends
  // in "INTO GROUP 2".
  leaf.AvailabilityGroup = 2;
  ASSERT_FALSE(commands.AddLeaf(Ctx(), *node, *node, leaf));
  ASSERT_FALSE(commands.AddAggregator(Ctx(), *node, *node, {.Host = "10.0.0.3", .Port = 3306, .User = "root"}));
  ASSERT_FALSE(commands.RemoveLeaf(Ctx(), *node, leaf, false));
  ASSERT_FALSE(commands.RemoveLeaf(Ctx(), *node, leaf, true));
  ASSERT_FALSE(commands.RemoveAggregator(Ctx(), *node, {.Host = "10.0.0.3", .Port = 3306}));
  ASSERT_FALSE(commands.BootstrapAggregator(Ctx(), "h1", *node));
  // Each of the three joins asks for the node's role before its ADD statement, whereas removals
  // and the bootstrap send one statement only. The last argument of RemoveLeaf decides whether
  // FORCE is appended.
  EXPECT_THAT(Sent(), ElementsAre("SHOW CLUSTER ROLE", "ADD LEAF 'root':'p\\'w'@'10.0.0.2':3307",
                                  "SHOW CLUSTER ROLE", "ADD LEAF 'root':'p\\'w'@'10.0.0.2':3307 INTO GROUP 2",
                                  "SHOW CLUSTER ROLE", "ADD AGGREGATOR 'root':''@'10.0.0.3':3306",
                                  "REMOVE LEAF '10.0.0.2':3307", "REMOVE LEAF '10.0.0.2':3307 FORCE",
                                  "REMOVE AGGREGATOR '10.0.0.3':3306", "BOOTSTRAP AGGREGATOR 'h1'"));

  // A node with a role does not join, and the master hears nothing.
  Fake(R"({"role": "LEAF"})");
  // The same node plays master and newcomer, so the single role query in the log proves that no
  // ADD LEAF followed.
  EXPECT_EQ(commands.AddLeaf(Ctx(), *node, *node, leaf).Message(), "Node already has role Leaf");
  EXPECT_THAT(Sent(), ElementsAre("SHOW CLUSTER ROLE"));
}

TEST_F(NodeSqlTest, Listings) {
  // With no rows scripted the listing is an empty success, not an error.
  auto cluster = commands.ShowCluster(Ctx(), *node);
  ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
  EXPECT_TRUE(cluster->empty());
  Fake(R"({"tables": {
    "AGGREGATORS": [{"HOST": "127.0.0.1", "PORT": "3306", "STATE": "online", "OPENED_CONNECTIONS": "1",
                     "AVERAGE_ROUNDTRIP_LATENCY": null, "MASTER_AGGREGATOR": "1", "NODE_ID": "1"}],
    "LEAVES": [{"HOST": "10.0.0.2", "PORT": "3307", "AVAILABILITY_GROUP": "1", "PAIR_HOST": null, "PAIR_PORT": null,
                "STATE": "online", "OPENED_CONNECTIONS": "2", "AVERAGE_ROUNDTRIP_LATENCY": "0.3", "NODE_ID": "2"}]}})");
  cluster = commands.ShowCluster(Ctx(), *node);
  ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
  // Leaves come before aggregators whatever the order in the script. A SQL NULL becomes nullopt,
  // but a column that one kind of node lacks is an empty string: AvailabilityGroup for the
  // aggregator, MasterAggregator for the leaf.
  EXPECT_THAT(*cluster,
              ElementsAre(ClusterRow{"Leaf", "10.0.0.2", "3307", "1", std::nullopt, std::nullopt, "online", "2", "0.3",
                                     "2", ""},
                          ClusterRow{"Aggregator", "127.0.0.1", "3306", "", std::nullopt, std::nullopt, "online", "1",
                                     std::nullopt, "1", "1"}));
  auto leaves = commands.ShowLeaves(Ctx(), *node);
  ASSERT_TRUE(leaves.ok());
  EXPECT_FALSE((*leaves)[0].PairHost.has_value());
  // Pins the statement down to its tabs and line breaks.
  EXPECT_EQ(std::string(ShowAggregatorsCommand),
            "SELECT\n\tHOST,\n\tPORT,\n\tSTATE,\n\tOPENED_CONNECTIONS,\n\tAVERAGE_ROUNDTRIP_LATENCY,\n\tMASTER_AGGREGATOR,"
            "\n\tNODE_ID\nFROM INFORMATION_SCHEMA.AGGREGATORS");
}

TEST_F(NodeSqlTest, RootPassword) {
  // The node must be in the state for ChangeRootPasswordState to have an entry to update further
  // down.
  state.nodes.push_back(node);
  Sent();
  // With an empty host list the call succeeds and sends nothing.
  ASSERT_FALSE(commands.ChangeRootPasswordSQL(Ctx(), env, *node, {}, "new"));
  EXPECT_TRUE(Sent().empty());
  // One statement goes out for each host, in the order given, with the quote in the password
  // escaped.
  ASSERT_FALSE(commands.ChangeRootPasswordSQL(Ctx(), env, *node, {"%", "localhost"}, "n'ew"));
  EXPECT_THAT(Sent(), ElementsAre("SET PASSWORD FOR 'root'@'%' = PASSWORD('n\\'ew')",
                                  "SET PASSWORD FOR 'root'@'localhost' = PASSWORD('n\\'ew')"));
  // A read-only state makes the call fail before the node hears anything, so the server and the
  // state cannot drift apart.
  state.readOnly = true;
  EXPECT_TRUE(commands.ChangeRootPasswordSQL(Ctx(), env, *node, {"%"}, "x"));
  EXPECT_TRUE(Sent().empty());
  state.readOnly = false;
  ASSERT_FALSE(commands.ChangeRootPasswordState(env, *node, "n'ew"));
  // The state keeps the password as it was given; the backslash belongs to the SQL text alone.
  EXPECT_EQ(state.nodes[0]->GetConnectionInfo().Password, "n'ew");
  // Earlier calls may have saved already, so the check is relative: FlushSecureKey adds exactly
  // one save.
  int saves = state.saves;
  ASSERT_FALSE(commands.FlushSecureKey(env));
  EXPECT_EQ(state.saves, saves + 1);
}

TEST_F(NodeSqlTest, SetGlobalBindsByKind) {
  struct Case {
    const char* value;
    const char* sent;
  };
  Sent();
  // The name is lowercased and its hyphen becomes an underscore. The value's form picks the
  // literal: numbers go unquoted, true becomes 1, and other text such as ON is quoted. 0x1p-2 is 1
  // times 2 to the power -2, hence 0.25, and -0X1.8P1 is -1.5 times 2, hence -3; 0xp1 has no
  // digits before its exponent and stays text.
  for (Case c :
       {Case{"1", "SET GLOBAL `max_connections` = 1"}, Case{"-1", "SET GLOBAL `max_connections` = -1"},
        Case{"0.5", "SET GLOBAL `max_connections` = 0.5"}, Case{"true", "SET GLOBAL `max_connections` = 1"},
        Case{"ON", "SET GLOBAL `max_connections` = 'ON'"},
        // Hexadecimal floating-point numbers are doubles; without
        // their binary exponent they are text.
        Case{"0x1p-2", "SET GLOBAL `max_connections` = 0.25"}, Case{"-0X1.8P1", "SET GLOBAL `max_connections` = -3"},
        Case{"0x10", "SET GLOBAL `max_connections` = '0x10'"}, Case{"0xp1", "SET GLOBAL `max_connections` = '0xp1'"}}) {
    ASSERT_FALSE(commands.SetGlobal(Ctx(), env, *node, "Max-Connections", c.value));
    EXPECT_THAT(Sent(), ElementsAre(c.sent)) << c.value;
  }
  // A number the variable refuses is tried once more as text; text is not.
  Fake(R"({"errors": [["= 0\\.5$", 1232, "Incorrect argument type to variable"], ["'OFF'", 1231, "bad value"]]})");
  // The scripted pattern is anchored at the end, so it refuses = 0.5 but not = '0.5', and the
  // second attempt succeeds.
  ASSERT_FALSE(commands.SetGlobal(Ctx(), env, *node, "x", "0.5"));
  EXPECT_THAT(Sent(), ElementsAre("SET GLOBAL `x` = 0.5", "SET GLOBAL `x` = '0.5'"));
  // OFF was sent as text in the first place, so the server's error is returned after one
  // statement.
  EXPECT_EQ(commands.SetGlobal(Ctx(), env, *node, "x", "OFF").Message(), "Error 1231: bad value");
  EXPECT_THAT(Sent(), ElementsAre("SET GLOBAL `x` = 'OFF'"));
  // A backtick inside the name is doubled to stay within the quoted identifier, and default is
  // sent as a bare keyword.
  ASSERT_FALSE(commands.SetGlobalDefault(Ctx(), env, *node, "we`ird"));
  EXPECT_THAT(Sent(), ElementsAre("SET GLOBAL `we``ird` = default"));
}

// Who may not edit a node's configuration may not change its engine
// variables either: as the node's own user, with its .cnf made read-only,
// neither SetGlobal nor SetGlobalDefault sends anything to the node. (Root
// may write any file, so the calls run in a child as that user.)
TEST_F(NodeSqlTest, SetGlobalNeedsWriteAccessToTheConfigFile) {
  std::string cnfPath = node->GetConfigPath();
  // Mode 0444 takes the write bit from the owner as well, which is what the child runs into once
  // it is no longer root.
  ASSERT_EQ(chmod(cnfPath.c_str(), 0444), 0);
  Sent();
  // The child has its own copy of memory after the fork, so its messages come back through this
  // pipe.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    std::string out;
    // The group has to change first, since a process that has given up root may no longer switch
    // groups. Setting the real, effective and saved IDs together leaves no way back to root.
    if (setresgid(user.GID, user.GID, user.GID) != 0 || setresuid(user.UID, user.UID, user.UID) != 0) {
      out = "could not become the node's user";
    } else {
      out = commands.SetGlobal(Ctx(), env, *node, "max_connections", "10").Message() + "\n" +
            commands.SetGlobalDefault(Ctx(), env, *node, "max_connections").Message() + "\n";
    }
    bool written = write(report[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // Ends the child here: returning would carry on with the parent's test and its TearDown, which
    // stops the node that both share. _exit also skips the exit handlers inherited from the
    // parent.
    _exit(written ? 0 : 1);
  }
  // The parent's copy of the write end must go, or the loop below would never see the end of the
  // pipe and would hang.
  close(report[1]);
  std::string got;
  char buf[4096];
  // Reads to the end before waiting for the child, so that the child cannot block on a full pipe
  // while the parent waits for it.
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  chmod(cnfPath.c_str(), 0644);
  EXPECT_EQ(got, "open " + cnfPath + ": permission denied\nopen " + cnfPath + ": permission denied\n");
  // The statement log lies in the data directory rather than in memory, so anything the child had
  // sent would show up here.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(NodeSqlTest, SetInConfigValidatesFirst) {
  std::string cnfPath = node->GetConfigPath();
  std::string tmp = host->Dir() + "/tmp";
  std::filesystem::create_directories(tmp);
  // Temporary files go to a directory of this test's own, so that the emptiness check below sees
  // only what these commands leave behind.
  setenv("TMPDIR", tmp.c_str(), 1);
  // A mode other than the usual 0644 shows that rewriting the file keeps its permissions; the
  // owner is checked as well.
  chmod(cnfPath.c_str(), 0640);
  ASSERT_FALSE(commands.SetInConfig(Ctx(), env, *node, "Max-Connections", "100"));
  std::string text = *base::fs::ReadFile(*fs, cnfPath);
  EXPECT_THAT(text, HasSubstr("max_connections = 100\n"));
  struct stat st {};
  stat(cnfPath.c_str(), &st);
  // The mask removes the file type from st_mode and leaves the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, user.UID);

  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  // A line break in a value would start a new setting: "1\nport = 1" would change port along with
  // max_connections. Likewise, an equals sign in a name would move the boundary between key and
  // value.
  for (Case c : {Case{"max_connections", "invalid-value", "New config setting is invalid: error running command: "},
                 Case{"max_connections", "1\nport = 1", "the value of max_connections must not hold a line break"},
                 Case{"a=b", "1", "invalid configuration key name \"a=b\""},
                 Case{"x", std::string("1\0", 2).c_str(), "must not hold a line break or a NUL"}}) {
    std::string value = c.value;
    if (std::string(c.name) == "x") value = std::string("1\0", 2);
    base::core::Error err = commands.SetInConfig(Ctx(), env, *node, c.name, value);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Message(), HasSubstr(c.error));
    // A refused setting leaves the file byte for byte as it was after the first, accepted change.
    EXPECT_EQ(*base::fs::ReadFile(*fs, cnfPath), text);
  }
  // Each validation's private copy is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  unsetenv("TMPDIR");

  // A .cnf that is a link planted by the directory's owner: the link is
  // replaced and its target left alone.
  std::string victim = host->Dir() + "/victim.cnf";
  // The target holds a valid configuration, so the command has no reason to fail on its content
  // and the test shows where the write lands.
  FakeDravikdHost::WriteFile(victim, text);
  std::filesystem::remove(cnfPath);
  std::filesystem::create_symlink(victim, cnfPath);
  ASSERT_FALSE(commands.SetInConfig(Ctx(), env, *node, "max_connections", "200"));
  EXPECT_EQ(*base::fs::ReadFile(*fs, victim), text);
  // Lstat looks at the path itself; following the link would report on its target instead.
  EXPECT_FALSE(fs->Lstat(cnfPath)->IsSymlink());
  EXPECT_THAT(*base::fs::ReadFile(*fs, cnfPath), HasSubstr("max_connections = 200\n"));

  // Once its line is gone, port reads as 3306.
  ASSERT_FALSE(commands.DeleteFromConfig(env, *node, "port"));
  EXPECT_EQ(node->Config()->GetManaged(cnf::Port), "3306");
  std::string before = *base::fs::ReadFile(*fs, cnfPath);
  // Deleting a key that is absent counts as success and does not alter the file.
  ASSERT_FALSE(commands.DeleteFromConfig(env, *node, "not_there"));
  EXPECT_EQ(*base::fs::ReadFile(*fs, cnfPath), before);
}

TEST_F(NodeSqlTest, HighAvailabilityChecks) {
  dravik::ConnectableNode master({.Host = "127.0.0.1", .Port = port, .User = "root"}, nullptr);
  // One pair of numbers feeds both checks in opposite senses: a is the memory used and also the
  // disk space available, b is both totals. A low a therefore passes the memory check and fails
  // the disk check.
  auto leaf = [](const char* ip, const char* a, const char* b, const char* state = "online") {
    return fmt::format(R"({{"IP_ADDR": "{}", "PORT": "3307", "TABLE_MEMORY_USED_MB": "{}", "MAX_TABLE_MEMORY_MB": "{}",
      "AVAILABLE_DATA_DISK_MB": "{}", "TOTAL_DATA_DISK_MB": "{}", "STATE": "{}"}})",
                       ip, a, b, a, b, state);
  };
  struct Case {
    std::vector<std::string> leaves;
    std::string memory;
    std::vector<std::string> disk;
  };
  std::string msg = ":3307 is using more than 50% of its memory. Each leaf must have at least 50% of its memory free in "
                    "order to enable high availability";
  // Exactly half passes both checks, while 50.1 of 100 fails on memory. At 49 of 100 the memory is
  // fine, but only 49% of the disk is free, so both leaves are listed. A total of zero fails on
  // memory once something is used, and passes with nothing used. Of two leaves over the limit only
  // the first is named, and an offline leaf is ignored although 1 of 100 would fail the disk
  // check.
  std::vector<Case> cases = {
      {{leaf("10.0.0.1", "50", "100")}, "", {}},
      {{leaf("10.0.0.1", "50.1", "100")}, "Leaf 10.0.0.1" + msg, {}},
      {{leaf("10.0.0.1", "1", "0")}, "Leaf 10.0.0.1" + msg, {}},
      {{leaf("10.0.0.1", "0", "0")}, "", {}},
      {{leaf("10.0.0.1", "49", "100"), leaf("10.0.0.2", "10", "100")}, "", {"10.0.0.1:3307", "10.0.0.2:3307"}},
      {{leaf("10.0.0.1", "90", "100"), leaf("10.0.0.2", "95", "100")}, "Leaf 10.0.0.1" + msg, {}},
      {{leaf("10.0.0.1", "1", "100", "offline")}, "", {}},
  };
  for (const Case& c : cases) {
    std::string rows;
    for (const auto& l : c.leaves) rows += (rows.empty() ? "" : ",") + l;
    Fake(R"({"tables": {"MV_NODES": [)" + rows + "]}}");
    EXPECT_EQ(commands.MemoryCheck(Ctx(), master).Message(), c.memory) << rows;
    auto disk = commands.DiskCheck(Ctx(), master);
    ASSERT_TRUE(disk.ok()) << disk.error().Message();
    EXPECT_EQ(*disk, c.disk) << rows;
  }
  // Rows are judged as they are read: an offender comes before a row that
  // cannot be read, which then fails only the disk check.
  Fake(R"({"tables": {"MV_NODES": [)" + leaf("10.0.0.1", "90", "100") + "," + leaf("10.0.0.2", "lots", "100") + "]}}");
  EXPECT_EQ(commands.MemoryCheck(Ctx(), master).Message(), "Leaf 10.0.0.1" + msg);
  auto unreadable = commands.DiskCheck(Ctx(), master);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(unreadable.error().Message(), ::testing::StartsWith("sql: Scan error"));
  Sent();
  ASSERT_FALSE(commands.RestoreRedundancy(Ctx(), master, "my-db`x"));
  ASSERT_FALSE(commands.CheckLeafConnectable(Ctx(), master));
  // The hyphen stays and the backtick is doubled. CheckLeafConnectable succeeds here without
  // adding a statement to the list.
  EXPECT_THAT(Sent(), ElementsAre("RESTORE REDUNDANCY ON `my-db``x`"));
}

// A server that answers as no server should: rows without end, rows that
// never stop coming yet each well within its wait, no answer at all, one row
// larger than one answer of the server may be (which the client library
// refuses as it comes). Each statement ends at the bound it passed,
// which its error names, and the node answers the next statement.
TEST_F(NodeSqlTest, AHostileResultEndsAtTheBoundItPasses) {
  // All cases share this connection object, so each follow-up query also shows that the previous
  // failure left it usable.
  auto conn = node->Connect(Ctx());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  Fake(R"({"results": [["^ENDLESS", {"rows": null}],
                       ["^WIDE", {"rows": null, "value_bytes": 65536}],
                       ["^DRIP", {"rows": null, "interval_ms": 20}],
                       ["^SILENT", {"silent": true}],
                       ["^HUGE", {"rows": 1, "value_bytes": 300000000}]]})");
  using namespace std::chrono_literals;
  // Bounds that a case leaves out keep their defaults. At 65,536 bytes a value, sixteen values
  // fill the 1 MiB of WIDE and the seventeenth passes it. DRIP sends a row every 20 ms, far inside
  // the 5 seconds allowed per row, so only the total of 500 ms can end it. The value of HUGE,
  // 300,000,000 bytes, exceeds 256 MiB, which is 268,435,456.
  struct Case {
    std::string sql;
    ResultBounds bounds;
    std::string said;
  } cases[] = {
      {"ENDLESS",
       {.RowTimeout = 5s, .Rows = 1000},
       "the statement's result holds more than 1000 rows, more than a result read here may hold"},
      {"WIDE", {.RowTimeout = 5s, .Bytes = 1 << 20}, "the statement's result passed 1 MiB, more than"},
      {"DRIP", {.RowTimeout = 5s, .Total = 500ms}, "the statement's result did not come whole within 500ms"},
      {"SILENT", {.RowTimeout = 5s, .Total = 500ms}, "the statement's result did not come whole within 500ms"},
      // 256 MiB must cross before the row is refused, which a loaded
      // machine may take a while to send: no bound in time comes first.
      {"HUGE", {}, "or sent one row larger than 256 MiB, the most a row read here may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The outer wait of 240 seconds is longer than the statement's own 180, so the statement's
    // deadline comes first.
    auto out = tests::support::Within(std::chrono::seconds(240), "the statement " + c.sql, [&] {
      return commands.QueryFromConn(Timeout(std::chrono::seconds(180)), **conn, c.sql, c.bounds);
    });
    EXPECT_FALSE(out.ok()) << "the result was read whole";
    if (!out.ok()) EXPECT_THAT(out.error().Message(), HasSubstr(c.said));
    auto after = commands.QueryFromConn(Ctx(), **conn, "SELECT @@port", 5s);
    EXPECT_TRUE(after.ok()) << after.error().Message();
  }
}

}  // namespace
}  // namespace traskel::db::node_control::lowlevel
