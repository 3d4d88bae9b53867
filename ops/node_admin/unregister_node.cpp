/*
 * Plans and carries out the removal of nodes from `dravikctl` on their hosts and from the local
 * snapshot. Planning turns the options into a map from host to node IDs and renders it as a tree;
 * the action then works through that same map, one unit of work per host. A unit first calls
 * `dravikctl` and, only if that succeeds, deletes the host's IDs from the snapshot under a mutex
 * shared by the units. The plan has to run before the action, since the action reads only what the
 * plan stored.
 */
#include "ops/node_admin/unregister_node.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/concurrency/done_chan.h"
#include "base/concurrency/worker_pool.h"
#include "db/dravikctl/client/client.h"
#include "model/cluster/snapshot.h"
#include "model/host_selection/connectors.h"
#include "ops/node_admin/delete_node.h"

namespace traskel::ops::node_admin {
namespace {

namespace privilege = host::privilege;
using model::env::Env;

// Fills `unregistration` as well as returning the tree. The modes are tried in a fixed order:
// `All` wins over `AllOnHost`, which wins over the single ID. The listing comes first in each
// mode, so its failure ends the plan even for a single ID.
base::core::Result<base::text::outline::MaybeTree> PlanUnregister(Env& env, const UnregisterNodeOptions& options,
                                                                  model::cluster::HostNodeIDs& unregistration) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<model::cluster::Node> listed;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &listed)) return err;

  if (options.All) {
    for (const model::cluster::Node& node : listed) unregistration[node.Host].push_back(node.DravikID);
  } else if (!options.AllOnHost.empty()) {
    // The lookup makes an unknown hostname an error; a known host without nodes leaves the map
    // empty instead.
    auto host = env.Snapshot->LookupHost(options.AllOnHost);
    if (!host.ok()) return host.error();
    for (const model::cluster::Node& node : listed) {
      if (node.Host->Hostname() == (*host)->Hostname()) {
        unregistration[node.Host].push_back(node.DravikID);
      }
    }
  } else {
    // A given `CtlHost` is taken by its name without a check that the ID is listed there;
    // otherwise the host is found through the node.
    const std::string& id = options.DravikID.ID();
    auto host = options.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, id)
                                        : env.Snapshot->LookupHost(options.CtlHost);
    if (!host.ok()) return host.error();
    unregistration[*host] = {id};
  }

  // With nothing to unregister an empty tree is returned, not a heading without nodes.
  if (unregistration.empty()) return base::text::outline::MaybeTree();
  base::text::outline::Tree plan;
  plan.Add("Traskel is about to unregister the following nodes:");
  plan.Add(NodeIDsByHostTree(unregistration));
  return base::text::outline::MaybeTree(std::move(plan));
}

// Unregisters the IDs of one host in a single call. On failure the snapshot keeps them, so it does
// not forget nodes that `dravikctl` may still know.
base::core::Error UnregisterNodesOnHost(const base::core::ContextPtr& ctx, Env& env, const fleet::system::HostPtr& host,
                                        const std::vector<std::string>& ids, std::mutex& snapshot_mu) {
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::UserDravik);
  if (!client.ok()) return client.error();
  db::dravikctl::client::UnregisterNodeArgs args;
  args.DravikIDs = ids;
  if (base::core::Error err = (*client)->UnregisterNode(ctx, args)) {
    if (err.Is(db::dravikctl::client::ErrDravikctlAPIVersionNotSupported)) {
      return base::core::Wrapf(err, "current version of dravikctl on host {} does not support unregister-node",
                               host->Hostname());
    }
    return err;
  }
  // Taken only after the remote call, so that hosts wait for each other just for the snapshot
  // change and not for the slow part.
  std::lock_guard lock(snapshot_mu);
  for (const std::string& id : ids) env.Snapshot->DeleteNode(id);
  return {};
}

// Hosts in parallel; the first failure cancels the hosts still running or
// waiting and is the result, later failures are dropped.
base::core::Error ParallelUnregisterNodes(Env& env, const model::cluster::HostNodeIDs& unregistration) {
  auto [ctx, cancel] = base::core::WithCancel(env.BackgroundCtx);
  auto snapshot_mu = std::make_shared<std::mutex>();
  base::concurrency::ErrorChan errs;
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& [host, ids] : unregistration) {
    // The unit holds its own copies of the host and IDs and a share of the mutex, so it does not
    // depend on the loop's variables.
    units.push_back([&env, sender = errs.Sender(), snapshot_mu, host, ids](const base::core::ContextPtr& unit_ctx) {
      if (base::core::Error err = UnregisterNodesOnHost(unit_ctx, env, host, ids, *snapshot_mu)) {
        sender->Send(err);
      }
    });
  }
  base::concurrency::DoneChanPtr stop = base::concurrency::NewDoneChan();
  base::concurrency::ParallelDoneChan finished =
      base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units), stop);
  base::core::Error first;
  while (std::optional<base::core::Error> err = errs.channel().Receive(finished.Context())) {
    // Later errors are still received but dropped; the loop ends when the channel has no more to
    // give or the work has finished.
    if (first) continue;
    first = *err;
    stop->Close();
    cancel();
  }
  cancel();
  return first;
}

}  // namespace

base::io::ActionWithPlan UnregisterNodeActionWithPlan(Env& env, UnregisterNodeOptions options) {
  // Shared by the two callbacks: the plan writes the map and the action reads it.
  auto unregistration = std::make_shared<model::cluster::HostNodeIDs>();
  auto opts = std::make_shared<const UnregisterNodeOptions>(std::move(options));
  return base::io::ActionWithPlan(
      [&env, unregistration] {
        if (base::core::Error err = ParallelUnregisterNodes(env, *unregistration)) return err;
        env.Io->Succeed("Successfully unregistered the nodes").Ignore();
        return base::core::Error();
      },
      [&env, unregistration, opts] {
        // The IDs are appended while planning, so a second plan without this would list them
        // twice.
        unregistration->clear();
        return PlanUnregister(env, *opts, *unregistration);
      });
}

}  // namespace traskel::ops::node_admin
