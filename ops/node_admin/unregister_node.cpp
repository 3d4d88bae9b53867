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

namespace admin::lowlevel {
namespace {

namespace cluster = traskel::cluster;
namespace privilege = traskel::config::privilege;
using traskel::config::Env;

util::Result<outline::MaybeTree> PlanUnregister(Env& env, const UnregisterNodeOptions& options,
                                                cluster::HostNodeIDs& unregistration) {
  const util::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<cluster::Node> listed;
  if (util::Error err = env.Snapshot->ListNodesAllHosts(ctx, &listed)) return err;

  if (options.All) {
    for (const cluster::Node& node : listed) unregistration[node.Host].push_back(node.DravikID);
  } else if (!options.AllOnHost.empty()) {
    auto host = env.Snapshot->LookupHost(options.AllOnHost);
    if (!host.ok()) return host.error();
    for (const cluster::Node& node : listed) {
      if (node.Host->Hostname() == (*host)->Hostname()) {
        unregistration[node.Host].push_back(node.DravikID);
      }
    }
  } else {
    const std::string& id = options.DravikID.ID();
    auto host = options.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, id)
                                        : env.Snapshot->LookupHost(options.CtlHost);
    if (!host.ok()) return host.error();
    unregistration[*host] = {id};
  }

  if (unregistration.empty()) return outline::MaybeTree();
  outline::Tree plan;
  plan.Add("Traskel is about to unregister the following nodes:");
  plan.Add(NodeIDsByHostTree(unregistration));
  return outline::MaybeTree(std::move(plan));
}

util::Error UnregisterNodesOnHost(const util::ContextPtr& ctx, Env& env,
                                  const traskel::system::HostPtr& host,
                                  const std::vector<std::string>& ids, std::mutex& snapshot_mu) {
  auto client = traskel::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::UserDravik);
  if (!client.ok()) return client.error();
  dravikctl::client::UnregisterNodeArgs args;
  args.DravikIDs = ids;
  if (util::Error err = (*client)->UnregisterNode(ctx, args)) {
    if (err.Is(dravikctl::client::ErrDravikctlAPIVersionNotSupported)) {
      return util::Wrapf(err, "current version of dravikctl on host {} does not support unregister-node",
                         host->Hostname());
    }
    return err;
  }
  std::lock_guard lock(snapshot_mu);
  for (const std::string& id : ids) env.Snapshot->DeleteNode(id);
  return {};
}

// Hosts in parallel; the first failure cancels the hosts still running or
// waiting and is the result, later failures are dropped.
util::Error ParallelUnregisterNodes(Env& env, const cluster::HostNodeIDs& unregistration) {
  auto [ctx, cancel] = util::WithCancel(env.BackgroundCtx);
  auto snapshot_mu = std::make_shared<std::mutex>();
  util::ErrorChan errs;
  std::vector<util::ParallelWorkUnit> units;
  for (const auto& [host, ids] : unregistration) {
    units.push_back([&env, sender = errs.Sender(), snapshot_mu, host, ids](
                        const util::ContextPtr& unit_ctx) {
      if (util::Error err = UnregisterNodesOnHost(unit_ctx, env, host, ids, *snapshot_mu)) {
        sender->Send(err);
      }
    });
  }
  util::DoneChanPtr stop = util::NewDoneChan();
  util::ParallelDoneChan finished =
      util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units), stop);
  util::Error first;
  while (std::optional<util::Error> err = errs.channel().Receive(finished.Context())) {
    if (first) continue;
    first = *err;
    stop->Close();
    cancel();
  }
  cancel();
  return first;
}

}  // namespace

io::ActionWithPlan UnregisterNodeActionWithPlan(Env& env, UnregisterNodeOptions options) {
  auto unregistration = std::make_shared<cluster::HostNodeIDs>();
  auto opts = std::make_shared<const UnregisterNodeOptions>(std::move(options));
  return io::ActionWithPlan(
      [&env, unregistration] {
        if (util::Error err = ParallelUnregisterNodes(env, *unregistration)) return err;
        env.Io->Succeed("Successfully unregistered the nodes").Ignore();
        return util::Error();
      },
      [&env, unregistration, opts] {
        unregistration->clear();
        return PlanUnregister(env, *opts, *unregistration);
      });
}

}  // namespace admin::lowlevel
