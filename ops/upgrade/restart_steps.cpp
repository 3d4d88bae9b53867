/*
 * Restarts the nodes of a cluster in batches or all at once and waits until they are usable again.
 * Each step picks its nodes in Init, and its Description and Execute rely on that choice, so Init
 * has to run first. Leaves, child aggregators and the master go through UpgradeNodes, which asks,
 * restarts and then waits for local recovery; the whole-cluster step calls RestartJournaled
 * directly and waits for the nodes to be online. The run's journal is the shared state: it holds
 * the stopped nodes until they have started, and the detached leaves until they are attached
 * again.
 */
#include "ops/upgrade/restart_steps.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/io/exit.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "ops/start_stop/start_stop.h"
#include "ops/upgrade/undo_journal.h"

namespace traskel::ops::upgrade {
namespace {

using model::cluster::Node;

model::cluster::RoleMap EmptyRoleMap() {
  return {{db::dravik::Role::Leaf, {}},
          {db::dravik::Role::Aggregator, {}},
          {db::dravik::Role::Master, {}},
          {db::dravik::Role::Unknown, {}}};
}

base::core::Result<std::vector<Node>> ListedNodes(const base::core::ContextPtr& ctx, Env& env) {
  std::vector<Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
  return nodes;
}

std::string NodeAt(const Node& n) { return fmt::format("'{}':{}", n.Host->Hostname(), n.Port); }

// Stops and starts the nodes of `roles`, each written into `journal` (when
// given) before any stops, so that the undo starts again whatever the
// restart left stopped, and out of it once they all started.
base::core::Error RestartJournaled(model::journal::Journal* journal, const base::core::ContextPtr& ctx, Env& env,
                                   const model::cluster::RoleMap& roles, bool disableAutoRestart) {
  std::vector<std::string> ids;
  // The role map goes from role to host to node IDs. All entries are noted before StopCluster
  // runs, since a stop that fails halfway may already have taken some nodes down.
  for (const auto& [role, hosts] : roles) {
    for (const auto& [host, on_host] : hosts) {
      for (const std::string& id : on_host) {
        // A node that cannot be noted could not be undone, so the restart ends here with no node
        // stopped.
        if (base::core::Error err = NoteIn(journal, StoppedNodeEntry(id, host->Hostname()))) return err;
        ids.push_back(id);
      }
    }
  }
  if (base::core::Error err =
          start_stop::StopCluster(ctx, env.Io.get(), env.ConnectionManager.get(), roles, env.Parallelism)) {
    return err;
  }
  if (base::core::Error err = start_stop::StartCluster(ctx, env.Io.get(), env.ConnectionManager.get(), roles,
                                                       env.Parallelism, disableAutoRestart)) {
    return err;
  }
  // Reached only when both the stop and the start succeeded. If the start fails halfway, all the
  // IDs stay noted, those of nodes that did start included.
  for (const std::string& id : ids) {
    if (journal) journal->Done(kStoppedNodeEntry, id).Ignore();
  }
  return {};
}

// Attaches the leaves the run's journal holds as detached (an online run
// that failed before it attached them again), once every node runs: the
// waits and snapshots after the restart see the whole cluster. One that
// does not attach stays in the journal, for the undo.
void AttachWhatTheRunDetached(model::journal::Journal* journal, const base::core::ContextPtr& ctx, Env& env) {
  if (!journal) return;
  std::map<std::string, model::journal::Restorer> restorers;
  for (const model::journal::Entry& entry : journal->Entries()) {
    if (entry.Kind != kDetachedLeafEntry) continue;
    // Built at the first detached leaf found, so a journal without one costs nothing.
    if (restorers.empty()) restorers = Restorers(env);
    env.Io->Spin(fmt::format("Attaching leaf {}", entry.Subject)).Ignore();
    if (base::core::Error err = restorers.at(kDetachedLeafEntry)(ctx, entry)) {
      // An interruption ends the loop without a failure message; this leaf and those after it stay
      // in the journal.
      if (base::io::EndsAsInterrupted(err)) return;
      env.Io->Fail(base::core::Wrapf(err, "Failed to attach leaf {}", entry.Subject).Message()).Ignore();
      continue;
    }
    // Struck out only after the attach succeeded, so that the undo does not miss a leaf that is
    // still detached.
    journal->Done(entry.Kind, entry.Subject).Ignore();
    env.Io->Succeed(fmt::format("Attached leaf {}", entry.Subject)).Ignore();
  }
}

}  // namespace

// The order is confirm, restart, wait. Any error returns at once, so a caller with several batches
// does not touch the next one while this one is not back.
base::core::Error UpgradeNodes(model::journal::Journal* journal, const base::core::ContextPtr& ctx, Env& env,
                               bool disableAutoRestart, const std::vector<Node>& nodes) {
  model::cluster::RoleMap roles = EmptyRoleMap();
  std::vector<std::string> lines;
  for (const Node& n : nodes) lines.push_back(NodeAt(n));
  // Asked before anything is noted or stopped: a refusal leaves both the journal and the nodes as
  // they were.
  if (base::core::Error err = env.Io->MustConfirm(base::io::DryRunMessage(
          "Traskel is about to restart the following nodes:", base::text::outline::OutlineStrings(lines)))) {
    return err;
  }
  // Regroups the flat list into the role, host and ID shape that the stop and start calls take.
  for (const Node& n : nodes) roles[n.Role][n.Host].push_back(n.DravikID);
  if (base::core::Error err = RestartJournaled(journal, ctx, env, roles, disableAutoRestart)) return err;
  // The nodes are awaited one after the other, each with the full time-out of its own: three nodes
  // may take up to three times kLocalRecoveryTimeout. The connectors are made here because the
  // nodes have just been restarted.
  for (const Node& n : nodes) {
    auto conn = model::host_selection::NewNodeConnector(ctx, env, n);
    if (!conn.ok()) return conn.error();
    if (base::core::Error err = WaitForLocalRecovery(ctx, *conn, n.Role, kLocalRecoveryTimeout)) return err;
  }
  env.Io->Println("").Ignore();
  return {};
}

std::string StepUpgradeLeaves::Name() const { return fmt::format("Restart leaves on availability group {}", Group); }

// Lists all the stops before the starts, as the restart does them: the leaves of the group are
// down together, not one by one.
std::optional<std::vector<base::text::outline::Item>> StepUpgradeLeaves::Description() const {
  std::vector<base::text::outline::Item> lines;
  for (const Node& n : leaves_) lines.emplace_back(fmt::format("Stop leaf {}", NodeAt(n)));
  for (const Node& n : leaves_) lines.emplace_back(fmt::format("Start leaf {}", NodeAt(n)));
  return lines;
}

base::core::Error StepUpgradeLeaves::Init(const base::core::ContextPtr& ctx, Env& env) {
  auto nodes = ListedNodes(ctx, env);
  if (!nodes.ok()) return nodes.error();
  for (const Node& n : *nodes) {
    // Both the role and the group must match, so leaves of the other groups keep running during
    // this step.
    if (n.Role == db::dravik::Role::Leaf && n.AvailabilityGroup == Group) leaves_.push_back(n);
  }
  return {};
}

base::core::Error StepUpgradeLeaves::Execute(const base::core::ContextPtr& ctx, Env& env,
                                             base::concurrency::WarningTracker&) {
  env.Io->Println(fmt::format("Restarting leaves on availability group {}", Group)).Ignore();
  return UpgradeNodes(Journaled(), ctx, env, DisableAutoRestart, leaves_);
}

std::vector<std::vector<Node>> StepUpgradeAggregators::splitRestartGroups() const {
  std::vector<std::vector<Node>> groups;
  if (aggs.empty()) return groups;
  // Rounded up so that there are at most two groups: 5 aggregators give size 3 and groups of 3 and
  // 2, while rounding down would give size 2 and three groups. One aggregator gives size 1 and a
  // single group.
  const size_t size = (aggs.size() + 1) / 2;
  for (size_t i = 0; i < aggs.size(); i += size) {
    // The end is cut to the list's length: with 5 aggregators the second slice starts at 3 and
    // ends at 5, not at 6.
    groups.emplace_back(aggs.begin() + static_cast<long>(i), aggs.begin() + static_cast<long>(std::min(aggs.size(), i + size)));
  }
  return groups;
}

std::optional<std::vector<base::text::outline::Item>> StepUpgradeAggregators::Description() const {
  std::vector<base::text::outline::Item> lines;
  for (const auto& group : splitRestartGroups()) {
    for (const Node& n : group) lines.emplace_back(fmt::format("Stop aggregator {}", NodeAt(n)));
    for (const Node& n : group) lines.emplace_back(fmt::format("Start aggregator {}", NodeAt(n)));
  }
  return lines;
}

base::core::Error StepUpgradeAggregators::Init(const base::core::ContextPtr& ctx, Env& env) {
  auto nodes = ListedNodes(ctx, env);
  if (!nodes.ok()) return nodes.error();
  for (const Node& n : *nodes) {
    if (n.Role == db::dravik::Role::Aggregator) aggs.push_back(n);
  }
  return {};
}

base::core::Error StepUpgradeAggregators::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                  base::concurrency::WarningTracker&) {
  env.Io->Println("Restarting child aggregators").Ignore();
  // The second group is stopped only after the first has recovered, so with two or more
  // aggregators some are left running. Each group is confirmed separately.
  for (const auto& group : splitRestartGroups()) {
    if (base::core::Error err = UpgradeNodes(Journaled(), ctx, env, DisableAutoRestart, group)) return err;
  }
  return {};
}

std::optional<std::vector<base::text::outline::Item>> StepUpgradeMaster::Description() const {
  std::vector<base::text::outline::Item> lines;
  // Without a master the list is empty, though still present; Execute is what reports the error.
  if (master_) {
    lines.emplace_back(fmt::format("Stop master aggregator {}", NodeAt(*master_)));
    lines.emplace_back(fmt::format("Start master aggregator {}", NodeAt(*master_)));
  }
  return lines;
}

base::core::Error StepUpgradeMaster::Init(const base::core::ContextPtr& ctx, Env& env) {
  auto nodes = ListedNodes(ctx, env);
  if (!nodes.ok()) return nodes.error();
  for (const Node& n : *nodes) {
    if (n.Role == db::dravik::Role::Master) master_ = n;
  }
  return {};
}

base::core::Error StepUpgradeMaster::Execute(const base::core::ContextPtr& ctx, Env& env,
                                             base::concurrency::WarningTracker&) {
  env.Io->Println("Restarting master aggregator").Ignore();
  if (!master_) return base::core::MakeError("no master aggregator found in this cluster");
  return UpgradeNodes(Journaled(), ctx, env, DisableAutoRestart, {*master_});
}

// A fixed text that does not depend on Init, unlike the descriptions of the other steps.
std::optional<std::vector<base::text::outline::Item>> StepUpgradeCluster::Description() const {
  return std::vector<base::text::outline::Item>{"Stop all nodes", "Start all nodes"};
}

base::core::Error StepUpgradeCluster::Init(const base::core::ContextPtr& ctx, Env& env) {
  auto roles = env.Snapshot->GetRoleMap(ctx);
  if (!roles.ok()) return roles.error();
  roles_ = *roles;
  std::vector<Node> nodes;
  // The error is held back until the nodes that were listed have been sorted, and is returned at
  // the end. A connector that cannot be made returns before it.
  base::core::Error listed = env.Snapshot->ListNodesAllHosts(ctx, &nodes);
  for (const Node& n : nodes) {
    // A node that runs and knows no role is in no cluster: it never answers
    // as a member does after its restart.
    if (n.Role == db::dravik::Role::Unknown && n.ProcessState == db::dravik::ProcessState::Running) {
      const std::string named = fmt::format("{} on {}:{}", n.DravikID, n.Host->Hostname(), n.Port);
      // The text holds ID, host and port, and each such node is named once even if it is listed
      // twice.
      if (std::find(outside_.begin(), outside_.end(), named) == outside_.end()) outside_.push_back(named);
      continue;
    }
    auto conn = model::host_selection::NewNodeConnector(ctx, env, n);
    if (!conn.ok()) return conn.error();
    nodes_.push_back(*conn);
  }
  return listed;
}

base::core::Error StepUpgradeCluster::Execute(const base::core::ContextPtr& ctx, Env& env,
                                              base::concurrency::WarningTracker&) {
  // Works from the role map, not from nodes_, and asks no question of its own. Nodes in outside_
  // are reported below but take no part in the wait.
  if (base::core::Error err = RestartJournaled(Journaled(), ctx, env, roles_, DisableAutoRestart)) return err;
  for (const std::string& node : outside_) {
    env.Io->Println(fmt::format("Node {} is in no cluster: it was restarted, and is not waited for", node)).Ignore();
  }
  env.Io->Spin("Waiting for cluster to come back online").Ignore();
  // Puts the current reason for waiting into the spinner text, so the user sees what the wait is
  // held up by.
  auto waiting_on = [&env](const std::string& why) {
    env.Io->Spin("Waiting for cluster to come back online (" + why + ")").Ignore();
  };
  if (base::core::Error err = WaitForNodesToBeOnline(ctx, nodes_, waiting_on)) {
    return base::core::Wrap(err, "Cluster did not come back online");
  }
  // Has to follow the wait, as the leaves can be attached only once the nodes answer. A leaf that
  // fails to attach is reported but does not fail the step.
  AttachWhatTheRunDetached(Journaled(), ctx, env);
  return {};
}

}  // namespace traskel::ops::upgrade
