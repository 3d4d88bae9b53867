// optimize: runs `dravikctl optimize` on every host that carries leaves and
// sets default_partitions_per_leaf on the master aggregator's host when the
// leaf hosts agree on their core and leaf counts.
#pragma once

#include <string>

#include "base/flags/numbers.h"
#include "model/env/env.h"
#include "ops/optimize/optimize.h"
#include "programs/admin/shape.h"

namespace admin::cmd {

struct OptimizeOptions {
  bool NoNuma = false;
  bool NoPartitionChange = false;
  util::PflagOptionalInt MemoryPercentage;
};

// The engine's planning, as this command's tests and callers know it.
using traskel::cluster::ComputeDefaultPartitionsPerLeaf;
using traskel::cluster::DryOptimize;
using traskel::cluster::HostOptimization;
using traskel::cluster::IsMemoryAllocUniform;
using traskel::cluster::LeafHostProbe;
using traskel::cluster::MakeOptimizeCommandString;
using traskel::cluster::OptimizePlan;
using traskel::cluster::PartitionsCommandString;

// The plan text with the closing question.
std::string OptimizeCommitMessage(const OptimizePlan& plan);

Command Optimize(traskel::config::Env& env);

}  // namespace admin::cmd
