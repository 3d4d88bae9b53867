// The work around the node restarts that has nothing to undo: snapshots,
// the replication choice when moving into the replication-log line, the
// recovery wait and the rebalance after an online run.
#pragma once

#include "ops/upgrade/engine.h"

namespace traskel::ops::upgrade {

class StepSnapshotDatabases : public Step {
 public:
  explicit StepSnapshotDatabases(std::string action) : Action(std::move(action)) {}
  // Handed unchanged to TakeSnapshots by Execute.
  std::string Action;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Take snapshots of all databases"; }
};

class StepUpgradeDatabasesToSyncReplication : public Step {
 public:
  explicit StepUpgradeDatabasesToSyncReplication(bool ignoreFailure) : IgnoreFailure(ignoreFailure) {}
  // Lets the step end as done when the master cannot be reached or cannot say which databases
  // replicate asynchronously. Later errors still fail the step.
  bool IgnoreFailure;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Switch databases to the replication mode chosen by the user."; }
};

class StepWaitForRecovery : public Step {
 public:
  explicit StepWaitForRecovery(bool forReplLog) : ForReplLog(forReplLog) {}
  // Chooses what is waited for. True waits for the databases to upgrade to the new replication,
  // and false waits for partitions to recover, within kPartitionRecoveryTimeout.
  bool ForReplLog;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Wait for all databases to recover."; }
};

// Fails only when the master cannot be connected to. A database that could not be rebalanced ends
// up as a warning with the statement to run by hand, so the upgrade goes on.
class StepRebalancePartitions : public Step {
 public:
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Rebalance partitions in the cluster"; }
};

}  // namespace traskel::ops::upgrade
