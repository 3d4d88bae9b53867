// optimize: runs `dravikctl optimize` on every host that carries leaves and
// sets default_partitions_per_leaf on the master aggregator's host when the
// leaf hosts agree on their core and leaf counts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/cmd/shape.h"
#include "dravikctl/client/args.h"
#include "traskel/cluster/snapshot.h"
#include "traskel/config/env/env.h"
#include "util/core/result.h"
#include "util/pflag_numbers.h"

namespace io {
class API;
}

namespace admin::cmd {

struct OptimizeOptions {
  bool NoNuma = false;
  bool NoPartitionChange = false;
  util::PflagOptionalInt MemoryPercentage;
};

// The plan entry of one host: `dravikctl optimize` with the shared
// arguments (none: the host carries no leaf), and the partition count to
// set there (none: not this host).
struct HostOptimization {
  std::shared_ptr<const dravikctl::client::OptimizeArgs> OptimizeArgs;
  std::optional<int64_t> DefaultPartitionsPerLeaf;
};

// By host ID.
using OptimizePlan = std::map<std::string, HostOptimization>;

// max(1, cores / leaves) when every leaf host has the same core count and
// the same number of leaves; nothing otherwise (or for no hosts).
std::optional<int64_t> ComputeDefaultPartitionsPerLeaf(const std::vector<int64_t>& leaf_counts,
                                                       const std::vector<int64_t>& core_counts);

// Whether every host's memory per leaf lies strictly within 5% of the mean;
// always with fewer than two hosts. Both lists are per host, in one order.
bool IsMemoryAllocUniform(const std::vector<int64_t>& leaf_counts, const std::vector<uint64_t>& host_memory);

// "dravikctl optimize[ --no-numa][ --memory-percentage N]".
std::string MakeOptimizeCommandString(const dravikctl::client::OptimizeArgs& args);

// "dravikctl update-config --set-global --key default_partitions_per_leaf --value N".
std::string PartitionsCommandString(int64_t partitions);

// The plan text with the closing question.
std::string OptimizeCommitMessage(const OptimizePlan& plan);

// What the plan needs to know of a leaf host.
struct LeafHostProbe {
  // The host's core count; an error ends the planning.
  std::function<util::Result<int64_t>(const traskel::system::HostPtr&)> CountCores;
  // The host's total memory in bytes; an error only turns the memory check off.
  std::function<util::Result<uint64_t>(const traskel::system::HostPtr&)> TotalMemory;
};

// The probe over the hosts' current connections.
LeafHostProbe ConnectionProbe(const util::ContextPtr& ctx, traskel::config::Env& env);

// The plan for the cluster of `roles`. Prints the memory warnings through
// `io`; a memory read that fails stops the reads of the other hosts.
util::Result<OptimizePlan> DryOptimize(io::API& io, const LeafHostProbe& probe,
                                       const traskel::cluster::RoleMap& roles,
                                       std::shared_ptr<const dravikctl::client::OptimizeArgs> args,
                                       bool no_partition_change);

Command Optimize(traskel::config::Env& env);

}  // namespace admin::cmd
