// plenk-admin as users run it: the built program against the simulated
// hosts of the test world, one state file per test. Nodes are made (and
// removed again) through the node-control client; the program's own
// dravikctl calls are read back from the simulated dravikctl's call log.
#include "programs/admin/world/program_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/context.h"
#include "base/core/stream.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "base/text/shellquote.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/connection_manager.h"
#include "model/config/state.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "tests/support/processes.h"
#include "tests/support/signal_loop.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::admin::world {
namespace {

using namespace world;

// Flags refused before anything runs, and what an empty cluster answers.
TEST_F(Program, RefusalsAndAnEmptyCluster) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string snapshot_question =
      "Before stopping the nodes, do you want to take a snapshot of all databases?\nA database "
      "snapshot is beneficial in reducing the time the nodes take to recover after being "
      "restarted, but it may delay the node stopping process. [y/N]: \nAutomatically selected no, "
      "non-interactive mode enabled\n\n";
  const std::string restart_question =
      "Before restarting the nodes, do you want to take a snapshot of all databases?\nA database "
      "snapshot is beneficial in reducing the time the nodes take to recover after being "
      "restarted, but it may delay the node stopping process. [y/N]: \nAutomatically selected no, "
      "non-interactive mode enabled\n\n";
  const std::vector<Case> cases = {
      {{"start-node", "--dravik-id", "A", "--all"},
       1,
       "",
       "start-node: --dravik-id and --all may not be used together\n"},
      {{"start-node", "--dravik-id", "A", "--role", "leaf"},
       1,
       "",
       "start-node: --dravik-id and --role may not be used together\n"},
      {{"start-node", "--all", "-r", "master"}, 1, "", "start-node: --all and --role may not be used together\n"},
      {{"start-node", "--ctl-host", "h1", "--all"},
       1,
       "",
       "start-node: --ctl-host and --all may not be used together (use --dravik-id instead)\n"},
      {{"start-node", "--ctl-host", "h1", "--role", "leaf"},
       1,
       "",
       "start-node: --ctl-host and --role may not be used together (use --dravik-id instead)\n"},
      {{"start-node", "--ctl-host", "h1"},
       1,
       "",
       "start-node: argument --ctl-host must be used with argument --dravik-id\n"},
      // The snapshot question comes first, answered by --yes.
      {{"stop-node", "--yes", "--ctl-host", "h1"},
       1,
       snapshot_question,
       "stop-node: argument --ctl-host must be used with argument --dravik-id\n"},
      {{"restart-node", "--yes", "--ctl-host", "h1"},
       1,
       restart_question,
       "restart-node: one of --dravik-id or --all is required\n"},
      {{"restart-node", "--yes", "--dravik-id", "A", "--online"},
       1,
       restart_question,
       "restart-node: --dravik-id and --online may not be used together\n"},
      {{"stop-node", "--json", "--dravik-id", "A", "--all"},
       1,
       "",
       "stop-node: --dravik-id and --all may not be used together\n"},
      {{"list-nodes", "-q", "--json"}, 1, "", "list-nodes: --quiet/-q and --json/-j may not be used together\n"},
      {{"describe-node", "--yes"}, 1, "", "--dravik-id or --all is required\n"},
      {{"describe-node", "--all", "--dravik-id", "A"},
       1,
       "",
       "describe-node: --dravik-id and --all may not be used together\n"},
      {{"describe-node", "--all", "--ctl-host", "h1"},
       1,
       "",
       "describe-node: --ctl-host and --all may not be used together\n"},
      {{"describe-node", "--ctl-host", "h1", "--yes"}, 1, "", "--dravik-id or --all is required\n"},
      {{"list-nodes"}, 0, "Listing nodes on all hosts\nNo nodes found\n", ""},
      {{"list-nodes", "--json"}, 0, "{\n  \"nodes\": []\n}\n", ""},
      {{"list-nodes", "--quiet"}, 0, "", ""},
      {{"show-aggregators"}, 1, "", "failed to find host with master: no master aggregator found in this cluster\n"},
      {{"show-leaves", "--ctl-host", "nope"}, 1, "", "failed to find host nope: no host found with hostname nope\n"},
      {{"show-cluster"},
       1,
       "WARNING: failed to find a host with a Master Aggregator: no master aggregator found in this cluster\n",
       "Failed to find a node to connect to\n"},
      {{"start-node", "--role", "leaf", "--yes"},
       0,
       "Traskel is about to perform the following actions:\n  · Start all Leaf nodes in the cluster\n\n"
       "Would you like to continue? [Y/n]: \nAutomatically selected yes, non-interactive mode enabled\n\n"
       "Operation completed successfully\n",
       ""},
      {{"start-node", "--all", "--json"},
       2,
       "{\n  \"message\": \"Changes aborted. --json must be used with --yes to skip user prompts and "
       "proceed with changes.\"\n}\n",
       ""},
      {{"no-such-command"},
       1,
       "",
       "unknown command \"no-such-command\" for \"plenk-admin\"\nRun 'plenk-admin --help' for usage.\n"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  Ran help = Run({"stop-node", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, AllOf(HasSubstr("Help for stop-node"), HasSubstr("--snapshot"),
                              Not(HasSubstr("--ctl-host"))));
  // A command that takes words names them in its usage line.
  Ran backup_help = Run({"create-backup", "--help"});
  EXPECT_EQ(backup_help.status, 0);
  EXPECT_THAT(backup_help.out, HasSubstr("\nUsage: plenk-admin create-backup DATABASE_NAME... [OPTIONS]\n"));
  Ran bare = Run({});
  EXPECT_EQ(bare.status, 0);
  for (const char* name : {"start-node", "stop-node", "list-nodes", "describe-node", "show-aggregators",
                           "show-leaves", "show-cluster"}) {
    EXPECT_THAT(bare.out, HasSubstr(name));
  }
}

// A prefix starts the node it names, and the start waits until that node
// accepts connections (the wait knows the node by its full ID).
TEST_F(OnHosts, OneNodeByPrefix) {
  MakeNode("h2", kA, 3311, /*stopped=*/true);
  MakeNode("h2", kB, 3312, /*stopped=*/true);
  Sim("set", "h2", {"connectDelaySeconds=2"});
  size_t from = CallCount("h2");
  Ran started = Run({"start-node", "--dravik-id", "A1", "--yes"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_THAT(started.out, AllOf(HasSubstr("Traskel is about to perform the following actions on host h2:\n"
                                           "  · Run 'dravikctl start-node --dravik-id A1'\n"),
                                 HasSubstr("✓ Started nodes on h2 (1/1)\n"),
                                 HasSubstr("✓ Successfully started nodes on 1 host\n"),
                                 HasSubstr("✓ Successfully connected to node\n"),
                                 EndsWith("Operation completed successfully\n")));
  EXPECT_THAT(CallsOf("h2", from, "start-node"), ElementsAre("start-node --dravik-id " + kA));
  nlohmann::json a = Listed(kA);
  EXPECT_EQ(a["processState"], "Running");
  EXPECT_EQ(a["isConnectable"], true) << "the start waited for the node";

  // On a named host, the one node there whose ID begins with the text.
  from = CallCount("h2");
  Ran named = Run({"start-node", "--ctl-host", "h2", "--dravik-id", "B1B2", "--yes"});
  ASSERT_EQ(named.status, 0) << named.out << named.err;
  EXPECT_THAT(CallsOf("h2", from, "start-node"), ElementsAre("start-node --dravik-id " + kB));
  EXPECT_EQ(Listed(kB)["isConnectable"], true);

  // A prefix of a running node goes on to the plan; the full ID of a
  // stopped node ends at once.
  Ran stopped = Run({"stop-node", "--dravik-id", "A1", "--yes"});
  ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_THAT(stopped.out, AllOf(HasSubstr("Traskel is about to perform the following actions on host h2:\n"
                                           "  · Run 'dravikctl stop-node --dravik-id A1'\n"),
                                 HasSubstr("✓ Stopped node on h2\n"),
                                 EndsWith("Operation completed successfully\n")));
  EXPECT_EQ(Listed(kA)["processState"], "Stopped");
  from = CallCount("h2");
  Ran again = Run({"stop-node", "--dravik-id", kA, "--yes"});
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.out, EndsWith("✓ Node " + kA + " is already stopped\nOperation completed successfully\n"));
  EXPECT_THAT(again.out, Not(HasSubstr("Traskel is about to")));
  EXPECT_THAT(CallsOf("h2", from, "stop-node"), ::testing::IsEmpty());
  Ran prefix = Run({"stop-node", "--dravik-id", "A1", "--yes"});
  EXPECT_THAT(prefix.out, HasSubstr("Run 'dravikctl stop-node --dravik-id A1'"));

  Ran none = Run({"start-node", "--dravik-id", "FF", "--yes"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "no node found with given prefix\n");
}

// A refused plan and --json without --yes change nothing.
TEST_F(OnHosts, PlansAreConfirmed) {
  MakeNode("h1", kA, 3321);
  size_t from = CallCount("h1");
  Ran refused = Run({"stop-node", "--dravik-id", kA}, "n\nn\n");
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.out, AllOf(HasSubstr("[y/N]: "), HasSubstr("Would you like to continue? [y/N]: "),
                                 EndsWith("✘ Changes aborted\n")));
  Ran json = Run({"stop-node", "--dravik-id", kA, "--json"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.out,
            "{\n  \"message\": \"Changes aborted. --json must be used with --yes to skip user prompts "
            "and proceed with changes.\"\n}\n");
  Ran quiet_json = Run({"stop-node", "--role", "master", "--json", "--yes"});
  EXPECT_EQ(quiet_json.status, 0) << quiet_json.err;
  EXPECT_EQ(quiet_json.out, "{}\n");
  EXPECT_THAT(CallsOf("h1", from, "stop-node"), ::testing::IsEmpty());
  EXPECT_EQ(Listed(kA)["processState"], "Running");
}

// --all connects every host first; an unreachable one stops the command
// unless --force leaves it out.
TEST_F(OnHosts, AllNodesWithAnUnreachableHost) {
  MakeNode("h1", kA, 3331, true);
  MakeNode("h3", kC, 3332, true);
  HostPtr dead = fleet::system::NewRemoteHost(
      "dead", "", "", "", "", fleet::system::Credentials{1, tests::support::kSudoUser, "127.0.0.1", ""});
  WriteState({nodes_->hosts["h1"], nodes_->hosts["h2"], nodes_->hosts["h3"], dead});
  Ran failed = Run({"start-node", "--all", "--yes"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.out, AllOf(HasSubstr("  · Start all nodes in the cluster\n"),
                                HasSubstr("✓ Successfully connected to host h1\n"),
                                HasSubstr("✓ Successfully connected to host h3\n"),
                                HasSubstr("✘ Failed to connect to host dead: ssh: connect to host 127.0.0.1 port 1: Connection refused\n")));
  EXPECT_EQ(failed.err,
            "Failed to start all nodes because the following hosts are unavailable:\n  · dead\nIf you "
            "would like to ignore unavailable hosts, re-run this command with the --force flag\n");
  EXPECT_EQ(Listed(kA)["processState"], "Stopped") << "nothing started";

  Ran forced = Run({"start-node", "--all", "--yes", "--force", "--disable-auto-restart"});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_THAT(forced.out, AllOf(HasSubstr("  · Start all nodes in the cluster (with --disable-auto-restart)\n"),
                                HasSubstr("✓ Successfully started nodes on 2 hosts\n")));
  EXPECT_THAT(CallsOf("h1", 0, "start-node"), Contains("start-node --dravik-id " + kA + " --disable-auto-restart"));
  EXPECT_THAT(CallsOf("h3", 0, "start-node"), Contains("start-node --dravik-id " + kC + " --disable-auto-restart"));

  // Stopping all without --force: the unreachable host ends it.
  Ran stop = Run({"stop-node", "--all", "--yes"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err,
            "Operation failed because some hosts are not available:\n  · dead\nTo ignore these hosts "
            "and continue the operation, re-run this command with the '--force' flag\n");
}

// Filters, the quiet form, and a host that cannot be listed: the other
// hosts' nodes are printed and the status stays 0; scripts still learn of
// the failure on standard error.
TEST_F(OnHosts, ListNodesFiltersAndAFailedHost) {
  MakeNode("h1", kA, 3341);
  MakeNode("h2", kB, 3342, true);
  MakeNode("h3", kC, 3343);
  Ran running = Run({"list-nodes", "-q", "--process-state", "running"});
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.out, kA + "\n" + kC + "\n");
  Ran unknown = Run({"list-nodes", "--json", "--role", "unknown", "-p", "stopped"});
  auto nodes = nlohmann::json::parse(unknown.out)["nodes"];
  ASSERT_EQ(nodes.size(), 1u) << unknown.out;
  EXPECT_EQ(nodes[0]["dravikId"], kB);
  EXPECT_EQ(nodes[0]["host"], "h2");
  EXPECT_EQ(Run({"list-nodes", "-q", "--availability-group", "2"}).out, "");
  Ran table = Run({"list-nodes"});
  EXPECT_THAT(table.out, AllOf(HasSubstr("Dravik ID"), HasSubstr("Connectable?"), HasSubstr("h2"),
                               HasSubstr("Stopped")));

  Sim("inject", "h3", {R"({"match": {"subcommand": "list-nodes"}, "exitStatus": 1, "stderr": "Error: injected\n"})"});
  Ran text = Run({"list-nodes", "-q"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, kA + "\n" + kB + "\n");
  EXPECT_THAT(text.err, StartsWith("Failed to list nodes on all hosts: failed to list nodes on host h3: "));
  EXPECT_THAT(text.err, AllOf(HasSubstr("injected"), EndsWith("\n")));
  EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;
  Ran json = Run({"list-nodes", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(nlohmann::json::parse(json.out)["nodes"].size(), 2u);
  EXPECT_THAT(json.err, StartsWith("Failed to list nodes on all hosts: failed to list nodes on host h3: "));
  Ran human = Run({"list-nodes"});
  EXPECT_EQ(human.status, 0);
  EXPECT_THAT(human.out, HasSubstr("✘ Failed to list nodes on all hosts: failed to list nodes on host h3: "));
  EXPECT_EQ(human.err, "");
}

// A host whose listing never answers fails alone once its deadline has
// passed; the other hosts' nodes are listed and the command ends.
TEST_F(OnHosts, AHungHostFailsAloneAtItsDeadline) {
  MakeNode("h1", kA, 3381);
  MakeNode("h3", kC, 3383);
  Sim("inject", "h2", {R"({"match": {"subcommand": "list-nodes"}, "delaySeconds": 100})"});
  auto began = std::chrono::steady_clock::now();
  Ran r = Run({"list-nodes", "-q"});
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kA + "\n" + kC + "\n");
  EXPECT_THAT(r.err, AllOf(StartsWith("Failed to list nodes on all hosts: failed to list nodes on host h2: "),
                           HasSubstr("dravikctl list-nodes on h2 did not answer within 60s")));
  EXPECT_LT(took, std::chrono::seconds(90));
}

// An interrupt ends a command as interrupted, with status 130 and
// "interrupted" alone on standard error: never a partial result printed as
// complete, nor a failure that the interrupt caused (ssh processes killed by
// the terminal's SIGINT) shown as the hosts' own.
TEST_F(OnHosts, InterruptedCommandsEndAsInterrupted) {
  MakeNode("h1", kA, 3361, /*stopped=*/true);
  MakeNode("h2", kB, 3362, /*stopped=*/true);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string host, subcommand;  // the call that hangs until the interrupt
    bool group;
  };
  const std::vector<Case> cases = {
      {"a read-only listing", {"list-nodes", "--json"}, "h2", "list-nodes", true},
      {"a change on several hosts", {"start-node", "--all", "--yes"}, "h2", "start-node", true},
      {"a change on several hosts, the program alone", {"start-node", "--all", "--yes"}, "h2",
       "start-node", false},
  };
  for (const Case& c : cases) {
    Sim("clear-inject", c.host, {});
    Sim("inject", c.host,
        {R"({"match": {"subcommand": ")" + c.subcommand + R"("}, "times": 1, "delaySeconds": 60})"});
    auto program = Start(c.args);
    ASSERT_TRUE(program->WaitForChildWith(c.subcommand)) << c.name << program->Wait().err;
    program->Interrupt(c.group);
    tests::support::Finished r = program->Wait();
    EXPECT_EQ(r.status, 130) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "interrupted\n") << c.name;
    EXPECT_THAT(r.out, AllOf(Not(HasSubstr("Successfully started")), Not(HasSubstr("\"nodes\"")),
                             Not(HasSubstr("✘")), Not(HasSubstr("ssh-max-sessions"))))
        << c.name;
  }
  Sim("clear-inject", "h2", {});
}

// An interrupted restart of every node tells which nodes it left stopped
// (the master, stopped first and started last) and which were under way
// (the leaf, whose start hangs), and how to start them again.
TEST_F(OnHosts, InterruptedRestartOfEveryNodeSaysWhatItLeftStopped) {
  MakeNode("h1", kA, 3371);
  MakeNode("h2", kB, 3372);
  auto master = Client("h1");
  ASSERT_TRUE(master);
  db::dravikctl::client::BootstrapAggregatorArgs bootstrap{"h1", kA};
  ASSERT_FALSE(master->BootstrapAggregator(Long(), bootstrap));
  db::dravikctl::client::AddLeafArgs leaf;
  leaf.Host = "h2";
  leaf.Port = 3372;
  leaf.Password = "pw";
  ASSERT_FALSE(master->AddLeaf(Long(), leaf));
  Sim("inject", "h2", {R"({"match": {"subcommand": "start-node"}, "times": 1, "delaySeconds": 60})"});

  auto program = Start({"restart-node", "--all", "--yes"});
  ASSERT_TRUE(program->WaitForChildWith("start-node")) << program->Wait().err;
  program->Interrupt(/*group=*/true);
  tests::support::Finished r = program->Wait();
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(r.err, "Interrupted: these nodes are stopped: " + kA +
                       " on h1\nThese nodes may be stopped too (their stop or start was under way): " +
                       kB + " on h2\nRun 'plenk-admin start-node --all' to start them.\ninterrupted\n");
  EXPECT_THAT(r.out, Not(HasSubstr("Operation completed successfully")));
  EXPECT_EQ(Listed(kA)["processState"], "Stopped");
}

// What a run killed outright (kill -9) at any moment leaves: after the next
// run, no SSH master of these runs, no session directory and no temporary
// state file.
TEST_F(OnHosts, RunsKilledAtRandomMomentsLeaveNothingAfterTheNextRun) {
  MakeNode("h1", kA, 3391);
  MakeNode("h2", kB, 3392, /*stopped=*/true);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 1500);
  const std::vector<std::vector<std::string>> commands = {
      {"list-nodes"}, {"describe-node", "--all"}, {"start-node", "--all", "--yes"}};
  for (int i = 0; i < 9; ++i) {
    auto program = Start(commands[i % commands.size()]);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    program->Kill();
    program->Wait();
  }
  for (int i = 0; i < 100 && SshMasters() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SshMasters(), 0);

  Ran next = Run({"list-nodes", "-q"});
  EXPECT_EQ(next.status, 0) << next.err;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(runtime_)) left.push_back(entry.path().filename());
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "data/quarneldb-traskel")) {
    std::string name = entry.path().filename();
    if (name != "traskel-state.hcl" && name.starts_with("traskel-state.hcl") &&
        !name.ends_with(".lock")) {
      left.push_back(name);
    }
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// An interrupt of a rolling restart stops it and puts back what it changed
// (the leaf it detached, the settings it changed) on a context that the
// interrupt did not end, with no fallback. A second interrupt during that
// undo abandons it, says what is left and how to undo it, and the next run
// puts back the operator's values, never taking the leftovers for them.
TEST_F(HaCluster, AnInterruptedRollingRestartPutsBackWhatItChanged) {
  struct Point {
    std::string name;
    int signal;
    bool group;  // to the process group, as a terminal's Ctrl-C
    std::string host, inject, wait_for;
    // A second interrupt, while this undo call hangs.
    std::string undo_inject;
    int second_signal = 0;
  };
  const std::vector<Point> points = {
      {"before the first change", SIGTERM, false, "h3", R"({"subcommand": "list-nodes"})", "list-nodes"},
      {"in the middle of its changes", SIGINT, true, "h2", R"({"subcommand": "stop-node"})", "stop-node"},
      {"during its undo", SIGINT, true, "h2", R"({"subcommand": "stop-node"})", "stop-node",
       R"({"subcommand": "update-config", "argvContains": ["ON"]})", SIGTERM},
  };
  const std::vector<std::string> restart = {"restart-node", "--all", "--online", "--yes"};
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    for (const char* host : {"h1", "h2", "h3"}) Sim("clear-inject", host, {});
    Sim("inject", p.host, {R"({"match": )" + p.inject + R"(, "times": 1, "delaySeconds": 60})"});
    if (!p.undo_inject.empty()) {
      Sim("inject", "h1", {R"({"match": )" + p.undo_inject + R"(, "times": 1, "delaySeconds": 60})"});
    }
    auto program = Start(restart);
    ASSERT_TRUE(program->WaitForChildWith(p.wait_for)) << program->Wait().err;
    program->Signal(p.signal, p.group);
    if (p.second_signal) {
      ASSERT_TRUE(program->WaitForChildWith("update-config")) << program->Wait().out;
      program->Signal(p.second_signal, false);
    }
    tests::support::Finished r = program->Wait();
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_THAT(r.err, EndsWith("interrupted\n"));
    EXPECT_THAT(r.out + r.err, AllOf(Not(HasSubstr("offline")), Not(HasSubstr("Online restart failed")),
                                     Not(HasSubstr("Failed to")), Not(HasSubstr("✘"))));
    for (const char* host : {"h1", "h2", "h3"}) Sim("clear-inject", host, {});
    if (!p.second_signal) {
      EXPECT_EQ(Held(), Untouched()) << r.out << r.err;
      EXPECT_THAT(Journals(), ::testing::IsEmpty());
      continue;
    }
    EXPECT_THAT(r.err, AllOf(HasSubstr("the undo was abandoned"), HasSubstr("auto_attach is OFF (it was ON)"),
                             HasSubstr("attach_rebalance_delay_seconds is 86400 (it was 120)"),
                             HasSubstr("plenk-admin update-config --dravik-id " + std::string(kMaster) +
                                       " --key distributed_connect_timeout --value 10 --set-global")));
    EXPECT_THAT(Journals(), ::testing::SizeIs(1));
    std::map<std::string, size_t> from;
    for (const char* host : {"h1", "h2", "h3"}) from[host] = CallCount(host);
    Ran next = Run(restart);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_THAT(next.out, HasSubstr("An earlier run of 'restart-node'"));
    // Each line of the undo says the value put back, not the one it replaced.
    EXPECT_THAT(next.out, AllOf(HasSubstr("✓ Undone: attach_rebalance_delay_seconds is back to 120\n"),
                                Not(HasSubstr("Undone: attach_rebalance_delay_seconds is 86400"))));
    EXPECT_EQ(Held(), Untouched()) << next.out << next.err;
    EXPECT_THAT(Journals(), ::testing::IsEmpty());
    // The undo and the whole rolling restart ask each host's API version once.
    for (const char* host : {"h1", "h2", "h3"}) {
      EXPECT_THAT(CallsOf(host, from[host], "api-version"), ::testing::SizeIs(1)) << host;
    }
  }
}

// Runs killed outright (kill -9) at random moments of a restart of every
// node, offline or rolling: the next run of the same command says what the
// killed run left, puts it back and completes; then every node runs, every
// setting is the operator's and no journal is left. A round is some sixty
// calls over SSH, each a second or more on a busy machine: each round has a
// world of its own (a shard), two rounds of each kind, and prints what its
// steps took.
struct KilledRound {
  std::string name;
  std::vector<std::string> command;
};

void PrintTo(const KilledRound& r, std::ostream* os) { *os << r.name; }

class KilledRestarts : public HaCluster, public ::testing::WithParamInterface<KilledRound> {};

TEST_P(KilledRestarts, AreFinishedByTheNextRun) {
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << std::endl;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const std::vector<std::string>& command = GetParam().command;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begin = Clock::now();
  std::ostringstream steps;
  steps << std::fixed << std::setprecision(1);
  auto step = [&](const char* name) {
    steps << " " << name << " " << std::chrono::duration<double>(Clock::now() - begin).count() << "s";
  };
  // Once the first node has stopped, at a random moment of the changes
  // that follow. (A stop can be over before a look at the program's
  // children sees it: the call logs always show it.)
  std::uniform_int_distribution<int> moment_ms(0, 2500);
  const int moment = moment_ms(random);
  const auto from = tests::support::SshHosts::Get()->CallLogLengths({"h1", "h2", "h3"});
  auto program = Start(command);
  ASSERT_TRUE(tests::support::SshHosts::Get()->WaitForDravikctlCall(from, "stop-node", std::chrono::seconds(120)))
      << program->Wait().out;
  step("stopping");
  std::this_thread::sleep_for(std::chrono::milliseconds(moment));
  program->Kill();
  tests::support::Finished killed = program->Wait();
  step("killed");
  const bool left = !Journals().empty();
  Ran next = Run(command);
  step("next run");
  EXPECT_EQ(next.status, 0) << "killed " << moment << " ms into the stops\n" << killed.out << next.out << next.err;
  if (left) {
    EXPECT_THAT(next.out, HasSubstr("An earlier run of 'restart-node'")) << next.err;
  }
  EXPECT_EQ(Held(), Untouched()) << next.out << next.err;
  EXPECT_EQ(ProcessStates(), AllRunning());
  EXPECT_THAT(Journals(), ::testing::IsEmpty());
  step("checked");
  std::cout << "killed " << moment << " ms into the stops:" << steps.str() << std::endl;
}

const std::vector<std::string> kOfflineRestart = {"restart-node", "--all", "--yes"};
const std::vector<std::string> kRollingRestart = {"restart-node", "--all", "--online", "--yes"};

INSTANTIATE_TEST_SUITE_P(OfEveryNode, KilledRestarts,
                         ::testing::Values(KilledRound{"Offline", kOfflineRestart},
                                           KilledRound{"OfflineAgain", kOfflineRestart},
                                           KilledRound{"Rolling", kRollingRestart},
                                           KilledRound{"RollingAgain", kRollingRestart}),
                         [](const ::testing::TestParamInfo<KilledRound>& info) { return info.param.name; });

// Signals at random moments of restarts of every node, rolling or offline
// (the seed is printed): Ctrl-C to the process group, a stop request, a lost
// terminal, a kill. A run that ends restarted, or
// interrupted with its undo done, leaves every node running, the operator's
// values back, the lock released, the leaves attached, no journal and no SSH
// master of its own. An offline restart interrupted names the nodes it left
// stopped, and those are all it left stopped. Whatever a run left, the next
// run of the same command finds and finishes. A round is a signalled run and
// a whole one, half a minute and more on a busy machine: two rounds a world.
// Rounds of a restart command over the cluster.
class RestartRounds : public HaCluster {
 protected:
  // The same `command` again, after a signalled run that said `said` and
  // left a journal or said what it left (`left`): it finds and finishes
  // that, and completes; every node runs, the operator's values are back
  // and no journal is left.
  void NextRunFinishes(const std::vector<std::string>& command, const std::string& said, bool left) {
    Ran next = Run(command);
    ASSERT_EQ(next.status, 0) << next.out << next.err << "\nThe signalled run:\n" << said;
    if (left) {
      EXPECT_THAT(next.out, HasSubstr("An earlier run of 'restart-node'")) << next.err;
    }
    EXPECT_EQ(Held(), Untouched()) << next.out << next.err;
    EXPECT_EQ(ProcessStates(), AllRunning());
    EXPECT_THAT(Journals(), ::testing::IsEmpty());
  }
};

class SignalledRestarts : public RestartRounds, public ::testing::WithParamInterface<KilledRound> {};

TEST_P(SignalledRestarts, NeverLeaveWhatAnUndoSaysItPutBack) {
  const std::vector<std::string>& command = GetParam().command;
  tests::support::SignalLoop loop;
  SCOPED_TRACE(::testing::Message() << "seed " << loop.seed());
  // A whole run first, for the moments to signal at.
  const auto begun = std::chrono::steady_clock::now();
  Ran first = Run(command);
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  for (int i = 0; i < 2; ++i) {
    const tests::support::LoopSignal& sig = loop.NextSignal();
    const int after = loop.NextMoment(static_cast<int>(whole.count() / 10), static_cast<int>(whole.count() * 9 / 10));
    SCOPED_TRACE(::testing::Message() << "round " << i << ": " << sig.name << " after " << after << " ms");
    auto program = Start(command);
    const tests::support::Finished r = tests::support::SignalLoop::SignalAt(*program, sig, after);
    const std::string said = r.out + r.err;
    const std::string outcome =
        tests::support::SignalLoop::Outcome(sig, r, {"What is left", "Interrupted: these nodes"}, !Journals().empty());
    loop.Count(i, sig, after, outcome);
    if (outcome == "finished first" || outcome == "undid its changes") {
      EXPECT_EQ(Held(), Untouched()) << said;
      EXPECT_EQ(ProcessStates(), AllRunning()) << said;
      EXPECT_THAT(Journals(), ::testing::IsEmpty()) << said;
      for (int wait = 0; wait < 100 && SshMasters() > 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(SshMasters(), 0);
      if (outcome == "finished first") continue;
      // Stopped by the signal, and said so: nothing it did is left.
      EXPECT_EQ(r.status, 130) << said;
      EXPECT_THAT(r.err, EndsWith("interrupted\n")) << said;
    }
    if (said.find("Interrupted: these nodes") != std::string::npos) {
      // An offline restart: stopped for sure where it says so, running
      // where it names nothing.
      const std::string sure = said.substr(said.find("Interrupted: these nodes"));
      for (const auto& [id, state] : ProcessStates()) {
        if (sure.find(id + " on ") == std::string::npos) {
          EXPECT_EQ(state, "Running") << id << said;
        } else if (sure.starts_with("Interrupted: these nodes are stopped") &&
                   sure.find(id + " on ") < sure.find('\n')) {
          EXPECT_EQ(state, "Stopped") << id << said;
        }
      }
      EXPECT_THAT(Journals(), ::testing::SizeIs(1)) << said;
    }
    // Whatever it left, the same command finishes.
    NextRunFinishes(command, said, outcome == "said what it left" || outcome == "left its journal");
    if (HasFatalFailure()) return;
  }
  loop.PrintCounts();
}

INSTANTIATE_TEST_SUITE_P(OfEveryNode, SignalledRestarts,
                         ::testing::Values(KilledRound{"Rolling", kRollingRestart},
                                           KilledRound{"RollingAgain", kRollingRestart},
                                           KilledRound{"Offline", kOfflineRestart}),
                         [](const ::testing::TestParamInfo<KilledRound>& info) { return info.param.name; });

// Signals at random moments of restarts of every node, rolling or offline,
// whose leaf on h3 fails its next two starts (the seed is printed): Ctrl-C
// to the process group, a stop request, a lost terminal, a kill. A node a
// run leaves stopped is named with the command that starts it, by the run's
// own note or by the journal it left, and the run says of it neither
// "succeeded", "rolled back" nor that its stop is undone; whatever a run
// left, the next run of the same command finds and finishes. A round is a
// signalled run and a whole one: two rounds a world.
class SignalledFailingRestarts : public RestartRounds, public ::testing::WithParamInterface<KilledRound> {};

TEST_P(SignalledFailingRestarts, NeverSayTheyUndidANodeTheyLeftStopped) {
  const std::vector<std::string>& command = GetParam().command;
  const std::string fail_twice = R"({"match": {"subcommand": "start-node"}, "times": 2, "exitStatus": 1, )"
                                 R"("stderr": "Error: injected start failure\n"})";
  // What the journals left in the data directory hold.
  auto journal_text = [this] {
    std::string text;
    for (const std::string& name : Journals()) {
      std::ifstream in(dir_ / ("data/quarneldb-traskel/journal/" + name));
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  };
  tests::support::SignalLoop loop;
  SCOPED_TRACE(::testing::Message() << "seed " << loop.seed());
  // A whole failing run first, for the moments to signal at: its undo
  // starts again what it stopped.
  Sim("inject", "h3", {fail_twice});
  const auto begun = std::chrono::steady_clock::now();
  Ran first = Run(command);
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  Sim("clear-inject", "h3", {});
  ASSERT_EQ(first.status, 1) << first.out << first.err;
  Ran settled = Run(command);
  ASSERT_EQ(settled.status, 0) << first.out << first.err << settled.out << settled.err;
  ASSERT_EQ(ProcessStates(), AllRunning());
  for (int i = 0; i < 2; ++i) {
    const tests::support::LoopSignal& sig = loop.NextSignal();
    const int after = loop.NextMoment(static_cast<int>(whole.count() / 10), static_cast<int>(whole.count() * 9 / 10));
    SCOPED_TRACE(::testing::Message() << "round " << i << ": " << sig.name << " after " << after << " ms");
    Sim("inject", "h3", {fail_twice});
    auto program = Start(command);
    const tests::support::Finished r = tests::support::SignalLoop::SignalAt(*program, sig, after);
    Sim("clear-inject", "h3", {});
    const std::string said = r.out + r.err;
    const std::string journal = journal_text();
    loop.Count(
        i, sig, after,
        tests::support::SignalLoop::Outcome(sig, r, {"What is left", "Interrupted: these nodes"}, !journal.empty()));
    const size_t interrupted_note = said.rfind("Interrupted: these nodes");
    for (const auto& [id, state] : ProcessStates()) {
      if (state == "Running") continue;
      const bool named =
          said.find(" is stopped: plenk-admin start-node --dravik-id " + id) != std::string::npos ||
          (interrupted_note != std::string::npos && said.find(id, interrupted_note) != std::string::npos);
      EXPECT_TRUE(named || journal.find(id) != std::string::npos) << id << " is " << state << "\n" << said;
      EXPECT_THAT(said, AllOf(Not(HasSubstr("succeeded")), Not(HasSubstr("rolled back")),
                              Not(HasSubstr("Undone: node " + id)), Not(HasSubstr("what it had changed is undone"))))
          << id << " is " << state;
    }
    // Whatever it left, the same command finishes.
    NextRunFinishes(command, said, !journal.empty());
    if (HasFatalFailure()) return;
  }
  loop.PrintCounts();
}

INSTANTIATE_TEST_SUITE_P(WithAFailingLeaf, SignalledFailingRestarts,
                         ::testing::Values(KilledRound{"Rolling", kRollingRestart},
                                           KilledRound{"Offline", kOfflineRestart}),
                         [](const ::testing::TestParamInfo<KilledRound>& info) { return info.param.name; });

// A rolling restart killed between its leaf groups, once the first group
// is attached again (without a rebalance, as the run attaches) and while
// the second one's detach is under way: the next run puts back what the
// killed run left, the rebalance it owed included, and completes, where a
// cluster with partitions still to move would fail its check for pending
// rebalances.
TEST_F(HaCluster, ARollingRestartKilledBetweenItsLeafGroupsIsFinishedByTheNextRun) {
  Sim("inject", "h1",
      {R"({"match": {"subcommand": "query", "sqlContains": "DETACH LEAF 'h3'"}, "times": 1, "delaySeconds": 60})"});
  auto program = Start(kRollingRestart);
  ASSERT_TRUE(tests::support::SshHosts::Get()->WaitForInjectionTaken("h1")) << program->Wait().out;
  program->Kill();
  tests::support::Finished killed = program->Wait();
  Sim("clear-inject", "h1", {});
  EXPECT_THAT(killed.out, HasSubstr("Attached leaf 'h2'"));
  Ran next = Run(kRollingRestart);
  EXPECT_EQ(next.status, 0) << killed.out << next.out << next.err;
  EXPECT_THAT(next.out, HasSubstr("An earlier run of 'restart-node'")) << next.err;
  EXPECT_EQ(Held(), Untouched()) << next.out << next.err;
  EXPECT_EQ(ProcessStates(), AllRunning());
  EXPECT_THAT(Journals(), ::testing::IsEmpty());
}

// Two rolling restarts at once: the second, started while the first is
// changing the cluster (its leaf of group 1 stopping), is refused, naming
// the first, before it reads or changes anything; the first goes on and
// puts back the operator's values, which the second would have taken from
// the first's temporary ones. Started a moment apart, one of them
// completes and the other is refused.
TEST_F(HaCluster, ARollingRestartIsRefusedWhileAnotherOneRuns) {
  Sim("inject", "h2", {R"({"match": {"subcommand": "stop-node"}, "times": 1, "delaySeconds": 15})"});
  auto first = Start(kRollingRestart);
  ASSERT_TRUE(first->WaitForChildWith("stop-node")) << first->Wait().out;
  EXPECT_THAT(Journals(), ::testing::SizeIs(1));
  std::map<std::string, size_t> from;
  for (const char* host : {"h1", "h2", "h3"}) from[host] = CallCount(host);
  Ran second = Run(kRollingRestart);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_THAT(second.err,
              AllOf(HasSubstr("another run of 'restart-node' (process "),
                    HasSubstr("is changing this cluster: wait until it ends, then run this command again")));
  EXPECT_THAT(second.out, Not(HasSubstr("Traskel is about to perform")));
  for (const char* host : {"h1", "h2", "h3"}) {
    EXPECT_THAT(CallsOf(host, from[host], "update-config"), ::testing::IsEmpty()) << host;
  }
  tests::support::Finished done = first->Wait();
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(Held(), Untouched()) << done.out << done.err;
  EXPECT_EQ(ProcessStates(), AllRunning());
  EXPECT_THAT(Journals(), ::testing::IsEmpty());

  // Started a moment apart, both check the cluster before either changes
  // it: the one that comes second to its first change is refused then, and
  // the other completes.
  Sim("clear-inject", "h2", {});
  auto one = Start(kRollingRestart);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto other = Start(kRollingRestart);
  tests::support::Finished a = one->Wait(), b = other->Wait();
  EXPECT_EQ((a.status == 0) + (b.status == 0), 1) << a.out << a.err << b.out << b.err;
  EXPECT_THAT((a.status == 0 ? b : a).status, 1);
  EXPECT_EQ(Held(), Untouched()) << a.out << a.err << b.out << b.err;
  EXPECT_EQ(ProcessStates(), AllRunning());
  EXPECT_THAT(Journals(), ::testing::IsEmpty());
}

// A restart of every node that cannot go on (a leaf that does not start
// again) starts again what it stopped, the master first, and names the
// nodes it left stopped with the command that starts them; the next run
// starts them before its own restart.
TEST_F(HaCluster, ARestartThatCannotGoOnStartsAgainWhatItStopped) {
  Sim("inject", "h2", {R"({"match": {"subcommand": "start-node"}, "exitStatus": 1, "stderr": "Error: injected\n"})"});
  Ran failed = Run({"restart-node", "--all", "--yes"});
  Sim("clear-inject", "h2", {});
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_THAT(failed.err, AllOf(HasSubstr("These nodes may be left stopped"),
                                HasSubstr("node " + std::string(kLeaf1) + " on h2 is stopped: plenk-admin start-node "
                                          "--dravik-id " + kLeaf1),
                                Not(HasSubstr(kMaster)), Not(HasSubstr(kLeaf2))));
  EXPECT_EQ(ProcessStates(), (std::map<std::string, std::string>{
                                 {kMaster, "Running"}, {kLeaf1, "Stopped"}, {kLeaf2, "Running"}}));
  EXPECT_THAT(Journals(), ::testing::SizeIs(1));
  std::map<std::string, size_t> from;
  for (const char* host : {"h1", "h2", "h3"}) from[host] = CallCount(host);
  Ran next = Run({"restart-node", "--all", "--yes"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_THAT(next.out, HasSubstr("An earlier run of 'restart-node'"));
  EXPECT_EQ(ProcessStates(), AllRunning());
  EXPECT_THAT(Journals(), ::testing::IsEmpty());
  // Each host's API version is asked once for the run, and a host is listed
  // again only once its nodes changed: before their own restart h1 and h3
  // were listed in the login and once for the run, though the undo started
  // h2's node in between. (The waits for started nodes list them as often
  // as the nodes take.)
  for (const char* host : {"h1", "h2", "h3"}) {
    SCOPED_TRACE(host);
    const std::vector<std::string> calls = Calls(host, from[host]);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "api-version"), 1);
    if (host == std::string("h2")) continue;
    auto stop = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("stop-node"); });
    EXPECT_EQ(std::count(calls.begin(), stop, "list-nodes"), 2);
  }
}

// A rolling restart whose leaf on h3 does not start again, neither in the
// rolling restart nor in the offline restart of every node it falls back
// on: the undo starts again every node that either of them stopped (the
// master, stopped by the fallback, included) and then puts back the lock,
// the detached leaf and the operator's values. When the leaf does not start
// in the undo either, the note names it as left stopped, with the command
// that starts it, and nothing else as stopped; the next run finishes.
TEST_F(HaCluster, ARollingRestartWhoseLeafDoesNotStartAgainLeavesNoOtherNodeStopped) {
  struct Case {
    std::string name;
    std::string times;  // how many of h3's starts fail ("" for all)
  };
  for (const Case& c : std::vector<Case>{{"fails twice", R"("times": 2, )"}, {"never starts", ""}}) {
    SCOPED_TRACE(c.name);
    Sim("inject", "h3",
        {R"({"match": {"subcommand": "start-node"}, )" + c.times +
         R"("exitStatus": 1, "stderr": "Error: injected start failure\n"})"});
    Ran failed = Run(kRollingRestart);
    Sim("clear-inject", "h3", {});
    const std::string said = failed.out + failed.err;
    EXPECT_EQ(failed.status, 1) << said;
    EXPECT_THAT(
        said, AllOf(HasSubstr("Online restart failed, but we will try to proceed with an offline restart"),
                    HasSubstr("could not perform offline restart"), Not(HasSubstr("offline restart was successful"))));
    // The last note of what is left.
    const size_t at = said.rfind("What is left, and the commands that undo it:");
    const std::string note = at == std::string::npos ? "" : said.substr(at);
    EXPECT_THAT(note,
                AllOf(Not(HasSubstr("node " + std::string(kMaster))), Not(HasSubstr("node " + std::string(kLeaf1)))))
        << said;
    if (c.times.empty()) {
      EXPECT_EQ(ProcessStates(),
                (std::map<std::string, std::string>{{kMaster, "Running"}, {kLeaf1, "Running"}, {kLeaf2, "Stopped"}}))
          << said;
      EXPECT_THAT(note, HasSubstr("node " + std::string(kLeaf2) +
                                  " on h3 is stopped: plenk-admin start-node --dravik-id " + kLeaf2))
          << said;
      EXPECT_THAT(Journals(), ::testing::SizeIs(1));
      Ran next = Run(kRollingRestart);
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      EXPECT_THAT(next.out, HasSubstr("An earlier run of 'restart-node'")) << next.err;
    } else {
      EXPECT_EQ(note, "") << said;
    }
    EXPECT_EQ(ProcessStates(), AllRunning()) << said;
    EXPECT_EQ(Held(), Untouched()) << said;
    EXPECT_THAT(Journals(), ::testing::IsEmpty());
  }
}

// A rolling restart whose undo journal cannot be written (its directory
// made read-only, refused as a full disk refuses it), before its first
// change or once it detached a leaf: it stops there, puts back what the
// journal holds and says that the journal could not be written. It never
// falls back to an offline restart of every node, and stops no node.
TEST_F(HaCluster, ARollingRestartWhoseJournalCannotBeWrittenStopsThere) {
  const std::filesystem::path journals = dir_ / "data/quarneldb-traskel/journal";
  // A journal takes later entries by appending to its file: the files are
  // made read-only with their directory, as a full disk refuses both.
  namespace fsp = std::filesystem;
  const auto refuse_writes = [&](bool refuse) {
    const fsp::perms file = refuse ? fsp::perms::owner_read : fsp::perms::owner_read | fsp::perms::owner_write;
    for (const auto& entry : fsp::directory_iterator(journals)) {
      if (entry.is_regular_file()) fsp::permissions(entry.path(), file);
    }
    fsp::permissions(journals, refuse ? fsp::perms::owner_read | fsp::perms::owner_exec : fsp::perms::owner_all);
  };
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "once a leaf is detached" : "before its first change");
    std::filesystem::create_directories(journals);
    const auto from = tests::support::SshHosts::Get()->CallLogLengths({"h1", "h2", "h3"});
    Ran r;
    if (!detached) {
      refuse_writes(true);
      r = Run(kRollingRestart);
    } else {
      Sim("inject", "h1",
          {R"({"match": {"subcommand": "query", "sqlContains": "DETACH LEAF 'h2'"}, "times": 1, "delaySeconds": 10})"});
      auto program = Start(kRollingRestart);
      ASSERT_TRUE(tests::support::SshHosts::Get()->WaitForInjectionTaken("h1")) << program->Wait().out;
      refuse_writes(true);
      const tests::support::Finished done = program->Wait();
      r = Ran{done.status, done.out, done.err};
    }
    refuse_writes(false);
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 1) << said;
    EXPECT_THAT(r.err, AllOf(HasSubstr("its undo journal could not be written"),
                             HasSubstr("what it had changed is undone"), HasSubstr("could not write the undo journal")))
        << said;
    EXPECT_THAT(said, AllOf(Not(HasSubstr("offline")), Not(HasSubstr("Restart entire cluster")),
                            Not(HasSubstr("completed successfully"))));
    for (const char* host : {"h1", "h2", "h3"}) {
      EXPECT_THAT(CallsOf(host, from.at(host), "stop-node"), ::testing::IsEmpty()) << host;
    }
    EXPECT_EQ(Held(), Untouched()) << said;
    EXPECT_EQ(ProcessStates(), AllRunning());
    // The read-only directory kept the journal file as it was before the
    // undo: the next run puts back again what it names (back already), and
    // completes.
    if (!Journals().empty()) {
      Ran next = Run(kRollingRestart);
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      EXPECT_THAT(Journals(), ::testing::IsEmpty());
    }
  }
}

// The topology as the master sees it, and node properties.
TEST_F(OnHosts, TopologyAndDescriptions) {
  MakeNode("h1", kA, 3351);
  MakeNode("h2", kB, 3352);
  auto master = Client("h1");
  ASSERT_TRUE(master);
  db::dravikctl::client::BootstrapAggregatorArgs bootstrap{"h1", kA};
  ASSERT_FALSE(master->BootstrapAggregator(Long(), bootstrap));
  db::dravikctl::client::AddLeafArgs leaf;
  leaf.Host = "h2";
  leaf.Port = 3352;
  leaf.Password = "pw";
  ASSERT_FALSE(master->AddLeaf(Long(), leaf));

  size_t from = CallCount("h1");
  Ran leaves = Run({"show-leaves", "--json"});
  ASSERT_EQ(leaves.status, 0) << leaves.err;
  auto rows = nlohmann::json::parse(leaves.out)["leaves"];
  ASSERT_EQ(rows.size(), 1u) << leaves.out;
  EXPECT_EQ(rows[0]["host"], "h2");
  EXPECT_EQ(rows[0]["port"], "3352");
  EXPECT_THAT(CallsOf("h1", from, "show-leaves"), ElementsAre("show-leaves"));
  Ran aggregators = Run({"show-aggregators"});
  ASSERT_EQ(aggregators.status, 0) << aggregators.err;
  EXPECT_THAT(aggregators.out, AllOf(StartsWith("Running 'dravikctl show-aggregators'\n"),
                                     HasSubstr("✓ Successfully ran 'dravikctl show-aggregators'\n"),
                                     HasSubstr("Master Aggregator"), HasSubstr("3351")));
  Ran cluster = Run({"show-cluster"});
  ASSERT_EQ(cluster.status, 0) << cluster.err;
  EXPECT_THAT(cluster.out, AllOf(HasSubstr("NodeId"), HasSubstr("3352")));

  from = CallCount("h2");
  Ran host = Run({"describe-node", "--dravik-id", "B1", "--property", "host"});
  EXPECT_EQ(host.status, 0) << host.err;
  EXPECT_EQ(host.out, "h2\n");
  EXPECT_THAT(CallsOf("h2", from, "describe-node"), ::testing::IsEmpty());
  Ran port = Run({"describe-node", "--dravik-id", "B1", "--property", "Port"});
  EXPECT_EQ(port.out, "3352\n");
  EXPECT_THAT(CallsOf("h2", from, "describe-node"), ElementsAre("describe-node --dravik-id B1 --property Port"));

  Sim("inject", "h2", {R"({"match": {"subcommand": "describe-node"}, "exitStatus": 1, "stderr": "Error: injected\n"})"});
  Ran all = Run({"describe-node", "--all", "--json"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.err, "failed to describe nodes\n");
  auto described = nlohmann::json::parse(all.out);
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0]["dravikId"], kA);
  Ran text = Run({"describe-node", "--all"});
  EXPECT_EQ(text.status, 1);
  EXPECT_THAT(text.out, AllOf(HasSubstr(kA), HasSubstr("Errors occurred during execution:\ncannot describe node " +
                                                       kB + ": error running dravikctl: ")));
}

}  // namespace
}  // namespace traskel::programs::admin::world

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2", "h3"}); }
