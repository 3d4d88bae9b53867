// enable-high-availability: raises the master aggregator's redundancy_level
// from 1 to 2, then removes a chosen half of the leaves and adds them back so
// that they land in availability group 2, and restores redundancy on every
// distributed database. With --precheck-only only the checks run.
//
// The pure steps (splitting, the checks, the choice of the leaves that move
// and the plan text) are declared here so that they can be tested alone.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/core/error.h"
#include "base/core/result.h"
#include "base/flags/text.h"
#include "model/cluster/snapshot.h"
#include "model/env/env.h"
#include "model/outputv1/hosts.h"
#include "model/queries/cluster.h"
#include "programs/admin/shape.h"

namespace traskel::base::io {
class API;
}

namespace traskel::programs::admin::topology {

struct EnableHighAvailabilityOptions {
  std::string User;                   // older dravikctl only
  base::flags::PflagRequiredString Password;  // older dravikctl only
  bool SkipDiskCheck = false;
  bool SkipColocateCheck = false;
  bool LoadBalanced = false;
  bool PreCheckOnly = false;
};

// The registered node of each online leaf, keyed by the leaf's node ID.
using LeafNodes = std::map<std::string, model::cluster::Node>;

// The flag combinations that --precheck-only refuses.
base::core::Error CheckEnableHighAvailabilityFlags(const EnableHighAvailabilityOptions& o);

// The leaves that satisfy `pred` and those that do not, each in input order.
std::pair<std::vector<model::queries::MVNode>, std::vector<model::queries::MVNode>> PartitionLeaves(
    const std::vector<model::queries::MVNode>& leaves, const std::function<bool(const model::queries::MVNode&)>& pred);

// Each online leaf must have at least half of its table memory free.
base::core::Error MemoryCheck(const std::vector<model::queries::MVNode>& leaves);
// Each online leaf must have at least half of its data disk free.
base::core::Error DiskCheck(const std::vector<model::queries::MVNode>& leaves);
// No host may run more than half of the leaves.
base::core::Error ColocateCheck(const std::vector<model::queries::MVNode>& leaves, const LeafNodes& nodes);

// The leaves that move to availability group 2, in removal order. `leaves`
// are the online leaves sorted by node ID; each must be in `nodes`.
base::core::Result<std::vector<model::queries::MVNode>> GetLeavesToRemove(
    const std::vector<model::queries::MVNode>& leaves, const LeafNodes& nodes, bool load_balanced, base::io::API& io);

// The confirmation text of the plan.
std::string EnableHighAvailabilityCommitMessage(const std::vector<model::queries::MVNode>& leaves,
                                                const std::vector<std::string>& databases);

// Runs the checks on the online leaves, in order: memory always; disk unless
// skipped; co-location unless skipped or load-balanced. --precheck-only runs
// them all. Appends each failure's message; returns the number of failures.
int RunLeafChecks(const std::vector<model::queries::MVNode>& leaves, const LeafNodes& nodes,
                  const EnableHighAvailabilityOptions& o, bool load_balanced, std::vector<std::string>& messages);

// The verdict of the precheck from the messages and the number of failed
// checks: "FAIL" for two or more failures, else "WARN" with messages, else
// "PASS".
model::outputv1::CheckHighAvailability PrecheckVerdict(const std::vector<std::string>& messages, int failed_checks);

// Sorts the leaves by node ID read as a decimal integer (0 when it is not one).
void SortLeavesByID(std::vector<model::queries::MVNode>& leaves);

base::core::Error RunEnableHighAvailability(model::env::Env& env, EnableHighAvailabilityOptions& o);

Command EnableHighAvailability(model::env::Env& env);

}  // namespace traskel::programs::admin::topology
