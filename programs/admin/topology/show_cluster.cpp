// show-aggregators, show-leaves and show-cluster: the cluster's topology as
// the master aggregator reports it through dravikctl on its host.
#include <CLI/CLI.hpp>

#include <functional>

#include "db/dravikctl/client/client.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/nodes.h"
#include "programs/admin/nodes.h"

namespace admin::cmd {

using traskel::config::Env;
using traskel::system::HostPtr;

namespace {

// The host to ask: the named one, else the master aggregator's. `fallback`
// answers when no master is found (none: that is the error).
using Fallback = std::function<util::Result<HostPtr>(const util::Error& no_master)>;

util::Result<HostPtr> TargetHost(Env& env, const std::string& ctl_host, const Fallback& fallback) {
  if (!ctl_host.empty()) {
    util::Result<HostPtr> host = env.Snapshot->LookupHost(ctl_host);
    if (!host.ok()) return util::Wrapf(host.error(), "failed to find host {}", ctl_host);
    return host;
  }
  util::Result<HostPtr> host = env.Snapshot->LookupHostByMaster(env.BackgroundCtx);
  if (host.ok()) return host;
  if (fallback) return fallback(host.error());
  return util::Wrap(host.error(), "failed to find host with master");
}

// The host of a connectable node, for a cluster whose master is not found.
util::Result<HostPtr> AnyConnectableNodeHost(Env& env, const util::Error& no_master) {
  env.Io->Warn(util::Wrap(no_master, "failed to find a host with a Master Aggregator").Message()).Ignore();
  std::vector<traskel::cluster::Node> nodes;
  if (util::Error err = env.Snapshot->ListNodesAllHosts(env.BackgroundCtx, &nodes)) {
    return util::Wrap(err, "failed to list all nodes in the cluster");
  }
  for (const traskel::cluster::Node& node : nodes) {
    if (node.IsConnectable) return node.Host;
  }
  return util::MakeError("Failed to find a node to connect to");
}

// Runs one topology subcommand on the chosen host and prints its rows.
template <class Row, class Record>
util::Error Show(Env& env, const std::string& ctl_host, const std::string& subcommand,
                 const Fallback& fallback,
                 util::Result<std::vector<Row>> (dravikctl::client::Client::*call)(const util::ContextPtr&),
                 std::vector<Row> Record::*rows) {
  util::Result<HostPtr> host = TargetHost(env, ctl_host, fallback);
  if (!host.ok()) return host.error();
  auto client = traskel::host_selection::ConnectPrivilegeClient(env.BackgroundCtx, env, *host,
                                                                traskel::config::privilege::GroupDravik);
  if (!client.ok()) return client.error();
  env.Io->Spin("Running 'dravikctl " + subcommand + "'").Ignore();
  util::Result<std::vector<Row>> listed = ((**client).*call)(env.BackgroundCtx);
  if (!listed.ok()) {
    env.Io->Fail("Failed to run 'dravikctl " + subcommand + "'").Ignore();
    return listed.error();
  }
  env.Io->Succeed("Successfully ran 'dravikctl " + subcommand + "'").Ignore();
  Record record;
  record.*rows = *listed;
  return env.Io->Output(record);
}

Command ShowCommand(std::string use, std::string short_help,
                         std::function<util::Error(ShowOptions&)> run) {
  return MakeCommand<ShowOptions>(
      std::move(use), std::move(short_help), "",
      [](CLI::App& cmd, ShowOptions& o) { AddCtlHostFlag(cmd, o.CtlHost); }, nullptr,
      std::move(run));
}

}  // namespace

Command ShowAggregators(Env& env) {
  return ShowCommand("show-aggregators", "Query the Master Aggregator for its aggregators",
                     [&env](ShowOptions& o) {
                       return Show(env, o.CtlHost, "show-aggregators", nullptr,
                                   &dravikctl::client::Client::ShowAggregators,
                                   &traskel::outputv1::ShowAggregators::Aggregators);
                     });
}

Command ShowLeaves(Env& env) {
  return ShowCommand("show-leaves", "Query the Master Aggregator for its leaves",
                     [&env](ShowOptions& o) {
                       return Show(env, o.CtlHost, "show-leaves", nullptr,
                                   &dravikctl::client::Client::ShowLeaves,
                                   &traskel::outputv1::ShowLeaves::Leaves);
                     });
}

Command ShowCluster(Env& env) {
  return ShowCommand(
      "show-cluster",
      "Query the Master Aggregator (or any node in the cluster if the Master Aggregator is not "
      "available) for all child aggregator and leaf nodes in the cluster",
      [&env](ShowOptions& o) {
        return Show(env, o.CtlHost, "show-cluster",
                    [&env](const util::Error& no_master) { return AnyConnectableNodeHost(env, no_master); },
                    &dravikctl::client::Client::ShowCluster, &traskel::outputv1::ShowCluster::Nodes);
      });
}

}  // namespace admin::cmd
