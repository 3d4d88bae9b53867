/*
 * Plans and runs `dravikctl optimize` on the hosts with leaves, and sets the default number of
 * partitions per leaf on the hosts with masters. Planning probes each leaf host for its cores and,
 * if asked, its memory, and yields a map from host ID to the steps due there. After an optional
 * confirmation the hosts are visited one by one, the optimize step before the partition step.
 * Failed `dravikctl` calls are collected while the run goes on, and become one error at the end if
 * the run's settings ask for it. An interrupt is noticed between hosts and reported with the hosts
 * done so far.
 */
#include "ops/optimize/optimize.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/core/collections.h"
#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/io/host_by_host.h"
#include "base/proc/cpu/cpu.h"
#include "base/proc/virtual_memory/virtual_memory.h"
#include "base/text/outline/outline.h"
#include "base/text/textwrap/textwrap.h"
#include "db/dravik/enum_names.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/client/invocation.h"
#include "fleet/system/dravikctl_config.h"

namespace traskel::ops::optimize {

using fleet::connection_manager::ConnectionManager;
using fleet::connection_manager::ConnectionManagerPtr;
using fleet::system::HostPtr;

namespace {

constexpr const char* kPartitionsKey = "default_partitions_per_leaf";

std::string RunText(const std::string& command) { return "Run '" + command + "'"; }

// Both the command shown to the user and the call that is made are built from these arguments, so
// the two cannot drift apart.
db::dravikctl::client::UpdateConfigArgs PartitionsArgs(int64_t partitions) {
  db::dravikctl::client::UpdateConfigArgs args;
  args.Key = kPartitionsKey;
  args.Value = std::to_string(partitions);
  args.Global = true;
  return args;
}

// The node-control client on the host's current connection, which carries
// the escalation made before the run. `connect_err` gets a failure to take
// the connection, the result's error a failure to resolve the paths.
base::core::Result<std::shared_ptr<db::dravikctl::client::Client>> ClientOn(const base::core::ContextPtr& ctx,
                                                                            base::io::API& io,
                                                                            ConnectionManager& manager,
                                                                            const HostPtr& host,
                                                                            base::core::Error* connect_err) {
  // On a connection failure the returned result is ok but holds a null client, so callers must
  // look at `connect_err` before they use it.
  auto conn = manager.Connection(host);
  if (!conn.ok()) {
    *connect_err = conn.error();
    return std::shared_ptr<db::dravikctl::client::Client>();
  }
  auto config = fleet::system::DravikctlConfig(ctx, **conn, host, &io, /*resolve_non_tar=*/false);
  if (!config.ok()) return base::core::Wrap(config.error(), "could not resolve dravikctl paths");
  return std::make_shared<db::dravikctl::client::Client>(db::dravikctl::client::New(**conn, *config));
}

// The steps of one run on the hosts, and the failures of the node-control
// calls, reported together once every host has had its turn.
class Steps {
 public:
  // The context, io, manager and run are kept as references and must outlive this object. The
  // phrases given to `progress_` are the parts of the note shown after an interrupt.
  Steps(const base::core::ContextPtr& ctx, base::io::API& io, ConnectionManager& manager, const OptimizeRun& run)
      : ctx_(ctx),
        io_(io),
        manager_(manager),
        run_(run),
        progress_({"the optimization", "was done", "was under way", "it may be done there", run.RunAgain}) {}

  // Only a failure to resolve the paths ends the run.
  base::core::Error Optimize(const HostPtr& host, const db::dravikctl::client::OptimizeArgs& args) {
    const std::string command = MakeOptimizeCommandString(args);
    Running(command, host);
    base::core::Error connect_err;
    auto client = ClientOn(ctx_, io_, manager_, host, &connect_err);
    // An unreachable host counts as a failed step, and the remaining hosts still get their turn.
    if (connect_err) {
      Failed(command, host, connect_err);
      return {};
    }
    if (!client.ok()) return client.error();
    // Only the verbose call returns the messages of `dravikctl`, so it is used just when they are
    // to be shown.
    if (!run_.ShowDravikctlOutput) {
      if (base::core::Error err = (*client)->Optimize(ctx_, args)) {
        Failed(command, host, err);
      } else {
        Ran(command, host);
      }
      return {};
    }
    auto messages = (*client)->OptimizeVerbose(ctx_, args);
    if (!messages.ok()) {
      Failed(command, host, messages.error());
      return {};
    }
    Ran(command, host);
    if (!messages->empty()) {
      // The heading and the start of the messages get the same indent of eight tabs for `Dedent`
      // to take off. The messages are joined without a separator.
      const std::string tabs(8, '\t');
      std::string joined;
      for (const std::string& m : *messages) joined += m;
      io_.Println(base::text::textwrap::Dedent("\n" + tabs + "dravikctl output:\n" + tabs + joined)).Ignore();
    }
    return {};
  }

  // A failure to take the connection or to resolve the paths ends the run.
  base::core::Error Partitions(const HostPtr& host, int64_t partitions) {
    const std::string command = PartitionsCommandString(partitions);
    Running(command, host);
    base::core::Error connect_err;
    auto client = ClientOn(ctx_, io_, manager_, host, &connect_err);
    // Returned rather than recorded, unlike in the optimize step: a lost connection here ends the
    // run, while a failed configuration call below only counts as a failure.
    if (connect_err) return connect_err;
    if (!client.ok()) return client.error();
    if (base::core::Error err = (*client)->UpdateConfig(ctx_, PartitionsArgs(partitions))) {
      Failed(command, host, err);
    } else {
      Ran(command, host);
    }
    return {};
  }

  // After an interrupt: which hosts the steps changed, and which one they
  // were changing (when the note's last sentence is given).
  base::core::Error Interrupted(const base::core::Error& err) const { return progress_.Interrupted(err, under_way_); }

  // Gives nothing unless the run wants failed steps to fail it; the failures have been printed by
  // then either way. Otherwise one error lists the failures of all the hosts.
  base::core::Error Error() const {
    if (!run_.FailedStepFails || failures_.empty()) return {};
    return base::core::MakeError(
        base::text::outline::Tree().Add("optimize did not complete on every host:").Add(failures_).Render());
  }

 private:
  void Running(const std::string& command, const HostPtr& host) {
    io_.Spin(fmt::format("Running '{}' on host {}", command, host->Hostname())).Ignore();
  }
  void Ran(const std::string& command, const HostPtr& host) {
    io_.Succeed(fmt::format("Ran '{}' on host {}", command, host->Hostname())).Ignore();
    // A host can have two steps, optimize and partitions, but must be noted as done once. Hosts
    // are worked through one after another, so comparing with the last entry is enough.
    const std::vector<std::string>& done = progress_.DoneHosts();
    if (done.empty() || done.back() != host->Hostname()) progress_.Done(host->Hostname());
  }
  void Failed(const std::string& command, const HostPtr& host, const base::core::Error& err) {
    // A step that fails while the context is done is taken as cut by the interrupt. The first such
    // host is kept, and `Interrupted` names it as the one under way.
    if (ctx_->Done() && under_way_.empty()) under_way_ = host->Hostname();
    const std::string line =
        fmt::format("Failed to run '{}' on host {}: {}", command, host->Hostname(), err.Message());
    io_.Fail(line).Ignore();
    // The printed line is also kept, so the final error repeats the same wording.
    failures_.Add(line);
  }

  const base::core::ContextPtr& ctx_;
  base::io::API& io_;
  ConnectionManager& manager_;
  const OptimizeRun& run_;
  base::text::outline::Tree failures_;
  base::io::HostByHost progress_;
  std::string under_way_;  // the host whose step the interrupt cut
};

}  // namespace

// Divides the cores of a host among its leaves, which gives one answer for the cluster only if a
// unique leaf count and a unique core count are found. With 16 cores and 2 leaves the result is 8.
// Otherwise there is no value and the plan gets no partition step.
std::optional<int64_t> ComputeDefaultPartitionsPerLeaf(const std::vector<int64_t>& leaf_counts,
                                                       const std::vector<int64_t>& core_counts) {
  auto [leaves, leaves_found] = base::core::FindUniqueInt(leaf_counts);
  auto [cores, cores_found] = base::core::FindUniqueInt(core_counts);
  // The test for zero leaves protects the division below.
  if (!leaves_found || !cores_found || leaves == 0) return std::nullopt;
  // The division rounds down: 10 cores for 4 leaves give 2. With 2 cores for 4 leaves it gives 0,
  // which is raised to 1.
  int64_t partitions = cores / leaves;
  return partitions <= 0 ? 1 : partitions;
}

// True if the memory per leaf of each host lies within 5% of the mean over the hosts. Two leaves
// per host with 64 and 72 units of memory give 32 and 36, a mean of 34 and bounds of 32.3 and
// 35.7, so the answer is false. With 64 and 66 the shares are 32 and 33, the bounds 30.875 and
// 34.125, and the answer is true.
bool IsMemoryAllocUniform(const std::vector<int64_t>& leaf_counts, const std::vector<uint64_t>& host_memory) {
  // The lists are matched by index, and a surplus in the longer one is ignored. One host or none
  // has nothing to differ from.
  const size_t n = std::min(leaf_counts.size(), host_memory.size());
  if (n <= 1) return true;
  std::vector<double> allocs(n);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    // `DryOptimize` leaves out hosts without leaves, so the counts it passes are at least 1.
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

std::string MakeOptimizeCommandString(const db::dravikctl::client::OptimizeArgs& args) {
  return "dravikctl " + db::dravikctl::client::OptimizeLine(args).RunText();
}

std::string PartitionsCommandString(int64_t partitions) {
  // The global switch first, as this command has always shown it.
  return "dravikctl " + db::dravikctl::client::UpdateConfigLine(PartitionsArgs(partitions)).RunText({"--set-global"});
}

// Lists the steps of a host in the order the run takes them. The hosts follow the order of the
// plan, while the run follows its own host list.
std::string OptimizePlanText(const std::string& title, const OptimizePlan& plan) {
  base::text::outline::Tree items;
  for (const auto& [host_id, entry] : plan) {
    base::text::outline::Tree steps;
    if (entry.OptimizeArgs) steps.Add(RunText(MakeOptimizeCommandString(*entry.OptimizeArgs)));
    if (entry.DefaultPartitionsPerLeaf) {
      steps.Add(RunText(PartitionsCommandString(*entry.DefaultPartitionsPerLeaf)));
    }
    items.Add("On host " + host_id + ":").Add(steps);
  }
  return base::io::DryRunMessage(title, items);
}

// The functions hold their own copies of the context and manager, and take the connection only
// when called. `TotalMemory` stays unset without `memory`, and that is how `DryOptimize` knows to
// skip the memory check.
LeafHostProbe ConnectionProbe(const base::core::ContextPtr& ctx, ConnectionManagerPtr manager, bool memory) {
  LeafHostProbe probe;
  probe.CountCores = [ctx, manager](const HostPtr& host) -> base::core::Result<int64_t> {
    auto conn = manager->Connection(host);
    if (!conn.ok()) return conn.error();
    return base::proc::cpu::CountCores(ctx, (*conn)->Commander());
  };
  if (memory) {
    probe.TotalMemory = [ctx, manager](const HostPtr& host) -> base::core::Result<uint64_t> {
      auto conn = manager->Connection(host);
      if (!conn.ok()) return conn.error();
      return base::proc::virtual_memory::GetTotalMemory(ctx, (*conn)->Commander());
    };
  }
  return probe;
}

// Builds the plan without changing a host; it only probes and may print warnings. `leaf_counts`
// and `host_cores`, and `host_memory` when it is checked, gain one entry per leaf host in the same
// order, so an index means the same host in each.
base::core::Result<OptimizePlan> DryOptimize(base::io::API& io, const LeafHostProbe& probe,
                                             const model::cluster::RoleMap& roles,
                                             std::shared_ptr<const db::dravikctl::client::OptimizeArgs> args,
                                             bool no_partition_change) {
  OptimizePlan plan;
  std::vector<int64_t> leaf_counts;
  std::vector<int64_t> host_cores;
  std::vector<uint64_t> host_memory;
  const bool check_memory = static_cast<bool>(probe.TotalMemory);
  bool memory_failed = false;

  if (auto leaves = roles.find(db::dravik::Role::Leaf); leaves != roles.end()) {
    for (const auto& [host, ids] : leaves->second) {
      // A host listed with no leaves gets no optimize step and must not enter the counts, where
      // its zero would spoil both calculations.
      if (ids.empty()) continue;
      // The entries share one arguments object, so the leaf hosts all get the same command.
      plan[host->ID().String()].OptimizeArgs = args;
      leaf_counts.push_back(static_cast<int64_t>(ids.size()));
      auto cores = probe.CountCores(host);
      // A failed core count ends the planning, whereas a failed memory reading below costs only
      // the uniformity check.
      if (!cores.ok()) return cores.error();
      host_cores.push_back(*cores);
      if (!check_memory) continue;
      uint64_t memory = 0;
      // After the first failure no further host is asked, so the warning appears once. Zeros are
      // stored from then on, and `memory_failed` keeps them out of the uniformity check.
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
      host_memory.push_back(memory);
    }
  }

  // Uneven memory is only a warning; the plan stays as it is.
  if (check_memory && !memory_failed && !IsMemoryAllocUniform(leaf_counts, host_memory)) {
    io.Println(
          "WARNING: Cluster is not optimal as there is no uniform optimal memory allocation per leaf. "
          "This is likely due to having a different number of leaves per host, or hosts having "
          "different amounts of memory.")
        .Ignore();
  }

  if (!no_partition_change) {
    // The number comes from the leaf hosts but is set on the hosts with masters. Without a unique
    // number the optimize steps remain in the plan and only this step is dropped.
    if (auto partitions = ComputeDefaultPartitionsPerLeaf(leaf_counts, host_cores)) {
      if (auto masters = roles.find(db::dravik::Role::Master); masters != roles.end()) {
        for (const auto& [host, ids] : masters->second) {
          // An entry made here for a host without leaves has no optimize step.
          plan[host->ID().String()].DefaultPartitionsPerLeaf = *partitions;
        }
      }
    }
  }
  return plan;
}

// A planning error, an empty plan or an error from `Confirm` returns before the first step, so no
// host has been changed at that point.
base::core::Result<OptimizeOutcome> OptimizeCluster(const base::core::ContextPtr& ctx, base::io::API& io,
                                                    const ConnectionManagerPtr& manager,
                                                    const std::vector<HostPtr>& hosts,
                                                    const model::cluster::RoleMap& roles,
                                                    std::shared_ptr<const db::dravikctl::client::OptimizeArgs> args,
                                                    const OptimizeRun& run) {
  auto plan = DryOptimize(io, ConnectionProbe(ctx, manager, run.CheckMemory), roles, std::move(args),
                          run.NoPartitionChange);
  if (!plan.ok()) return plan.error();
  if (plan->empty()) {
    if (base::core::Error err = io.Println(run.NothingToDo)) return err;
    return OptimizeOutcome::kNothingToDo;
  }
  if (run.Confirm) {
    if (base::core::Error err = run.Confirm(*plan)) return err;
  }
  // The host list decides the order and which hosts are visited: a plan entry whose host is not in
  // `hosts` is not run, and a host without an entry is passed over.
  Steps steps(ctx, io, *manager, run);
  for (const HostPtr& host : hosts) {
    // Once interrupted, no further host is started.
    if (!run.RunAgain.empty() && ctx->Done()) return steps.Interrupted(ctx->Err());
    auto entry = plan->find(host->ID().String());
    if (entry == plan->end()) continue;
    if (entry->second.OptimizeArgs) {
      // An error here means that the `dravikctl` paths could not be resolved. A failed optimize
      // call does not arrive this way, so the partition step of the same host still follows it.
      if (base::core::Error err = steps.Optimize(host, *entry->second.OptimizeArgs)) return err;
    }
    if (entry->second.DefaultPartitionsPerLeaf) {
      if (base::core::Error err = steps.Partitions(host, *entry->second.DefaultPartitionsPerLeaf)) return err;
    }
  }
  // The check in the loop comes before each host, so an interrupt during the last one is seen only
  // here. An empty `RunAgain` turns off both checks, and cancelled steps then count as ordinary
  // failures.
  if (!run.RunAgain.empty() && ctx->Done()) return steps.Interrupted(ctx->Err());
  // A host whose optimization failed must not read as a success, in JSON
  // output least of all, where the failure lines do not show.
  if (base::core::Error err = steps.Error()) return err;
  return OptimizeOutcome::kDone;
}

}  // namespace traskel::ops::optimize
