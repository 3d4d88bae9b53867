// The planned node unregistration: `dravikctl` on the node's host and the
// tools forget one node, every node of one host or every node of the
// cluster. The nodes themselves are not touched: they stay in the cluster,
// keep running and keep their directories.
#pragma once

#include <string>

#include "base/flags/text.h"
#include "base/io/action_with_plan.h"
#include "model/env/env.h"

namespace traskel::ops::node_admin {

struct UnregisterNodeOptions {
  // Registered hostname whose `dravikctl` unregisters a single ID; empty:
  // the host on which the node is found.
  std::string CtlHost;
  // Node ID or ID prefix.
  base::flags::PflagDravikID DravikID;
  // Every node of every registered host.
  bool All = false;
  // Hostname of a registered host whose nodes are all unregistered.
  std::string AllOnHost;
};

// The plan lists the IDs per host; the action unregisters them, hosts in
// parallel, and stops at the first failing host. `env` must outlive the pair.
base::io::ActionWithPlan UnregisterNodeActionWithPlan(model::env::Env& env, UnregisterNodeOptions options);

}  // namespace traskel::ops::node_admin
