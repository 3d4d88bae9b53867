// Cluster optimisation: `dravikctl optimize` on every host that carries
// leaves, and default_partitions_per_leaf set on the master aggregator's
// host when the leaf hosts agree on their core and leaf counts. Planned from
// the cluster's roles, then carried out host by host. plenk-admin's optimize
// and plenk-deploy's set-up both run it; where they differ (texts, the
// memory check, a confirmation, what a failed step means) the run says so
// in its `OptimizeRun`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravikctl/client/args.h"
#include "fleet/connection_manager/connection_manager.h"
#include "fleet/system/host.h"
#include "model/cluster/snapshot.h"

namespace traskel::base::io {
class API;
}

namespace traskel::ops::optimize {

// The plan entry of one host: `dravikctl optimize` with the shared
// arguments (none: the host carries no leaf), and the partition count to
// set there (none: not this host).
struct HostOptimization {
  std::shared_ptr<const db::dravikctl::client::OptimizeArgs> OptimizeArgs;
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
std::string MakeOptimizeCommandString(const db::dravikctl::client::OptimizeArgs& args);

// "dravikctl update-config --set-global --key default_partitions_per_leaf --value N".
std::string PartitionsCommandString(int64_t partitions);

// `title`, then "On host <ID>:" with the host's Run lines, with the closing
// question.
std::string OptimizePlanText(const std::string& title, const OptimizePlan& plan);

// What the plan needs to know of a leaf host.
struct LeafHostProbe {
  // The host's core count; an error ends the planning.
  std::function<base::core::Result<int64_t>(const fleet::system::HostPtr&)> CountCores;
  // The host's total memory in bytes; an error only turns the memory check
  // off. Without it there is no memory check.
  std::function<base::core::Result<uint64_t>(const fleet::system::HostPtr&)> TotalMemory;
};

// The probe over the hosts' current connections; with `memory`, the memory
// check's reads too.
LeafHostProbe ConnectionProbe(const base::core::ContextPtr& ctx,
                              fleet::connection_manager::ConnectionManagerPtr manager, bool memory);

// The plan for the cluster of `roles`. Prints the memory warnings through
// `io`; a memory read that fails stops the reads of the other hosts.
base::core::Result<OptimizePlan> DryOptimize(base::io::API& io, const LeafHostProbe& probe,
                                             const model::cluster::RoleMap& roles,
                                             std::shared_ptr<const db::dravikctl::client::OptimizeArgs> args,
                                             bool no_partition_change);

// How a command runs the optimisation.
struct OptimizeRun {
  // Per-leaf memory warnings before the steps.
  bool CheckMemory = false;
  bool NoPartitionChange = false;
  // Printed when the plan is empty.
  std::string NothingToDo;
  // Asked with the plan before any step; none: the steps run unasked.
  std::function<base::core::Error(const OptimizePlan&)> Confirm;
  // `dravikctl optimize` in its verbose envelope, its messages printed.
  bool ShowDravikctlOutput = false;
  // A step that failed on a host fails the run, with every failure listed,
  // once every host has had its turn; else the failure line is all.
  bool FailedStepFails = false;
  // After an interrupt, the note names the hosts the steps changed and the
  // one they were changing, and ends with this sentence (what the other
  // hosts keep, the command that finishes the run); empty: no note.
  std::string RunAgain;
};

enum class OptimizeOutcome { kNothingToDo, kDone };

// The plan, then its steps on `hosts` in their order. The hosts are
// connected at the privilege the steps need. A failure to take a host's
// connection for its partition step, or to resolve dravikctl's paths, ends
// the run.
base::core::Result<OptimizeOutcome> OptimizeCluster(const base::core::ContextPtr& ctx, base::io::API& io,
                                                    const fleet::connection_manager::ConnectionManagerPtr& manager,
                                                    const std::vector<fleet::system::HostPtr>& hosts,
                                                    const model::cluster::RoleMap& roles,
                                                    std::shared_ptr<const db::dravikctl::client::OptimizeArgs> args,
                                                    const OptimizeRun& run);

}  // namespace traskel::ops::optimize
