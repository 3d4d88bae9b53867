// Showing, confirming and carrying out an action plan, stage by stage with
// undo actions, and the final state printed after it.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "model/cluster/snapshot.h"
#include "ops/setup_cluster/plan.h"
#include "ops/setup_cluster/rollback.h"

namespace traskel::ops::setup_cluster {

// The plan text with the node counts after it under the title; "The
// existing cluster matches the requested cluster definition." for an empty
// plan. With `confirm` the user is asked; without, the text is printed.
base::core::Error CommitActionPlan(Env& env, const ActionPlan& plan, const ClusterConfig& existing, bool confirm);

// The stages in order: the failed stage's error, and the unwinding's error.
RollbackResult ExecuteActionPlan(Env& env, Commander& commander, ActionPlan& plan, bool rollback);

base::core::Error EnableHA(Env& env, const std::optional<db::dravikctl::client::EnableHighAvailabilityArgs>& args);

// dravikctl optimize on every leaf host, then default_partitions_per_leaf
// on the master's host when all leaf hosts are alike. Every host is tried;
// then the stage fails when a step failed anywhere.
base::core::Error OptimizeCluster(Env& env, const std::optional<db::dravikctl::client::OptimizeArgs>& args);

// Registered hosts that planning gave the default tar directory keep it in
// the host state: one transaction that sets it on the hosts as the file
// holds them.
base::core::Error SaveTarInstallDirs(Env& env, const std::vector<HostPtr>& hosts);

// The hosts and nodes of the cluster as two tables.
base::core::Error PostProcessing(Env& env, const ActionPlan& plan);

// The nodes of every host, listed afresh; a host that cannot be listed
// counts as one without nodes (the reason goes to the log).
std::map<HostPtr, std::vector<model::cluster::Node>> GetNodesPerHost(const base::core::ContextPtr& ctx, Env& env);

}  // namespace traskel::ops::setup_cluster
