/*
 * Plans and carries out the deletion of nodes through a pair of callbacks that share one
 * DeleteState. PlanDelete reads the snapshot, decides which nodes the master must drop from the
 * cluster and which IDs each host deletes, and renders both as text. ExecuteDelete consumes the
 * same state, so the plan has to run before the action. Removals through the master come first,
 * and a failure there ends the run before a host is asked to delete. Deletions then run in
 * parallel by host, and IDs leave the snapshot as their hosts report success.
 */
#include "ops/node_admin/delete_node.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/concurrency/done_chan.h"
#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/core/errors.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/client/invocation.h"
#include "model/cluster/snapshot.h"
#include "model/host_selection/connectors.h"

namespace traskel::ops::node_admin {
namespace {

namespace privilege = host::privilege;
using model::env::Env;

// Plan state shared with the action.
struct DeleteState {
  // Nodes the master must drop first. Empty when that step does not apply, for instance with
  // SkipRemove or All.
  std::vector<model::cluster::Node> removal;
  // IDs handed to each host's dravikctl. For a single deletion this is the ID as typed, so it may
  // be a prefix.
  model::cluster::HostNodeIDs deletion;
};

// Outcome of one host's deletion. The IDs are filled in only on success, so the receiver can take
// them out of the snapshot as they are.
struct DeleteNodeResult {
  std::vector<std::string> node_ids;
  base::core::Error err;
};

bool IsMaster(const model::cluster::Node& node) { return node.Role == db::dravik::Role::Master; }

std::string NodeOrNodes(size_t n) { return n == 1 ? "node" : "nodes"; }

// Runs while the plan is being made, before anything changes. Output errors are ignored, so a
// failed print does not stop the planning.
void PrintMasterWarning(base::io::API& io) {
  io.Println(
        "You are deleting the Master Aggregator. Reference tables and DDL will not be available "
        "until a new Master Aggregator is bootstrapped.")
      .Ignore();
  io.Println("If you want them to be available bootstrap an existing Child Aggregator as master.")
      .Ignore();
  io.Println(
        "If you do not already have one, create an Aggregator before deleting the Master "
        "Aggregator.")
      .Ignore();
  io.Println(fmt::format("See the following link for reference: {}", kAggregatorSetAsMasterURL))
      .Ignore();
}

// The master's dravikctl takes a node out of the cluster by its host and port.
db::dravikctl::client::RemoveLeafArgs RemoveLeafArgsOf(const model::cluster::Node& node) {
  return {.Host = node.Host->Hostname(), .Port = node.Port};
}

db::dravikctl::client::RemoveAggregatorArgs RemoveAggregatorArgsOf(const model::cluster::Node& node) {
  return {.Host = node.Host->Hostname(), .Port = node.Port};
}

// Lists leaves before aggregators whatever the input order. A master yields no line, matching
// RemoveNodesFromMaster, which issues no call for it. The order is for reading only, since the
// action runs the removals in parallel.
base::text::outline::Tree RemoveNodeTree(const std::vector<model::cluster::Node>& removal) {
  base::text::outline::Tree tree;
  for (const model::cluster::Node& node : removal) {
    if (node.Role != db::dravik::Role::Leaf) continue;
    tree.Add("Run dravikctl " + db::dravikctl::client::RemoveLeafLine(RemoveLeafArgsOf(node)).PlanText());
  }
  for (const model::cluster::Node& node : removal) {
    if (node.Role != db::dravik::Role::Aggregator) continue;
    tree.Add("Run dravikctl " + db::dravikctl::client::RemoveAggregatorLine(RemoveAggregatorArgsOf(node)).PlanText());
  }
  return tree;
}

base::text::outline::Tree DeleteNodeCommitMessage(const DeleteState& state, bool stop) {
  base::text::outline::Tree plan;
  base::text::outline::Tree removals = RemoveNodeTree(state.removal);
  // Without removals the heading is left out too, so the plan starts directly with the deletions.
  if (!removals.empty()) {
    plan.Add("Traskel is about to remove the following nodes:");
    plan.Add(std::move(removals));
  }
  plan.Add(stop ? "Traskel is about to stop and then delete the following nodes:"
                : "Traskel is about to delete the following nodes:");
  plan.Add(NodeIDsByHostTree(state.deletion));
  return plan;
}

// Fills the state for the action and returns the text to confirm. Deletion and removal are worked
// out separately: deletion goes by host and ID, removal needs whole node records because the
// master identifies a node by host and port.
base::core::Result<base::text::outline::MaybeTree> PlanDelete(Env& env, const DeleteNodeOptions& options,
                                                              DeleteState& state) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<model::cluster::Node> listed;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &listed)) return err;

  std::vector<model::cluster::Node> removal = listed;
  const std::string& id = options.DravikID.ID();
  if (options.All) {
    std::vector<std::string> running;
    for (const model::cluster::Node& node : listed) {
      state.deletion[node.Host].push_back(node.DravikID);
      // Any state other than Stopped counts as running, so a node whose state is unclear also
      // blocks a deletion without --stop.
      if (node.ProcessState != db::dravik::ProcessState::Stopped) running.push_back(node.DravikID);
    }
    if (!options.Stop && !running.empty()) {
      return base::core::Errorf(
          "some nodes may still be running: {}\nTo stop the nodes before deleting, use the "
          "argument --stop.",
          fmt::join(running, ", "));
    }
  } else {
    // A named control host is looked up directly; otherwise the node itself has to lead to its
    // host, which fails when a prefix matches nodes on two hosts.
    base::core::Result<fleet::system::HostPtr> host =
        options.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, id) : env.Snapshot->LookupHost(options.CtlHost);
    if (!host.ok()) return host.error();
    // The ID is passed on as typed and resolved by that host's dravikctl: E2LEAF0000 stays
    // E2LEAF0000 and is not expanded to the full ID.
    state.deletion[*host] = {id};
    auto matching = env.Snapshot->FilterByDravikIDPrefix(listed, id);
    if (!matching.ok()) return matching.error();
    removal = std::move(*matching);
    if (!options.CtlHost.empty()) {
      // Only the named host's dravikctl deletes: a node elsewhere that shares
      // the prefix must stay in the cluster.
      std::erase_if(removal,
                    [&](const model::cluster::Node& node) { return node.Host->Hostname() != (*host)->Hostname(); });
    }
  }

  if (options.SkipRemove || options.All) {
    removal.clear();
  } else if (std::any_of(removal.begin(), removal.end(), IsMaster)) {
    // The warning is for a cluster that outlives its master: one match out of five listed nodes
    // prints it, five out of five does not.
    if (removal.size() < listed.size()) PrintMasterWarning(*env.Io);
    // A lone master leaves nothing to remove through it, and when every listed node goes no
    // cluster remains. With a master among three matches out of five the list is kept, and the
    // later steps pass over the master.
    if (removal.size() == 1 || removal.size() == listed.size()) removal.clear();
  }
  // Without a master there is no cluster to take nodes out of.
  if (std::none_of(listed.begin(), listed.end(), IsMaster)) removal.clear();
  state.removal = std::move(removal);

  // Only All can get here with no entry, when no node is listed; the other branch has set one. An
  // empty result means there is no plan.
  if (state.deletion.empty()) return base::text::outline::MaybeTree();
  return base::text::outline::MaybeTree(DeleteNodeCommitMessage(state, options.Stop));
}

// Takes the nodes out through one connection to the master's host, shared by the parallel units.
// It returns only after the failures are collected, so the caller can rely on the outcome before
// deleting.
base::core::Error RemoveNodesFromMaster(Env& env, const std::vector<model::cluster::Node>& removal) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  auto master_host = env.Snapshot->LookupHostByMaster(ctx);
  if (!master_host.ok()) return base::core::Wrap(master_host.error(), "Unable to delete nodes from Master");
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *master_host, privilege::GroupDravik);
  if (!client.ok()) {
    return base::core::Wrapf(client.error(), "failed to connect to host {}\n unable to delete nodes from Master",
                             (*master_host)->Hostname());
  }

  base::concurrency::ErrorChan errs;
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const model::cluster::Node& node : removal) {
    // The node is captured by copy, so the unit does not depend on the loop variable or on the
    // caller's vector.
    units.push_back([sender = errs.Sender(), ctl = *client, node](const base::core::ContextPtr& ctx) {
      if (node.Role == db::dravik::Role::Leaf) {
        if (ctl->RemoveLeaf(ctx, RemoveLeafArgsOf(node))) {
          sender->Send(base::core::Errorf("failed to remove Leaf {} from master", node.DravikID));
        }
      } else if (node.Role == db::dravik::Role::Aggregator) {
        if (ctl->RemoveAggregator(ctx, RemoveAggregatorArgsOf(node))) {
          sender->Send(base::core::Errorf("failed to remove Aggregator {} from master", node.DravikID));
        }
      }
    });
  }
  std::vector<base::core::Error> failures =
      base::concurrency::CollectAllErrors(base::concurrency::ParallelExecuteWithCancel(
                                              ctx, env.Parallelism, std::move(units), base::concurrency::NewDoneChan()),
                                          errs);
  // Removals that succeeded are not undone when another fails, so a failed run can leave some
  // nodes already out of the cluster.
  if (!failures.empty()) return base::core::Combine(failures);
  env.Io->Succeed(fmt::format("Successfully removed the {}", NodeOrNodes(removal.size()))).Ignore();
  return {};
}

// Runs one unit per host and handles the results on the calling thread. One host's failure is
// collected while the results of the others are still processed, and the failures are returned
// combined.
base::core::Error ParallelDeleteNodes(Env& env, const DeleteNodeOptions& options,
                                      const model::cluster::HostNodeIDs& deletion) {
  const base::core::ContextPtr& background = env.BackgroundCtx;
  auto results = std::make_shared<base::core::Channel<DeleteNodeResult>>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& [host, ids] : deletion) {
    // The channel is shared by ownership because an interrupt lets this function return while
    // units may still be running. The environment is captured by reference and must outlive them.
    units.push_back([&env, results, host, ids, stop = options.Stop](const base::core::ContextPtr& ctx) {
      DeleteNodeResult result;
      auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::UserDravik);
      if (!client.ok()) {
        result.err = client.error();
      } else {
        db::dravikctl::client::DeleteNodeArgs args;
        args.DravikIDs = ids;
        args.Stop = stop;
        result.err = (*client)->DeleteNode(ctx, args);
      }
      if (!result.err) result.node_ids = ids;
      results->Send(std::move(result));
    });
  }
  base::concurrency::ParallelDoneChan finished = base::concurrency::ParallelExecuteWithCancel(
      background, env.Parallelism, std::move(units), base::concurrency::NewDoneChan());

  // Wakes the receive below when the pool ends or the user interrupts.
  auto [either, stop_waiting] = base::core::WithCancel(background);
  base::core::Subscription on_finished = finished.Context()->OnDone(stop_waiting);

  std::vector<base::core::Error> failures;
  while (true) {
    // Comes back empty when the wait is cancelled, which happens both at the end of the pool and
    // on an interrupt; the checks below tell the two apart.
    std::optional<DeleteNodeResult> result = results->Receive(either);
    if (result) {
      if (result->err) {
        failures.push_back(result->err);
      } else {
        // Done as each result arrives, so hosts that succeeded are gone from the snapshot even if
        // another host fails or the user interrupts later.
        for (const std::string& id : result->node_ids) env.Snapshot->DeleteNode(id);
      }
      continue;
    }
    // Checked before the end of the pool, so an interrupt is reported as such even when both have
    // happened. Its error is returned in place of the failures gathered so far.
    if (background->Done()) {
      results->Close();
      env.Io->Fail(fmt::format("aborting ({})", background->Err().Message())).Ignore();
      stop_waiting();
      return background->Err();
    }
    if (finished.Closed()) break;
  }
  stop_waiting();
  return base::core::Combine(failures);
}

base::core::Error ExecuteDelete(Env& env, const DeleteNodeOptions& options, const DeleteState& state) {
  // Removal has to come before deletion: once a node is deleted the master would still list it as
  // a member. Returning here leaves the nodes on their hosts, and the message names the flag that
  // skips this step.
  if (!state.removal.empty()) {
    if (base::core::Error err = RemoveNodesFromMaster(env, state.removal)) {
      return base::core::Wrapf(err,
                               "unable to remove {} from the cluster. If you want to proceed without "
                               "removing re-run the command with --skip-remove flag.",
                               NodeOrNodes(state.removal.size()));
    }
  }
  if (base::core::Error err = ParallelDeleteNodes(env, options, state.deletion)) return err;
  env.Io->Succeed("Successfully deleted the nodes").Ignore();
  return {};
}

}  // namespace

base::text::outline::Tree NodeIDsByHostTree(const model::cluster::HostNodeIDs& by_host) {
  base::text::outline::Tree hosts;
  for (const auto& [host, ids] : by_host) {
    // A tree added right after a line is rendered nested below it, so the heading must be added
    // before its IDs.
    hosts.Add(fmt::format("On host {}:", host->Hostname()));
    hosts.Add(base::text::outline::OutlineStrings(ids));
  }
  return hosts;
}

base::io::ActionWithPlan DeleteNodeActionWithPlan(Env& env, DeleteNodeOptions options) {
  // Owned by both callbacks, so it lives as long as either one. The plan resets it first because
  // PlanDelete appends under All; planning twice without the reset would list each node twice.
  auto state = std::make_shared<DeleteState>();
  auto opts = std::make_shared<const DeleteNodeOptions>(std::move(options));
  return base::io::ActionWithPlan([&env, state, opts] { return ExecuteDelete(env, *opts, *state); },
                                  [&env, state, opts] {
                                    *state = DeleteState();
                                    return PlanDelete(env, *opts, *state);
                                  });
}

}  // namespace traskel::ops::node_admin
