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

namespace deploy::setup_cluster {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

config::Node Leaf(int64_t port) {
  config::Node n;
  n.Role = dravik::Role::Leaf;
  n.Config.Port = port;
  return n;
}

TEST(PlanText, SectionsInTheirOrderAndNesting) {
  ActionPlan plan;
  plan.SkipValidateEnv = true;
  EXPECT_TRUE(buildCommitMessage(plan).empty());

  HostPtr h1 = traskel::system::NewLocalHost("h1", "", "", "", "");
  plan.Installation.ServerHosts = {h1};
  plan.Installation.PkgMeta = pkg::Metadata{"quarneldb-server", "8.1.2", pkg::Tar};
  plan.AssertCleanState = true;
  plan.AssertCleanStateReason = "why";
  plan.Nodes.Master = MasterNode{};
  plan.Nodes.Master->BootstrapArgs = ctl::BootstrapAggregatorArgs{"h1", "ID1"};
  plan.Nodes.NodesToCreate[h1].push_back(makeCreateNodeAction(Leaf(3307), "pw"));
  plan.Nodes.LeavesToAdd = {ctl::AddLeafArgs{"h1", 3307, "", "pw", 1}};
  plan.OptimizationArgs = ctl::OptimizeArgs{true, 70};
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
  config::Host h;
  h.Hostname = "h";
  config::Node master;
  master.Role = dravik::Role::Master;
  h.Nodes = {master, Leaf(1), Leaf(2)};
  existing.Hosts = {h};
  ActionPlan plan;
  plan.Nodes.LeavesToAdd.resize(2);
  plan.Nodes.AggregatorsToAdd.resize(1);
  auto counts = getFinalNodeCount(plan, existing);
  EXPECT_EQ(counts[dravik::Role::Master], 1);
  EXPECT_EQ(counts[dravik::Role::Leaf], 4);
  EXPECT_EQ(counts[dravik::Role::Aggregator], 1);
  EXPECT_EQ(getFinalClusterState(plan, existing).Render(),
            "After executing the above actions the cluster is going to be in the following state:\n"
            "  · 1 Master Aggregator\n  · 1 Child Aggregator\n  · 4 Leaves");

  ActionPlan registering;
  HostPtr a = traskel::system::NewLocalHost("a", "", "", "", "");
  HostPtr b = traskel::system::NewLocalHost("b", "", "", "", "");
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
  io::testing::Streams s;
  traskel::config::Env env;
  env.Io = std::shared_ptr<io::Manager>(std::move(s.io));
  std::string ran;
  auto step = [&](std::string name, bool fails) {
    Rollback r = [&ran, name, fails](const util::ContextPtr&) {
      ran += name;
      return fails ? util::MakeError(name + " failed") : util::Error();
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
  auto [cause, undo] = stack.RollbackWithError(util::Context::Background(), util::MakeError("stage"));
  EXPECT_EQ(ran, "CB");
  EXPECT_EQ(cause.Message(), "stage");
  EXPECT_EQ(undo.Message(), "B failed");
  EXPECT_EQ(s.out->str(), "Starting rollback\n");
  EXPECT_EQ(stack.LeftNote(),
            "The rollback did not finish. Left from this run:\n  · B made\n      undo B\n  · A made\n      undo A");

  RollbackStack empty(env);
  auto [c2, u2] = empty.RollbackWithError(util::Context::Background(), util::MakeError("stage"));
  EXPECT_FALSE(u2);
  EXPECT_EQ(empty.LeftNote(), "");
}

// What a stage wrote down and did not see done (a node whose create-node
// was under way, a member being added) is undone after that stage's own
// undo, newest first, by looking at the hosts; a failure there ends the
// rollback like any undo step's, keeps the entry and names it in the note.
// Entries of stages that handed over no undo are finished last.
TEST(RollbackStack, FinishesWhatItsStagesLeftUnderWay) {
  io::testing::Streams s;
  traskel::config::Env env;
  env.Io = std::shared_ptr<io::Manager>(std::move(s.io));
  auto fs = std::shared_ptr<util::fs::Fs>(util::fs::NewMemFs());
  auto journal = traskel::journal::Journal::Open(*fs, "", kSetupJournalCommand, "/state.hcl");
  ASSERT_FALSE(RecordRegisteredHost(*journal, "h1"));
  ASSERT_FALSE(RecordNodeCreation(*journal, "h1", 3306, {"OLD"}));
  ASSERT_FALSE(RecordCreatedNode(*journal, "h1", 3306, "NEW1"));
  ASSERT_FALSE(RecordNodeCreation(*journal, "h1", 3307, {"OLD", "NEW1"}));
  ASSERT_FALSE(RecordMember(*journal, "leaf", "h1", 3306));

  std::string ran;
  bool node_fails = true;
  std::map<std::string, traskel::journal::Restorer> restorers;
  for (const char* kind : {kJournalHostKind, kJournalNodeKind, kJournalCreatedNodeKind, kJournalLeafKind}) {
    restorers[kind] = [&ran, &node_fails](const util::ContextPtr&, const traskel::journal::Entry& e) {
      ran += "[" + e.Kind + " " + e.Subject + " " + e.Original + "]";
      if (e.Kind == kJournalNodeKind && node_fails) return util::MakeError("h1 does not answer");
      return util::Error();
    };
  }
  auto step = [&ran](std::string name, std::vector<std::string> kinds) {
    Rollback r = [&ran, name](const util::ContextPtr&) {
      ran += name;
      return util::Error();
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

  auto [cause, undo] = stack.RollbackWithError(util::Context::Background(), util::MakeError("stage"));
  EXPECT_EQ(ran, "nodes[node-being-created h1:3307 OLD,NEW1]");
  EXPECT_EQ(undo.Message(), "h1 does not answer");
  EXPECT_THAT(s.out->str(), ::testing::HasSubstr("Failed to undo: a node being created on h1:3307 (it may exist)"));
  EXPECT_THAT(stack.LeftNote(), ::testing::HasSubstr("\n  · a node being created on h1:3307 (it may exist)\n"));
  EXPECT_EQ(journal->Entries().size(), 4u);

  node_fails = false;
  ran.clear();
  auto [c2, u2] = stack.RollbackWithError(util::Context::Background(), util::MakeError("stage"));
  EXPECT_FALSE(u2) << u2.Message();
  EXPECT_EQ(ran,
            "nodes[node-being-created h1:3307 OLD,NEW1][created-node NEW1 ]hosts[registered-host h1 ]"
            "[leaf h1:3306 ]");
  EXPECT_TRUE(journal->Empty());
  EXPECT_EQ(stack.LeftNote(), "");
}

}  // namespace
}  // namespace deploy::setup_cluster

namespace deploy::setup_cluster {
namespace {

// The tar-directory job: the first failure cancels the work under way on
// the other hosts (which gives up at once), and the job fails with that
// host's own cause, never with what the hosts cut short report, whether it
// names the cancel or not (a command killed under them).
TEST(TarInstallDirs, TheFirstFailureCancelsTheWorkUnderWayAndIsTheResult) {
  traskel::config::Env env;
  env.Parallelism = 4;
  HostPtr fails = traskel::system::NewLocalHost("fails", "", "", "", "");
  std::vector<HostPtr> hosts;
  for (const char* name : {"w1", "w2", "w3"}) hosts.push_back(traskel::system::NewLocalHost(name, "", "", "", ""));
  hosts.push_back(fails);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> waiting{0}, cancelled{0};
    util::Error err = parallelSetTarInstallDir(
        env, hosts, [&](const util::ContextPtr& ctx, traskel::config::Env&, const HostPtr& h) -> util::Error {
          auto wrap = [&](const util::Error& cause) {
            return util::Wrapf(cause, "cannot set default tar install dir for host {}", util::Quote(h->Hostname()));
          };
          if (h == fails) {
            for (int i = 0; i < 60000 && waiting.load() < 3; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return wrap(util::MakeError("no home on fails"));
          }
          ++waiting;
          if (ctx->WaitFor(std::chrono::seconds(60))) ++cancelled;
          return wrap(h->Hostname() == "w2" ? util::MakeError("error running command: `printenv HOME`: signal: killed")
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
  io::testing::Streams s;
  traskel::config::Env env;
  env.Io = std::shared_ptr<io::Manager>(std::move(s.io));
  env.Io->SetDisableSpinner(true);
  HostPtr never = traskel::system::NewLocalHost("never", "", "", "", "");
  HostPtr had = traskel::system::NewLocalHost("had", "", "", "", "");
  ActionPlan plan;
  plan.Installation.ServerHosts = {never, had};
  plan.Installation.HostsWithPackage = {"had"};
  auto installed = std::make_shared<InstalledHosts>();
  installed->Add("had");
  DeployCommander commander;
  Rollback undo = rollbackInstallDravikServer(plan, commander, env,
                                              pkg::Metadata{"quarneldb-server", "8.1.2", pkg::Tar}, installed);
  util::Error err = undo(util::Context::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(s.out->str(), "There are no packages to uninstall\n");
}

// A default tar directory found during planning reaches the state file, where
// the next command finds it, although no host is registered by the run.
TEST(TarInstallDirs, AreSavedInTheStateFile) {
  auto fs = std::shared_ptr<util::fs::Fs>(util::fs::NewMemFs());
  ASSERT_FALSE(util::fs::WriteFile(*fs, "/state.hcl", "", 0600));
  auto writer = std::make_shared<traskel::config::StateManager>();
  writer->LinkToDisk(fs.get(), "/state.hcl", util::GetCurrentUserInfo());
  HostPtr h1 = traskel::system::NewLocalHost("h1", "", "", "", "");
  ASSERT_FALSE(writer->Transaction([&](const auto&) { return std::vector<HostPtr>{h1}; }));
  traskel::config::Env env;
  env.State = writer;
  HostPtr held = writer->Read()[0];
  held->SetTarInstallDir("/home/u/dravik");
  ASSERT_FALSE(SaveTarInstallDirs(env, {held}));

  traskel::config::StateManager reader;
  reader.LinkToDisk(fs.get(), "/state.hcl", util::GetCurrentUserInfo());
  ASSERT_FALSE(reader.Reload());
  ASSERT_EQ(reader.Read().size(), 1u);
  EXPECT_EQ(reader.Read()[0]->TarInstallDir(), "/home/u/dravik");
}

}  // namespace
}  // namespace deploy::setup_cluster
