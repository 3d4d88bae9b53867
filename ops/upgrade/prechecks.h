// The pre-checks that must pass before an upgrade or a rolling restart
// changes anything. Each adds its problems to the tracker as one group under
// its name and returns no error, so that every check runs; node and host
// failures met on the way are problems of the check.
#pragma once

#include "ops/upgrade/engine.h"

namespace traskel::ops::upgrade {

class StepHealthCheck : public Step {
 public:
  explicit StepHealthCheck(bool online) : Online(online) {}
  bool Online;
  std::optional<std::vector<base::text::outline::Item>> Description() const override;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Cluster health checks"; }
};

// One run of the pre-checks, while it lives: the master's questions that
// the checks ask one after another (its aggregators, its leaves, the
// partitions' status, the distributed databases) go to its host in one
// command when the first of them is asked, once the health check has the
// master's connector; each answer serves the first check that asks it.
class PreCheckRun {
 public:
  PreCheckRun();
  ~PreCheckRun();
  PreCheckRun(const PreCheckRun&) = delete;
  PreCheckRun& operator=(const PreCheckRun&) = delete;
};

class StepCheckNoRebalance : public Step {
 public:
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Check that there are no pending rebalance operations"; }
};

class StepCheckDurability : public Step {
 public:
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Check that all nodes have the same transaction_buffer value"; }
};

class StepCheckDR : public Step {
 public:
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Check that there are no databases replicating across clusters."; }
};

}  // namespace traskel::ops::upgrade

namespace traskel::ops::upgrade {

// The preinstalled directory must hold the same kind of installation the
// cluster has, and node-control programs that only their owner can change.
class StepCheckPreinstalledPkg : public Step {
 public:
  explicit StepCheckPreinstalledPkg(std::string packagePath) : packagePath(std::move(packagePath)) {}
  std::string packagePath;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override {
    return "Check the consistency of preinstalled package type and current cluster installation.";
  }
};

// The problem with a path whose mode lets its group or others write it
// (`mode` as stat prints it in octal); empty when there is none.
std::string WritableByOthersProblem(const std::string& path, const std::string& mode);

}  // namespace traskel::ops::upgrade
