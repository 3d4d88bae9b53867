/*
 * Defines the optimize command: it binds the flags to an options object, reads the hosts and their
 * roles from the environment, and passes them with the run's settings to the shared optimize
 * routine. The plan comes back through a callback that shows it as text and asks for confirmation.
 * An error at any step ends the command and becomes its result.
 */
#include "programs/admin/topology/optimize.h"

#include <CLI/CLI.hpp>

#include "base/flags/value.h"
#include "fleet/connection_manager/at_privilege.h"
#include "host/privilege/privilege.h"
#include "host/privilege_reason/privilege_reason.h"
#include "model/outputv1/common.h"

namespace traskel::programs::admin::topology {

using fleet::system::HostPtr;
using model::env::Env;

namespace {

constexpr const char* kOptimizeShortHelp =
    "Recommends best practices and optimizes the cluster for maximum performance";

// The two default figures meet at 100 GB. A leaf node with 64 GB gets 57.6 GB, since 90% beats 54
// GB, while one with 200 GB gets 190 GB, since that beats 180 GB.
constexpr const char* kOptimizeLongHelp =
    "Recommends best practices and optimizes the cluster for maximum performance.\n"
    "This command makes or recommends the following best practices:\n"
    "  · By default, if --memory-percentage is not specified, sets maximum_memory to either 90% of "
    "the total RAM available to a leaf node, or to the total RAM available to the leaf node minus "
    "10GB, whichever is greater.\n"
    "  · If --memory-percentage is specified, sets maximum_memory to that percentage of the total "
    "RAM available to a leaf node.\n"
    "  · If there are multiple leaf nodes on the same host, the memory allocation will be divided "
    "evenly among the leaf nodes.\n"
    "  · Queries for the NUMA node count on the host machine. If numactl is installed on the host "
    "machine, optimize will set up NUMA binding based on the number of NUMA nodes on the machine and "
    "the number of leaf nodes created.\n"
    "  · Sets the default_partitions_per_leaf engine variable on each host if the "
    "--no-partition-change flag is NOT specified and if each host has the same number of cores and "
    "the same number of leaf nodes. If these two conditions are met, default_partitions_per_leaf "
    "will be set to either 1 or the number of cores over the number of leaf nodes, whichever is "
    "greater.\n"
    "  · Alerts if memory allocation per leaf node varies across the cluster outside of an "
    "acceptable margin. Memory allocation per leaf node is the host memory divided by the number of "
    "leaf nodes present on that host.\n"
    "  · Recommends that you install new leaf nodes if the number of leaf nodes is less than what is "
    "recommended by the NUMA configuration.\n";

base::core::Error RunOptimize(Env& env, const OptimizeOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  const std::vector<HostPtr> hosts = env.State->Read();
  // Comes before the role query and the run, so an error on a host stops the command before any
  // optimizing starts. The same `hosts` list is used again for the run.
  if (base::core::Error err = fleet::connection_manager::EachHostAtPrivilege(
          ctx, *env.ConnectionManager, *env.Io, hosts,
          {host::privilege::UserDravik, host::privilege_reason::kModifyDravikCnf}, {.LoginsFirst = true})) {
    return err;
  }
  // A plain pointer that the confirmation callback copies. The environment keeps ownership, and
  // `run` is local, so the callback is gone before the manager is.
  base::io::API* io = env.Io.get();
  auto roles = env.Snapshot->GetRoleMap(ctx);
  if (!roles.ok()) return roles.error();

  auto args = std::make_shared<db::dravikctl::client::OptimizeArgs>();
  args->NoNuma = o.NoNuma;
  // Copied only when the user gave the flag. Otherwise the field keeps its initial state, so an
  // absent percentage is not mistaken for a chosen one.
  if (o.MemoryPercentage.IsSet()) args->MemoryPercentage = o.MemoryPercentage.Value();

  ops::optimize::OptimizeRun run;
  run.CheckMemory = true;
  run.NoPartitionChange = o.NoPartitionChange;
  run.NothingToDo = "traskel found nothing to do";
  run.Confirm = [io](const OptimizePlan& plan) { return io->CommitChanges(OptimizeCommitMessage(plan)); };
  run.ShowDravikctlOutput = true;
  run.FailedStepFails = true;
  run.RunAgain = "The other hosts keep their settings. Run the same plenk-admin optimize again to optimize every host.";
  auto outcome = ops::optimize::OptimizeCluster(ctx, *io, env.ConnectionManager, hosts, *roles, args, run);
  if (!outcome.ok()) return outcome.error();
  // Having nothing to do counts as success but returns without the success record, which is
  // written only for the other outcomes.
  if (*outcome == ops::optimize::OptimizeOutcome::kNothingToDo) return {};
  return env.Io->Output(model::outputv1::Success());
}

}  // namespace

// Kept outside the unnamed namespace because the header declares it, which also lets the
// confirmation callback above call it before this definition.
std::string OptimizeCommitMessage(const OptimizePlan& plan) {
  return ops::optimize::OptimizePlanText("traskel will perform the following actions:", plan);
}

Command Optimize(Env& env) {
  return cli::MakeCommand<OptimizeOptions>(
      "optimize", kOptimizeShortHelp, kOptimizeLongHelp,
      [](CLI::App& cmd, OptimizeOptions& o) {
        cmd.add_flag("--no-numa", o.NoNuma, "Do not change NUMA settings on any Quarnel DB nodes");
        cmd.add_flag("--no-partition-change", o.NoPartitionChange, "Do not change partitions on leaves");
        // Unlike the two plain switches, this option records whether it was set, and the run
        // depends on that to tell "not given" from a value.
        base::flags::AddFlag(cmd, "--memory-percentage", o.MemoryPercentage,
                             "The percentage of memory on each host to use for Quarnel DB");
      },
      nullptr, [&env](OptimizeOptions& o) { return RunOptimize(env, o); });
}

}  // namespace traskel::programs::admin::topology
