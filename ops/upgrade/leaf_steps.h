// Detach and attach of the leaves of one availability group around their
// restart in an online upgrade: the detach retries a fixed set of server
// errors with a confirmed, doubling back-off and then waits for the
// promotions on the pair group; the attach retries once after the leaf's
// reprovisioning.
#pragma once

#include "model/cluster/snapshot.h"
#include "ops/upgrade/engine.h"
#include "ops/upgrade/wait_for_changes.h"

namespace traskel::ops::upgrade {

base::core::Error RetryDetachLeaf(const base::core::ContextPtr& ctx, Env& env, const NodeConnector& master,
                                  const model::cluster::Node& leaf);
base::core::Error RetryAttachLeaf(const base::core::ContextPtr& ctx, Env& env, const model::cluster::Node& leaf,
                                  const NodeConnector& master);

class StepDetachLeaves : public Step {
 public:
  explicit StepDetachLeaves(int group) : Group(group) {}
  int Group;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override;
  // Attaches again the leaves this step detached that no later step
  // attached.
  base::core::Error Undo(const base::core::ContextPtr& ctx, Env& env) override;

 private:
  std::vector<model::cluster::Node> detached_;
};

class StepAttachLeaves : public Step {
 public:
  explicit StepAttachLeaves(int group) : Group(group) {}
  int Group;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override;
};

}  // namespace traskel::ops::upgrade
