// plenk-report collect-and-check over one simulated cluster of the test
// world: a master aggregator and a child aggregator on h1, a leaf on h2. The
// hosts run the real collectors (a build of plenk-report with the in-process
// program's commit hash, uploaded by the collection), the archive is packed
// and read back, and the real checkers judge it in process. A clean cluster
// passes every cluster checker; each injected state then gives exactly the
// results expected of the checker it concerns. Last, plenk-admin add-leaf
// validates the new leaf's host with the real validation checkers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "fleet/brisel/release_service.h"
#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/default_variables.h"
#include "ops/report/driver/check.h"
#include "programs/admin/world_testing.h"
#include "programs/report/root.h"
#include "tests/support/https_double.h"
#include "tests/support/program_session.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::programs::report::world::check {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using tests::support::SshHosts;

const std::vector<std::string> kHosts = {"h1", "h2"};
const std::string kMaster = "CWMASTER00000000000000000000000000000000";
const std::string kAggregator = "CWCHILD000000000000000000000000000000000";
const std::string kLeaf = "CWLEAF0000000000000000000000000000000000";
const std::string kPairLeaf = "CWPAIR0000000000000000000000000000000000";
const std::string kNewLeaf = "CWNEWLEAF0000000000000000000000000000000";

// The cluster's nodes by host.
std::vector<std::pair<std::string, std::string>> Nodes() {
  return {{"h1", kMaster}, {"h1", kAggregator}, {"h1", kPairLeaf}, {"h2", kLeaf}};
}

// A trace log with nothing wrong in it.
const std::string kCleanTraceLog =
    "00000001 2026-12-01 10:00:00.000 INFO: Log opened\n"
    "00000002 2026-12-01 10:00:01.000 INFO: Started the node\n"
    "00000003 2026-12-12 09:00:00.000 INFO: Checkpoint done\n";

// The engine variables of a node of this release as it ships: the first
// accepted value of each of the release line's defaults, and those of the
// variables that other checks read.
Json ShippedVariables() {
  std::string key = ops::report::checkers::ReleaseKey({{"dravik_version", "8.1.30"}});
  const auto* rows = &ops::report::checkers::RowsOf(key);
  if (rows->empty()) rows = &ops::report::checkers::ExpectedVariablesByRelease().rbegin()->second;
  Json vars = Json::object();
  for (const auto& [name, accepted] : *rows) vars[name] = accepted.front();
  vars["attach_rebalance_delay_seconds"] = "120";
  vars["interpreter_mode"] = "INTERPRET_FIRST";
  vars["leaf_failure_detection"] = "ON";
  vars["aggregator_failure_detection"] = "ON";
  vars["auto_attach"] = "ON";
  // The cluster-wide settings that the default-variables check requires.
  for (const auto& [name, value] : ops::report::checkers::RequiredSettings()) vars[name] = value;
  vars["redundancy_level"] = "2";
  vars["leaf_failover_fanout"] = "paired";
  return vars;
}
const std::string kPassword = "cw-root-pw";
// A secret in a running statement, which nothing may print.
const std::string kSecret = "cw-S3CRET-key";

// The build of plenk-report that the collection uploads: the in-process
// program's commit hash, so that the hosts run it.
std::string SameBuild() {
  const char* bin = std::getenv("TRASKEL_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/programs/report/world/collect/plenk-report-same-hash";
}

// A node's entry as the checks name it.
std::string Entry(const std::string& host, int port, const std::string& id) {
  return host + ":" + std::to_string(port) + " (" + id.substr(0, 10) + ")";
}

// What the cluster checkers read: the nodes' collectors and the hosts' memory
// (the slow samplers of the host checks left out).
const std::string kClusterCollectors =
    "clusterTopology,dravikConfig,dravikStacks,dravikTracelogs,dravikctlInfo,explainOrphanDatabases,"
    "explainRebalancePartitions,explainRestoreRedundancy,free,informationSchemaColumnarSegments,"
    "informationSchemaDistributedDatabases,informationSchemaMvAggregatedReplicationStatus,"
    "informationSchemaMvBlockedQueries,informationSchemaMvNodes,informationSchemaMvQueries,"
    "informationSchemaProcesslist,informationSchemaTables,nodes,schema,showClusterStatus,showDatabasesExtended,"
    "showPartitions,showReplicationStatus,showStatusExtended,showVariables,showWorkloadManagementStatus,"
    "syncVariables";

// The collectors that the guards of the cluster checks read on every host.
const std::string kGuard = "dravikctlInfo,nodes";

// A command on a host as the sudo user; its exit status.
int OnHost(const std::string& host, const std::string& command) {
  SshHosts* world = SshHosts::Get();
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return std::system(("ssh -F /dev/null -i '" + world->PrivateKey() + "' -o UserKnownHostsFile='" +
                      world->KnownHosts() + "' -o StrictHostKeyChecking=no -o BatchMode=yes -o LogLevel=ERROR " +
                      tests::support::kSudoUser + "@" + world->Host(host).ipv4 + " " + quoted)
                         .c_str());
}

// Writes `text` to `path` on the host as the nodes' user.
void PlantAsDravik(const std::string& host, const std::string& path, const std::string& text) {
  std::string dir = fsys::path(path).parent_path().string();
  std::string local = SshHosts::Get()->HostTmp(host) + "/cw-plant";
  {
    std::ofstream out(local, std::ios::binary);
    out << text;
  }
  chmod(local.c_str(), 0644);
  ASSERT_EQ(OnHost(host, "sudo -n -u dravik mkdir -p " + dir + " && sudo -n -u dravik cp /tmp/cw-plant " + path), 0)
      << path;
  fsys::remove(local);
}

// A command's standard output on a host, run as the sudo user.
std::string OutputOnHost(const std::string& host, const std::string& command) {
  SshHosts* world = SshHosts::Get();
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string line = "ssh -F /dev/null -i '" + world->PrivateKey() + "' -o UserKnownHostsFile='" + world->KnownHosts() +
                     "' -o StrictHostKeyChecking=no -o BatchMode=yes -o LogLevel=ERROR " + tests::support::kSudoUser +
                     "@" + world->Host(host).ipv4 + " " + quoted;
  std::string out;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A node's description as its host's dravikctl gives it.
Json Describe(const std::string& host, const std::string& id) {
  std::string out = OutputOnHost(host, "sudo -n -u dravik dravikctl --json --yes describe-node --dravik-id " + id);
  return Json::parse(out, nullptr, false);
}

// What a checker gave: its overall status and each result as "TAG message".
struct Outcome {
  std::string status;
  std::vector<std::string> results;
};

// The checkers' records of a --json run, by checker ID.
std::map<std::string, Outcome> Outcomes(const std::string& out) {
  std::map<std::string, Outcome> found;
  std::istringstream in(out);
  while (true) {
    in >> std::ws;
    if (in.eof()) break;
    if (in.peek() != '{') {
      std::string skipped;
      std::getline(in, skipped);
      continue;
    }
    Json record;
    try {
      in >> record;
    } catch (const Json::exception& e) {
      ADD_FAILURE() << "unreadable record: " << e.what() << "\n" << out;
      break;
    }
    if (!record.contains("checker")) continue;
    Outcome o;
    o.status = record.value("status", "");
    for (const Json& r : record.value("results", Json::array())) {
      o.results.push_back(r["Status"].get<std::string>() + " " + r["Msg"].get<std::string>());
    }
    found[record["checker"]] = o;
  }
  return found;
}

// One state of the cluster, made before a collection and taken back after
// it, and what the checker it concerns must give.
struct Injected {
  std::string name;
  std::string checker;
  std::string collectors;  // besides the guards'
  std::function<void()> make, undo;
  std::string status;
  std::vector<std::string> results;
};

class CheckWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshHosts::Get()) return;
    admin_ = new ops::set_role::World(tests::support::kSudoUser, kHosts);
    ops::set_role::World& w = *admin_;
    ops::set_role::MakeNode(w, "h1", kMaster, 3306, kPassword);
    ops::set_role::MakeNode(w, "h1", kAggregator, 3307, kPassword);
    ops::set_role::MakeNode(w, "h2", kLeaf, 3310, kPassword);
    ops::set_role::MakeNode(w, "h1", kPairLeaf, 3308, kPassword);
    // A cluster as an installation leaves it: the engine variables its release
    // ships with, high availability with the leaves paired across the hosts,
    // node memory within the hosts' RAM.
    auto master = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host("h1"),
                                                                host::privilege::UserDravik);
    ASSERT_TRUE(master.ok()) << master.error().Message();
    ASSERT_FALSE((*master)->BootstrapAggregator(ops::set_role::Long(), {"h1", kMaster}));
    ops::set_role::Sim("cluster", "h1", {"patch", Json{{"variables", ShippedVariables()}}.dump()});
    ASSERT_FALSE((*master)->AddAggregator(ops::set_role::Long(), {"h1", 3307, "", kPassword}));
    ASSERT_FALSE((*master)->AddLeaf(ops::set_role::Long(), {"h2", 3310, "", kPassword, 1}));
    ASSERT_FALSE((*master)->AddLeaf(ops::set_role::Long(), {"h1", 3308, "", kPassword, 2}));
    ops::set_role::Sim("cluster", "h1", {"add-database", "app"});
    Json memory = Json::object();
    for (const char* node : {"h1:3306", "h1:3307", "h1:3308", "h2:3310"}) {
      // Aggregators and leaves each with their recommended connection threads.
      const bool leaf = std::string(node) == "h1:3308" || std::string(node) == "h2:3310";
      memory[node] = {{"maximum_memory", "2000"}, {"maximum_table_memory", "1800"},
                      {"max_connection_threads", leaf ? "8192" : "192"}};
    }
    // The sync variables that DUMP CLUSTER VARIABLES lists.
    ops::set_role::Sim(
        "cluster", "h1",
        {"patch", Json{{"nodeVariables", memory},
                       {"syncVariables",
                        {"attach_rebalance_delay_seconds", "auto_attach", "redundancy_level", "snapshot_trigger_size"}}}
                      .dump()});
    // Each node's trace log since its start.
    for (const auto& [host, id] : Nodes()) {
      PlantAsDravik(host, Describe(host, id).value("tracelogsdir", "") + "/dravik.log", kCleanTraceLog);
    }
    // The release service that knows the release the nodes run.
    ca_dir_ = new tests::support::TempDir();
    ca_ = new tests::support::TestCA(ca_dir_->path());
    release_ = new tests::support::HttpsDouble(ca_->Issue("release"));
    ASSERT_EQ(release_->Start(), "");
    release_->Serve("/production/index/dravikserver/8.1.30-5a1c0ffee0.json", {.body = "{}"});
    setenv(fleet::brisel::kReleaseServiceURLVariable, release_->URL("").c_str(), 1);
    setenv(fleet::brisel::kReleaseServiceCAFileVariable, ca_->ca_file().c_str(), 1);

    tests::support::SessionOptions options;
    options.login = tests::support::kDravikGroupUser;
    session_ = new tests::support::ProgramSession(
        "plenk-report", [](model::env::Env& env, const cli::Root& root) { AddCommands(env, root, SameBuild()); },
        kHosts, options);
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    delete release_;
    delete ca_;
    delete ca_dir_;
    delete admin_;
    admin_ = nullptr;
  }
  void SetUp() override { REQUIRE_SSH_HOSTS(); }

  // collect-and-check over both hosts with the collectors `only`; the
  // checkers' records by ID.
  static std::map<std::string, Outcome> CollectAndCheck(const std::string& only,
                                                        tests::support::Ran* ran_out = nullptr) {
    std::vector<std::string> args = {"--json", "collect-and-check"};
    if (!only.empty()) args.insert(args.end(), {"--only", only});
    tests::support::Ran ran = session_->Run(args);
    if (ran_out != nullptr) *ran_out = ran;
    return Outcomes(ran.out);
  }

  // Makes the state, collects and checks, takes the state back and
  // compares the outcome of the state's checker.
  static void Judge(const Injected& c);

  // The dravik user's client on the world's host `name`.
  static base::core::Result<std::shared_ptr<db::dravikctl::client::Client>> DravikClient(const std::string& name) {
    return model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), admin_->env, admin_->Host(name),
                                                         host::privilege::UserDravik);
  }

  static ops::set_role::World* admin_;
  static tests::support::ProgramSession* session_;
  static tests::support::TempDir* ca_dir_;
  static tests::support::TestCA* ca_;
  static tests::support::HttpsDouble* release_;

 public:
  static ops::set_role::World* Admin() { return admin_; }
};
ops::set_role::World* CheckWorld::admin_ = nullptr;
tests::support::ProgramSession* CheckWorld::session_ = nullptr;
tests::support::TempDir* CheckWorld::ca_dir_ = nullptr;
tests::support::TestCA* CheckWorld::ca_ = nullptr;
tests::support::HttpsDouble* CheckWorld::release_ = nullptr;

// Every collector the cluster checks read, on a cluster with nothing wrong:
// no cluster checker warns or fails, and none is left unavailable.
TEST_F(CheckWorld, ACleanClusterPassesEveryClusterChecker) {
  tests::support::Ran ran;
  std::map<std::string, Outcome> outcomes = CollectAndCheck(kClusterCollectors, &ran);
  ASSERT_FALSE(outcomes.empty()) << ran.err.Message() << ran.out << ran.log;
  std::vector<std::string> unavailable;
  for (const ops::report::checkers::CatalogueEntry& entry : ops::report::checkers::Catalogue()) {
    if (entry.HostChecker || entry.PerformanceRelated) continue;
    auto it = outcomes.find(entry.ID);
    if (it == outcomes.end()) {
      unavailable.push_back(entry.ID);
      continue;
    }
    EXPECT_THAT(it->second.status, ::testing::AnyOf("Success", "Note")) << entry.ID << ": "
                                                                         << ::testing::PrintToString(it->second.results);
  }
  EXPECT_THAT(unavailable, ::testing::IsEmpty()) << ran.out;
}


// A process-list row as the checks print it: one "column: value" item a
// line, in the order given.
std::string ProcessListRow(const std::vector<std::pair<std::string, std::string>>& columns) {
  std::string text;
  for (const auto& [column, value] : columns) {
    text += (text.empty() ? "" : "\n") + std::string("  \u00b7 ") + column + ": " + value;
  }
  return text;
}

void SetNode(const std::string& host, const std::string& id, const std::vector<std::string>& set);

// The cluster state with `change` made to it.
void PatchCluster(const std::function<void(Json&)>& change) {
  Json cluster = Json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
  Json patch = Json::object();
  change(cluster);
  for (const char* key : {"databases", "views", "statements", "variables"}) {
    if (cluster.contains(key)) patch[key] = cluster[key];
  }
  ops::set_role::Sim("cluster", "h1", {"patch", patch.dump()});
}

Json& Database(Json& cluster, const std::string& name) {
  for (Json& db : cluster["databases"]) {
    if (db["name"] == name) return db;
  }
  static Json none;
  ADD_FAILURE() << "no database " << name;
  return none;
}

TEST_F(CheckWorld, EachInjectedStateGivesTheResultsOfItsChecker) {
  const std::string leaf = Entry("h2", 3310, kLeaf);
  const std::string master = Entry("h1", 3306, kMaster);
  const std::string child = Entry("h1", 3307, kAggregator);
  const std::string tracelogs = Describe("h2", kLeaf).value("tracelogsdir", "");
  ASSERT_FALSE(tracelogs.empty()) << Describe("h2", kLeaf).dump();
  const std::string cnf = Describe("h2", kLeaf).value("dravikConfig", "");
  const std::string cnf_text = OutputOnHost("h2", "sudo -n -u dravik cat " + cnf);
  ASSERT_FALSE(cnf_text.empty()) << cnf;

  auto database_state = [](const std::string& state) {
    return [state] {
      PatchCluster([&](Json& c) { Database(c, "app")["nodeStates"] = {{"h2:3310", state}}; });
    };
  };
  auto database_clean = [] { PatchCluster([](Json& c) { Database(c, "app").erase("nodeStates"); }); };
  const std::vector<Injected> cases = {
      {"an offline leaf",
       "leavesNotOnline",
       "clusterTopology",
       [] { SetNode("h2", kLeaf, {"isConnectable=false"}); },
       [] { SetNode("h2", kLeaf, {"isConnectable=null"}); },
       "Failure",
       {"FAIL leaf node on host h2 and port 3310 is offline"}},
      {"an offline child aggregator",
       "offlineAggregators",
       "clusterTopology",
       [] { SetNode("h1", kAggregator, {"isConnectable=false"}); },
       [] { SetNode("h1", kAggregator, {"isConnectable=null"}); },
       "Failure",
       {"FAIL aggregator node on host h1 and port 3307 is offline"}},
      {"a database whose replication is paused on the leaf",
       "replicationPausedDatabases",
       "showDatabasesExtended",
       database_state("replication paused"),
       database_clean,
       "Failure",
       {"FAIL databases in 'replication paused' state present in cluster",
        "NOTE database 'app' has state 'replication paused' on node(s) " + leaf,
        "NOTE " + ops::report::checkers::Doc("/dravik-report-redir/database-states")}},
      {"a database pending on the leaf",
       "pendingDatabases",
       "showDatabasesExtended",
       database_state("pending"),
       database_clean,
       "Failure",
       {"FAIL database app has state 'pending' on the following nodes:\n" + leaf}},
      {"auto attach switched off",
       "autoAttach",
       "syncVariables",
       [] {
         ops::set_role::Sim("cluster", "h1", {"set-var", "auto_attach", "OFF"});
       },
       [] {
         ops::set_role::Sim("cluster", "h1", {"set-var", "auto_attach", "ON"});
       },
       "Warning",
       {"WARN The auto_attach sync variable value is set to \"OFF\" and is preventing the nodes from reattaching "
        "after restart.\nIf you did not explicitly set this value, set auto_attach to the default value by running\n"
        "'plenk-admin update-config --key auto_attach --value \"ON\"'"}},
      {"a running backup on the master whose statement carries credentials",
       "runningBackup",
       "informationSchemaProcesslist",
       [] {
         PatchCluster([&](Json& c) {
           c["views"]["PROCESSLIST"] = Json::array({Json{
               {"onNode", "h1:3306"}, {"ID", "7"}, {"USER", "root"}, {"HOST", "h1:51000"}, {"DB", "app"},
               {"COMMAND", "Query"}, {"TIME", "3"}, {"STATE", "executing"},
               {"INFO", "BACKUP DATABASE app TO S3 \"bk/app\" CONFIG '{\"region\":\"eu\"}' CREDENTIALS "
                        "'{\"aws_secret_access_key\":\"" + kSecret + "\"}'"}}});
         });
       },
       [] { PatchCluster([](Json& c) { c["views"].erase("PROCESSLIST"); }); },
       "Failure",
       {"NOTE A running backup takes the global operations lock, which blocks other clustering operations. It does "
        "not block failover",
        "NOTE For more details see " + ops::report::checkers::Doc("/dravik-report-redir/running-backup"),
        "FAIL Active backup present on node " + master + "\n" +
            ProcessListRow({{"COMMAND", "Query"},
                            {"DB", "app"},
                            {"EPOCH", ""},
                            {"HOST", "h1:51000"},
                            {"ID", "7"},
                            {"INFO",
                             "BACKUP DATABASE app TO S3 \"bk/app\" CONFIG '{\"region\": \"*****\"}' "
                             "CREDENTIALS '{\"aws_secret_access_key\": \"*****\"}'"},
                            {"LWPID", ""},
                            {"PARTITION_LOCKS_HELD", ""},
                            {"PLAN_ID", ""},
                            {"ROW_LOCKS_HELD", ""},
                            {"STATE", "executing"},
                            {"TIME", "3"},
                            {"TRANSACTION_STATE", ""},
                            {"USER", "root"}})}},
      {"a leaf on another server version",
       "dravikVersions",
       "",
       [] { SetNode("h2", kLeaf, {"version=\"8.1.31\""}); },
       [] { SetNode("h2", kLeaf, {"version=null"}); },
       "Failure",
       {"FAIL not all Quarnel DB versions are the same",
        "NOTE 8.1.30 on " + master + ", " + child + ", " + Entry("h1", 3308, kPairLeaf), "NOTE 8.1.31 on " + leaf}},
      {"out-of-memory lines in the leaf's trace log",
       "tracelogOOM",
       "dravikTracelogs",
       [tracelogs] {
         PlantAsDravik("h2", tracelogs + "/dravik.log",
                       "00000001 2026-12-01 10:00:00.000 INFO: Log opened\n"
                       "00000002 2026-12-04 10:00:01.000 ERROR: Not enough memory available to complete the query\n"
                       "00000003 2026-12-09 10:00:01.000 ERROR: Not enough memory available to complete the query\n"
                       "00000004 2026-12-10 11:00:00.000 ERROR: Not enough memory available to complete the query\n"
                       "00000005 2026-12-10 11:00:01.000 ERROR: buffer manager memory allocation failure\n"
                       "00000006 2026-12-12 09:00:00.000 INFO: all well\n");
       },
       [tracelogs] { PlantAsDravik("h2", tracelogs + "/dravik.log", kCleanTraceLog); },
       "Failure",
       {"FAIL Found 2 'Not enough memory available' errors in last 7 days for " + leaf,
        "FAIL Found 1 'buffer manager memory allocation failure' errors in last 7 days for " + leaf}},
      {"a sync variable's other value in the leaf's .cnf",
       "syncCnfVariables",
       "dravikConfig,syncVariables",
       [cnf, cnf_text] { PlantAsDravik("h2", cnf, cnf_text + "snapshot_trigger_size = 1000\n"); },
       [cnf, cnf_text] { PlantAsDravik("h2", cnf, cnf_text); },
       "Warning",
       {"WARN There are sync variables that have been set in the dravik.cnf file that either have no effect or have "
        "already been updated.\nList of these variables and nodes:\n\t var: snapshot_trigger_size, cnf value: 1000, "
        "db value: " +
        ShippedVariables().value("snapshot_trigger_size", std::string("2147483648")) + ", nodes: [\"" + kLeaf +
        "\"]\nPlease make sure that you haven't manually updated the "
        "dravik.cnf file. All sync variables must be set by running\n'SET GLOBAL variable_name=value' on the master "
        "aggregator node. To see the list of sync variables, run\n'DUMP CLUSTER VARIABLES'. See " +
        ops::report::checkers::Doc("/docs/engine-variables-overview/") + " for more information."}},
  };
  for (const Injected& c : cases) Judge(c);
}

// States of databases and replication that the collection reads on the
// master and the leaf.
TEST_F(CheckWorld, MoreInjectedDatabaseStatesGiveTheResultsOfTheirCheckers) {
  const std::vector<Injected> cases = {
      {"a database unrecoverable on the leaf",
       "unrecoverableDatabases",
       "showDatabasesExtended",
       [] { PatchCluster([](Json& c) {
              Database(c, "app")["nodeStates"] = {{"h2:3310", "unrecoverable"}};
            }); },
       [] { PatchCluster([](Json& c) { Database(c, "app").erase("nodeStates"); }); },
       "Failure",
       {"FAIL databases in 'unrecoverable' state present in cluster",
        "NOTE database 'app' has state 'unrecoverable' on node(s) " + Entry("h2", 3310, kLeaf),
        "NOTE " + ops::report::checkers::Doc("/dravik-report-redir/database-states")}},
      {"a database replicating from another cluster",
       "secondaryDatabases",
       "showReplicationStatus",
       [] {
         PatchCluster([](Json& c) {
           c["statements"]["SHOW REPLICATION STATUS"] = Json::array(
               {Json{{"Role", "slave"}, {"Database", "app"}, {"Master_URI", "10.9.0.1:3306/app"}, {"Lag", "0"}}});
         });
       },
       [] { PatchCluster([](Json& c) { c["statements"].erase("SHOW REPLICATION STATUS"); }); },
       "Warning",
       {"WARN Secondary database 'app' is replicating from '10.9.0.1:3306/app'",
        "NOTE For details about secondary databases see " +
            ops::report::checkers::Doc("/dravik-report-redir/secondary-databases")}},
      {"a leaf without the internal cluster database",
       "missingClusterDb",
       "showDatabasesExtended",
       [] {
         ops::set_role::Sim("cluster", "h1", {"patch", Json{{"clusterDbMissingOn", Json::array({"h2:3310"})}}.dump()});
       },
       [] {
         ops::set_role::Sim("cluster", "h1", {"patch", Json{{"clusterDbMissingOn", Json::array()}}.dump()});
       },
       "Failure",
       {"FAIL internal database 'cluster' does not exist on node " + Entry("h2", 3310, kLeaf)}},
      {"an orphan database on the leaf",
       "orphanDatabases",
       "explainOrphanDatabases",
       [] {
         ops::set_role::Sim(
             "cluster", "h1",
             {"patch", Json{{"orphanDatabases", Json::array({Json{{"name", "app_9"}, {"host", "h2"}, {"port", 3310}}})}}
                           .dump()});
       },
       [] {
         ops::set_role::Sim("cluster", "h1", {"patch", Json{{"orphanDatabases", Json::array()}}.dump()});
       },
       "Warning",
       {"WARN found orphan database app_9 on dravik node h2:3310"}},
      {"a replicated database that lags",
       "replicationLag",
       "informationSchemaMvAggregatedReplicationStatus",
       [] {
         PatchCluster([](Json& c) {
           c["views"]["MV_AGGREGATED_REPLICATION_STATUS"] =
               Json::array({Json{{"DATABASE_NAME", "app"}, {"IS_DR", "1"}, {"LSN_LAG", "12"}}});
         });
       },
       [] { PatchCluster([](Json& c) { c["views"].erase("MV_AGGREGATED_REPLICATION_STATUS"); }); },
       "Failure",
       {"FAIL The \"app\" database has a non-zero \"LSN_LAG\" value (12)"}},
  };
  for (const Injected& c : cases) Judge(c);
}

// States of partitions, object names and leaf latency.
TEST_F(CheckWorld, MoreInjectedPartitionAndNodeStatesGiveTheResultsOfTheirCheckers) {
  const std::string master = Entry("h1", 3306, kMaster);
  // A second master copy of the first master partition of `app`, on the leaf
  // that holds its replica.
  auto duplicate_master = [] {
    PatchCluster([](Json& c) {
      Json& partitions = Database(c, "app")["partitions"];
      Json copy;
      for (const Json& p : partitions) {
        if (p["role"] == "Master" && p["ordinal"] == 0) copy = p;
      }
      for (const Json& p : partitions) {
        if (p["role"] != "Master" && p["ordinal"] == 0) {
          copy["host"] = p["host"];
          copy["port"] = p["port"];
        }
      }
      copy["cwDuplicate"] = true;
      partitions.push_back(copy);
    });
  };
  auto drop_duplicate = [] {
    PatchCluster([](Json& c) {
      Json kept = Json::array();
      for (const Json& p : Database(c, "app")["partitions"]) {
        if (!p.contains("cwDuplicate")) kept.push_back(p);
      }
      Database(c, "app")["partitions"] = kept;
    });
  };
  const std::vector<Injected> cases = {
      {"a partition listed as master on both leaves",
       "duplicatePartitionDatabase",
       "showClusterStatus",
       duplicate_master,
       drop_duplicate,
       "Failure",
       {"FAIL duplicate master partitions found for app_0", "NOTE the duplicate partitions for app_0\non " + master +
                                                                " at position 0:1000 with state 'online'\non " +
                                                                master + " at position 0:1000 with state 'online'"}},
      {"a table whose name ends in a blank",
       "whitespacesInObjectName",
       "schema",
       [] { PatchCluster([](Json& c) {
              Database(c, "app")["tables"].push_back(Json{{"name", "events "}});
            }); },
       [] { PatchCluster([](Json& c) { Database(c, "app")["tables"] = Json::array(); }); },
       "Warning",
       {"WARN Table or view `app`.`events ` has trailing whitespace in its name"}},
      {"a leaf whose roundtrip latency is above 10 ms",
       "leafAverageRoundtripLatency",
       "clusterTopology",
       [] {
         ops::set_role::Sim("cluster", "h1", {"patch", Json{{"leafLatencies", {{"h2:3310", "12.5"}}}}.dump()});
       },
       [] {
         ops::set_role::Sim("cluster", "h1", {"patch", Json{{"leafLatencies", Json::object()}}.dump()});
       },
       "Warning",
       {"WARN leaf node h2:3310 has 12.500 Average_Roundtrip_Latency_ms, which is greater than 10 ms"}},
  };
  for (const Injected& c : cases) Judge(c);
}

// States of partition copies and their replication on the leaves: an
// ordinal left without a master copy, a table that a leaf's copy kept after
// the table was dropped, a replica that lost its master.
TEST_F(CheckWorld, MoreInjectedReplicaStatesGiveTheResultsOfTheirCheckers) {
  const std::string leaf = Entry("h2", 3310, kLeaf);
  // The partitions of `app` as the cluster has them, put back after each case.
  const Json partitions = [] {
    Json cluster = Json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
    return Database(cluster, "app")["partitions"];
  }();
  ASSERT_FALSE(partitions.empty());
  auto restore = [partitions] {
    PatchCluster([&](Json& c) {
      Database(c, "app")["partitions"] = partitions;
      Database(c, "app")["tables"] = Json::array();
    });
  };
  const std::vector<Injected> cases = {
      {"both copies of a partition lost", "unmappedMasterPartitions", "showPartitions",
       [] {
         PatchCluster([](Json& c) {
           Json kept = Json::array();
           for (const Json& p : Database(c, "app")["partitions"]) {
             if (p["ordinal"] != 1) kept.push_back(p);
           }
           Database(c, "app")["partitions"] = kept;
         });
       },
       restore, "Failure", {"FAIL unmapped master partition present in cluster: 'app_1'"}},
      // The leaf's copy of app_0 holds the database's table and one dropped
      // since; only the dropped one is an orphan.
      {"a table dropped while a leaf's copy kept it", "orphanTables", "showPartitions,informationSchemaTables",
       [] {
         PatchCluster([](Json& c) {
           Database(c, "app")["tables"] = Json::array({Json{{"name", "events"}}});
           for (Json& p : Database(c, "app")["partitions"]) {
             if (p["ordinal"] == 0 && p["host"] == "h2" && p["port"] == 3310) {
               p["orphanTables"] = Json::array({"events_old"});
             }
           }
         });
       },
       restore, "Failure", {"FAIL Found orphan table app_0.events_old on " + leaf}},
      // Each leaf replicates the other's master copies; the leaf's replica of
      // app_1 lost its master, the pair leaf's of app_0 did not.
      {"a replica disconnected from its master", "disconnectedReplicationSlaves", "showReplicationStatus",
       [] {
         PatchCluster([](Json& c) {
           c["statements"]["SHOW REPLICATION STATUS"] = Json::array(
               {Json{{"onNode", "h1:3308"}, {"Role", "slave"}, {"Database", "app_0"},
                     {"Master_URI", "h2:3310/app_0"}, {"Connected", "Yes"}, {"Lag", "0"}},
                Json{{"onNode", "h2:3310"}, {"Role", "slave"}, {"Database", "app_1"},
                     {"Master_URI", "h1:3308/app_1"}, {"Connected", "No"}, {"Lag", "NULL"}}});
         });
       },
       [] { PatchCluster([](Json& c) { c["statements"].erase("SHOW REPLICATION STATUS"); }); }, "Failure",
       {"FAIL slave for app_1 is disconnected on " + leaf}},
  };
  for (const Injected& c : cases) Judge(c);
}

// Latency outliers are judged against the average of all online leaves, and
// one leaf stands out only among eleven or more: nine more leaves join (on
// h2, both availability groups) for this case, and leave and are deleted
// after it.
TEST_F(CheckWorld, LeafLatencyOutliersAmongElevenLeavesFail) {
  auto master = DravikClient("h1");
  ASSERT_TRUE(master.ok()) << master.error().Message();
  auto on_h2 = DravikClient("h2");
  ASSERT_TRUE(on_h2.ok()) << on_h2.error().Message();
  std::vector<std::string> made;
  std::vector<int> joined;
  // The leaves leave and their nodes go, whatever the case gave: the hosts
  // are as before for the tests after this one.
  struct Leave {
    std::function<void()> run;
    ~Leave() { run(); }
  } leave{[&] {
    for (int port : joined) EXPECT_FALSE((*master)->RemoveLeaf(ops::set_role::Long(), {"h2", port, true})) << port;
    if (!made.empty()) EXPECT_FALSE((*on_h2)->DeleteNode(ops::set_role::Long(), {made, false, true}));
  }};
  for (int i = 0; i < 9; ++i) {
    const int port = 3320 + i;
    std::string id = "CWOUTLIER" + std::to_string(i);
    id.resize(kLeaf.size(), '0');
    ops::set_role::MakeNode(*admin_, "h2", id, port, kPassword);
    if (HasFatalFailure()) return;
    made.push_back(id);
    ASSERT_FALSE((*master)->AddLeaf(ops::set_role::Long(), {"h2", port, "", kPassword, 1 + i % 2})) << port;
    joined.push_back(port);
  }
  // 25 ms against ten leaves at 0.2 ms: the average is 2.45 ms, a tenth of it.
  Judge({"one leaf of eleven at 25 ms",
         "leafAverageRoundtripLatency",
         "clusterTopology",
         [] {
           ops::set_role::Sim("cluster", "h1", {"patch", Json{{"leafLatencies", {{"h2:3310", "25.000"}}}}.dump()});
         },
         [] {
           ops::set_role::Sim("cluster", "h1", {"patch", Json{{"leafLatencies", Json::object()}}.dump()});
         },
         "Failure",
         {"WARN leaf node h2:3310 has 25.000 Average_Roundtrip_Latency_ms, which is greater than 10 ms",
          "FAIL Extreme outliers detected in leaf Average_Roundtrip_Latency_ms:\n  \u00b7 On host h2\n"
          "  \u00b7 For leaf node on port 3310 Average_Roundtrip_Latency_ms is 25.000"}});
}

// The open-file limits of the node processes (set with prlimit) and the
// modes and owners of a node's directories, as the installation collectors
// read them on the hosts.
TEST_F(CheckWorld, NodeLimitsModesAndOwnersAsTheHostsHaveThem) {
  auto pid = [](const std::string& host, const std::string& id) {
    return std::to_string(Describe(host, id).value("pid", 0));
  };
  auto limit = [&](const std::string& host, const std::string& id, const std::string& nofile) {
    ASSERT_EQ(OnHost(host, "sudo -n -u dravik prlimit --nofile=" + nofile + " --pid " + pid(host, id)), 0) << host << " " << id;
  };
  const Json leaf = Describe("h2", kLeaf);
  const std::string tracelogs = leaf.value("tracelogsdir", "");
  const std::string data = leaf.value("datadir", "");
  ASSERT_FALSE(tracelogs.empty() || data.empty()) << leaf.dump();
  const std::vector<Injected> cases = {
      // Limits can only be lowered here: the hosts' root may not raise a hard
      // limit.
      {"nodes whose open-file limits are low",
       "maxOpenFiles",
       "dravikdProcessLimits,sysctl",
       [&] {
         limit("h1", kMaster, "2048");
         limit("h1", kAggregator, "2048");
         limit("h1", kPairLeaf, "2048");
         limit("h2", kLeaf, "1024:1536");
       },
       [] {},
       "Failure",
       {"FAIL max open files limit too low on h1 (2048), it must be at least 1000000",
        "NOTE node " + kLeaf + " on host h2 had different soft and hard limits: 1024, 1536",
        "FAIL max open files limit too low on h2 (1024), it must be at least 1000000",
        "NOTE " + ops::report::checkers::Doc("/dravik-report-redir/increase-file-descriptor-limit")}},
      {"a leaf's trace log directory open to all and a data file of another user",
       "installedPermissions",
       "installedPermissions",
       [&] {
         ASSERT_EQ(OnHost("h2", "sudo -n chmod 0755 " + tracelogs + " && sudo -n touch " + data +
                                    "/cw-foreign && sudo -n chown " + tests::support::kLoginUser + " " + data +
                                    "/cw-foreign"),
                   0);
       },
       [&] {
         ASSERT_EQ(OnHost("h2", "sudo -n chmod 0750 " + tracelogs + " && sudo -n rm -f " + data + "/cw-foreign"), 0);
       },
       "Failure",
       {"FAIL data directory contains files that are not owned by user dravik:\n\tOwned by " +
            std::string(tests::support::kLoginUser) + ":\n\t\t" + data + "/cw-foreign",
        "FAIL invalid permissions rwxr-xr-x for tracelogs directory on node " + kLeaf + ": rwxr-x--- required"}},
  };
  // The nodes as an installation leaves them: directories 0750, dravik.cnf
  // 0644, everything the nodes' user's.
  for (const auto& [host, id] : Nodes()) {
    const Json node = Describe(host, id);
    std::string fix = "sudo -n chown -R dravik:dravik " + node.value("datadir", "") + " && sudo -n chmod 0644 " +
                      node.value("dravikConfig", "");
    for (const char* dir : {"datadir", "tracelogsdir", "plancachedir", "auditlogsdir"}) {
      fix += " && sudo -n chmod 0750 " + node.value(dir, "");
    }
    ASSERT_EQ(OnHost(host, fix), 0) << fix;
  }
  for (const Injected& c : cases) Judge(c);
}

void CheckWorld::Judge(const Injected& c) {
  SCOPED_TRACE(c.name);
  {
    c.make();
    tests::support::Ran ran;
    std::string only = kGuard + (c.collectors.empty() ? "" : "," + c.collectors);
    std::map<std::string, Outcome> outcomes = CollectAndCheck(only, &ran);
    c.undo();
    EXPECT_THAT(ran.out + ran.log, ::testing::Not(HasSubstr(kSecret)));
    auto it = outcomes.find(c.checker);
    if (it == outcomes.end()) {
      ADD_FAILURE() << c.checker << " gave no record: " << ran.err.Message() << "\n" << ran.out << ran.log;
      return;
    }
    EXPECT_EQ(it->second.status, c.status) << c.checker;
    EXPECT_EQ(it->second.results, c.results) << c.checker;
  }
}

// add-leaf validates the new leaf's host with the real validation checkers
// (plenk-report of the same build found on the path, the validation
// collectors on the host), then adds the leaf: what it prints and lists as
// failed are validation checkers. The leaf leaves and its node goes after
// it, so that the tests after this one find the cluster as before.
TEST_F(CheckWorld, AddLeafValidatesItsHostWithTheValidationCheckers) {
  auto master = DravikClient("h1");
  ASSERT_TRUE(master.ok()) << master.error().Message();
  auto on_h2 = DravikClient("h2");
  ASSERT_TRUE(on_h2.ok()) << on_h2.error().Message();
  bool made = false;
  struct Leave {
    std::function<void()> run;
    ~Leave() { run(); }
  } leave{[&] {
    if (!made) return;
    Json cluster = Json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
    for (const Json& m : cluster["members"]) {
      if (m["role"] == "LEAF" && m["port"] == 3311) {
        EXPECT_FALSE((*master)->RemoveLeaf(ops::set_role::Long(), {"h2", 3311, true}));
      }
    }
    EXPECT_FALSE((*on_h2)->DeleteNode(ops::set_role::Long(), {{kNewLeaf}, false, true}));
  }};
  ops::set_role::MakeNode(*admin_, "h2", kNewLeaf, 3311, kPassword);
  if (HasFatalFailure()) return;
  made = true;
  tests::support::TempDir bin;
  fsys::copy_file(SameBuild(), bin.path() + "/plenk-report");
  chmod((bin.path() + "/plenk-report").c_str(), 0755);
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  admin::AdminSession admin(kHosts);
  tests::support::Ran added = admin.Run({"add-leaf", "--dravik-id", kNewLeaf, "--password", kPassword}, "y\ny\ny\ny\n");
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(added.err) << added.err.Message() << added.out << added.log;
  EXPECT_THAT(added.out, Not(HasSubstr("Unable to find 'plenk-report'")));
  EXPECT_THAT(added.out, Not(HasSubstr("without validating")));

  std::unique_ptr<ops::report::schema::Registry> validation = ops::report::checkers::Registry();
  validation->ValidateEnv = true;
  const base::text::StringSet selected = validation->Selected();
  ASSERT_EQ(selected.Size(), 25u);
  // The checkers it printed (each at Warning or worse) are validation checkers.
  std::set<std::string> failed;
  std::istringstream lines(added.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("\u2718 ", 0) != 0) continue;
    std::string id = line.substr(4, line.find(' ', 4) - 4);
    EXPECT_TRUE(selected.Has(id)) << line << "\n" << added.out << added.log;

    if (line.find("[FAIL]") != std::string::npos) failed.insert(id);
  }

  // What it said of them names validation checkers only.
  const size_t at = added.out.find("Some checks have failed: [");
  if (at == std::string::npos) {
    EXPECT_THAT(added.out, HasSubstr("Passed environment validation"));
    EXPECT_TRUE(failed.empty()) << added.out;
  } else {
    std::string list = added.out.substr(at + 26, added.out.find(']', at) - at - 26);
    std::istringstream ids(list);
    std::set<std::string> named;
    for (std::string id; ids >> id;) {
      EXPECT_TRUE(selected.Has(id)) << id;
      named.insert(id);
    }
    EXPECT_EQ(named, failed) << added.out;
  }
  // And the leaf joined.
  Json cluster = Json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
  bool joined = false;
  for (const Json& m : cluster["members"]) joined = joined || (m["role"] == "LEAF" && m["port"] == 3311);
  EXPECT_TRUE(joined) << cluster["members"].dump();
}

void SetNode(const std::string& host, const std::string& id, const std::vector<std::string>& set) {
  std::vector<std::string> args = {"--dravik-id", id};
  args.insert(args.end(), set.begin(), set.end());
  ops::set_role::SimOnHost(*CheckWorld::Admin(), host, "set-node", args);
}

}  // namespace
}  // namespace traskel::programs::report::world::check

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2"}); }
