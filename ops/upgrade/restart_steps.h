// Node restarts: the leaves of one availability group, the child
// aggregators in at most two restart groups, the master (each batch asked
// for, stopped, started and awaited until recovered), or the whole cluster.
#pragma once

#include <vector>

#include "model/cluster/snapshot.h"
#include "ops/upgrade/engine.h"
#include "ops/upgrade/wait_for_changes.h"

namespace traskel::ops::upgrade {

// One confirm, stop, start and recovery wait of `nodes`.
// The nodes stopped are written into `journal` (when given) until they run
// again.
base::core::Error UpgradeNodes(model::journal::Journal* journal, const base::core::ContextPtr& ctx, Env& env,
                               bool disableAutoRestart, const std::vector<model::cluster::Node>& nodes);

class StepUpgradeLeaves : public Step {
 public:
  StepUpgradeLeaves(int group, bool disableAutoRestart) : Group(group), DisableAutoRestart(disableAutoRestart) {}
  int Group;
  bool DisableAutoRestart;
  std::optional<std::vector<base::text::outline::Item>> Description() const override;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  base::core::Error Init(const base::core::ContextPtr& ctx, Env& env) override;
  std::string Name() const override;
  const std::vector<model::cluster::Node>& leaves() const { return leaves_; }

 private:
  std::vector<model::cluster::Node> leaves_;
};

class StepUpgradeAggregators : public Step {
 public:
  explicit StepUpgradeAggregators(bool disableAutoRestart) : DisableAutoRestart(disableAutoRestart) {}
  bool DisableAutoRestart;
  std::optional<std::vector<base::text::outline::Item>> Description() const override;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  base::core::Error Init(const base::core::ContextPtr& ctx, Env& env) override;
  std::string Name() const override { return "Restart child aggregators"; }
  // Consecutive slices of ceil(n/2) aggregators: never more than two.
  std::vector<std::vector<model::cluster::Node>> splitRestartGroups() const;
  std::vector<model::cluster::Node> aggs;
};

class StepUpgradeMaster : public Step {
 public:
  explicit StepUpgradeMaster(bool disableAutoRestart) : DisableAutoRestart(disableAutoRestart) {}
  bool DisableAutoRestart;
  std::optional<std::vector<base::text::outline::Item>> Description() const override;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  base::core::Error Init(const base::core::ContextPtr& ctx, Env& env) override;
  std::string Name() const override { return "Restart master aggregator"; }

 private:
  std::optional<model::cluster::Node> master_;
};

class StepUpgradeCluster : public Step {
 public:
  explicit StepUpgradeCluster(bool disableAutoRestart) : DisableAutoRestart(disableAutoRestart) {}
  bool DisableAutoRestart;
  std::optional<std::vector<base::text::outline::Item>> Description() const override;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  base::core::Error Init(const base::core::ContextPtr& ctx, Env& env) override;
  std::string Name() const override { return "Restart entire cluster"; }

 private:
  model::cluster::RoleMap roles_;
  std::vector<NodeConnector> nodes_;
  // Running nodes of no cluster (role Unknown): restarted with the rest,
  // but no cluster of theirs to come back to, so not waited for.
  std::vector<std::string> outside_;
};

}  // namespace traskel::ops::upgrade
