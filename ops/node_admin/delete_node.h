// The planned node deletion: one node, the nodes of an ID prefix, or every
// node of the cluster. Leaves and child aggregators leave the cluster through
// the master aggregator first, so that the cluster keeps no dangling members;
// then each host's `dravikctl` deletes (and with `Stop` first stops) its
// nodes, hosts in parallel.
//
// Used by `delete-node`, by the rollback of `create-node` and by
// `destroy-cluster`. One pair is meant for one plan-then-action run: the plan
// fills the state that the action consumes.
#pragma once

#include <string>

#include "base/core/docs.h"
#include "base/flags/text.h"
#include "base/io/action_with_plan.h"
#include "base/text/outline/outline.h"
#include "model/cluster/snapshot.h"
#include "model/env/env.h"

namespace traskel::ops::node_admin {

struct DeleteNodeOptions {
  // Registered hostname whose `dravikctl` deletes a single ID; empty: the
  // host on which the node is found.
  std::string CtlHost;
  // Node ID or ID prefix.
  base::flags::PflagDravikID DravikID;
  // Every node of every registered host.
  bool All = false;
  // Stop each node before deleting it.
  bool Stop = false;
  // Do not take leaves and aggregators out of the cluster first.
  bool SkipRemove = false;
};

// The documentation page named by the warning printed when the master
// aggregator is deleted while other nodes stay.
inline constexpr const char* kAggregatorSetAsMasterURL =
    TRASKEL_DOCS_BASE "/traskel-redir/aggregator-set-as-master";

// The plan lists the removals from the cluster and the deletions per host;
// the action carries them out. `env` must outlive the pair.
base::io::ActionWithPlan DeleteNodeActionWithPlan(model::env::Env& env, DeleteNodeOptions options);

// "On host <hostname>:" per host with its IDs nested below, the plan part
// that deletions and unregistrations share.
base::text::outline::Tree NodeIDsByHostTree(const model::cluster::HostNodeIDs& by_host);

}  // namespace traskel::ops::node_admin
