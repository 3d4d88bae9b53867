// The pre-checks that must pass before an upgrade or a rolling restart
// changes anything. Each adds its problems to the tracker as one group under
// its name and returns no error, so that every check runs; node and host
// failures met on the way are problems of the check.
#pragma once

#include "upgrade_steps/engine.h"

namespace upgrade_steps {

class StepHealthCheck : public Step {
 public:
  explicit StepHealthCheck(bool online) : Online(online) {}
  bool Online;
  std::optional<std::vector<outline::Item>> Description() const override;
  util::Error Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) override;
  std::string Name() const override { return "Cluster health checks"; }
};

class StepCheckNoRebalance : public Step {
 public:
  util::Error Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) override;
  std::string Name() const override { return "Check that there are no pending rebalance operations"; }
};

class StepCheckDurability : public Step {
 public:
  util::Error Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) override;
  std::string Name() const override { return "Check that all nodes have the same transaction_buffer value"; }
};

class StepCheckDR : public Step {
 public:
  util::Error Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) override;
  std::string Name() const override { return "Check that there are no databases replicating across clusters."; }
};

}  // namespace upgrade_steps
