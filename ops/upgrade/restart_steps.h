// Node restarts: the leaves of one availability group, the child
// aggregators in at most two restart groups, the master (each batch asked
// for, stopped, started and awaited until recovered), or the whole cluster.
#pragma once

#include <vector>

#include "model/cluster/snapshot.h"
#include "ops/upgrade/engine.h"
#include "ops/upgrade/wait_for_changes.h"

namespace upgrade_steps {

// One confirm, stop, start and recovery wait of `nodes`.
// The nodes stopped are written into `journal` (when given) until they run
// again.
util::Error UpgradeNodes(journal::Journal* journal, const util::ContextPtr& ctx, Env& env, bool disableAutoRestart,
                         const std::vector<traskel::cluster::Node>& nodes);

class StepUpgradeLeaves : public Step {
 public:
  StepUpgradeLeaves(int group, bool disableAutoRestart) : Group(group), DisableAutoRestart(disableAutoRestart) {}
  int Group;
  bool DisableAutoRestart;
  std::optional<std::vector<outline::Item>> Description() const override;
  util::Error Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) override;
  util::Error Init(const util::ContextPtr& ctx, Env& env) override;
  std::string Name() const override;
  const std::vector<traskel::cluster::Node>& leaves() const { return leaves_; }

 private:
  std::vector<traskel::cluster::Node> leaves_;
};

class StepUpgradeAggregators : public Step {
 public:
  explicit StepUpgradeAggregators(bool disableAutoRestart) : DisableAutoRestart(disableAutoRestart) {}
  bool DisableAutoRestart;
  std::optional<std::vector<outline::Item>> Description() const override;
  util::Error Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) override;
  util::Error Init(const util::ContextPtr& ctx, Env& env) override;
  std::string Name() const override { return "Restart child aggregators"; }
  // Consecutive slices of ceil(n/2) aggregators: never more than two.
  std::vector<std::vector<traskel::cluster::Node>> splitRestartGroups() const;
  std::vector<traskel::cluster::Node> aggs;
};

class StepUpgradeMaster : public Step {
 public:
  explicit StepUpgradeMaster(bool disableAutoRestart) : DisableAutoRestart(disableAutoRestart) {}
  bool DisableAutoRestart;
  std::optional<std::vector<outline::Item>> Description() const override;
  util::Error Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) override;
  util::Error Init(const util::ContextPtr& ctx, Env& env) override;
  std::string Name() const override { return "Restart master aggregator"; }

 private:
  std::optional<traskel::cluster::Node> master_;
};

class StepUpgradeCluster : public Step {
 public:
  explicit StepUpgradeCluster(bool disableAutoRestart) : DisableAutoRestart(disableAutoRestart) {}
  bool DisableAutoRestart;
  std::optional<std::vector<outline::Item>> Description() const override;
  util::Error Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) override;
  util::Error Init(const util::ContextPtr& ctx, Env& env) override;
  std::string Name() const override { return "Restart entire cluster"; }

 private:
  traskel::cluster::RoleMap roles_;
  std::vector<NodeConnector> nodes_;
};

}  // namespace upgrade_steps
