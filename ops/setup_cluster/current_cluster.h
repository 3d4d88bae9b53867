// The running cluster read into a cluster description: the registered hosts
// with their settings and the nodes the cluster model finds on them.
#pragma once

#include <map>
#include <vector>

#include "model/cluster/snapshot.h"
#include "ops/setup_cluster/plan.h"

namespace deploy::setup_cluster {

// Unreachable hosts are printed as failure lines (unless dravikctl or a
// current tar package is missing there) and listed without nodes; a host
// that cannot be reached although nodes were listed on it, or a failing
// describe-node, fails the read. `quiet` leaves out the line on the
// high-availability state.
util::Result<ClusterConfig> GetClusterConfig(const util::ContextPtr& ctx, Env& env, bool quiet);

// The registered host's settings as a description host without nodes.
config::Host getHostConfig(const traskel::system::Host& host);

// The version the first answering host's dravikctl reports; "" for none.
std::string GetDravikServerVersion(const util::ContextPtr& ctx, Env& env);

// Whether the master's redundancy_level is exactly "2".
util::Result<bool> CheckHighAvailability(
    const util::ContextPtr& ctx, Env& env,
    const std::map<HostPtr, std::vector<traskel::cluster::Node>>& nodes_per_host);

}  // namespace deploy::setup_cluster
