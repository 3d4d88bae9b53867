/*
 * Plans and runs the tuning of a cluster's leaf hosts and of the partition default on its master
 * hosts. RunOptimize raises privileges, reads which host has which role, and lets DryOptimize
 * build a plan keyed by host ID from core and memory readings. The plan is shown for confirmation
 * before any step runs, and the texts shown come from the same functions that label the steps
 * later. Failures of single node-control calls are collected in StepFailures, so the other hosts
 * still get their turn and the command fails at the end.
 */
#include "admin/cmd/optimize.h"

#include <algorithm>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "dravikctl/client/client.h"
#include "traskel/config/privilege/privilege.h"
#include "traskel/config/connection_manager/at_privilege.h"
#include "traskel/config/privilege_reason/privilege_reason.h"
#include "traskel/outputv1/common.h"
#include "traskel/system/dravikctl_config.h"
#include "util/action_with_plan.h"
#include "util/collections.h"
#include "util/cpu/cpu.h"
#include "util/outline/outline.h"
#include "util/pflag_value.h"
#include "util/textwrap/textwrap.h"
#include "util/virtual_memory/virtual_memory.h"

namespace admin::cmd {

using traskel::config::Env;
using traskel::system::HostPtr;

namespace {

constexpr const char* kOptimizeShortHelp =
    "Recommends best practices and optimizes the cluster for maximum performance";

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

// Used both for the real configuration call and for the command text shown to the user, which
// keeps the two in agreement.
constexpr const char* kPartitionsKey = "default_partitions_per_leaf";

std::string RunText(const std::string& command) { return "Run '" + command + "'"; }

// The node-control client on the host's current connection, which carries
// the escalation made at the start. `connect_err` gets a failure to take the
// connection, the result's error a failure to resolve the paths.
util::Result<std::shared_ptr<dravikctl::client::Client>> ClientOn(Env& env, const HostPtr& host,
                                                                  util::Error* connect_err) {
  auto conn = env.ConnectionManager->Connection(host);
  if (!conn.ok()) {
    *connect_err = conn.error();
    // A null client inside a successful result. Callers must therefore test connect_err before
    // they look at the client.
    return std::shared_ptr<dravikctl::client::Client>();
  }
  auto config = traskel::system::DravikctlConfig(env.BackgroundCtx, **conn, host, env.Io.get(),
                                                 /*resolve_non_tar=*/false);
  if (!config.ok()) return util::Wrap(config.error(), "could not resolve dravikctl paths");
  return std::make_shared<dravikctl::client::Client>(dravikctl::client::New(**conn, *config));
}

// The failures of the node-control calls, reported together once every
// host has had its turn.
struct StepFailures {
  // One line per failed call, in the order the calls were made.
  outline::Tree lines;
  void Add(const std::string& line) { lines.Add(line); }
  // Gives no error when nothing was recorded; otherwise the collected lines become children of one
  // heading.
  util::Error Error() const {
    if (lines.empty()) return {};
    return util::MakeError(
        outline::Tree().Add("optimize did not complete on every host:").Add(lines).Render());
  }
};

std::string FailureLine(const std::string& command, const HostPtr& host, const util::Error& err) {
  return fmt::format("Failed to run '{}' on host {}: {}", command, host->Hostname(), err.Message());
}

// The optimize step of one host; only a failure to resolve the paths ends
// the command.
util::Error RunOptimizeStep(Env& env, const HostPtr& host, const dravikctl::client::OptimizeArgs& args,
                            StepFailures& failures) {
  // Text for messages only. The call itself passes `args` to the client, so a new option has to be
  // added to MakeOptimizeCommandString as well to show up here.
  const std::string command = MakeOptimizeCommandString(args);
  env.Io->Spin(fmt::format("Running '{}' on host {}", command, host->Hostname())).Ignore();
  util::Error connect_err;
  auto client = ClientOn(env, host, &connect_err);
  // Has to come before the check of the client, which is null but not an error when the connection
  // failed.
  if (connect_err) {
    env.Io->Fail(FailureLine(command, host, connect_err)).Ignore();
    // The line is printed at once for the person watching and stored for the error at the end.
    // Returning no error lets the caller go on to the next step or host.
    failures.Add(FailureLine(command, host, connect_err));
    return {};
  }
  if (!client.ok()) return client.error();
  auto messages = (*client)->OptimizeVerbose(env.BackgroundCtx, args);
  if (!messages.ok()) {
    env.Io->Fail(FailureLine(command, host, messages.error())).Ignore();
    failures.Add(FailureLine(command, host, messages.error()));
    return {};
  }
  env.Io->Succeed(fmt::format("Ran '{}' on host {}", command, host->Hostname())).Ignore();
  if (!messages->empty()) {
    const std::string tabs(8, '\t');
    std::string joined;
    for (const std::string& m : *messages) joined += m;
    env.Io->Println(textwrap::Dedent("\n" + tabs + "dravikctl output:\n" + tabs + joined)).Ignore();
  }
  return {};
}

// Sets the partition default on one master host. A failed update is recorded and the run goes on,
// but a failed connection or path lookup is returned and ends the command.
util::Error RunPartitionStep(Env& env, const HostPtr& host, int64_t partitions, StepFailures& failures) {
  const std::string command = PartitionsCommandString(partitions);
  env.Io->Spin(fmt::format("Running '{}' on host {}", command, host->Hostname())).Ignore();
  util::Error connect_err;
  auto client = ClientOn(env, host, &connect_err);
  if (connect_err) return connect_err;
  if (!client.ok()) return client.error();
  dravikctl::client::UpdateConfigArgs args;
  args.Key = kPartitionsKey;
  args.Value = std::to_string(partitions);
  // Corresponds to --set-global in the command text that PartitionsCommandString shows.
  args.Global = true;
  if (util::Error err = (*client)->UpdateConfig(env.BackgroundCtx, args)) {
    env.Io->Fail(FailureLine(command, host, err)).Ignore();
    failures.Add(FailureLine(command, host, err));
    return {};
  }
  env.Io->Succeed(fmt::format("Ran '{}' on host {}", command, host->Hostname())).Ignore();
  return {};
}

util::Error RunOptimize(Env& env, const OptimizeOptions& o) {
  const util::ContextPtr& ctx = env.BackgroundCtx;
  const std::vector<HostPtr> hosts = env.State->Read();
  // Comes before the role map and the probes, so that the connections they and the later steps use
  // already carry the raised privilege. A failure here ends the command before anything is
  // planned.
  if (util::Error err = traskel::config::connection_manager::EachHostAtPrivilege(
          ctx, *env.ConnectionManager, *env.Io, hosts,
          {traskel::config::privilege::UserDravik, traskel::config::privilege_reason::kModifyDravikCnf},
          {.LoginsFirst = true})) {
    return err;
  }
  auto roles = env.Snapshot->GetRoleMap(ctx);
  if (!roles.ok()) return roles.error();

  // One argument object serves the whole cluster: DryOptimize puts the same pointer into the entry
  // of each leaf host.
  auto args = std::make_shared<dravikctl::client::OptimizeArgs>();
  args->NoNuma = o.NoNuma;
  // Left unset when the flag is missing. The command text then has no --memory-percentage, and the
  // choice of memory stays with dravikctl.
  if (o.MemoryPercentage.IsSet()) args->MemoryPercentage = o.MemoryPercentage.Value();

  auto plan = DryOptimize(*env.Io, ConnectionProbe(ctx, env), *roles, args, o.NoPartitionChange);
  if (!plan.ok()) return plan.error();
  // An empty plan means no host has leaves and no master host gets a partition value. It ends as a
  // success without asking for confirmation.
  if (plan->empty()) return env.Io->Println("traskel found nothing to do");
  // The barrier between planning and changing: an error from here, such as a refused plan, returns
  // before the first step.
  if (util::Error err = env.Io->CommitChanges(OptimizeCommitMessage(*plan))) return err;

  StepFailures failures;
  // Walks the registered hosts and looks each one up in the plan, because the steps need the host
  // itself while the plan holds only its ID.
  for (const HostPtr& host : hosts) {
    auto entry = plan->find(host->ID().String());
    if (entry == plan->end()) continue;
    // Either part of an entry can be missing: a leaf host without a master has only the optimize
    // step, a master host without leaves only the partition step. A host with both runs optimize
    // first, as the confirmed message lists it.
    if (entry->second.OptimizeArgs) {
      if (util::Error err = RunOptimizeStep(env, host, *entry->second.OptimizeArgs, failures)) return err;
    }
    if (entry->second.DefaultPartitionsPerLeaf) {
      if (util::Error err = RunPartitionStep(env, host, *entry->second.DefaultPartitionsPerLeaf, failures)) {
        return err;
      }
    }
  }
  // A host whose optimization failed must not read as a success, in JSON
  // output least of all, where the failure lines do not show.
  if (util::Error err = failures.Error()) return err;
  return env.Io->Output(traskel::outputv1::Success());
}

}  // namespace

// Cores per leaf, rounded down and at least 1, provided that all hosts agree on both numbers. Two
// hosts with 16 cores and 2 leaves each give 16 / 2 = 8; with 2 cores and 4 leaves each the
// division gives 0, which becomes 1. Hosts with 1 and 2 leaves give no value, and the partition
// default is then left alone.
std::optional<int64_t> ComputeDefaultPartitionsPerLeaf(const std::vector<int64_t>& leaf_counts,
                                                       const std::vector<int64_t>& core_counts) {
  auto [leaves, leaves_found] = util::FindUniqueInt(leaf_counts);
  auto [cores, cores_found] = util::FindUniqueInt(core_counts);
  // A leaf count of zero is refused here because the next line divides by it.
  if (!leaves_found || !cores_found || leaves == 0) return std::nullopt;
  int64_t partitions = cores / leaves;
  return partitions <= 0 ? 1 : partitions;
}

// Tells whether each host's memory per leaf lies within 5% of the mean. Entry i of both lists must
// describe the same host, and leaf counts must not be zero. Two hosts of 64 GB with 1 and 2 leaves
// give 64 and 32, mean 48 and limits 45.6 to 50.4, so the result is false. Values of 100 and 108
// have mean 104 and limits 98.8 to 109.2, so the result is true.
bool IsMemoryAllocUniform(const std::vector<int64_t>& leaf_counts, const std::vector<uint64_t>& host_memory) {
  const size_t n = std::min(leaf_counts.size(), host_memory.size());
  // With no host or a single one there is nothing to compare; this also keeps the mean from
  // dividing by zero.
  if (n <= 1) return true;
  std::vector<double> allocs(n);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    allocs[i] = static_cast<double>(host_memory[i]) / static_cast<double>(leaf_counts[i]);
    sum += allocs[i];
  }
  const double mean = sum / static_cast<double>(n);
  const double lower = mean * 0.95;
  const double upper = mean * 1.05;
  for (double a : allocs) {
    if (a < lower || a > upper) return false;
  }
  return true;
}

std::string MakeOptimizeCommandString(const dravikctl::client::OptimizeArgs& args) {
  std::string command = "dravikctl optimize";
  if (args.NoNuma) command += " --no-numa";
  if (args.MemoryPercentage) command += " --memory-percentage " + std::to_string(*args.MemoryPercentage);
  return command;
}

std::string PartitionsCommandString(int64_t partitions) {
  return fmt::format("dravikctl update-config --set-global --key {} --value {}", kPartitionsKey, partitions);
}

// Lists the steps under each host's ID in the order RunOptimize performs them, optimize before the
// partition setting.
std::string OptimizeCommitMessage(const OptimizePlan& plan) {
  outline::Tree items;
  for (const auto& [host_id, entry] : plan) {
    outline::Tree steps;
    if (entry.OptimizeArgs) steps.Add(RunText(MakeOptimizeCommandString(*entry.OptimizeArgs)));
    if (entry.DefaultPartitionsPerLeaf) {
      steps.Add(RunText(PartitionsCommandString(*entry.DefaultPartitionsPerLeaf)));
    }
    items.Add("On host " + host_id + ":").Add(steps);
  }
  return util::DryRunMessage("traskel will perform the following actions:", items);
}

// The two functions capture the context and the connection manager by value and do not refer to
// `env` afterwards. Each looks up the host's connection when it is called, not when the probe is
// made.
LeafHostProbe ConnectionProbe(const util::ContextPtr& ctx, Env& env) {
  LeafHostProbe probe;
  auto manager = env.ConnectionManager;
  probe.CountCores = [ctx, manager](const HostPtr& host) -> util::Result<int64_t> {
    auto conn = manager->Connection(host);
    if (!conn.ok()) return conn.error();
    return util::cpu::CountCores(ctx, (*conn)->Commander());
  };
  probe.TotalMemory = [ctx, manager](const HostPtr& host) -> util::Result<uint64_t> {
    auto conn = manager->Connection(host);
    if (!conn.ok()) return conn.error();
    return util::virtual_memory::GetTotalMemory(ctx, (*conn)->Commander());
  };
  return probe;
}

// Builds the plan without changing any host: it reads through `probe` and prints warnings to `io`.
// The three lists grow together, one entry per host with leaves, so that the same index means the
// same host in the calculations below.
util::Result<OptimizePlan> DryOptimize(io::API& io, const LeafHostProbe& probe,
                                       const traskel::cluster::RoleMap& roles,
                                       std::shared_ptr<const dravikctl::client::OptimizeArgs> args,
                                       bool no_partition_change) {
  OptimizePlan plan;
  std::vector<int64_t> leaf_counts;
  std::vector<int64_t> host_cores;
  std::vector<uint64_t> host_memory;
  bool memory_failed = false;

  if (auto leaves = roles.find(dravik::Role::Leaf); leaves != roles.end()) {
    for (const auto& [host, ids] : leaves->second) {
      // A host listed with no leaf IDs gets no optimize step and stays out of the lists, which
      // also keeps a zero divisor away from IsMemoryAllocUniform.
      if (ids.empty()) continue;
      plan[host->ID().String()].OptimizeArgs = args;
      leaf_counts.push_back(static_cast<int64_t>(ids.size()));
      auto cores = probe.CountCores(host);
      // Unlike a failed memory reading, which costs only a warning, a failed core count ends the
      // planning.
      if (!cores.ok()) return cores.error();
      host_cores.push_back(*cores);
      uint64_t memory = 0;
      // After the first failure no more memory is read, since the comparison is already off; the
      // loop goes on because the core counts are still needed.
      if (!memory_failed) {
        auto read = probe.TotalMemory(host);
        if (read.ok()) {
          memory = *read;
        } else {
          io.Println(fmt::format("WARNING: Getting virtual memory for host {} failed. Leaf memory "
                                 "allocation uniformity check will not be performed.",
                                 host->Hostname()))
              .Ignore();
          io.Logf("{}", read.error().Message());
          memory_failed = true;
        }
      }
      // Also runs after a failure, with 0 as a filler, to keep the list in step with leaf_counts.
      // The check of memory_failed below keeps such fillers out of the comparison.
      host_memory.push_back(memory);
    }
  }

  // Only a warning: an uneven cluster still gets its full plan.
  if (!memory_failed && !IsMemoryAllocUniform(leaf_counts, host_memory)) {
    io.Println(
          "WARNING: Cluster is not optimal as there is no uniform optimal memory allocation per leaf. "
          "This is likely due to having a different number of leaves per host, or hosts having "
          "different amounts of memory.")
        .Ignore();
  }

  if (!no_partition_change) {
    if (auto partitions = ComputeDefaultPartitionsPerLeaf(leaf_counts, host_cores)) {
      if (auto masters = roles.find(dravik::Role::Master); masters != roles.end()) {
        // The value is computed from the leaf hosts but set on the master's host. If that host
        // also has leaves, its existing entry gains a second step.
        for (const auto& [host, ids] : masters->second) {
          // An entry made here for a host without leaves has no optimize step.
          plan[host->ID().String()].DefaultPartitionsPerLeaf = *partitions;
        }
      }
    }
  }
  return plan;
}

// The run function keeps a reference to `env`, so the environment must outlive the returned
// command.
Command Optimize(Env& env) {
  return MakeCommand<OptimizeOptions>(
      "optimize", kOptimizeShortHelp, kOptimizeLongHelp,
      [](CLI::App& cmd, OptimizeOptions& o) {
        cmd.add_flag("--no-numa", o.NoNuma, "Do not change NUMA settings on any Quarnel DB nodes");
        cmd.add_flag("--no-partition-change", o.NoPartitionChange, "Do not change partitions on leaves");
        util::AddFlag(cmd, "--memory-percentage", o.MemoryPercentage,
                      "The percentage of memory on each host to use for Quarnel DB");
      },
      nullptr, [&env](OptimizeOptions& o) { return RunOptimize(env, o); });
}

}  // namespace admin::cmd
