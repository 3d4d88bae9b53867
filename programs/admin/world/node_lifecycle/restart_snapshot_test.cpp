// restart-node's offline scopes, the database snapshots taken before nodes
// go down, snapshot-database and update-node-basedir, run in process over
// a small cluster of the test world: a master aggregator on h1 and a leaf on
// h2, with a database of this cluster and one of another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/host_selection/connectors.h"
#include "programs/admin/world_testing.h"

namespace traskel::programs::admin::world::node_lifecycle {
namespace {

using admin::DeadHost;
using namespace ops::set_role::world_testing;
namespace privilege = host::privilege;

const std::vector<std::string> kRestartHosts = {"h1", "h2", "h3"};
const std::string kMaster = "D1MASTER00000000000000000000000000000001";
const std::string kLeaf = "D2LEAF0000000000000000000000000000000002";

constexpr const char* kNoSnapshot =
    "Before restarting the nodes, do you want to take a snapshot of all databases?\nA database "
    "snapshot is beneficial in reducing the time the nodes take to recover after being restarted, "
    "but it may delay the node stopping process. [y/N]: \nAutomatically selected no, "
    "non-interactive mode enabled\n";
constexpr const char* kDone = "Operation completed successfully\n";

// The suite's command lines run one after the other over the same SSH
// connections; one with extra hosts gets connections of its own.
std::unique_ptr<admin::AdminSession> session;

Ran RunAdmin(const std::vector<std::string>& args, const std::vector<fleet::system::HostPtr>& extra = {}) {
  if (!extra.empty()) return admin::Admin(kRestartHosts, args, {.extra = extra});
  if (!session) session = std::make_unique<admin::AdminSession>(kRestartHosts);
  return session->Run(args);
}

// The calls of `host` since `from` that begin with `prefix`.
std::vector<std::string> CallsOf(const std::string& host, size_t from, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& call : ops::set_role::Calls(host, from)) {
    if (call.rfind(prefix, 0) == 0) found.push_back(call);
  }
  return found;
}

// When `host` made its first call since `from` that begins with `prefix`
// (UTC with milliseconds, so times compare as texts); empty when it did not.
std::string TimeOf(const std::string& host, size_t from, const std::string& prefix) {
  const std::vector<std::string> lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(host));
  const std::vector<std::string> calls = ops::set_role::Calls(host);
  for (size_t i = from; i < calls.size() && i < lines.size(); ++i) {
    if (calls[i].rfind(prefix, 0) == 0) return nlohmann::json::parse(lines[i])["time"];
  }
  return "";
}

// How often each database was snapshotted and synced: "name" -> [snapshots, syncs].
using Counts = std::map<std::string, std::pair<int, int>>;
Counts Snapshots() {
  Counts counts;
  const nlohmann::json state = nlohmann::json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
  for (const auto& db : state["databases"]) {
    counts[db["name"]] = {db.value("snapshots", 0), db.value("syncedSnapshots", 0)};
  }
  return counts;
}

// The snapshots and syncs of each database since `before`.
Counts SnapshotsSince(const Counts& before) {
  Counts since = Snapshots();
  for (auto& [name, count] : since) {
    auto old = before.find(name);
    if (old == before.end()) continue;
    count.first -= old->second.first;
    count.second -= old->second.second;
  }
  return since;
}

// The master on h1 and the leaf on h2, with the databases "db1" and "db2"
// of this cluster and "remote" of another one, made once for the suite;
// each test leaves both nodes running.
class RestartWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshHosts::Get()) return;
    world_ = new World(tests::support::kSudoUser, kRestartHosts);
    ops::set_role::MakeNode(*world_, "h1", kMaster, 3401);
    ops::set_role::MakeNode(*world_, "h2", kLeaf, 3402);
    auto master = Client("h1");
    ASSERT_FALSE(master->BootstrapAggregator(Long(), {"h1", kMaster}));
    db::dravikctl::client::AddLeafArgs leaf;
    leaf.Host = "h2";
    leaf.Port = 3402;
    leaf.Password = "pw";
    ASSERT_FALSE(master->AddLeaf(Long(), leaf));
    ops::set_role::Sim("cluster", "h1", {"add-database", "db1"});
    ops::set_role::Sim("cluster", "h1", {"add-database", "db2"});
    ops::set_role::Sim("cluster", "h1", {"add-database", "remote"});
    nlohmann::json state = nlohmann::json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
    for (auto& db : state["databases"]) {
      if (db["name"] == "remote") db["clusterId"] = "7";
    }
    ops::set_role::Sim("cluster", "h1", {"patch", nlohmann::json{{"databases", state["databases"]}}.dump()});
  }
  static void TearDownTestSuite() {
    if (!world_) return;
    for (const std::string& host : kRestartHosts) {
      db::dravikctl::client::DeleteNodeArgs all;
      all.All = true;
      all.Stop = true;
      if (auto client = Client(host)) client->DeleteNode(ops::set_role::Long(), all).Ignore();
    }
    ops::set_role::Sim("cluster", "h1", {"patch", R"({"members": [], "databases": []})"});
    session.reset();
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override { REQUIRE_SSH_HOSTS(); }
  void TearDown() override {
    if (!world_) return;
    for (const std::string& host : kRestartHosts) ops::set_role::Sim("clear-inject", host, {});
    ops::set_role::Sim("set", "h3", {"apiVersion=14"});
  }

  // A client as the dravikctl user, for what the test does itself.
  static std::shared_ptr<db::dravikctl::client::Client> Client(const std::string& host) {
    auto client = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), world_->env, world_->Host(host),
                                                                privilege::UserDravik);
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.ok() ? *client : nullptr;
  }

  // Whether node `id` on `host` runs, as the host lists it.
  static bool Running(const std::string& host, const std::string& id) {
    auto nodes = Client(host)->ListNodes(ops::set_role::Long());
    EXPECT_TRUE(nodes.ok());
    for (const auto& node : nodes.ok() ? *nodes : std::vector<db::dravikctl::outputv1::Node>{}) {
      if (node.DravikID == id) return node.ProcessState == db::dravik::ProcessState::Running;
    }
    return false;
  }

  static World* world_;  // for the test's own steps
};

World* RestartWorld::world_ = nullptr;

// One node by prefix: stopped and started again on its host, under its full
// ID, with the plan naming it as typed.
TEST_F(RestartWorld, OneNode) {
  size_t from = ops::set_role::CallCount("h2");
  Ran ran = RunAdmin({"restart-node", "--yes", "--dravik-id", "D2LE", "--disable-auto-restart"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, AllOf(HasSubstr(kNoSnapshot),
                             HasSubstr("Traskel is about to perform the following actions on host h2:\n"
                                       "  · Run 'dravikctl stop-node --dravik-id D2LE'\n"
                                       "  · Run 'dravikctl start-node --dravik-id D2LE --disable-auto-restart'\n"),
                             Not(HasSubstr("Master Aggregator is offline")), Not(HasSubstr("SNAPSHOT")),
                             EndsWith(kDone)));
  EXPECT_THAT(CallsOf("h2", from, "stop-node"), ElementsAre("stop-node --dravik-id " + kLeaf));
  EXPECT_THAT(CallsOf("h2", from, "start-node"),
              ElementsAre("start-node --dravik-id " + kLeaf + " --disable-auto-restart"));
  EXPECT_THAT(CallsOf("h2", from, "query"), IsEmpty()) << "no snapshot was asked for";
  EXPECT_TRUE(Running("h2", kLeaf));

  // With --ctl-host the host is the one named; the node is still found by
  // its ID.
  from = ops::set_role::CallCount("h1");
  ran = RunAdmin({"restart-node", "--yes", "--ctl-host", "h1", "--dravik-id", "D1"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("Traskel is about to perform the following actions on host h1:\n"
                                 "  · Run 'dravikctl stop-node --dravik-id D1'\n"
                                 "  · Run 'dravikctl start-node --dravik-id D1'\n"));
  EXPECT_THAT(CallsOf("h1", from, "start-node"), ElementsAre("start-node --dravik-id " + kMaster));
}

// A leaf restarted while the master aggregator is down is warned about; a
// stopped node restarted with --snapshot takes no snapshot.
TEST_F(RestartWorld, LeafWhileTheMasterIsDown) {
  ASSERT_FALSE(Client("h1")->StopNode(Long(), {{kMaster}}));
  Ran ran = RunAdmin({"restart-node", "--yes", "--dravik-id", kLeaf});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("You are about to restart a leaf node when the Master Aggregator is offline.\n"
                                 "This will cause the partitions on that leaf node to be offline until the "
                                 "Master Aggregator is online\n\n"
                                 "Traskel is about to perform the following actions on host h2:\n"));
  EXPECT_TRUE(Running("h2", kLeaf));

  size_t h1 = ops::set_role::CallCount("h1"), h2 = ops::set_role::CallCount("h2");
  ran = RunAdmin({"restart-node", "--yes", "--snapshot", "--dravik-id", kMaster});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, AllOf(Not(HasSubstr("snapshot of all databases?")), Not(HasSubstr("SNAPSHOT")),
                             Not(HasSubstr("Master Aggregator is offline")), EndsWith(kDone)));
  EXPECT_THAT(CallsOf("h1", h1, "query"), IsEmpty());
  EXPECT_THAT(CallsOf("h2", h2, "query"), IsEmpty());
  EXPECT_TRUE(Running("h1", kMaster));
}

// --snapshot on one node: the node's databases are read on the node, then
// snapshotted on the master before the plan; a database of another cluster
// is reported as not found. A node whose databases cannot be read is
// restarted without a snapshot.
TEST_F(RestartWorld, OneNodeWithSnapshot) {
  size_t h1 = ops::set_role::CallCount("h1"), h2 = ops::set_role::CallCount("h2");
  const Counts before = Snapshots();
  Ran ran = RunAdmin({"restart-node", "--yes", "--snapshot", "--dravik-id", "D2"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("✓ SNAPSHOT DATABASE `db1`\n"
                                 "✓ SNAPSHOT DATABASE `db2`\n"
                                 "✘ Cannot take a snapshot of database remote: database not found\n"
                                 "✓ Snapshots completed\n"
                                 "Traskel is about to perform the following actions on host h2:\n"));
  EXPECT_THAT(CallsOf("h2", h2, "query"),
              ElementsAre(AllOf(HasSubstr("--dravik-id " + kLeaf),
                                HasSubstr("select DATABASE_NAME from information_schema.DISTRIBUTED_DATABASES"))));
  EXPECT_THAT(CallsOf("h1", h1, "query"), AllOf(Contains(HasSubstr("SNAPSHOT DATABASE `db1`")),
                                                Contains(HasSubstr("SYNC_SNAPSHOT DATABASE `db2`"))));
  EXPECT_LT(TimeOf("h1", h1, "query"), TimeOf("h2", h2, "stop-node")) << "snapshots come before the stop";
  Counts counts = SnapshotsSince(before);
  EXPECT_EQ(counts["db1"], std::make_pair(1, 1));
  EXPECT_EQ(counts["db2"], std::make_pair(1, 1));
  EXPECT_EQ(counts["remote"], std::make_pair(0, 0));

  ops::set_role::Sim(
      "inject", "h2",
      {R"({"match": {"sqlContains": "DISTRIBUTED_DATABASES"}, "exitStatus": 1, "stderr": "Error 1146: injected\n"})"});
  h2 = ops::set_role::CallCount("h2");
  ran = RunAdmin({"restart-node", "--yes", "--snapshot", "--dravik-id", "D2"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, AllOf(HasSubstr("WARNING: Warning: Unable to complete snapshot before restart|stop. "),
                             HasSubstr("injected"),
                             HasSubstr("\n Continuing without snapshot.\n"
                                       "Traskel is about to perform the following actions on host h2:\n"),
                             Not(HasSubstr("Snapshots completed")), EndsWith(kDone)));
  EXPECT_THAT(CallsOf("h2", h2, "start-node"), ElementsAre("start-node --dravik-id " + kLeaf));
  EXPECT_EQ(SnapshotsSince(before)["db1"], std::make_pair(1, 1)) << "no second snapshot";
}

// Every node offline: master stopped before the leaf, leaf started before
// the master, snapshots of this cluster's databases first; one failed
// snapshot is a warning and the restart goes on.
TEST_F(RestartWorld, AllNodes) {
  ops::set_role::Sim(
      "inject", "h1",
      {R"({"match": {"sql": "SNAPSHOT DATABASE `db2`"}, "exitStatus": 1, "stderr": "Error 1064: injected\n"})"});
  size_t h1 = ops::set_role::CallCount("h1"), h2 = ops::set_role::CallCount("h2");
  const Counts before = Snapshots();
  Ran ran = RunAdmin({"restart-node", "--yes", "--all", "--snapshot"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, AllOf(HasSubstr("Traskel is about to perform the following actions:\n"
                                       "  · Restart all nodes in the cluster\n"),
                             HasSubstr("✓ SNAPSHOT DATABASE `db1`\n"
                                       "✘ WARNING: Unable to complete snapshot before restart. Continuing "
                                       "without snapshot.\n"),
                             HasSubstr("WARNING: snapshot succeeded, but some operations did not complete "
                                       "successfully\n  · Take snapshots of all databases\n"
                                       "    - failed to perform SNAPSHOT DATABASE `db2`. Encountered error "),
                             Not(HasSubstr("remote")), HasSubstr("✓ Successfully connected to host h3\n"),
                             EndsWith(kDone)));
  Counts counts = SnapshotsSince(before);
  EXPECT_EQ(counts["db1"], std::make_pair(1, 1));
  EXPECT_EQ(counts["db2"], std::make_pair(0, 0));
  EXPECT_THAT(CallsOf("h1", h1, "stop-node"), ElementsAre("stop-node --dravik-id " + kMaster));
  EXPECT_THAT(CallsOf("h2", h2, "start-node"), ElementsAre("start-node --dravik-id " + kLeaf));
  const std::string master_stop = TimeOf("h1", h1, "stop-node"), leaf_stop = TimeOf("h2", h2, "stop-node");
  const std::string master_start = TimeOf("h1", h1, "start-node"), leaf_start = TimeOf("h2", h2, "start-node");
  EXPECT_LT(TimeOf("h1", h1, "query"), master_stop);
  EXPECT_LT(master_stop, leaf_stop);
  EXPECT_LT(leaf_stop, leaf_start);
  EXPECT_LT(leaf_start, master_start);
  EXPECT_TRUE(Running("h1", kMaster));
  EXPECT_TRUE(Running("h2", kLeaf));

  // A node-control program too old for the cluster-view check is logged and
  // passed over.
  ops::set_role::Sim("set", "h3", {"apiVersion=8"});
  ran = RunAdmin({"restart-node", "--yes", "--all", "-v"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.log, HasSubstr("Failed to check that all nodes in the cluster are visible because the "
                                 "target version of dravikctl does not support this feature\n"));
}

// The node IDs of `host`'s starts since `from` that ran verbosely.
std::vector<std::string> VerboseStarts(const std::string& host, size_t from) {
  std::vector<std::string> ids;
  const std::vector<std::string> lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(host));
  for (size_t i = from; i < lines.size(); ++i) {
    const nlohmann::json entry = nlohmann::json::parse(lines[i], nullptr, false);
    if (!entry.is_object() || !entry.contains("argv")) continue;
    const std::vector<std::string> argv = entry["argv"];
    if (std::find(argv.begin(), argv.end(), "start-node") == argv.end() ||
        std::find(argv.begin(), argv.end(), "--verbose-json") == argv.end()) {
      continue;
    }
    auto id = std::find(argv.begin(), argv.end(), "--dravik-id");
    ids.push_back(id != argv.end() && id + 1 != argv.end() ? *(id + 1) : "");
  }
  return ids;
}

// A host that holds a leaf and the master sees one verbose start in all, for
// the first group started there (the leaves), whatever groups follow; the
// other host sees its own.
TEST_F(RestartWorld, AllNodesStartVerboselyOncePerHost) {
  const std::string second_leaf = "D3LEAF0000000000000000000000000000000003";
  // The cluster as the suite's other tests know it, put back at the end.
  const nlohmann::json cluster = nlohmann::json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
  ops::set_role::MakeNode(*world_, "h1", second_leaf, 3403);
  db::dravikctl::client::AddLeafArgs leaf;
  leaf.Host = "h1";
  leaf.Port = 3403;
  leaf.Password = "pw";
  ASSERT_FALSE(Client("h1")->AddLeaf(Long(), leaf));
  size_t h1 = ops::set_role::CallCount("h1"), h2 = ops::set_role::CallCount("h2");
  Ran ran = RunAdmin({"restart-node", "--yes", "--all"});
  EXPECT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(
      CallsOf("h1", h1, "start-node"),
      ::testing::UnorderedElementsAre("start-node --dravik-id " + kMaster, "start-node --dravik-id " + second_leaf));
  EXPECT_THAT(VerboseStarts("h1", h1), ElementsAre(second_leaf));
  EXPECT_THAT(VerboseStarts("h2", h2), ElementsAre(kLeaf));

  db::dravikctl::client::DeleteNodeArgs drop;
  drop.DravikIDs = {second_leaf};
  drop.Stop = true;
  EXPECT_FALSE(Client("h1")->DeleteNode(Long(), drop));
  ops::set_role::Sim(
      "cluster", "h1",
      {"patch", nlohmann::json{{"members", cluster["members"]}, {"databases", cluster["databases"]}}.dump()});
  EXPECT_TRUE(Running("h1", kMaster));
  EXPECT_TRUE(Running("h2", kLeaf));
}

// Unreachable hosts and nodes that the master knows but no registered host
// lists stop --all; --force restarts what can be reached.
TEST_F(RestartWorld, AllNodesRefusedAndForced) {
  size_t h1 = ops::set_role::CallCount("h1"), h2 = ops::set_role::CallCount("h2");
  Ran ran = RunAdmin({"restart-node", "--yes", "--all"}, {DeadHost()});
  ASSERT_TRUE(ran.err);
  EXPECT_EQ(ran.err.Message(),
            "Failed to restart all nodes because the following hosts are unavailable:\n  · dead\nTo "
            "ignore unavailable hosts and continue, re-run this command with the --force flag");
  EXPECT_THAT(ran.out, HasSubstr("✘ Failed to connect to host dead: ssh: connect to host 127.0.0.1 port 1: Connection refused\n"));

  // Only h1 registered: the master's leaf on h2 is not listed.
  ran = admin::Admin({"h1"}, {"restart-node", "--yes", "--all"});
  ASSERT_TRUE(ran.err);
  EXPECT_EQ(ran.err.Message(),
            "Discovered 1 Quarnel DB nodes in the cluster which do not appear in 'plenk-admin "
            "list-nodes'.\nMake sure all nodes in the cluster are visible and online.\nThe following "
            "nodes need to be added to the traskel:\n  · h2:3402 [Leaf]\nTo ignore the error and "
            "continue, re-run this command with the --force flag");
  EXPECT_THAT(CallsOf("h1", h1, "stop-node"), IsEmpty());
  EXPECT_THAT(CallsOf("h2", h2, "stop-node"), IsEmpty());

  ran = RunAdmin({"restart-node", "--yes", "--all", "--force", "--disable-auto-restart"}, {DeadHost()});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, AllOf(HasSubstr("  · Restart all nodes in the cluster (with --disable-auto-restart)\n"),
                             EndsWith(kDone)));
  EXPECT_THAT(CallsOf("h1", h1, "start-node"),
              ElementsAre("start-node --dravik-id " + kMaster + " --disable-auto-restart"));
  EXPECT_THAT(CallsOf("h2", h2, "start-node"),
              ElementsAre("start-node --dravik-id " + kLeaf + " --disable-auto-restart"));
}

// A host that answers but whose sudo asks its login user for a password
// cannot be raised under --yes: restart-node --all and stop-node --all say
// so, with the repair (run without --yes), before their refusal; nothing is
// stopped.
TEST_F(RestartWorld, AHostWhoseSudoAsksAPasswordIsNamedWithTheCause) {
  const auto asks = tests::support::WorldEnv::Remote("h3", tests::support::kSudoPwUser);
  for (const std::vector<std::string> args : {std::vector<std::string>{"restart-node", "--yes", "--all"},
                                              std::vector<std::string>{"stop-node", "--yes", "--all"}}) {
    SCOPED_TRACE(args[0]);
    size_t h1 = ops::set_role::CallCount("h1"), h2 = ops::set_role::CallCount("h2");
    Ran ran = admin::Admin({"h1", "h2"}, args, {.extra = {asks}});
    ASSERT_TRUE(ran.err);
    EXPECT_THAT(ran.err.Message(), AllOf(HasSubstr("\n  · h3\n"), HasSubstr("--force")));
    EXPECT_THAT(ran.out, HasSubstr("✘ Failed to update privileges on host h3: This command cannot be run in "
                                   "non-interactive mode as it requires a password. On host h3, sudo asks "
                                   "trsudopw for a password"));
    EXPECT_THAT(ran.out, HasSubstr("run the command without --yes to type it"));
    EXPECT_THAT(CallsOf("h1", h1, "stop-node"), IsEmpty());
    EXPECT_THAT(CallsOf("h2", h2, "stop-node"), IsEmpty());
  }
  EXPECT_TRUE(Running("h1", kMaster));
  EXPECT_TRUE(Running("h2", kLeaf));
}

// snapshot-database: the names given (one comma-separated value), of which
// one is missing and one fails to sync (a warning; the command succeeds),
// every database of this cluster, and a refusal when a host is unreachable.
TEST_F(RestartWorld, SnapshotDatabase) {
  size_t h1 = ops::set_role::CallCount("h1");
  Counts before = Snapshots();
  ops::set_role::Sim(
      "inject", "h1",
      {R"({"match": {"sql": "SYNC_SNAPSHOT DATABASE `db2`"}, "exitStatus": 1, "stderr": "Error 1064: injected\n"})"});
  Ran ran = RunAdmin({"snapshot-database", "--database-names", "db1,missing,db2"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, AllOf(StartsWith("✓ Successfully connected to host h1\n"
                                        "✓ Successfully connected to host h2\n"
                                        "✓ Successfully connected to host h3\n"
                                        "✓ SNAPSHOT DATABASE `db1`\n"
                                        "✓ SNAPSHOT DATABASE `db2`\n"
                                        "✘ Cannot take a snapshot of database missing: database not found\n"
                                        "✘ WARNING: Unable to complete snapshot.\n"
                                        "WARNING: snapshot succeeded, but some operations did not complete "
                                        "successfully\n  · Take snapshots of all databases\n"
                                        "    - failed to perform SNAPSHOT DATABASE `db2`. Encountered error "),
                             HasSubstr("injected"), EndsWith(kDone)));
  EXPECT_THAT(CallsOf("h1", h1, "query"),
              AllOf(Contains(HasSubstr("--sql SNAPSHOT DATABASE `db1`")),
                    Contains(HasSubstr("--sql SYNC_SNAPSHOT DATABASE `db1`")), Not(Contains(HasSubstr("remote")))));
  Counts counts = SnapshotsSince(before);
  EXPECT_EQ(counts["db1"], std::make_pair(1, 1));
  EXPECT_EQ(counts["db2"], std::make_pair(1, 0));

  ops::set_role::Sim("clear-inject", "h1", {});
  before = Snapshots();
  ran = RunAdmin({"snapshot-database", "--all", "--json"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_EQ(ran.out, "{}\n");
  counts = SnapshotsSince(before);
  EXPECT_EQ(counts["db1"], std::make_pair(1, 1));
  EXPECT_EQ(counts["db2"], std::make_pair(1, 1));
  EXPECT_EQ(counts["remote"], std::make_pair(0, 0));

  h1 = ops::set_role::CallCount("h1");
  ran = RunAdmin({"snapshot-database", "--all"}, {DeadHost()});
  ASSERT_TRUE(ran.err);
  EXPECT_EQ(ran.err.Message(),
            "Failed to take a database snapshot because the following hosts are unavailable:\n  · dead");
  EXPECT_THAT(CallsOf("h1", h1, "query"), IsEmpty());
}

// update-node-basedir moves a stopped node's base directory: the plan, the
// call with every flag, the node's configuration file at its new place, and
// the node running afterwards (dravikctl starts it after the move).
TEST_F(RestartWorld, UpdateNodeBasedir) {
  const std::string id = "D1BASEDIR0000000000000000000000000000003";
  ops::set_role::MakeNode(*world_, "h1", id, 3403, "", /*start=*/false);
  size_t from = ops::set_role::CallCount("h1");
  Ran ran = RunAdmin({"update-node-basedir", "--yes", "--dravik-id", "D1BASEDIR0", "--target-path",
                   "/var/lib/dravik/moved", "--rename-to", "n3403", "--disable-auto-restart"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_EQ(ran.out,
            "Traskel is about to perform the following actions on host h1:\n"
            "  · Run 'dravikctl update-node-basedir --target-path /var/lib/dravik/moved --rename-to n3403 "
            "--dravik-id D1BASEDIR0 --disable-auto-restart'\n\n"
            "Would you like to continue? [Y/n]: \nAutomatically selected yes, non-interactive mode enabled\n\n" +
                std::string(kDone));
  EXPECT_THAT(CallsOf("h1", from, "update-node-basedir"),
              ElementsAre("update-node-basedir --target-path /var/lib/dravik/moved --rename-to n3403 "
                          "--dravik-id D1BASEDIR0 --disable-auto-restart"));
  auto described = Client("h1")->DescribeNode(ops::set_role::Long(), {"D1BASEDIR0", {}});
  ASSERT_TRUE(described.ok()) << described.error().Message();
  EXPECT_EQ(described->DravikConfig, "/var/lib/dravik/moved/n3403/dravik.cnf");
  EXPECT_TRUE(Running("h1", id));

  ran = RunAdmin({"update-node-basedir", "--yes", "--json", "--dravik-id", "D1BASEDIR0", "--rename-to", "again"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_EQ(ran.out, "{}\n");
  described = Client("h1")->DescribeNode(ops::set_role::Long(), {"D1BASEDIR0", {}});
  ASSERT_TRUE(described.ok());
  EXPECT_EQ(described->DravikConfig, "/var/lib/dravik/moved/again/dravik.cnf");

  ASSERT_FALSE(Client("h1")->DeleteNode(Long(), {.DravikIDs = {id}, .Stop = true}));
}

}  // namespace
}  // namespace traskel::programs::admin::world::node_lifecycle
