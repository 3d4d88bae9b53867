// Where new leaves go in a highly available cluster: pairs across hosts for
// paired mode, whole hosts per availability group for load-balanced mode.
#pragma once

#include <vector>

#include "ops/setup_cluster/plan.h"

namespace deploy::setup_cluster {

// The leaves in adding order as pairs (the first joins group 1, the second
// group 2) and single leaves that found no partner. No pair shares a host,
// requested groups keep their slot, and hosts with the most leaves left are
// served first.
std::vector<std::vector<ctl::AddLeafArgs>> GetLeafPairs(const std::vector<ctl::AddLeafArgs>& leaves);

// Paired mode needs an even number of leaves, no host with more than half of
// them, and no group asked for by more than half.
util::Error CheckPairingPossibility(const std::vector<ctl::AddLeafArgs>& leaves);

// Reorders `LeavesToAdd` into pairs with their groups set; "some leaves could
// not be paired" when singles remain (the order is still rebuilt).
util::Error sortLeavesForPairedHA(NodeActions& actions);

// Whether a load-balanced placement is possible: the error says why not, and
// whether the user may go on despite it.
struct LoadBalanceCheck {
  bool MayContinue = true;
  util::Error Err;
};
LoadBalanceCheck CheckLoadBalancePossibility(const std::vector<ctl::AddLeafArgs>& leaves,
                                             const std::vector<config::Host>& existing);

// Gives every requested leaf its group, whole hosts per group, and the
// adding order.
util::Error splitLeavesForLoadBalancedHA(NodeActions& actions,
                                         const std::vector<config::Host>& existing);

// The check, the question when the placement is risky (default yes), then
// the split.
util::Error SetLoadBalancedHA(NodeActions& actions, const std::vector<config::Host>& existing,
                              io::API& io);

}  // namespace deploy::setup_cluster
