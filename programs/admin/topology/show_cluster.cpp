// show-aggregators, show-leaves and show-cluster: the cluster's topology as
// the master aggregator reports it through dravikctl on its host.
#include <CLI/CLI.hpp>

#include <functional>

#include "db/dravikctl/client/client.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/nodes.h"
#include "programs/admin/nodes.h"

namespace traskel::programs::admin::topology {

using fleet::system::HostPtr;
using model::env::Env;

namespace {

// The host to ask: the named one, else the master aggregator's. `fallback`
// answers when no master is found (none: that is the error).
using Fallback = std::function<base::core::Result<HostPtr>(const base::core::Error& no_master)>;

// A named host that cannot be found is an error even when a fallback exists; the fallback covers
// only the case where no host was named and no master was found.
base::core::Result<HostPtr> TargetHost(Env& env, const std::string& ctl_host, const Fallback& fallback) {
  if (!ctl_host.empty()) {
    base::core::Result<HostPtr> host = env.Snapshot->LookupHost(ctl_host);
    if (!host.ok()) return base::core::Wrapf(host.error(), "failed to find host {}", ctl_host);
    return host;
  }
  base::core::Result<HostPtr> host = env.Snapshot->LookupHostByMaster(env.BackgroundCtx);
  if (host.ok()) return host;
  // The fallback gets the lookup's error unwrapped, so that it can put its own words in front of
  // it.
  if (fallback) return fallback(host.error());
  return base::core::Wrap(host.error(), "failed to find host with master");
}

// The host of a connectable node, for a cluster whose master is not found.
base::core::Result<HostPtr> AnyConnectableNodeHost(Env& env, const base::core::Error& no_master) {
  // The warning goes out before the search, so the user learns that the answer will not come from
  // the master even if the search then fails.
  env.Io->Warn(base::core::Wrap(no_master, "failed to find a host with a Master Aggregator").Message()).Ignore();
  std::vector<model::cluster::Node> nodes;
  // A failure to list the nodes ends the search; it is not treated as an empty cluster.
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(env.BackgroundCtx, &nodes)) {
    return base::core::Wrap(err, "failed to list all nodes in the cluster");
  }
  // The first connectable node in list order wins. If h1's node is not connectable and h2's is, h2
  // is returned. An empty list and a list without a connectable node both end in the error below.
  for (const model::cluster::Node& node : nodes) {
    if (node.IsConnectable) return node.Host;
  }
  return base::core::MakeError("Failed to find a node to connect to");
}

// Runs one topology subcommand on the chosen host and prints its rows.
template <class Row, class Record>
base::core::Error Show(
    Env& env, const std::string& ctl_host, const std::string& subcommand, const Fallback& fallback,
    base::core::Result<std::vector<Row>> (db::dravikctl::client::Client::*call)(const base::core::ContextPtr&),
    std::vector<Row> Record::*rows) {
  // Row and Record are deduced from the two member pointers. The client method and the record's
  // field must share the same row type, so pairing the wrong ones does not compile.
  base::core::Result<HostPtr> host = TargetHost(env, ctl_host, fallback);
  if (!host.ok()) return host.error();
  auto client =
      model::host_selection::ConnectPrivilegeClient(env.BackgroundCtx, env, *host, host::privilege::GroupDravik);
  if (!client.ok()) return client.error();
  env.Io->Spin("Running 'dravikctl " + subcommand + "'").Ignore();
  // The first star unwraps the Result and the second follows the client pointer it holds; the
  // member pointer then picks the method to call.
  base::core::Result<std::vector<Row>> listed = ((**client).*call)(env.BackgroundCtx);
  if (!listed.ok()) {
    env.Io->Fail("Failed to run 'dravikctl " + subcommand + "'").Ignore();
    return listed.error();
  }
  env.Io->Succeed("Successfully ran 'dravikctl " + subcommand + "'").Ignore();
  // The rows go into an otherwise default record, the shape that Output prints. An empty list is
  // no error and is printed as a record without rows.
  Record record;
  record.*rows = *listed;
  return env.Io->Output(record);
}

// The null argument is the step that checks flags against each other; with the single host flag
// there is nothing to compare.
Command ShowCommand(std::string use, std::string short_help, std::function<base::core::Error(ShowOptions&)> run) {
  return cli::MakeCommand<ShowOptions>(
      std::move(use), std::move(short_help), "", [](CLI::App& cmd, ShowOptions& o) { AddCtlHostFlag(cmd, o.CtlHost); },
      nullptr, std::move(run));
}

}  // namespace

// The null fallback makes a missing master an error: the list is asked of the master's host, or of
// the one the user named.
Command ShowAggregators(Env& env) {
  return ShowCommand("show-aggregators", "Query the Master Aggregator for its aggregators", [&env](ShowOptions& o) {
    return Show(env, o.CtlHost, "show-aggregators", nullptr, &db::dravikctl::client::Client::ShowAggregators,
                &model::outputv1::ShowAggregators::Aggregators);
  });
}

Command ShowLeaves(Env& env) {
  return ShowCommand("show-leaves", "Query the Master Aggregator for its leaves", [&env](ShowOptions& o) {
    return Show(env, o.CtlHost, "show-leaves", nullptr, &db::dravikctl::client::Client::ShowLeaves,
                &model::outputv1::ShowLeaves::Leaves);
  });
}

// The one command here with a fallback, so it can still answer while no master is found. Both
// lambdas hold env by reference, and env must outlive the Command.
Command ShowCluster(Env& env) {
  return ShowCommand(
      "show-cluster",
      "Query the Master Aggregator (or any node in the cluster if the Master Aggregator is not "
      "available) for all child aggregator and leaf nodes in the cluster",
      [&env](ShowOptions& o) {
        return Show(
            env, o.CtlHost, "show-cluster",
            [&env](const base::core::Error& no_master) { return AnyConnectableNodeHost(env, no_master); },
            &db::dravikctl::client::Client::ShowCluster, &model::outputv1::ShowCluster::Nodes);
      });
}

}  // namespace traskel::programs::admin::topology
