// Cluster-wide settings around an upgrade or a rolling restart, each put
// back by the step's Undo once the run has ended: the upgrade lock, four
// engine variables, the tools' version in every node's configuration, root
// on the hosts whose nodes run under the systemd client, and the variable
// upgrade after a move into the replication-log line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ops/upgrade/engine.h"

namespace traskel::ops::upgrade {

class StepPrepareForOnlineUpgrade : public Step {
 public:
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override {
    return "Lockdown most DDL and clustering operations to prepare for online upgrade";
  }
  // Unlocks only when this run took the lock, or may have: its statement was
  // interrupted.
  base::core::Error Undo(const base::core::ContextPtr& ctx, Env& env) override;

 private:
  bool locked_ = false;
};

class StepUpdateConfig : public Step {
 public:
  // Empty values leave their variable alone.
  std::string AutoAttach;
  std::string LeafFailureDetection;
  std::string AttachRebalanceDelaySeconds;
  std::string DistributedConnectTimeout;
  bool IgnoreFailure = false;

  std::optional<std::vector<base::text::outline::Item>> Description() const override;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  base::core::Error Init(const base::core::ContextPtr& ctx, Env& env) override;
  std::string Name() const override { return "Update node configuration"; }
  // Puts back, to the values read before, only the variables Execute set.
  base::core::Error Undo(const base::core::ContextPtr& ctx, Env& env) override;

  // Variable name to the value it had before Execute set it.
  const std::vector<std::pair<std::string, std::string>>& originalValues() const { return original_; }

 private:
  std::vector<std::pair<std::string, std::string>> Wanted() const;
  std::vector<std::pair<std::string, std::string>> original_;
};

class StepWriteTraskelVersion : public Step {
 public:
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Write the current Traskel version to each node's config file."; }
  base::core::Error Undo(const base::core::ContextPtr& ctx, Env& env) override;
};

class StepEscalatePrivilegesSystemd : public Step {
 public:
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Escalate privileges on hosts that use 'plenk-systemd-client'"; }
};

class StepUpgradeVariables : public Step {
 public:
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Upgrade several global variables to cluster variables."; }
};

// Sets each variable (name, value) with a non-empty value on the master
// through `update-config --global`. Without `ignoreFailure` the first
// failure ends it; with it each failure is a failure line. `set`, when
// given, receives the names that were set.
base::core::Error SetGlobalDravikVars(const base::core::ContextPtr& ctx, Env& env,
                                      const std::vector<std::pair<std::string, std::string>>& vars, bool ignoreFailure,
                                      std::vector<std::string>* set = nullptr);

}  // namespace traskel::ops::upgrade
