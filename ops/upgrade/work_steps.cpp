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

namespace upgrade_steps {
namespace {

namespace privilege = traskel::config::privilege;

constexpr const char* kReplicationDocs = TRASKEL_DOCS_BASE "/db/latest/manage-data/replication/";

}  // namespace

util::Error StepSnapshotDatabases::Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) {
  snapshot::TakeSnapshots(ctx, *env.Io, traskel::host_selection::ClusterAccessOf(env), warnings, Action, true, {},
                          CurrentSleep());
  return {};
}

util::Error StepUpgradeDatabasesToSyncReplication::Execute(const util::ContextPtr& ctx, Env& env,
                                                           util::WarningTracker&) {
  auto master = traskel::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return IgnoreFailure ? util::Error() : master.error();
  auto async = queries::HasAsyncReplDatabases(ctx, *master);
  if (!async.ok() && !IgnoreFailure) return async.error();
  if (!async.ok() || !*async) return {};
  auto sync = env.Io->Confirm(
      fmt::format("Do you want upgraded databases to use synchronous replication (default and strongly "
                  "recommended)? This choice only affects existing databases; newly created databases in Quarnel DB "
                  "7.0 use synchronous replication. See {} for more information.",
                  kReplicationDocs),
      true);
  if (!sync.ok()) return sync.error();
  if (*sync) return {};
  std::vector<traskel::cluster::Node> nodes;
  if (util::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
  for (const auto& node : nodes) {
    auto conn = traskel::host_selection::NewNodeConnector(ctx, env, node);
    if (!conn.ok()) return conn.error();
    dravikctl::client::UpdateConfigArgs args;
    args.DravikIDs = {conn->DravikID};
    args.Key = "upgrade_skip_sync_repl_step";
    args.Value = "on";
    if (util::Error err = conn->Ctl->UpdateConfig(ctx, args)) return err;
  }
  return {};
}

util::Error StepWaitForRecovery::Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) {
  auto master = traskel::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  if (ForReplLog) {
    env.Io->Spin("Waiting for the databases to recover and upgrade to new type of replication").Ignore();
    return util::Wrap(WaitForUpgrade(ctx, *master),
                      "could not wait for upgrade to finish. Fix the cluster and re-run `WAIT FOR UPGRADE` manually on "
                      "the Master Aggregator. The last error was");
  }
  env.Io->Spin("Waiting for the databases to recover").Ignore();
  auto orphans = WaitForPartitionRecovery(ctx, *master, kPartitionRecoveryTimeout);
  if (!orphans.ok()) {
    env.Io->Fail("Cluster did not come back online").Ignore();
    return util::Wrap(orphans.error(), "some databases did not come back online");
  }
  warnings.AddStringsGroup("some databases are in an unexpected state", *orphans);
  return {};
}

util::Error StepRebalancePartitions::Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) {
  auto master = traskel::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto dbs = queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *master);
  if (!dbs.ok()) {
    env.Io->Println("Could not get user databases for rebalance partitions. Please run `REBALANCE PARTITIONS` on "
                    "every database")
        .Ignore();
    return {};
  }
  std::vector<std::string> failed;
  for (const std::string& db : *dbs) {
    if (util::Error err = queries::Rebalance(ctx, *master, db)) {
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

}  // namespace upgrade_steps
