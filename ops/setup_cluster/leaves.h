// Where new leaves go in a highly available cluster: pairs across hosts for
// paired mode, whole hosts per availability group for load-balanced mode.
#pragma once

#include <vector>

#include "ops/setup_cluster/plan.h"

namespace traskel::ops::setup_cluster {

// The leaves in adding order as pairs (the first joins group 1, the second
// group 2) and single leaves that found no partner. No pair shares a host,
// requested groups keep their slot, and hosts with the most leaves left are
// served first.
std::vector<std::vector<db::dravikctl::client::AddLeafArgs>> GetLeafPairs(
    const std::vector<db::dravikctl::client::AddLeafArgs>& leaves);

// Paired mode needs an even number of leaves, no host with more than half of
// them, and no group asked for by more than half.
base::core::Error CheckPairingPossibility(const std::vector<db::dravikctl::client::AddLeafArgs>& leaves);

// Reorders `LeavesToAdd` into pairs with their groups set; "some leaves could
// not be paired" when singles remain (the order is still rebuilt).
base::core::Error sortLeavesForPairedHA(NodeActions& actions);

// Whether a load-balanced placement is possible: the error says why not, and
// whether the user may go on despite it.
struct LoadBalanceCheck {
  bool MayContinue = true;
  base::core::Error Err;
};
LoadBalanceCheck CheckLoadBalancePossibility(const std::vector<db::dravikctl::client::AddLeafArgs>& leaves,
                                             const std::vector<cluster_config::Host>& existing);

// Gives every requested leaf its group, whole hosts per group, and the
// adding order.
base::core::Error splitLeavesForLoadBalancedHA(NodeActions& actions, const std::vector<cluster_config::Host>& existing);

// The check, the question when the placement is risky (default yes), then
// the split.
base::core::Error SetLoadBalancedHA(NodeActions& actions, const std::vector<cluster_config::Host>& existing,
                                    base::io::API& io);

}  // namespace traskel::ops::setup_cluster
