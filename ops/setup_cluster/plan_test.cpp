#include "ops/setup_cluster/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/fs/userinfo.h"
#include "base/io/io_testing.h"
#include "model/config/state.h"
#include "model/env/env.h"
#include "model/journal/journal.h"
#include "ops/report/driver/validate_env.h"
#include "ops/setup_cluster/create_plan.h"
#include "ops/setup_cluster/engine.h"
#include "ops/setup_cluster/execute.h"
#include "ops/setup_cluster/node_actions.h"
#include "ops/setup_cluster/rollback.h"
#include "ops/setup_cluster/run_journal.h"

namespace traskel::ops::setup_cluster {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

cluster_config::Node Leaf(int64_t port) {
  cluster_config::Node n;
  n.Role = db::dravik::Role::Leaf;
  n.Config.Port = port;
  return n;
}

TEST(PlanText, SectionsInTheirOrderAndNesting) {
  ActionPlan plan;
  plan.SkipValidateEnv = true;
  EXPECT_TRUE(buildCommitMessage(plan).empty());

  HostPtr h1 = fleet::system::NewLocalHost("h1", "", "", "", "");
  plan.Installation.ServerHosts = {h1};
  plan.Installation.PkgMeta = fleet::pkg::Metadata{"quarneldb-server", "8.1.2", fleet::pkg::Tar};
  plan.AssertCleanState = true;
  plan.AssertCleanStateReason = "why";
  plan.Nodes.Master = MasterNode{};
  plan.Nodes.Master->BootstrapArgs = db::dravikctl::client::BootstrapAggregatorArgs{"h1", "ID1"};
  plan.Nodes.NodesToCreate[h1].push_back(makeCreateNodeAction(Leaf(3307), "pw"));
  plan.Nodes.LeavesToAdd = {db::dravikctl::client::AddLeafArgs{"h1", 3307, "", "pw", 1}};
  plan.OptimizationArgs = db::dravikctl::client::OptimizeArgs{true, 70};
  // The commands of a node three levels below its "On Port" line; no
  // password shown.
  EXPECT_EQ(buildCommitMessage(plan).Render(),
            "Install quarneldb-server\n"
            "  · Install quarneldb-server 8.1.2 on h1\n"
            "Check Clean State\n"
            "  · Verify no nodes currently exist in the cluster because why\n"
            "Bootstrap MA\n"
            "  · Run 'dravikctl bootstrap-aggregator --host h1 --dravik-id ID1'\n"
            "Create Node\n"
            "  · On Host: h1\n"
            "    - On Port 3307\n"
            "          · Run 'dravikctl create-node --port 3307 --no-start'\n"
            "          · Run 'dravikctl update-config --key secure_file_priv --value <install-dir>/db_files'\n"
            "          · Run 'dravikctl start-node'\n"
            "          · Run 'dravikctl change-root-password --password ●●●●●●'\n"
            "Add Leaves\n"
            "  · Run 'dravikctl add-leaf --host h1 --port 3307 --password ●●●●●● --availability-group 1'\n"
            "Optimize\n"
            "  · Set memory used on leaf hosts to 70%\n"
            "  · Not perform numa optimization");
}

// Unless skipped, the plan names what the validation will collect: the
// collectors valid before an installation, counted when more than ten,
// else listed. Even a plan with nothing else to do holds it.
TEST(PlanText, ValidateEnvironmentShowsTheValidationCollectors) {
  ActionPlan plan;
  plan.SkipValidateEnv = false;
  auto selected = report::driver::ValidationCollectors()->Selected();
  ASSERT_GT(selected.Size(), 10u);
  EXPECT_TRUE(selected.Has("free"));
  EXPECT_TRUE(selected.Has("transparentHugepage"));
  EXPECT_FALSE(selected.Has("nodes"));  // asks a node, which does not exist yet
  EXPECT_EQ(buildCommitMessage(plan).Render(),
            fmt::format("Validate Environment\n  · Execute {} collectors", selected.Size()));

  report::driver::ValidationCollectorsForTesting() = {"free", "osRelease"};
  std::string listed = buildCommitMessage(plan).Render();
  report::driver::ValidationCollectorsForTesting().clear();
  EXPECT_THAT(listed, AllOf(StartsWith("Validate Environment\n  · Execute following collectors\n"),
                            HasSubstr("    - free"), HasSubstr("    - osRelease")));
}

TEST(FinalState, CountsAfterThePlan) {
  ClusterConfig existing;
  cluster_config::Host h;
  h.Hostname = "h";
  cluster_config::Node master;
  master.Role = db::dravik::Role::Master;
  h.Nodes = {master, Leaf(1), Leaf(2)};
  existing.Hosts = {h};
  ActionPlan plan;
  plan.Nodes.LeavesToAdd.resize(2);
  plan.Nodes.AggregatorsToAdd.resize(1);
  auto counts = getFinalNodeCount(plan, existing);
  EXPECT_EQ(counts[db::dravik::Role::Master], 1);
  EXPECT_EQ(counts[db::dravik::Role::Leaf], 4);
  EXPECT_EQ(counts[db::dravik::Role::Aggregator], 1);
  EXPECT_EQ(getFinalClusterState(plan, existing).Render(),
            "After executing the above actions the cluster is going to be in the following state:\n"
            "  · 1 Master Aggregator\n  · 1 Child Aggregator\n  · 4 Leaves");

  ActionPlan registering;
  HostPtr a = fleet::system::NewLocalHost("a", "", "", "", "");
  HostPtr b = fleet::system::NewLocalHost("b", "", "", "", "");
  registering.Nodes.NodesToRegister[a].resize(2);
  registering.Nodes.NodesToRegister[b].resize(1);
  registering.Nodes.AggregatorsToAdd.resize(2);
  EXPECT_THAT(getFinalClusterState(registering, ClusterConfig{}).Render(),
              HasSubstr("2 Child Aggregators\n  · 3 Registered nodes"));
  EXPECT_TRUE(getFinalClusterState(ActionPlan{}, ClusterConfig{}).empty());
  EXPECT_EQ((HostPort{"db1", 3306}.String()), "db1:3306");
}

// The undo runs newest first and stops at the first action that fails (an
// older one may need what it failed to take back); what stays is that
// action's change and every older one's, with their commands.
TEST(RollbackStack, NewestFirstStopsAtTheFirstFailureAndSaysWhatIsLeft) {
  base::io::testing::Streams s;
  model::env::Env env;
  env.Io = std::shared_ptr<base::io::Manager>(std::move(s.io));
  std::string ran;
  auto step = [&](std::string name, bool fails) {
    Rollback r = [&ran, name, fails](const base::core::ContextPtr&) {
      ran += name;
      return fails ? base::core::MakeError(name + " failed") : base::core::Error();
    };
    r.left = [name] { return Leftover{name + " made", {"undo " + name}}; };
    return r;
  };
  RollbackStack stack(env);
  stack.Append(step("A", false));
  stack.Append(nullptr);
  stack.Append(step("B", true));
  stack.Append(step("C", false));
  EXPECT_EQ(stack.size(), 3u);
  auto [cause, undo] = stack.RollbackWithError(base::core::Context::Background(), base::core::MakeError("stage"));
  EXPECT_EQ(ran, "CB");
  EXPECT_EQ(cause.Message(), "stage");
  EXPECT_EQ(undo.Message(), "B failed");
  EXPECT_EQ(s.out->str(), "Starting rollback\n");
  EXPECT_EQ(stack.LeftNote(),
            "The rollback did not finish. Left from this run:\n  · B made\n      undo B\n  · A made\n      undo A");

  RollbackStack empty(env);
  auto [c2, u2] = empty.RollbackWithError(base::core::Context::Background(), base::core::MakeError("stage"));
  EXPECT_FALSE(u2);
  EXPECT_EQ(empty.LeftNote(), "");
}

// What a stage wrote down and did not see done (a node whose create-node
// was under way, a member being added) is undone after that stage's own
// undo, newest first, by looking at the hosts; a failure there ends the
// rollback like any undo step's, keeps the entry and names it in the note.
// Entries of stages that handed over no undo are finished last.
TEST(RollbackStack, FinishesWhatItsStagesLeftUnderWay) {
  base::io::testing::Streams s;
  model::env::Env env;
  env.Io = std::shared_ptr<base::io::Manager>(std::move(s.io));
  auto fs = std::shared_ptr<base::fs::Fs>(base::fs::NewMemFs());
  auto journal = model::journal::Journal::Open(*fs, "", kSetupJournalCommand, "/state.hcl");
  ASSERT_FALSE(RecordRegisteredHost(*journal, "h1"));
  ASSERT_FALSE(RecordNodeCreation(*journal, "h1", 3306, {"OLD"}));
  ASSERT_FALSE(RecordCreatedNode(*journal, "h1", 3306, "NEW1"));
  ASSERT_FALSE(RecordNodeCreation(*journal, "h1", 3307, {"OLD", "NEW1"}));
  ASSERT_FALSE(RecordMember(*journal, "leaf", "h1", 3306));

  std::string ran;
  bool node_fails = true;
  std::map<std::string, model::journal::Restorer> restorers;
  for (const char* kind : {kJournalHostKind, kJournalNodeKind, kJournalCreatedNodeKind, kJournalLeafKind}) {
    restorers[kind] = [&ran, &node_fails](const base::core::ContextPtr&, const model::journal::Entry& e) {
      ran += "[" + e.Kind + " " + e.Subject + " " + e.Original + "]";
      if (e.Kind == kJournalNodeKind && node_fails) return base::core::MakeError("h1 does not answer");
      return base::core::Error();
    };
  }
  auto step = [&ran](std::string name, std::vector<std::string> kinds) {
    Rollback r = [&ran, name](const base::core::ContextPtr&) {
      ran += name;
      return base::core::Error();
    };
    r.kinds = std::move(kinds);
    r.left = [name] { return Leftover{name + " made", {"undo " + name}}; };
    return r;
  };
  RollbackStack stack(env);
  stack.SetJournal(journal, restorers);
  stack.Append(step("hosts", {kJournalHostKind}));
  stack.Append(step("nodes", {kJournalNodeKind, kJournalCreatedNodeKind}));
  EXPECT_EQ(stack.KeptNote("Kept:"),
            "Kept:\n  · nodes made\n      undo nodes\n  · hosts made\n      undo hosts\n"
            "  · a node being created on h1:3307 (it may exist)\n"
            "      plenk-admin list-nodes shows it; plenk-admin delete-node --stop --dravik-id <its ID>");

  auto [cause, undo] = stack.RollbackWithError(base::core::Context::Background(), base::core::MakeError("stage"));
  EXPECT_EQ(ran, "nodes[node-being-created h1:3307 OLD,NEW1]");
  EXPECT_EQ(undo.Message(), "h1 does not answer");
  EXPECT_THAT(s.out->str(), ::testing::HasSubstr("Failed to undo: a node being created on h1:3307 (it may exist)"));
  EXPECT_THAT(stack.LeftNote(), ::testing::HasSubstr("\n  · a node being created on h1:3307 (it may exist)\n"));
  EXPECT_EQ(journal->Entries().size(), 4u);

  node_fails = false;
  ran.clear();
  auto [c2, u2] = stack.RollbackWithError(base::core::Context::Background(), base::core::MakeError("stage"));
  EXPECT_FALSE(u2) << u2.Message();
  EXPECT_EQ(ran,
            "nodes[node-being-created h1:3307 OLD,NEW1][created-node NEW1 ]hosts[registered-host h1 ]"
            "[leaf h1:3306 ]");
  EXPECT_TRUE(journal->Empty());
  EXPECT_EQ(stack.LeftNote(), "");
}

}  // namespace
}  // namespace traskel::ops::setup_cluster

namespace traskel::ops::setup_cluster {
namespace {

// The tar-directory job: the first failure cancels the work under way on
// the other hosts (which gives up at once), and the job fails with that
// host's own cause, never with what the hosts cut short report, whether it
// names the cancel or not (a command killed under them).
TEST(TarInstallDirs, TheFirstFailureCancelsTheWorkUnderWayAndIsTheResult) {
  model::env::Env env;
  env.Parallelism = 4;
  HostPtr fails = fleet::system::NewLocalHost("fails", "", "", "", "");
  std::vector<HostPtr> hosts;
  for (const char* name : {"w1", "w2", "w3"}) hosts.push_back(fleet::system::NewLocalHost(name, "", "", "", ""));
  hosts.push_back(fails);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> waiting{0}, cancelled{0};
    base::core::Error err = parallelSetTarInstallDir(
        env, hosts, [&](const base::core::ContextPtr& ctx, model::env::Env&, const HostPtr& h) -> base::core::Error {
          auto wrap = [&](const base::core::Error& cause) {
            return base::core::Wrapf(cause, "cannot set default tar install dir for host {}",
                                     base::core::Quote(h->Hostname()));
          };
          if (h == fails) {
            for (int i = 0; i < 60000 && waiting.load() < 3; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return wrap(base::core::MakeError("no home on fails"));
          }
          ++waiting;
          if (ctx->WaitFor(std::chrono::seconds(60))) ++cancelled;
          return wrap(h->Hostname() == "w2"
                          ? base::core::MakeError("error running command: `printenv HOME`: signal: killed")
                          : ctx->Err());
        });
    EXPECT_EQ(cancelled.load(), 3);
    ASSERT_TRUE(err);
    ASSERT_EQ(err.Message(), "cannot set default tar install dir for host \"fails\": no home on fails") << round;
  }
}

// The package's undo leaves a host whose install this run never began, and
// one that held a package of that name before the run: with no other host,
// there is nothing to uninstall, and it says so.
TEST(RollbackInstall, NothingToUninstallIsSaid) {
  base::io::testing::Streams s;
  model::env::Env env;
  env.Io = std::shared_ptr<base::io::Manager>(std::move(s.io));
  env.Io->SetDisableSpinner(true);
  HostPtr never = fleet::system::NewLocalHost("never", "", "", "", "");
  HostPtr had = fleet::system::NewLocalHost("had", "", "", "", "");
  ActionPlan plan;
  plan.Installation.ServerHosts = {never, had};
  plan.Installation.HostsWithPackage = {"had"};
  auto installed = std::make_shared<InstalledHosts>();
  installed->Add("had");
  DeployCommander commander;
  Rollback undo = rollbackInstallDravikServer(
      plan, commander, env, fleet::pkg::Metadata{"quarneldb-server", "8.1.2", fleet::pkg::Tar}, installed);
  base::core::Error err = undo(base::core::Context::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(s.out->str(), "There are no packages to uninstall\n");
}

// A default tar directory found during planning reaches the state file, where
// the next command finds it, although no host is registered by the run.
TEST(TarInstallDirs, AreSavedInTheStateFile) {
  auto fs = std::shared_ptr<base::fs::Fs>(base::fs::NewMemFs());
  ASSERT_FALSE(base::fs::WriteFile(*fs, "/state.hcl", "", 0600));
  auto writer = std::make_shared<model::config::StateManager>();
  writer->LinkToDisk(fs.get(), "/state.hcl", base::fs::GetCurrentUserInfo());
  HostPtr h1 = fleet::system::NewLocalHost("h1", "", "", "", "");
  ASSERT_FALSE(writer->Transaction([&](const auto&) { return std::vector<HostPtr>{h1}; }));
  model::env::Env env;
  env.State = writer;
  HostPtr held = writer->Read()[0];
  held->SetTarInstallDir("/home/u/dravik");
  ASSERT_FALSE(SaveTarInstallDirs(env, {held}));

  model::config::StateManager reader;
  reader.LinkToDisk(fs.get(), "/state.hcl", base::fs::GetCurrentUserInfo());
  ASSERT_FALSE(reader.Reload());
  ASSERT_EQ(reader.Read().size(), 1u);
  EXPECT_EQ(reader.Read()[0]->TarInstallDir(), "/home/u/dravik");
}

}  // namespace
}  // namespace traskel::ops::setup_cluster
