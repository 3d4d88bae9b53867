// The failing roads of the steps that work on the whole cluster, against
// simulated hosts whose node-control program answers a statement or a
// subcommand with an error: what the user is told, what becomes a warning
// and what ends the step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core/context.h"
#include "base/core/interrupt.h"
#include "base/fs/fs.h"
#include "base/io/exit.h"
#include "base/proc/exec.h"
#include "model/cluster/snapshot.h"
#include "model/config/state.h"
#include "model/journal/journal.h"
#include "ops/package_utils/hosts_testing.h"
#include "ops/upgrade/config_steps.h"
#include "ops/upgrade/prechecks.h"
#include "ops/upgrade/work_steps.h"
#include "tests/support/sim_world.h"

namespace traskel::ops::upgrade {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const base::core::ContextPtr kFailureCtx = base::core::Context::Background();

// A master on h1 and one leaf on h2 and on h3, in the availability groups
// given, with a database of two partitions; every host is registered and
// reached through this machine's processes, as the connectors reach one.
struct SimCluster {
  SimCluster(int h2_group, int h3_group) {
    problem = sim.Start(
        {{"hosts",
          {{{"name", "h1"}, {"nodes", {{{"key", "m"}, {"port", 3306}, {"join", "Master"}}}}},
           {{"name", "h2"}, {"nodes", {{{"key", "l2"}, {"port", 3307}, {"join", "Leaf"}, {"group", h2_group}}}}},
           {{"name", "h3"}, {"nodes", {{{"key", "l3"}, {"port", 3307}, {"join", "Leaf"}, {"group", h3_group}}}}}}},
         {"variables", {{"redundancy_level", "2"}}},
         {"databases", {{{"name", "app"}, {"partitions", 2}}}}});
    if (!problem.empty()) return;
    std::vector<fleet::system::HostPtr> hosts;
    for (const std::string name : {"h1", "h2", "h3"}) {
      const std::string dir = sim.Dir() + "/" + name;
      hosts.push_back(
          fleet::system::NewRemoteHost(name, dir + "/bin/dravikctl", dir + "/etc/dravikctl.hcl", "", "", std::nullopt));
      t.manager->connections[name] = host::connection::Local(base::proc::NewCommander({base::proc::Execer}),
                                                             std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
    }
    auto state = std::make_shared<model::config::StateManager>();
    EXPECT_FALSE(state->Transaction([&](const std::vector<fleet::system::HostPtr>&) {
      return base::core::Result<std::vector<fleet::system::HostPtr>>(hosts);
    }));
    t.env.State = state;
    t.env.BackgroundCtx = kFailureCtx;
    t.env.Version = "9.1.0";
    t.env.Snapshot =
        model::cluster::LoadSnapshotFromDisk(*t.env.Fs, "/cache.hcl", t.env.Io.get(), t.manager.get(), hosts, 4);
  }

  // `host`'s node-control program answers what `match` selects with `error`
  // (its standard error) and exit status 1, every time.
  void Refuse(const std::string& host, nlohmann::json match, const std::string& error) {
    nlohmann::json rule = {{"match", std::move(match)}, {"exitStatus", 1}, {"stderr", error + "\n"}};
    EXPECT_EQ(sim.Control(host, "inject", {rule.dump()}), "");
  }
  // The master answers SHOW CLUSTER STATUS with `rows` (each a JSON object
  // of the statement's columns).
  void ClusterStatus(const nlohmann::json& rows) {
    nlohmann::json answer = {{"rows", rows}};
    nlohmann::json rule = {
        {"match", {{"sqlContains", "SHOW CLUSTER STATUS"}}}, {"exitStatus", 0}, {"stdout", answer.dump() + "\n"}};
    EXPECT_EQ(sim.Control("h1", "inject", {rule.dump()}), "");
  }

  tests::support::SimWorld sim;
  std::string problem;
  package_utils::testing::TestEnv t;
};

nlohmann::json StatusRow(const std::string& partition, const std::string& meta, const std::string& state) {
  return {{"Node ID", "2"},        {"Host", "h2"},   {"Port", "3307"},       {"Database", partition}, {"Role", "slave"},
          {"Metadata Role", meta}, {"State", state}, {"Position", "0:1000"}, {"Details", ""}};
}

const nlohmann::json kUpdateConfig = {{"subcommand", "update-config"}};

// The cause that the refusals above give, as the node-control client words
// it for `subcommand` on h1.
std::string Cause(const std::string& subcommand) {
  return "error running dravikctl: Error 1064: injected (dravikctl " + subcommand + " on h1: exit status 1)";
}

// Each row sets its cluster up, runs one step (or its undo) and names the
// error that the step ends with (empty: none), a text the output holds and
// one the rendered warnings hold (empty: no warning at all). "{m}" and "{l3}"
// stand for the node IDs.
TEST(StepFailures, WhatTheUserIsToldAndWhatEndsTheStep) {
  struct Case {
    const char* name;
    int h3_group;
    std::function<void(SimCluster&)> arrange;
    std::function<base::core::Error(SimCluster&, base::concurrency::WarningTracker&)> run;
    std::string error;
    std::string out;
    std::string warning;
  };
  const std::string kInjected = "Error 1064: injected";
  const std::string kRebalanceFailed = "Could not rebalance partitions for database `app`: " + Cause("query") +
                                       "\nPlease run `REBALANCE PARTITIONS on `app`` manually";
  auto update_config = [](bool ignore_failure) {
    return [ignore_failure](SimCluster& c, base::concurrency::WarningTracker& w) {
      StepUpdateConfig step;
      step.AutoAttach = "OFF";
      step.IgnoreFailure = ignore_failure;
      return step.Execute(kFailureCtx, c.t.env, w);
    };
  };
  const Case cases[] = {
      {"online checks with every leaf in group 1", 1, [](SimCluster&) {},
       [](SimCluster& c, base::concurrency::WarningTracker& w) {
         return StepHealthCheck(true).Execute(kFailureCtx, c.t.env, w);
       },
       "", "Checking cluster status\n✘ Availability groups are not healthy\n",
       "  · Cluster health checks\n    - Availability group 2 has no leaves"},
      {"a rebalance the master refuses", 2,
       [&](SimCluster& c) {
         c.Refuse("h1", {{"sqlContains", "REBALANCE PARTITIONS"}}, kInjected);
       },
       [](SimCluster& c, base::concurrency::WarningTracker& w) {
         return StepRebalancePartitions().Execute(kFailureCtx, c.t.env, w);
       },
       "", kRebalanceFailed + "\n", "  · Could not rebalance partitions for all databases:\n    - " + kRebalanceFailed},
      {"an orphan partition once the cluster recovered", 2,
       [](SimCluster& c) {
         c.ClusterStatus({StatusRow("app_0", "Orphan", "online"), StatusRow("app_1", "Slave", "replicating")});
       },
       [](SimCluster& c, base::concurrency::WarningTracker& w) {
         return StepWaitForRecovery(false).Execute(kFailureCtx, c.t.env, w);
       },
       "", "", "  · some databases are in an unexpected state\n    - Database app_0 in node h2:3307 is orphan"},
      {"the cluster's status cannot be read", 2,
       [&](SimCluster& c) {
         c.Refuse("h1", {{"sqlContains", "SHOW CLUSTER STATUS"}}, kInjected);
       },
       [](SimCluster& c, base::concurrency::WarningTracker& w) {
         return StepWaitForRecovery(false).Execute(kFailureCtx, c.t.env, w);
       },
       "some databases did not come back online: " + Cause("query"), "✘ Cluster did not come back online\n", ""},
      {"WAIT FOR UPGRADE fails", 2,
       [&](SimCluster& c) {
         c.Refuse("h1", {{"sqlContains", "WAIT FOR UPGRADE"}}, kInjected);
       },
       [](SimCluster& c, base::concurrency::WarningTracker& w) {
         return StepWaitForRecovery(true).Execute(kFailureCtx, c.t.env, w);
       },
       "could not wait for upgrade to finish. Fix the cluster and re-run `WAIT FOR UPGRADE` manually on the Master "
       "Aggregator. The last error was: " +
           Cause("query"),
       "", ""},
      // h2, between the two, is reset: its node is not named.
      {"the reset of the version stamp fails on h1 and h3", 2,
       [&](SimCluster& c) {
         c.Refuse("h1", kUpdateConfig, kInjected);
         c.Refuse("h3", kUpdateConfig, kInjected);
       },
       [](SimCluster& c, base::concurrency::WarningTracker&) {
         return StepWriteTraskelVersion().Undo(kFailureCtx, c.t.env);
       },
       "failed to reset traskel_version variable on the following nodes: {m} and {l3}. Please reset the variable "
       "manually using `plenk-admin update-config`",
       "", ""},
      {"a variable the master refuses, passed over", 2,
       [&](SimCluster& c) { c.Refuse("h1", kUpdateConfig, kInjected); }, update_config(true), "",
       "✘ Could not set auto_attach: " + Cause("update-config") + "\n", ""},
      {"a variable the master refuses ends the step", 2,
       [&](SimCluster& c) { c.Refuse("h1", kUpdateConfig, kInjected); }, update_config(false), Cause("update-config"),
       "Setting auto_attach to OFF\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimCluster cluster(1, c.h3_group);
    ASSERT_EQ(cluster.problem, "");
    c.arrange(cluster);
    base::concurrency::WarningTracker warnings;
    base::core::Error err = c.run(cluster, warnings);
    std::string error = c.error;
    for (const char* key : {"m", "l3"}) {
      const std::string mark = std::string("{") + key + "}";
      if (auto at = error.find(mark); at != std::string::npos) error.replace(at, mark.size(), cluster.sim.ID(key));
    }
    EXPECT_EQ(err.Message(), error);
    const std::string out = cluster.t.Out();
    EXPECT_THAT(out, HasSubstr(c.out));
    // A variable's failure line only where the step goes on past it.
    if (c.out.find("Could not set") == std::string::npos) {
      EXPECT_THAT(out, Not(HasSubstr("Could not set")));
    }
    if (c.warning.empty()) {
      EXPECT_FALSE(warnings.HasWarnings()) << warnings.Render("");
    } else {
      EXPECT_THAT(warnings.Render(""), HasSubstr(c.warning));
    }
  }
}

// Interrupted while PREPARE FOR UPGRADE runs on the master, the step cannot
// tell whether the statement took the lock: here it did, and only its answer
// was cut short. The lock stays written down, and the step's undo lifts it.
// (In a child: an interrupt, once noted, stays noted for the program.)
[[noreturn]] void InterruptTheLockUnderWayAndUndo() {
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  };
  SimCluster c(1, 2);
  if (!c.problem.empty()) fail(c.problem);
  const nlohmann::json late = {{"match", {{"sqlContains", "PREPARE FOR UPGRADE"}}}, {"delayAfterSeconds", 120}};
  if (std::string said = c.sim.Control("h1", "inject", {late.dump()}); !said.empty()) fail(said);
  auto locked = [&c] { return c.sim.ClusterState("h1").value("upgradeLocked", false); };
  auto journal = model::journal::Journal::Open(*c.t.env.Fs, "", "upgrade", "/state.hcl");
  StepPrepareForOnlineUpgrade step;
  step.SetJournal(journal);
  auto [ctx, cancel] = base::core::WithCancel(kFailureCtx);
  std::thread interrupter([&, cancel = cancel] {
    for (int i = 0; i < 1200 && !locked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    base::core::NoteInterrupt();
    cancel();
  });
  base::concurrency::WarningTracker warnings;
  base::core::Error err = step.Execute(ctx, c.t.env, warnings);
  interrupter.join();
  if (!base::io::EndsAsInterrupted(err)) fail("not interrupted: " + err.Message() + warnings.Render(""));
  if (!locked()) fail("the statement took no lock");
  if (journal->Empty()) fail("the lock is not written down");
  if (base::core::Error undo = step.Undo(kFailureCtx, c.t.env)) fail("the undo failed: " + undo.Message());
  if (locked()) fail("the undo left the cluster locked");
  if (!journal->Empty()) fail("the journal still holds the lock");
  std::exit(0);
}

TEST(StepFailuresDeathTest, ALockInterruptedUnderWayIsLiftedByTheUndo) {
  EXPECT_EXIT(InterruptTheLockUnderWayAndUndo(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace traskel::ops::upgrade
