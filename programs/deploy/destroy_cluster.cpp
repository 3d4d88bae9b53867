#include <fmt/format.h>

#include <map>

#include "base/core/interrupt.h"
#include "base/io/exit.h"
#include "base/io/manager.h"
#include "base/proc/signals.h"
#include "model/journal/journal.h"
#include "model/outputv1/common.h"
#include "ops/host_registration/commands.h"
#include "ops/node_admin/delete_node.h"
#include "programs/deploy/commands.h"
#include "programs/deploy/hosts.h"

namespace traskel::programs::deploy {

namespace {

// How long the look at what an interrupted run left may take.
constexpr std::chrono::minutes kLeftLookLimit{2};

// An interrupted destruction has nothing to put back: what it took away is
// gone for good. It says what is still there (read again from the hosts on
// a context of its own) and that the same command finishes it.
base::core::Error DescribeLeft(Env& env, ops::packages::Commands& commands, const DestroyClusterOptions& o,
                               base::proc::UndoContext& undo) {
  base::core::ContextPtr ctx = undo.Begin(kLeftLookLimit);
  const std::vector<HostPtr> hosts = env.State->Read();
  std::vector<std::string> left;
  // Whether every host still has its server: a node listing needs it, so
  // only then does the same command see the rest through.
  bool servers_everywhere = true;
  std::vector<std::string> holding;
  if (!hosts.empty()) {
    env.Io->Spin("Reading what is left on the hosts").Ignore();
    env.Snapshot->ClearCache();
    std::vector<model::cluster::Node> nodes;
    base::core::Error listed = env.Snapshot->ListNodesAllHosts(ctx, &nodes);
    std::map<std::string, std::vector<std::string>> by_host;
    for (const auto& node : nodes) by_host[node.Host->Hostname()].push_back(node.DravikID);
    for (const auto& [host, ids] : by_host) {
      left.push_back(fmt::format("nodes on {}: {}", host, fmt::join(ids, ", ")));
    }
    // Read once the packages are: a host without a server has no dravikctl
    // to list with, and no node that runs.
    bool servers_read = false;
    if (!o.SkipUninstall) {
      auto type = o.ForcePackageFormat.PackageManager();
      if (!type) {
        auto detected = commands.DetectPackageManager(ctx, env, hosts);
        if (detected.ok()) type = *detected;
      }
      if (type) {
        for (const auto& line : PackagesLeft(ctx, env, hosts, *type, &holding)) {
          left.push_back("quarneldb-server on " + line);
        }
        servers_everywhere = holding.size() == hosts.size();
        servers_read = true;
      } else {
        left.push_back("server packages not read: the package format was not found");
      }
    }
    if (listed && !(servers_read && holding.empty())) {
      left.insert(left.begin() + static_cast<std::ptrdiff_t>(by_host.size()), "nodes not listed: " + listed.Message());
    }
    std::vector<std::string> names;
    for (const auto& host : hosts) names.push_back(host->Hostname());
    left.push_back(fmt::format("registered hosts: {}", fmt::join(names, ", ")));
    env.Io->StopSpin();
  }
  if (left.empty()) return base::core::ErrInterrupted;
  std::string note = undo.Abandoned() ? "Interrupted again: the look at what is left was abandoned. "
                                      : "Interrupted: the cluster is destroyed only in part. ";
  note += "What is left:";
  for (const auto& line : left) note += "\n  · " + line;
  if (servers_everywhere) {
    note += "\nRun 'plenk-deploy destroy-cluster' again to finish.";
  } else if (!holding.empty()) {
    // The nodes are gone and some servers with them.
    note += fmt::format("\nRun 'plenk-deploy uninstall --all-versions {}', then "
                        "'plenk-traskel-config unregister-host --all' to finish.",
                        HostFlags(holding));
  } else {
    note += "\nRun 'plenk-traskel-config unregister-host --all' to finish.";
  }
  return base::core::Make<base::core::InterruptedLeaving>(note);
}

}  // namespace

base::core::Error RunDestroyCluster(Env& env, ops::packages::Commands& commands, DestroyClusterOptions& o) {
  // The registration operations; lives as long as the program.
  static ops::host_registration::Commands registration;
  // Every node goes: a run that is changing the cluster (a node it stopped,
  // a leaf it detached) would go on over nodes that are no longer there.
  if (base::core::Error err =
          model::journal::RefuseWhileAnotherRunHolds(*env.Fs, env.JournalDir, env.Paths.StateFilePath)) {
    return err;
  }

  ops::node_admin::DeleteNodeOptions delete_nodes;
  delete_nodes.All = true;
  delete_nodes.Stop = true;
  delete_nodes.SkipRemove = false;
  std::vector<base::io::ActionWithPlan> steps = {ops::node_admin::DeleteNodeActionWithPlan(env, delete_nodes)};
  if (!o.SkipUninstall) {
    UninstallOptions uninstall;
    uninstall.AllVersions = true;
    uninstall.ForcePackageFormat = o.ForcePackageFormat;
    uninstall.All = true;
    // The nodes go only once the plans are confirmed.
    uninstall.IgnoreNodesExistError = true;
    steps.push_back(UninstallActionWithPlan(env, commands, uninstall));
  }
  ops::host_registration::UnregisterHostOptions unregister;
  unregister.All = true;
  unregister.HideUndoActionHelp = true;
  steps.push_back(ops::host_registration::UnregisterHostActionWithPlan(env, registration, unregister));

  // Made when the run starts, so that an interrupt during the look at
  // what is left is heard and abandons it.
  base::proc::UndoContext undo;
  bool confirmed = false;
  base::core::Error err = base::io::MakeCombinedActionWithPlan(steps)
                              .WithWrappedAction([&confirmed](const base::io::Action& destroy) -> base::io::Action {
                                return [&confirmed, destroy] {
                                  confirmed = true;
                                  return destroy();
                                };
                              })
                              .WithMessage("Traskel is about to destroy the cluster:")
                              .WithWarning("This action is irreversible.")
                              .WithQuestion("Would you like to continue?")
                              .WithIOManager(*env.Io)
                              .WithOutputOnSuccess(model::outputv1::Success{})
                              .WithOutputOnNoPlan(model::outputv1::Text("No cluster available"))
                              .CommitAndExecute();
  // An interrupt before the question changed nothing.
  if (!base::io::EndsAsInterrupted(err) || !confirmed) return err;
  return DescribeLeft(env, commands, o, undo);
}

}  // namespace traskel::programs::deploy
