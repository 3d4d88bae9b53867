// optimize: runs `dravikctl optimize` on every host that carries leaves and
// sets default_partitions_per_leaf on the master aggregator's host when the
// leaf hosts agree on their core and leaf counts.
#pragma once

#include <string>

#include "base/flags/numbers.h"
#include "model/env/env.h"
#include "ops/optimize/optimize.h"
#include "programs/admin/shape.h"

namespace traskel::programs::admin::topology {

struct OptimizeOptions {
  bool NoNuma = false;
  bool NoPartitionChange = false;
  base::flags::PflagOptionalInt MemoryPercentage;
};

// The engine's planning, as this command's tests and callers know it.
using ops::optimize::ComputeDefaultPartitionsPerLeaf;
using ops::optimize::DryOptimize;
using ops::optimize::HostOptimization;
using ops::optimize::IsMemoryAllocUniform;
using ops::optimize::LeafHostProbe;
using ops::optimize::MakeOptimizeCommandString;
using ops::optimize::OptimizePlan;
using ops::optimize::PartitionsCommandString;

// The plan text with the closing question.
std::string OptimizeCommitMessage(const OptimizePlan& plan);

Command Optimize(model::env::Env& env);

}  // namespace traskel::programs::admin::topology
