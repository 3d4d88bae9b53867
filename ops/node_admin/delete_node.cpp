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

namespace admin::lowlevel {
namespace {

namespace cluster = traskel::cluster;
namespace privilege = traskel::config::privilege;
using traskel::config::Env;

// Plan state shared with the action.
struct DeleteState {
  std::vector<cluster::Node> removal;
  cluster::HostNodeIDs deletion;
};

struct DeleteNodeResult {
  std::vector<std::string> node_ids;
  util::Error err;
};

bool IsMaster(const cluster::Node& node) { return node.Role == dravik::Role::Master; }

std::string NodeOrNodes(size_t n) { return n == 1 ? "node" : "nodes"; }

void PrintMasterWarning(io::API& io) {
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
dravikctl::client::RemoveLeafArgs RemoveLeafArgsOf(const cluster::Node& node) {
  return {.Host = node.Host->Hostname(), .Port = node.Port};
}

dravikctl::client::RemoveAggregatorArgs RemoveAggregatorArgsOf(const cluster::Node& node) {
  return {.Host = node.Host->Hostname(), .Port = node.Port};
}

outline::Tree RemoveNodeTree(const std::vector<cluster::Node>& removal) {
  outline::Tree tree;
  for (const cluster::Node& node : removal) {
    if (node.Role != dravik::Role::Leaf) continue;
    tree.Add("Run dravikctl " + dravikctl::client::RemoveLeafLine(RemoveLeafArgsOf(node)).PlanText());
  }
  for (const cluster::Node& node : removal) {
    if (node.Role != dravik::Role::Aggregator) continue;
    tree.Add("Run dravikctl " + dravikctl::client::RemoveAggregatorLine(RemoveAggregatorArgsOf(node)).PlanText());
  }
  return tree;
}

outline::Tree DeleteNodeCommitMessage(const DeleteState& state, bool stop) {
  outline::Tree plan;
  outline::Tree removals = RemoveNodeTree(state.removal);
  if (!removals.empty()) {
    plan.Add("Traskel is about to remove the following nodes:");
    plan.Add(std::move(removals));
  }
  plan.Add(stop ? "Traskel is about to stop and then delete the following nodes:"
                : "Traskel is about to delete the following nodes:");
  plan.Add(NodeIDsByHostTree(state.deletion));
  return plan;
}

util::Result<outline::MaybeTree> PlanDelete(Env& env, const DeleteNodeOptions& options,
                                            DeleteState& state) {
  const util::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<cluster::Node> listed;
  if (util::Error err = env.Snapshot->ListNodesAllHosts(ctx, &listed)) return err;

  std::vector<cluster::Node> removal = listed;
  const std::string& id = options.DravikID.ID();
  if (options.All) {
    std::vector<std::string> running;
    for (const cluster::Node& node : listed) {
      state.deletion[node.Host].push_back(node.DravikID);
      if (node.ProcessState != dravik::ProcessState::Stopped) running.push_back(node.DravikID);
    }
    if (!options.Stop && !running.empty()) {
      return util::Errorf(
          "some nodes may still be running: {}\nTo stop the nodes before deleting, use the "
          "argument --stop.",
          fmt::join(running, ", "));
    }
  } else {
    util::Result<traskel::system::HostPtr> host =
        options.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, id)
                                : env.Snapshot->LookupHost(options.CtlHost);
    if (!host.ok()) return host.error();
    state.deletion[*host] = {id};
    auto matching = env.Snapshot->FilterByDravikIDPrefix(listed, id);
    if (!matching.ok()) return matching.error();
    removal = std::move(*matching);
    if (!options.CtlHost.empty()) {
      // Only the named host's dravikctl deletes: a node elsewhere that shares
      // the prefix must stay in the cluster.
      std::erase_if(removal, [&](const cluster::Node& node) {
        return node.Host->Hostname() != (*host)->Hostname();
      });
    }
  }

  if (options.SkipRemove || options.All) {
    removal.clear();
  } else if (std::any_of(removal.begin(), removal.end(), IsMaster)) {
    if (removal.size() < listed.size()) PrintMasterWarning(*env.Io);
    if (removal.size() == 1 || removal.size() == listed.size()) removal.clear();
  }
  // Without a master there is no cluster to take nodes out of.
  if (std::none_of(listed.begin(), listed.end(), IsMaster)) removal.clear();
  state.removal = std::move(removal);

  if (state.deletion.empty()) return outline::MaybeTree();
  return outline::MaybeTree(DeleteNodeCommitMessage(state, options.Stop));
}

util::Error RemoveNodesFromMaster(Env& env, const std::vector<cluster::Node>& removal) {
  const util::ContextPtr& ctx = env.BackgroundCtx;
  auto master_host = env.Snapshot->LookupHostByMaster(ctx);
  if (!master_host.ok()) return util::Wrap(master_host.error(), "Unable to delete nodes from Master");
  auto client = traskel::host_selection::ConnectPrivilegeClient(ctx, env, *master_host, privilege::GroupDravik);
  if (!client.ok()) {
    return util::Wrapf(client.error(), "failed to connect to host {}\n unable to delete nodes from Master",
                       (*master_host)->Hostname());
  }

  util::ErrorChan errs;
  std::vector<util::ParallelWorkUnit> units;
  for (const cluster::Node& node : removal) {
    units.push_back([sender = errs.Sender(), ctl = *client, node](const util::ContextPtr& ctx) {
      if (node.Role == dravik::Role::Leaf) {
        if (ctl->RemoveLeaf(ctx, RemoveLeafArgsOf(node))) {
          sender->Send(util::Errorf("failed to remove Leaf {} from master", node.DravikID));
        }
      } else if (node.Role == dravik::Role::Aggregator) {
        if (ctl->RemoveAggregator(ctx, RemoveAggregatorArgsOf(node))) {
          sender->Send(util::Errorf("failed to remove Aggregator {} from master", node.DravikID));
        }
      }
    });
  }
  std::vector<util::Error> failures = util::CollectAllErrors(
      util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units), util::NewDoneChan()),
      errs);
  if (!failures.empty()) return util::Combine(failures);
  env.Io->Succeed(fmt::format("Successfully removed the {}", NodeOrNodes(removal.size()))).Ignore();
  return {};
}

util::Error ParallelDeleteNodes(Env& env, const DeleteNodeOptions& options,
                                const cluster::HostNodeIDs& deletion) {
  const util::ContextPtr& background = env.BackgroundCtx;
  auto results = std::make_shared<util::Channel<DeleteNodeResult>>();
  std::vector<util::ParallelWorkUnit> units;
  for (const auto& [host, ids] : deletion) {
    units.push_back([&env, results, host, ids, stop = options.Stop](const util::ContextPtr& ctx) {
      DeleteNodeResult result;
      auto client = traskel::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::UserDravik);
      if (!client.ok()) {
        result.err = client.error();
      } else {
        dravikctl::client::DeleteNodeArgs args;
        args.DravikIDs = ids;
        args.Stop = stop;
        result.err = (*client)->DeleteNode(ctx, args);
      }
      if (!result.err) result.node_ids = ids;
      results->Send(std::move(result));
    });
  }
  util::ParallelDoneChan finished = util::ParallelExecuteWithCancel(
      background, env.Parallelism, std::move(units), util::NewDoneChan());

  // Wakes the receive below when the pool ends or the user interrupts.
  auto [either, stop_waiting] = util::WithCancel(background);
  util::Subscription on_finished = finished.Context()->OnDone(stop_waiting);

  std::vector<util::Error> failures;
  while (true) {
    std::optional<DeleteNodeResult> result = results->Receive(either);
    if (result) {
      if (result->err) {
        failures.push_back(result->err);
      } else {
        for (const std::string& id : result->node_ids) env.Snapshot->DeleteNode(id);
      }
      continue;
    }
    if (background->Done()) {
      results->Close();
      env.Io->Fail(fmt::format("aborting ({})", background->Err().Message())).Ignore();
      stop_waiting();
      return background->Err();
    }
    if (finished.Closed()) break;
  }
  stop_waiting();
  return util::Combine(failures);
}

util::Error ExecuteDelete(Env& env, const DeleteNodeOptions& options, const DeleteState& state) {
  if (!state.removal.empty()) {
    if (util::Error err = RemoveNodesFromMaster(env, state.removal)) {
      return util::Wrapf(err,
                         "unable to remove {} from the cluster. If you want to proceed without "
                         "removing re-run the command with --skip-remove flag.",
                         NodeOrNodes(state.removal.size()));
    }
  }
  if (util::Error err = ParallelDeleteNodes(env, options, state.deletion)) return err;
  env.Io->Succeed("Successfully deleted the nodes").Ignore();
  return {};
}

}  // namespace

outline::Tree NodeIDsByHostTree(const cluster::HostNodeIDs& by_host) {
  outline::Tree hosts;
  for (const auto& [host, ids] : by_host) {
    hosts.Add(fmt::format("On host {}:", host->Hostname()));
    hosts.Add(outline::OutlineStrings(ids));
  }
  return hosts;
}

io::ActionWithPlan DeleteNodeActionWithPlan(Env& env, DeleteNodeOptions options) {
  auto state = std::make_shared<DeleteState>();
  auto opts = std::make_shared<const DeleteNodeOptions>(std::move(options));
  return io::ActionWithPlan([&env, state, opts] { return ExecuteDelete(env, *opts, *state); },
                            [&env, state, opts] {
                              *state = DeleteState();
                              return PlanDelete(env, *opts, *state);
                            });
}

}  // namespace admin::lowlevel
