// Which leaves move to availability group 2 when high availability is
// enabled on a cluster whose leaves all stand in group 1. A pure computation
// over leaf addresses.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"

namespace traskel::db::dravik {

// A leaf's address: the registered host that runs it and its SQL port.
// JSON {"host": ..., "port": ...}.
struct HostPort {
  std::string Host;
  int64_t Port = 0;

  bool operator==(const HostPort&) const = default;
};

base::core::Json ToJson(const HostPort& leaf);
base::core::Error UnmarshalJSON(const base::core::Json& json, HostPort* leaf);

// The leaves to move, in the order in which they are to be removed and added
// back. `leaves` is the caller's order (online leaves by node ID, lowest
// first).
//
// Paired mode (`isLoadBalanced` false; the caller passes an even number of
// leaves): leaves are paired across the two hosts with the most leaves left,
// as long as two hosts are left; of each pair the leaf that comes later in
// `leaves` moves, ordered by the position of the pair's earlier leaf.
//
// Load-balanced mode: whole hosts move, holding between total/3 and total/2
// leaves (as many as possible); with a single host the first half of its
// leaves moves. Fails when no set of whole hosts fits the bounds.
base::core::Result<std::vector<HostPort>> SelectLeavesForAvailabilityGroup2(const std::vector<HostPort>& leaves,
                                                                            bool isLoadBalanced);

// The indexes (descending) of a set of hosts, given their leaf counts, whose
// total is the largest sum in [lowerBound, upperBound] that whole hosts can
// make; among hosts that could equally be chosen the earliest is taken.
// No hosts give an empty set; no reachable sum fails.
base::core::Result<std::vector<size_t>> GetSelectedHostsInds(const std::vector<int64_t>& counts, int64_t lowerBound,
                                                             int64_t upperBound);

}  // namespace traskel::db::dravik
