// restart-node --online over a high-availability cluster of the test world:
// a master aggregator and a child aggregator on h1 and h2... as built below,
// leaves in two availability groups. The waits run on a test clock, the
// questions are answered through the runner's input, and the simulated
// dravikctl's call log shows what ran in which order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "model/host_selection/connectors.h"
#include "model/queries/cluster.h"
#include "model/queries/partitions.h"
#include "ops/set_role/world_testing.h"
#include "ops/upgrade/clock.h"
#include "ops/upgrade/columnstore.h"
#include "ops/upgrade/config_steps.h"
#include "ops/upgrade/engine.h"
#include "ops/upgrade/prechecks.h"
#include "ops/upgrade/undo_journal.h"
#include "programs/admin/world_testing.h"
#include "tests/support/fake_sleep.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::admin::world::rolling_restart {
namespace {

using admin::AdminSession;
using namespace ops::set_role::world_testing;
namespace privilege = host::privilege;

const std::vector<std::string> kHosts = {"h1", "h2", "h3"};

std::string ID(const std::string& tag) { return tag + std::string(40 - tag.size(), '0'); }

// Sleeps of the engine's waits pass at once.
struct InstantClock {
  InstantClock() { previous = ops::upgrade::SetSleep(sleep.Func()); }
  ~InstantClock() { ops::upgrade::SetSleep(previous); }
  // The pauses so far, in whole seconds.
  std::vector<int64_t> sleeps() const {
    std::vector<int64_t> out;
    for (auto d : sleep.Pauses()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }
  tests::support::FakeSleep sleep;
  base::core::SleepFunc previous;
};

std::shared_ptr<db::dravikctl::client::Client> Ctl(World& w, const std::string& host) {
  auto client =
      model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host(host), privilege::UserDravik);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return client.ok() ? *client : nullptr;
}

nlohmann::json ClusterState() { return nlohmann::json::parse(ops::set_role::Sim("cluster", "h1", {"show"})); }

// The connections of the test's own reads and writes, made once for the
// program: each world costs an SSH start and a sudo dialogue per host.
std::unique_ptr<World> shared_world;
World& Shared() {
  if (!shared_world) shared_world = std::make_unique<World>(tests::support::kSudoUser, kHosts);
  return *shared_world;
}

// The master aggregator's engine variable, as SHOW VARIABLES reads it.
std::string Variable(const std::string& name) {
  World& w = Shared();
  auto master = model::host_selection::NewMasterConnector(ops::set_role::Long(), w.env, privilege::GroupDravik);
  EXPECT_TRUE(master.ok()) << master.error().Message();
  if (!master.ok()) return "";
  auto value = model::queries::GetVariableAsString(ops::set_role::Long(), *master, name);
  EXPECT_TRUE(value.ok()) << value.error().Message();
  return value.ok() ? *value : "";
}

// As an operator sets it: in the master's configuration and in the engine.
void SetVariable(const std::string& name, const std::string& value) {
  World& w = Shared();
  auto master = model::host_selection::NewMasterConnector(ops::set_role::Long(), w.env, privilege::UserDravik);
  ASSERT_TRUE(master.ok()) << master.error().Message();
  db::dravikctl::client::UpdateConfigArgs args;
  args.DravikIDs = {master->DravikID};
  args.Key = name;
  args.Value = value;
  args.Global = true;
  ASSERT_FALSE(master->Ctl->UpdateConfig(Long(), args));
  ASSERT_EQ(Variable(name), value);
}

// The calls of every host since `from`, as "host: call", in the order of
// their times.
std::vector<std::string> AllCalls(const std::map<std::string, size_t>& from) {
  std::vector<std::pair<std::string, std::string>> timed;
  for (const auto& host : kHosts) {
    std::vector<std::string> lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(host));
    std::vector<std::string> texts = ops::set_role::Calls(host, from.at(host));
    for (size_t i = 0; i < texts.size(); ++i) {
      nlohmann::json entry = nlohmann::json::parse(lines[from.at(host) + i]);
      timed.emplace_back(entry["time"].get<std::string>(), host + ": " + texts[i]);
    }
  }
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [time, text] : timed) out.push_back(text);
  return out;
}

std::map<std::string, size_t> Marks() {
  std::map<std::string, size_t> marks;
  for (const auto& host : kHosts) marks[host] = ops::set_role::CallCount(host);
  return marks;
}

// The index of the first call from `start` on that contains every piece of
// `pieces` (separated by "|"); -1 when none does.
int IndexOf(const std::vector<std::string>& calls, const std::string& pieces, int start = 0) {
  std::vector<std::string> parts;
  for (size_t pos = 0;;) {
    size_t bar = pieces.find('|', pos);
    parts.push_back(pieces.substr(pos, bar - pos));
    if (bar == std::string::npos) break;
    pos = bar + 1;
  }
  for (size_t i = static_cast<size_t>(std::max(start, 0)); i < calls.size(); ++i) {
    bool all = true;
    for (const auto& part : parts) all = all && calls[i].find(part) != std::string::npos;
    if (all) return static_cast<int>(i);
  }
  return -1;
}

class RollingRestart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshHosts::Get()) return;
    World& w = Shared();
    ops::set_role::MakeNode(w, "h1", ID("RRMASTER"), 3306, "pw");
    auto master = Ctl(w, "h1");
    ASSERT_TRUE(master);
    ASSERT_FALSE(master->BootstrapAggregator(Long(), {"h1", ID("RRMASTER")}));
    for (const std::string host : {"h2", "h3"}) {
      ops::set_role::MakeNode(w, host, ID("RRAGG" + host), 3306, "pw");
      ASSERT_FALSE(master->AddAggregator(Long(), {host, 3306, "", "pw"}));
    }
    int group = 1;
    for (const std::string host : {"h2", "h3"}) {
      ops::set_role::MakeNode(w, host, ID("RRLEAF" + host), 3307, "pw");
      ASSERT_FALSE(master->AddLeaf(Long(), {host, 3307, "", "pw", group++}));
    }
    ops::set_role::Sim("cluster", "h1", {"set-var", "redundancy_level", "2"});
    ops::set_role::Sim("cluster", "h1", {"set-var", "attach_rebalance_delay_seconds", "120"});
    ops::set_role::Sim("cluster", "h1", {"set-var", "distributed_connect_timeout", "10"});
    ops::set_role::Sim("cluster", "h1", {"add-database", "app", "--partitions", "4"});
    auto conn = model::host_selection::NewMasterConnector(ops::set_role::Long(), w.env, privilege::GroupDravik);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_FALSE(conn->Query(Long(), "RESTORE REDUNDANCY on `app`").error());
  }
  static void TearDownTestSuite() { shared_world.reset(); }
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    for (const auto& host : kHosts) ops::set_role::Sim("clear-inject", host, {});
  }
  InstantClock clock_;
};

TEST_F(RollingRestart, RestartsGroupByGroupAndPutsTheSettingsBack) {
  // The operator keeps leaves from attaching by themselves and failure
  // detection off: the restart must leave both as they were.
  SetVariable("auto_attach", "OFF");
  SetVariable("leaf_failure_detection", "OFF");
  auto before = Marks();
  AdminSession session(kHosts);
  session.world().env.Version = "1.13.2";
  // No snapshot first; the plan; the leaves of group 1 and of group 2, each
  // child aggregator and the master.
  Ran ran = session.Run({"restart-node", "--online"}, "n\ny\ny\ny\ny\ny\ny\n");
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  EXPECT_THAT(ran.out, HasSubstr(
      "Traskel is about to perform a rolling restart, composed of the following actions:\n"
      "  · Cluster health checks:\n"
      "    - Check that all nodes are online and healthy\n"
      "    - Check that all availability groups are fully available\n"
      "    - Check that all partitions are healthy\n"
      "  · Check that there are no pending rebalance operations\n"
      "  · Take snapshots of all databases\n"
      "  · Write the current Traskel version to each node's config file.\n"
      "  · Escalate privileges on hosts that use 'plenk-systemd-client'\n"
      "  · Update node configuration:\n"
      "    - Set auto_attach to OFF\n"
      "    - Set attach_rebalance_delay_seconds to 86400\n"
      "    - Set distributed_connect_timeout to 150\n"
      "  · Detach leaves on availability group 1\n"
      "  · Restart leaves on availability group 1:\n"
      "    - Stop leaf 'h2':3307\n"
      "    - Start leaf 'h2':3307\n"
      "  · Attach leaves on availability group 1\n"
      "  · Detach leaves on availability group 2\n"
      "  · Restart leaves on availability group 2:\n"
      "    - Stop leaf 'h3':3307\n"
      "    - Start leaf 'h3':3307\n"
      "  · Attach leaves on availability group 2\n"
      "  · Restart child aggregators:\n"));
  EXPECT_THAT(ran.out, HasSubstr(
      "  · Restart master aggregator:\n"
      "    - Stop master aggregator 'h1':3306\n"
      "    - Start master aggregator 'h1':3306\n"
      "  · Wait for all databases to recover.\n"
      "  · Take snapshots of all databases\n"
      "  · Rebalance partitions in the cluster\n\n"
      "Would you like to continue?"));
  EXPECT_THAT(ran.out, AllOf(HasSubstr("✓ All checks passed successfully"),
                             HasSubstr("Traskel is about to restart the following nodes:\n  · 'h2':3307\n"),
                             HasSubstr("✓ Detached leaf 'h2':3307"), HasSubstr("✓ Attached leaf 'h3':3307"),
                             HasSubstr("✓ Cluster is online and all databases are recovered"),
                             HasSubstr("Operation completed successfully")));

  std::vector<std::string> calls = AllCalls(before);
  // The steps in order, then the undo in reverse: the variables first,
  // the version stamp last.
  const std::vector<std::string> order = {
      "h1: update-config|--key traskel_version --value 1.13.2",
      "h2: update-config|--key traskel_version --value 1.13.2",
      "h1: update-config|--key auto_attach --value OFF --set-global",
      "h1: query|--sql DETACH LEAF 'h2':3307",
      "h2: stop-node --dravik-id " + ID("RRLEAFh2"),
      "h2: start-node --dravik-id " + ID("RRLEAFh2"),
      "h1: query|--sql ATTACH LEAF 'h2':3307 NO REBALANCE",
      "h1: query|--sql DETACH LEAF 'h3':3307",
      "h3: stop-node --dravik-id " + ID("RRLEAFh3"),
      "h3: start-node --dravik-id " + ID("RRLEAFh3"),
      "h1: query|--sql ATTACH LEAF 'h3':3307 NO REBALANCE",
      "stop-node --dravik-id RRAGG",
      "start-node --dravik-id RRAGG",
      "stop-node --dravik-id RRAGG",
      "start-node --dravik-id RRAGG",
      "h1: stop-node --dravik-id " + ID("RRMASTER"),
      "h1: start-node --dravik-id " + ID("RRMASTER"),
      "h1: query|--sql REBALANCE PARTITIONS on `app`",
      "h1: update-config|--key attach_rebalance_delay_seconds --value 120 --set-global",
      "h1: update-config|--key traskel_version --reset",
      "h3: update-config|--key traskel_version --reset",
  };
  int last = -1;
  for (const auto& call : order) {
    int at = IndexOf(calls, call, last + 1);
    EXPECT_GT(at, last) << call << "\n" << ::testing::PrintToString(calls);
    if (at >= 0) last = at;
  }
  // The two child aggregators go in two batches, one at a time.
  EXPECT_LT(IndexOf(calls, "start-node --dravik-id RRAGG"),
            IndexOf(calls, "stop-node --dravik-id RRAGG", IndexOf(calls, "stop-node --dravik-id RRAGG") + 1));

  EXPECT_EQ(Variable("auto_attach"), "OFF");
  EXPECT_EQ(Variable("leaf_failure_detection"), "OFF");
  EXPECT_EQ(Variable("attach_rebalance_delay_seconds"), "120");
  EXPECT_EQ(Variable("distributed_connect_timeout"), "10");
  EXPECT_THAT(calls, Not(Contains(HasSubstr("--key leaf_failure_detection"))));
  SetVariable("auto_attach", "ON");
  SetVariable("leaf_failure_detection", "ON");
}

TEST_F(RollingRestart, AFailedDetachOffersTheOfflineRestart) {
  ops::set_role::Sim(
      "inject", "h1",
      {R"({"match": {"sqlContains": "DETACH LEAF"}, "stderr": "Error 1706: injected detach failure\n", "exitStatus": 1})"});
  auto before = Marks();
  AdminSession session(kHosts);
  session.world().env.Version = "1.13.2";
  // Refused: the cluster stays as the failure left it.
  Ran refused = session.Run({"restart-node", "--online"}, "n\ny\nn\n");
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(), "restart aborted. Cluster is probably in an unhealthy state: Changes aborted");
  EXPECT_THAT(refused.out, AllOf(HasSubstr("✘ Failed to detach leaf 'h2':3307"),
                                 HasSubstr("restart failed. The cluster might be in an unhealthy state. The last error "
                                           "was: "),
                                 HasSubstr("Online restart failed, but we will try to proceed with an offline restart\n"
                                           "Traskel is about to perform a rolling restart, composed of the following "
                                           "actions:\n"
                                           "  · Write the current Traskel version to each node's config file.\n"
                                           "  · Escalate privileges on hosts that use 'plenk-systemd-client'\n"
                                           "  · Update node configuration\n"
                                           "  · Restart entire cluster:\n"
                                           "    - Stop all nodes\n"
                                           "    - Start all nodes\n"
                                           "  · Wait for all databases to recover.\n"
                                           "  · Take snapshots of all databases\n\n"
                                           "Would you like to continue?")));
  std::vector<std::string> calls = AllCalls(before);
  // The executed main steps are undone: the variables set and the version
  // stamp; no node was stopped.
  EXPECT_THAT(calls, Not(Contains(HasSubstr("stop-node"))));
  EXPECT_GT(IndexOf(calls, "update-config|--key traskel_version --reset", IndexOf(calls, "DETACH LEAF")), 0);
  EXPECT_EQ(Variable("attach_rebalance_delay_seconds"), "120");
  EXPECT_EQ(Variable("auto_attach"), "ON") << refused.out;

  // Accepted: the whole cluster is restarted offline.
  before = Marks();
  Ran accepted = session.Run({"restart-node", "--online"}, "n\ny\ny\n");
  ASSERT_FALSE(accepted.err) << accepted.err.Message() << "\n" << accepted.out;
  EXPECT_THAT(accepted.out, HasSubstr("After failed online restart, the offline restart was successful"));
  calls = AllCalls(before);
  for (const std::string id : {"RRMASTER", "RRAGGh2", "RRAGGh3", "RRLEAFh2", "RRLEAFh3"}) {
    EXPECT_THAT(calls, Contains(HasSubstr("stop-node --dravik-id " + ID(id))));
    EXPECT_THAT(calls, Contains(HasSubstr("start-node --dravik-id " + ID(id))));
  }
}

// A leaf that fails to start once in the online run (detached, then left
// stopped) is started by the offline fallback and attached again before the
// fallback waits and takes its snapshots: the fallback succeeds, and the run
// says so in a restart's words.
TEST_F(RollingRestart, TheFallbackAttachesTheLeafTheOnlineRunLeftDetached) {
  ops::set_role::Sim("inject", "h2", {R"({"match": {"subcommand": "start-node"}, "times": 1, "exitStatus": 1,
           "stderr": "Error: injected start failure\n"})"});
  auto before = Marks();
  AdminSession session(kHosts);
  session.world().env.Version = "1.13.2";
  // No snapshot; the plan; the first group's restart; the offline restart.
  Ran ran = session.Run({"restart-node", "--online"}, "n\ny\ny\ny\n");
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  EXPECT_THAT(ran.out, AllOf(HasSubstr("restart failed. The cluster might be in an unhealthy state. The last error "
                                       "was: "),
                             HasSubstr("Online restart failed, but we will try to proceed with an offline restart\n"),
                             HasSubstr("After failed online restart, the offline restart was successful"),
                             Not(HasSubstr("upgrade")), Not(HasSubstr("did not complete successfully"))));
  std::vector<std::string> calls = AllCalls(before);
  // Attached once every node runs again, before the fallback's snapshots.
  const int restarted = IndexOf(calls, "h1: start-node --dravik-id " + ID("RRMASTER"));
  const int attached = IndexOf(calls, "h1: query|ATTACH LEAF 'h2':3307 NO REBALANCE", restarted);
  EXPECT_GT(restarted, 0) << ::testing::PrintToString(calls);
  EXPECT_GT(attached, restarted) << ::testing::PrintToString(calls);
  EXPECT_LT(attached, IndexOf(calls, "h1: query|SNAPSHOT DATABASE", restarted)) << ::testing::PrintToString(calls);
  for (const auto& m : ClusterState()["members"]) EXPECT_TRUE(m.value("attached", true)) << m.dump();
  EXPECT_EQ(Variable("auto_attach"), "ON");
  EXPECT_EQ(Variable("attach_rebalance_delay_seconds"), "120");
}

// A node that runs but is in no cluster (left by a delete-node that did not
// finish) is restarted with the others by the offline fallback, named as
// such, and not waited for: it never answers as a member does.
TEST_F(RollingRestart, TheOfflineRestartDoesNotWaitForANodeOfNoCluster) {
  World& w = Shared();
  ASSERT_NO_FATAL_FAILURE(ops::set_role::MakeNode(w, "h3", ID("RROUTSIDE"), 3308, "pw"));
  ops::set_role::Sim(
      "inject", "h1",
      {R"({"match": {"sqlContains": "DETACH LEAF"}, "stderr": "Error 1706: injected detach failure\n", "exitStatus": 1})"});
  AdminSession session(kHosts);
  session.world().env.Version = "1.13.2";
  auto before = Marks();
  Ran ran = session.Run({"restart-node", "--online"}, "n\ny\ny\n");
  EXPECT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("Node " + ID("RROUTSIDE") +
                                 " on h3:3308 is in no cluster: it was restarted, and is "
                                 "not waited for\n"));
  std::vector<std::string> calls = AllCalls(before);
  EXPECT_GE(IndexOf(calls, "h3: start-node --dravik-id " + ID("RROUTSIDE")), 0) << ::testing::PrintToString(calls);
  EXPECT_THAT(calls, Not(Contains(AllOf(HasSubstr("CLUSTER MEMBER RESET"), HasSubstr(ID("RROUTSIDE"))))));

  auto ctl = Ctl(w, "h3");
  ASSERT_TRUE(ctl);
  db::dravikctl::client::DeleteNodeArgs gone;
  gone.DravikIDs = {ID("RROUTSIDE")};
  gone.Stop = true;
  EXPECT_FALSE(ctl->DeleteNode(Long(), gone));
}

TEST_F(RollingRestart, DetachRetriesWithADoublingPause) {
  ops::set_role::Sim("inject", "h1", {R"({"match": {"sqlContains": "DETACH LEAF"}, "times": 5, "exitStatus": 1,
           "stderr": "Error 2260: Leaf is busy\n"})"});
  auto before = Marks();
  AdminSession session(kHosts);
  session.world().env.Version = "1.13.2";
  // Yes to each of the four retry questions; no to the offline fallback.
  Ran ran = session.Run({"restart-node", "--online"}, "n\ny\ny\ny\ny\ny\nn\n");
  ASSERT_TRUE(ran.err);
  EXPECT_EQ(ran.err.Message(), "restart aborted. Cluster is probably in an unhealthy state: Changes aborted");
  for (int wait : {1, 2, 4, 8}) {
    EXPECT_THAT(ran.out, HasSubstr(fmt::format("The 'Detach Leaf' query failed with a retryable error: Error 2260: Leaf "
                                               "is busy. Do you want to retry after {} seconds?",
                                               wait)));
  }
  EXPECT_THAT(ran.out, Not(HasSubstr("retry after 16 seconds")));
  std::vector<std::string> calls = AllCalls(before);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.find("DETACH LEAF") != std::string::npos; }), 5);
  std::vector<int64_t> expected = {1, 2, 4, 8};
  const auto sleeps = clock_.sleeps();
  EXPECT_NE(std::search(sleeps.begin(), sleeps.end(), expected.begin(), expected.end()), sleeps.end())
      << ::testing::PrintToString(sleeps);
}

TEST_F(RollingRestart, TheLockIsLiftedOnlyByTheRunThatTookIt) {
  struct Case {
    bool held_by_another_run;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{false, ""},
                                         {true, "following errors occurred during checks:\n  · Lockdown most DDL and "
                                                "clustering operations to prepare for online upgrade\n    - Could not "
                                                "prepare for online upgrade: "}}) {
    World& w = Shared();
    auto master = model::host_selection::NewMasterConnector(ops::set_role::Long(), w.env, privilege::GroupDravik);
    ASSERT_TRUE(master.ok()) << master.error().Message();
    if (c.held_by_another_run) ASSERT_FALSE(model::queries::PrepareForOnlineUpgrade(Long(), *master));
    ops::upgrade::UpgradeSteps plan;
    plan.preliminarySteps.Append({std::make_shared<ops::upgrade::StepPrepareForOnlineUpgrade>()});
    base::core::Error err = plan.RunPreChecks(ops::set_role::Long(), w.env);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), StartsWith(c.error));
    }
    // The other run's lock is still held; this run's own was lifted.
    EXPECT_EQ(ClusterState().value("upgradeLocked", false), c.held_by_another_run) << c.held_by_another_run;
    ASSERT_FALSE(model::queries::UnlockUpgrade(Long(), *master));
  }
}

TEST_F(RollingRestart, DiskSpaceEstimateAndTheQuestionWithoutAFigure) {
  World w(tests::support::kSudoUser, kHosts);
  auto connections_io = w.env.Io;  // the connection manager's, which must outlive it
  auto out = std::make_shared<base::core::StringWriter>();
  auto use_io = [&](const std::string& input, bool commit) {
    out->clear();
    w.env.Io = std::shared_ptr<base::io::Manager>(base::io::NewManager(
        std::make_shared<base::core::StringReader>(input), out, std::make_shared<base::core::StringWriter>()));
    w.env.Io->SetInteractive(!input.empty());
    w.env.Io->SetCommitChanges(commit);
    w.env.Io->SetDisableSpinner(true);
  };
  // What the leaf on h2 reports in the node view, set on its host.
  auto set_mv = [&](const std::string& mv) {
    ASSERT_TRUE(Ctl(w, "h2"));  // as the dravikctl user, who owns the node files
    auto conn = w.env.ConnectionManager->Connection(w.Host("h2"));
    ASSERT_TRUE(conn.ok());
    auto set = (*conn)->Commander()(
        ops::set_role::Long(), SshHosts::Get()->SimProgram(),
        {"set-node", "--settings", SshHosts::Get()->SimSettings("h2"), "--dravik-id", ID("RRLEAFh2"), "mv=" + mv});
    auto err = std::make_shared<base::core::StringWriter>();
    set->SetStderr(err);
    auto ran = set->Run();
    ASSERT_TRUE(ran.ok()) << err->str() << ran.err.Message();
  };
  auto set_disk = [&](const std::string& mb) { set_mv("{\"AVAILABLE_DATA_DISK_MB\": " + mb + "}"); };
  // The leaf on h2 holds n partitions of the one database (as the earlier
  // runs left them): 0.5 n + 0.125 + 0.09375 GB, a whole number of MB.
  auto master = model::host_selection::NewMasterConnector(ops::set_role::Long(), w.env, privilege::GroupDravik);
  ASSERT_TRUE(master.ok());
  auto placed = model::queries::ListPartitionsForDatabase(ops::set_role::Long(), *master, "app");
  ASSERT_TRUE(placed.ok());
  int64_t held = std::count_if(placed->begin(), placed->end(), [](const auto& p) { return p.Host == "h2" && p.Port == 3307; });
  const double need = ops::upgrade::GeneralStorageGB(held, 1);
  const int64_t need_mb = static_cast<int64_t>(need * 1024);
  set_disk(std::to_string(need_mb - 1));
  use_io("", true);
  base::concurrency::WarningTracker short_of_disk;
  EXPECT_FALSE(ops::upgrade::CheckDiskSpace(Long(), w.env, short_of_disk));
  EXPECT_EQ(short_of_disk.Render("t"),
            fmt::format("t\n  · Check that all columnstore tables can be safely upgraded\n    - Some nodes don't have "
                        "enough disk space to safely proceed with the upgrade:\n  · Not enough disk space available for "
                        "upgrade of node h2:3307 (RRLEAFh200); we require 0.00GB for columnstore as well as {:.2f}GB of "
                        "general storage but the disk only has {:.2f}GB free",
                        need, static_cast<double>(need_mb - 1) / 1024));
  EXPECT_THAT(out->str(), HasSubstr("✘ There isn't enough disk space on some nodes to proceed with the upgrade"));
  set_disk(std::to_string(need_mb));
  base::concurrency::WarningTracker enough;
  EXPECT_FALSE(ops::upgrade::CheckDiskSpace(Long(), w.env, enough));
  EXPECT_FALSE(enough.HasWarnings()) << enough.Render("t");

  // No figure: --yes answers no by itself.
  set_disk("null");
  base::concurrency::WarningTracker refused;
  base::core::Error err = ops::upgrade::CheckDiskSpace(ops::set_role::Long(), w.env, refused);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "upgrade cancelled: Changes aborted");
  EXPECT_THAT(out->str(), HasSubstr("This version of Quarnel DB does not support checking the disk usage. Please "
                                    "check the following:\n  · Node h2:3307 (RRLEAFh200) requires " +
                                    fmt::format("{:.2f}", need) + "GB of available disk space\n"));
  // A user whose default is no answers yes: no problem, and the next
  // question still defaults to no.
  use_io("y\n", false);
  base::concurrency::WarningTracker accepted;
  EXPECT_FALSE(ops::upgrade::CheckDiskSpace(Long(), w.env, accepted));
  EXPECT_FALSE(accepted.HasWarnings()) << accepted.Render("t");
  EXPECT_FALSE(w.env.Io->GetCommitChanges());
  set_mv("{}");
  w.env.Io = connections_io;
}

TEST_F(RollingRestart, AClusterWithAStoppedNodeIsNotRestarted) {
  World& w = Shared();
  auto ctl = Ctl(w, "h3");
  ASSERT_TRUE(ctl);
  ASSERT_FALSE(ctl->StopNode(Long(), {{ID("RRLEAFh3")}}));
  Ran ran = admin::Admin(kHosts, {"restart-node", "--yes", "--online"});
  ASSERT_TRUE(ran.err);
  EXPECT_EQ(ran.err.Message(),
            "all nodes must be running to perform an online restart. Please check the following nodes:\n  · " +
                ID("RRLEAFh3"));
  ASSERT_FALSE(ctl->StartNode(Long(), {{ID("RRLEAFh3")}}));
}

// The master's own statement, as an operator sends it.
void OnMaster(const std::string& sql) {
  World& w = Shared();
  auto master = model::host_selection::NewMasterConnector(ops::set_role::Long(), w.env, privilege::GroupDravik);
  ASSERT_TRUE(master.ok()) << master.error().Message();
  ASSERT_FALSE(master->Query(Long(), sql).error()) << sql;
}

// A step of the main list that says whether it ran.
struct Marker : ops::upgrade::Step {
  bool* ran;
  explicit Marker(bool* r) : ran(r) {}
  base::core::Error Execute(const base::core::ContextPtr&, model::env::Env&,
                            base::concurrency::WarningTracker&) override {
    *ran = true;
    return {};
  }
  std::string Name() const override { return "Install quarneldb-server 8.1.31 on all hosts"; }
};

// A leaf that runs but is out of the cluster (detached by hand): the node
// listing says nothing of it, the master's view does. An online run would
// detach its pair too and leave partitions with no copy, so the online
// checks refuse, naming the leaf, before anything changes: the upgrade's
// lock-down is lifted again and nothing after the checks runs; the rolling
// restart stops nothing.
TEST_F(RollingRestart, ALeafOutOfTheClusterStopsTheOnlineChecks) {
  World& w = Shared();
  ASSERT_NO_FATAL_FAILURE(OnMaster("DETACH LEAF 'h3':3307"));
  const std::string problem = "all leaves must be online, but leaf 'h3':3307 of availability group 2 is detached";

  auto before = Marks();
  bool installed = false;
  ops::upgrade::UpgradeSteps upgrade;
  upgrade.online = true;
  upgrade.preliminarySteps.Append({std::make_shared<ops::upgrade::StepPrepareForOnlineUpgrade>(),
                                   std::make_shared<ops::upgrade::StepHealthCheck>(true)});
  upgrade.mainSteps.Append({std::make_shared<Marker>(&installed)});
  base::core::Error err = upgrade.Run(ops::set_role::Long(), w.env);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(problem));
  EXPECT_FALSE(installed);
  EXPECT_FALSE(ClusterState().value("upgradeLocked", true));
  std::vector<std::string> calls = AllCalls(before);
  EXPECT_GE(IndexOf(calls, "h1: query|UNLOCK UPGRADE"), 0) << ::testing::PrintToString(calls);

  before = Marks();
  Ran restart = admin::Admin(kHosts, {"restart-node", "--yes", "--online"});
  ASSERT_TRUE(restart.err);
  EXPECT_THAT(restart.err.Message(), HasSubstr(problem));
  EXPECT_THAT(restart.out, HasSubstr("✘ Availability groups are not healthy"));
  calls = AllCalls(before);
  EXPECT_THAT(calls, AllOf(Not(Contains(HasSubstr("stop-node"))), Not(Contains(HasSubstr("DETACH LEAF"))),
                           Not(Contains(HasSubstr("--set-global")))));

  ASSERT_NO_FATAL_FAILURE(OnMaster("ATTACH LEAF 'h3':3307"));
  ASSERT_NO_FATAL_FAILURE(OnMaster("REBALANCE PARTITIONS ON `app`"));
  ASSERT_NO_FATAL_FAILURE(OnMaster("RESTORE REDUNDANCY on `app`"));
}

// A partition on the other leaf than the balanced place (a failover not yet
// rebalanced) is one to move: a restart then would move it under the
// restarts, so the checks refuse with the moves EXPLAIN REBALANCE
// PARTITIONS lists.
TEST_F(RollingRestart, APendingRebalanceStopsTheRestart) {
  // Balanced first, whatever the tests before left: the one pending move is
  // this test's.
  ASSERT_NO_FATAL_FAILURE(OnMaster("REBALANCE PARTITIONS ON `app`"));
  nlohmann::json databases = ClusterState()["databases"];
  for (auto& db : databases) {
    if (db["name"] != "app") continue;
    for (auto& p : db["partitions"]) {
      if (p["ordinal"] == 0) p["host"] = p["host"] == "h2" ? "h3" : "h2";
    }
  }
  ops::set_role::Sim("cluster", "h1", {"patch", nlohmann::json{{"databases", databases}}.dump()});
  auto before = Marks();
  Ran ran = admin::Admin(kHosts, {"restart-node", "--yes", "--online"});
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_THAT(ran.err.Message(), AllOf(HasSubstr("  · Check that there are no pending rebalance operations\n"
                                                 "    - Pending rebalance operations for database app:\n"
                                                 "[{Action:COPY PARTITION Ordinal:0 TargetHost:h"),
                                       HasSubstr("{Action:DROP PARTITION Ordinal:0 TargetHost:h")))
      << ran.out;
  EXPECT_THAT(ran.err.Message(), Not(HasSubstr("Cluster health checks")));
  EXPECT_THAT(AllCalls(before), Not(Contains(HasSubstr("stop-node"))));
  ASSERT_NO_FATAL_FAILURE(OnMaster("REBALANCE PARTITIONS ON `app`"));
}

// Kills the SSH master of `host` that a session's connection manager holds
// (its control socket lies in `sockets`), as a master ends that gives up on
// a host that stopped answering.
void KillMasterOf(const std::string& sockets, const std::string& host) {
  const std::string address = SshHosts::Get()->Host(host).ipv4;
  const int killed = tests::support::KillSshMasters([&](const std::vector<std::string>& words) {
    bool ours = std::any_of(words.begin(), words.end(),
                            [&](const std::string& w) { return w.starts_with("-oControlPath=" + sockets + "/"); });
    return ours && !words.empty() && words.back() == address;
  });
  ASSERT_EQ(killed, 1) << "no master of " << host << " under " << sockets;
}

// A leaf host stops answering while its leaf stops (its SSH master gives up
// on it): the stop fails naming the host, never blaming the session limit,
// and the undo puts back what lives on the healthy master alone (the
// settings, the lock) without waiting for the silent host; what needs that
// host is named as left.
TEST_F(RollingRestart, ALeafHostThatStopsAnsweringKeepsNoUndoFromTheMaster) {
  ops::set_role::Sim("inject", "h2", {R"({"match": {"subcommand": "stop-node"}, "times": 1, "delaySeconds": 30})"});
  AdminSession session(kHosts);
  session.world().env.Version = "1.13.2";
  const std::string sockets = session.world().sockets.path();
  Ran ran;
  // No snapshot; the plan; the first group's restart; no offline restart.
  std::thread run([&] { ran = session.Run({"restart-node", "--online"}, "n\ny\ny\nn\nn\nn\n"); });
  bool stopping = tests::support::WaitForProcessWith("stop-node --dravik-id " + ID("RRLEAFh2"), true,
                                                     SshHosts::Get()->HostMounts("h2"));
  if (stopping) KillMasterOf(sockets, "h2");
  run.join();
  ASSERT_TRUE(stopping) << ran.out;
  ASSERT_TRUE(ran.err);
  const std::string silent = "host " + SshHosts::Get()->Host("h2").ipv4 + " stopped answering";
  EXPECT_THAT(ran.out, HasSubstr("✘ Failed to stop"));
  EXPECT_THAT(ran.out, HasSubstr(silent));
  EXPECT_THAT(ran.out + ran.err.Message(), Not(HasSubstr("--ssh-max-sessions")));
  // What lives on the master is back.
  EXPECT_EQ(Variable("auto_attach"), "ON") << ran.out;
  EXPECT_EQ(Variable("attach_rebalance_delay_seconds"), "120");
  EXPECT_EQ(Variable("distributed_connect_timeout"), "10");
  EXPECT_FALSE(ClusterState().value("upgradeLocked", false)) << ran.out;
  // The silent host's leaf is named as left, with the command that undoes it.
  EXPECT_THAT(ran.out, HasSubstr("leaf 'h2':3307 is detached")) << ran.out;

  // The host answers again (a new connection): the leaf goes back.
  World& w = Shared();
  auto ctl = Ctl(w, "h2");
  ASSERT_TRUE(ctl);
  ctl->StartNode(ops::set_role::Long(), {{ID("RRLEAFh2")}}).Ignore();
  auto master = model::host_selection::NewMasterConnector(ops::set_role::Long(), w.env, privilege::GroupDravik);
  ASSERT_TRUE(master.ok()) << master.error().Message();
  EXPECT_FALSE(master->Query(Long(), "ATTACH LEAF 'h2':3307").error());
}

// What a run left that lives on the master alone (a setting, the lock) is
// put back while a leaf host stays silent, also when the silent host's
// entries come first; the silent host's entries stay, named.
TEST_F(RollingRestart, TheUndoOfTheMastersSettingsNeedsNoSilentLeafHost) {
  World& w = Shared();
  auto admin_master = model::host_selection::NewMasterConnector(ops::set_role::Long(), w.env, privilege::GroupDravik);
  ASSERT_TRUE(admin_master.ok()) << admin_master.error().Message();
  AdminSession session(kHosts);
  model::env::Env& env = session.world().env;
  model::cluster::Node leaf;
  leaf.Host = session.world().Host("h2");
  leaf.Port = 3307;
  {  // A run that ended with this left (its undo could not finish).
    model::journal::JournalPtr left = ops::upgrade::OpenJournal(env, "restart-node");
    ASSERT_FALSE(left->Record(ops::upgrade::UpgradeLockEntry(ID("RRMASTER"))));
    ASSERT_FALSE(left->Record(ops::upgrade::VariableEntry("distributed_connect_timeout", "10", "150", ID("RRMASTER"))));
    ASSERT_FALSE(left->Record(ops::upgrade::StoppedNodeEntry(ID("RRLEAFh2"), "h2")));
    ASSERT_FALSE(left->Record(ops::upgrade::DetachedLeafEntry(leaf, ID("RRMASTER"))));
  }
  SetVariable("distributed_connect_timeout", "150");
  ASSERT_FALSE(model::queries::PrepareForOnlineUpgrade(Long(), *admin_master));
  ASSERT_FALSE(env.ConnectionManager->Connect(Long(), session.world().Host("h2")));
  KillMasterOf(session.world().sockets.path(), "h2");

  base::core::Error err = ops::upgrade::FinishUnfinishedRuns(ops::set_role::Long(), env, ops::upgrade::Restorers(env));
  ASSERT_TRUE(err);
  EXPECT_EQ(Variable("distributed_connect_timeout"), "10") << err.Message() << "\n" << session.world().Out();
  EXPECT_FALSE(ClusterState().value("upgradeLocked", false)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("host " + SshHosts::Get()->Host("h2").ipv4 + " stopped answering"));
  EXPECT_THAT(err.Message(), HasSubstr("  · leaf 'h2':3307 is detached: "));
  EXPECT_THAT(err.Message(), HasSubstr("  · node " + ID("RRLEAFh2") + " on h2 is stopped: "));
  EXPECT_THAT(err.Message(), Not(HasSubstr("distributed_connect_timeout is 150")));
  EXPECT_THAT(err.Message(), Not(HasSubstr("locked")));
  // The leaf was neither stopped nor detached: the next run, the host
  // answering again, finds nothing to do.
  AdminSession next(kHosts);
  EXPECT_FALSE(ops::upgrade::FinishUnfinishedRuns(Long(), next.world().env, ops::upgrade::Restorers(next.world().env)));
}

// The journal files of `dir`.
std::vector<std::string> JournalFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

// What a run left that the cluster no longer has (the leaf it detached was
// removed since, the node it stopped was deleted) is undone already: the
// master's own answer that the leaf is no member, and no registered host
// listing the node, say so. The next run goes on, the journal gone.
TEST_F(RollingRestart, TheUndoOfWhatTheClusterNoLongerHasIsDone) {
  World& w = Shared();
  ASSERT_NO_FATAL_FAILURE(ops::set_role::MakeNode(w, "h2", ID("RRSPARE"), 3308, "pw"));
  auto master = Ctl(w, "h1");
  ASSERT_TRUE(master);
  ASSERT_FALSE(master->AddLeaf(Long(), {"h2", 3308, "", "pw", 1}));
  ASSERT_NO_FATAL_FAILURE(OnMaster("DETACH LEAF 'h2':3308"));
  AdminSession session(kHosts);
  model::env::Env& env = session.world().env;
  model::cluster::Node spare;
  spare.Host = session.world().Host("h2");
  spare.Port = 3308;
  {  // A run that ended with these left.
    model::journal::JournalPtr left = ops::upgrade::OpenJournal(env, "restart-node");
    ASSERT_FALSE(left->Record(ops::upgrade::DetachedLeafEntry(spare, ID("RRMASTER"))));
    ASSERT_FALSE(left->Record(ops::upgrade::StoppedNodeEntry(ID("RRGONE"), "h3")));
  }
  // Meanwhile the leaf leaves the cluster, and the stopped node is deleted.
  ASSERT_FALSE(master->RemoveLeaf(Long(), {"h2", 3308, true}));

  auto before = Marks();
  base::core::Error err = ops::upgrade::FinishUnfinishedRuns(Long(), env, ops::upgrade::Restorers(env));
  const std::string out = session.world().Out();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_THAT(out, AllOf(HasSubstr("Leaf 'h2':3308 is no longer in the cluster: there is nothing to attach"),
                         HasSubstr("Node " + ID("RRGONE") +
                                   " is no longer on a registered host: there is nothing "
                                   "to start"),
                         HasSubstr("✓ Undone: leaf 'h2':3308 is detached")));
  EXPECT_THAT(JournalFiles(env.JournalDir), IsEmpty());
  // Nothing else was touched: no rebalance for a leaf that is not there.
  EXPECT_THAT(AllCalls(before),
              AllOf(Not(Contains(HasSubstr("REBALANCE PARTITIONS"))), Not(Contains(HasSubstr("start-node")))));

  auto spare_ctl = Ctl(w, "h2");
  ASSERT_TRUE(spare_ctl);
  db::dravikctl::client::DeleteNodeArgs gone;
  gone.DravikIDs = {ID("RRSPARE")};
  gone.Stop = true;
  EXPECT_FALSE(spare_ctl->DeleteNode(Long(), gone));
}

// The start time of process `pid` as the journal keeps it (field 22 of its
// stat line).
std::string StartOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return field;
}

// Writes into `dir` the journal of a rolling restart that the live process
// `pid` runs, holding one detached leaf.
void HeldBy(pid_t pid, const std::string& dir, const model::journal::Entry& entry) {
  tests::support::TempDir scratch;
  auto fs = base::fs::NewOsFs();
  auto journal = model::journal::Journal::Open(*fs, scratch.path(), "restart-node", "");
  ASSERT_FALSE(journal->Record(entry));
  std::ifstream in(journal->Path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text = std::regex_replace(text, std::regex("pid *= *[0-9]+"), "pid = " + std::to_string(pid));
  text =
      std::regex_replace(text, std::regex("process_start *= *\"[0-9]*\""), "process_start = \"" + StartOf(pid) + "\"");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/restart-node-" + std::to_string(pid) + "-1.journal.hcl") << text;
  ASSERT_FALSE(journal->Clear());
}

// While another process's rolling restart holds the cluster (it may have a
// leaf detached, a node stopped), the commands that change the cluster's
// members are refused with the run's own words, before any host is asked:
// a leaf removed under the restart would leave it an undo that can never
// be done, a member added would be restarted or attached around.
TEST_F(RollingRestart, MembershipChangesWaitForARunThatHoldsTheCluster) {
  tests::support::TempDir tmp;
  tests::support::StartedProgram other("/bin/sleep", {"300"}, {}, tmp.path());
  AdminSession session(kHosts);
  model::cluster::Node leaf;
  leaf.Host = session.world().Host("h2");
  leaf.Port = 3307;
  ASSERT_NO_FATAL_FAILURE(
      HeldBy(other.Pid(), session.world().env.JournalDir, ops::upgrade::DetachedLeafEntry(leaf, ID("RRMASTER"))));
  const std::string held = "another run of 'restart-node' (process " + std::to_string(other.Pid()) + ", started ";
  const std::vector<std::vector<std::string>> commands = {
      {"remove-leaf", "--host", "h2", "--port", "3307", "--yes"},
      {"remove-aggregator", "--host", "h2", "--port", "3306", "--yes"},
      {"add-leaf", "--host", "h2", "--port", "3307", "--password", "pw", "--skip-validate-env", "--yes"},
      {"add-aggregator", "--host", "h2", "--port", "3307", "--password", "pw", "--skip-validate-env", "--yes"},
      {"delete-node", "--dravik-id", ID("RRLEAFh2"), "--stop", "--yes"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    auto before = Marks();
    Ran ran = session.Run(args);
    ASSERT_TRUE(ran.err) << ran.out;
    EXPECT_TRUE(ran.err.Is(model::journal::ErrAnotherRunHolds)) << ran.err.Message();
    EXPECT_THAT(ran.err.Message(), AllOf(HasSubstr(held), HasSubstr(") is changing this cluster: wait until it ends, "
                                                                    "then run this command again")));
    EXPECT_THAT(AllCalls(before), IsEmpty());
  }
  const nlohmann::json state = ClusterState();
  size_t members = 0;
  for (const auto& m : state["members"]) members += m["host"] == "h2" ? 1 : 0;
  EXPECT_EQ(members, 2u) << "h2's aggregator and leaf stay members";
}

}  // namespace
}  // namespace traskel::programs::admin::world::rolling_restart

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2", "h3"}); }
