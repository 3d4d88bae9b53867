// The running cluster read into a cluster description: the registered hosts
// with their settings and the nodes the cluster model finds on them.
#pragma once

#include <map>
#include <vector>

#include "model/cluster/snapshot.h"
#include "ops/setup_cluster/plan.h"

namespace traskel::ops::setup_cluster {

// Unreachable hosts are printed as failure lines (unless dravikctl or a
// current tar package is missing there) and listed without nodes; a host
// that cannot be reached although nodes were listed on it, or a failing
// describe-node, fails the read. `quiet` leaves out the line on the
// high-availability state.
base::core::Result<ClusterConfig> GetClusterConfig(const base::core::ContextPtr& ctx, Env& env, bool quiet);

// The registered host's settings as a description host without nodes.
cluster_config::Host getHostConfig(const fleet::system::Host& host);

// The version the first answering host's dravikctl reports; "" for none.
std::string GetDravikServerVersion(const base::core::ContextPtr& ctx, Env& env);

// Whether the master's redundancy_level is exactly "2".
base::core::Result<bool> CheckHighAvailability(
    const base::core::ContextPtr& ctx, Env& env,
    const std::map<HostPtr, std::vector<model::cluster::Node>>& nodes_per_host);

}  // namespace traskel::ops::setup_cluster
