// Showing, confirming and carrying out an action plan, stage by stage with
// undo actions, and the final state printed after it.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "model/cluster/snapshot.h"
#include "ops/setup_cluster/plan.h"
#include "ops/setup_cluster/rollback.h"

namespace deploy::setup_cluster {

// The plan text with the node counts after it under the title; "The
// existing cluster matches the requested cluster definition." for an empty
// plan. With `confirm` the user is asked; without, the text is printed.
util::Error CommitActionPlan(Env& env, const ActionPlan& plan, const ClusterConfig& existing, bool confirm);

// The stages in order: the failed stage's error, and the unwinding's error.
RollbackResult ExecuteActionPlan(Env& env, Commander& commander, ActionPlan& plan, bool rollback);

util::Error EnableHA(Env& env, const std::optional<ctl::EnableHighAvailabilityArgs>& args);

// dravikctl optimize on every leaf host, then default_partitions_per_leaf
// on the master's host when all leaf hosts are alike. Every host is tried;
// then the stage fails when a step failed anywhere.
util::Error OptimizeCluster(Env& env, const std::optional<ctl::OptimizeArgs>& args);

// Registered hosts that planning gave the default tar directory keep it in
// the host state: one transaction that sets it on the hosts as the file
// holds them.
util::Error SaveTarInstallDirs(Env& env, const std::vector<HostPtr>& hosts);

// The hosts and nodes of the cluster as two tables.
util::Error PostProcessing(Env& env, const ActionPlan& plan);

// The nodes of every host, listed afresh; a host that cannot be listed
// counts as one without nodes (the reason goes to the log).
std::map<HostPtr, std::vector<traskel::cluster::Node>> GetNodesPerHost(const util::ContextPtr& ctx, Env& env);

}  // namespace deploy::setup_cluster
