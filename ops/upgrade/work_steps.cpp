/*
 * Runs four steps of an upgrade against the live cluster: snapshots, the choice of replication
 * mode, the wait for recovery and the partition rebalance. An Execute that returns an empty Error
 * counts as done, and trouble the run can go on with goes to the warning tracker or is printed
 * instead. Apart from the snapshots, which are handed to TakeSnapshots, the steps begin by opening
 * a connection to the master aggregator and send their queries through it. The steps keep no state
 * between them; what they share is reached through env.
 */
#include "ops/upgrade/work_steps.h"

#include <fmt/format.h>

#include "base/core/docs.h"
#include "base/io/api.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "model/queries/cluster.h"
#include "model/queries/partitions.h"
#include "model/queries/schema.h"
#include "ops/snapshot/snapshot.h"
#include "ops/upgrade/clock.h"
#include "ops/upgrade/undo_journal.h"
#include "ops/upgrade/wait_for_changes.h"

namespace traskel::ops::upgrade {
namespace {

namespace privilege = host::privilege;

constexpr const char* kReplicationDocs = TRASKEL_DOCS_BASE "/db/latest/manage-data/replication/";

}  // namespace

base::core::Error StepSnapshotDatabases::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                 base::concurrency::WarningTracker& warnings) {
  snapshot::TakeSnapshots(ctx, *env.Io, model::host_selection::ClusterAccessOf(env), warnings, Action, true, {},
                          CurrentSleep());
  return {};
}

base::core::Error StepUpgradeDatabasesToSyncReplication::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                                 base::concurrency::WarningTracker&) {
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  // With IgnoreFailure set, an unreachable master ends the step as done, without the question
  // being asked. The flag covers this connection and the query below it; errors from the prompt or
  // from the nodes are returned whatever it says.
  if (!master.ok()) return IgnoreFailure ? base::core::Error() : master.error();
  auto async = model::queries::HasAsyncReplDatabases(ctx, *master);
  if (!async.ok() && !IgnoreFailure) return async.error();
  // Without a database on asynchronous replication there is nothing to choose, so the user is not
  // asked. A failed query gets here only under IgnoreFailure and ends the step the same way.
  if (!async.ok() || !*async) return {};
  auto sync = env.Io->Confirm(
      fmt::format("Do you want upgraded databases to use synchronous replication (default and strongly "
                  "recommended)? This choice only affects existing databases; newly created databases in Quarnel DB "
                  "7.0 use synchronous replication. See {} for more information.",
                  kReplicationDocs),
      true);
  if (!sync.ok()) return sync.error();
  // Yes, the default answer, needs no work. Only a no goes on to write the setting below.
  if (*sync) return {};
  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
  // The setting is written node by node, each over its own connection, not once through the
  // master. The first error ends the loop, and nodes already written keep the value.
  for (const auto& node : nodes) {
    auto conn = model::host_selection::NewNodeConnector(ctx, env, node);
    if (!conn.ok()) return conn.error();
    db::dravikctl::client::UpdateConfigArgs args;
    args.DravikIDs = {conn->DravikID};
    args.Key = "upgrade_skip_sync_repl_step";
    args.Value = "on";
    if (base::core::Error err = conn->Ctl->UpdateConfig(ctx, args)) return err;
  }
  return {};
}

base::core::Error StepWaitForRecovery::Execute(const base::core::ContextPtr& ctx, Env& env,
                                               base::concurrency::WarningTracker& warnings) {
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  if (ForReplLog) {
    env.Io->Spin("Waiting for the databases to recover and upgrade to new type of replication").Ignore();
    return base::core::Wrap(
        WaitForUpgrade(ctx, *master),
        "could not wait for upgrade to finish. Fix the cluster and re-run `WAIT FOR UPGRADE` manually on "
        "the Master Aggregator. The last error was");
  }
  env.Io->Spin("Waiting for the databases to recover").Ignore();
  auto orphans = WaitForPartitionRecovery(ctx, *master, kPartitionRecoveryTimeout);
  if (!orphans.ok()) {
    env.Io->Fail("Cluster did not come back online").Ignore();
    return base::core::Wrap(orphans.error(), "some databases did not come back online");
  }
  // Recovery can succeed and still yield names in orphans: these become a warning, while an error
  // from the wait fails the step.
  warnings.AddStringsGroup("some databases are in an unexpected state", *orphans);
  return {};
}

base::core::Error StepRebalancePartitions::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                   base::concurrency::WarningTracker& warnings) {
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto dbs = model::queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *master);
  // Failing to list the databases does not fail the step: the user is told to rebalance by hand.
  if (!dbs.ok()) {
    env.Io->Println("Could not get user databases for rebalance partitions. Please run `REBALANCE PARTITIONS` on "
                    "every database")
        .Ignore();
    return {};
  }
  std::vector<std::string> failed;
  for (const std::string& db : *dbs) {
    // One database's failure does not stop the others. The text is printed at once and kept for
    // the warning group after the loop.
    if (base::core::Error err = model::queries::Rebalance(ctx, *master, db)) {
      std::string text = fmt::format("Could not rebalance partitions for database `{}`: {}\nPlease run `{}` manually",
                                     db, err.Message(), fmt::format("REBALANCE PARTITIONS on `{}`", db));
      env.Io->Println(text).Ignore();
      failed.push_back(text);
    }
  }
  warnings.AddStringsGroup("Could not rebalance partitions for all databases:", failed);
  // What failed is said above, with the statement to run.
  Forget(kRebalanceEntry, "cluster");
  return {};
}

}  // namespace traskel::ops::upgrade
