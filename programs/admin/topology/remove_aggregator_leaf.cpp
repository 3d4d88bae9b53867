// remove-aggregator and remove-leaf: the node, named by ID or by its
// cluster-addressable host and port, leaves the cluster through dravikctl on
// the master aggregator's host. The change's connection to that host is made
// only after the confirmation.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/flags/value.h"
#include "base/io/action_with_plan.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/client/invocation.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/common.h"
#include "programs/admin/topology/topology.h"

namespace admin::cmd {
namespace {

using traskel::config::Env;
using traskel::system::HostPtr;
namespace privilege = traskel::config::privilege;

// The node's cluster-addressable address.
struct NodeAddress {
  std::string Host;
  int64_t Port = 0;
};

util::Result<HostPtr> MasterHost(Env& env, const std::string& ctl_host) {
  if (!ctl_host.empty()) {
    auto host = env.Snapshot->LookupHost(ctl_host);
    if (!host.ok()) return util::Wrapf(host.error(), "failed to find host {}", ctl_host);
    return host;
  }
  auto host = env.Snapshot->LookupHostByMaster(env.BackgroundCtx);
  if (!host.ok()) return util::Wrap(host.error(), "failed to find host with master");
  return host;
}

// With an ID: the node's host (the named one, else the one holding the ID)
// and the port it reports. Without: the flags as given.
util::Result<NodeAddress> AddressOf(Env& env, const util::PflagDravikID& dravik_id,
                                    const std::string& host_flag, const util::PflagPort& port) {
  if (!dravik_id.IsSet()) return NodeAddress{host_flag, port.Int()};
  const util::ContextPtr& ctx = env.BackgroundCtx;
  auto host = host_flag.empty() ? env.Snapshot->LookupHostByNode(ctx, dravik_id.ID())
                                : env.Snapshot->LookupHost(host_flag);
  if (!host.ok()) return host.error();
  auto client = traskel::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::GroupDravik);
  if (!client.ok()) return client.error();
  dravikctl::client::DescribeNodeArgs args;
  args.DravikID = dravik_id.ID();
  args.PropertyWrapper.Name = dravik::Property::Port;
  auto described = (*client)->DescribeNode(ctx, args);
  if (!described.ok()) {
    return util::Wrapf(described.error(), "failed to get properties of id {}{}", dravik_id.ID(),
                       host_flag.empty() ? "" : " from host " + host_flag);
  }
  return NodeAddress{(*host)->Hostname(), described->Port};
}

// A node named by ID or host, never by ID and port.
util::Error CheckRemoveFlags(const std::string& name, const util::PflagDravikID& dravik_id,
                             const std::string& host, const util::PflagPort& port) {
  if (!dravik_id.IsSet() && host.empty()) {
    return util::Errorf("{}: --dravik-id or --host is required specify a node to remove", name);
  }
  if (dravik_id.IsSet() && port.Int() != 0) {
    return util::Errorf("{}: --dravik-id and --port cannot be specified together", name);
  }
  return {};
}

util::Error CommitRun(Env& env, const HostPtr& master, const std::string& command_line) {
  outline::Tree actions;
  actions.Add(fmt::format("Run '{}'", command_line));
  return env.Io->CommitChanges(io::DryRunMessage(
      fmt::format("Traskel will perform the following actions on host {}:", master->Hostname()), actions));
}

util::Error RunRemoveAggregator(Env& env, const RemoveAggregatorOptions& o) {
  auto master = MasterHost(env, o.CtlHost);
  if (!master.ok()) return master.error();
  auto address = AddressOf(env, o.DravikID, o.AggregatorHost, o.Port);
  if (!address.ok()) return address.error();
  dravikctl::client::RemoveAggregatorArgs args{address->Host, address->Port};
  const std::string command_line = "dravikctl " + dravikctl::client::RemoveAggregatorLine(args).PlanText();
  if (util::Error err = CommitRun(env, *master, command_line)) return err;

  const util::ContextPtr& ctx = env.BackgroundCtx;
  auto client = traskel::host_selection::ConnectPrivilegeClient(ctx, env, *master, privilege::GroupDravik);
  if (!client.ok()) return client.error();
  env.Io->Spin(fmt::format("Running '{}'", command_line)).Ignore();
  if (util::Error err = (*client)->RemoveAggregator(ctx, args)) {
    env.Io->Fail(fmt::format("Failed to run '{}'", command_line)).Ignore();
    return err;
  }
  env.Io->Succeed(fmt::format("Successfully ran '{}'", command_line)).Ignore();
  return env.Io->Output(traskel::outputv1::Success());
}

util::Error RunRemoveLeaf(Env& env, const RemoveLeafOptions& o) {
  auto master = MasterHost(env, o.CtlHost);
  if (!master.ok()) return master.error();
  auto address = AddressOf(env, o.DravikID, o.LeafHost, o.Port);
  if (!address.ok()) return address.error();
  dravikctl::client::RemoveLeafArgs args{address->Host, address->Port, o.Force};
  if (util::Error err = CommitRun(env, *master, "dravikctl " + dravikctl::client::RemoveLeafLine(args).PlanText())) {
    return err;
  }

  const util::ContextPtr& ctx = env.BackgroundCtx;
  auto client = traskel::host_selection::ConnectPrivilegeClient(ctx, env, *master, privilege::GroupDravik);
  if (!client.ok()) return util::Wrapf(client.error(), "failed to connect to host {}", (*master)->Hostname());
  env.Io->Spin("Running 'dravikctl remove-leaf'").Ignore();
  if (util::Error err = (*client)->RemoveLeaf(ctx, args)) {
    env.Io->Fail("Failed to run 'dravikctl remove-leaf'").Ignore();
    return err;
  }
  env.Io->Succeed("Successfully ran 'dravikctl remove-leaf'").Ignore();
  return env.Io->Output(traskel::outputv1::Success());
}

}  // namespace

Command RemoveAggregator(Env& env) {
  return MakeCommand<RemoveAggregatorOptions>(
      "remove-aggregator", "Remove an aggregator from the cluster", "",
      [](CLI::App& cmd, RemoveAggregatorOptions& o) {
        AddCtlHostFlag(cmd, o.CtlHost);
        util::AddFlag(cmd, "--dravik-id", o.DravikID, "The dravik-id to remove");
        cmd.add_option("--host", o.AggregatorHost, "The cluster-addressable hostname for the aggregator");
        util::AddFlag(cmd, "--port", o.Port, "The cluster-addressable port for the aggregator");
      },
      [](RemoveAggregatorOptions& o) {
        return CheckRemoveFlags("remove-aggregator", o.DravikID, o.AggregatorHost, o.Port);
      },
      [&env](RemoveAggregatorOptions& o) { return RunRemoveAggregator(env, o); });
}

Command RemoveLeaf(Env& env) {
  return MakeCommand<RemoveLeafOptions>(
      "remove-leaf", "Remove the leaf from the cluster", "",
      [](CLI::App& cmd, RemoveLeafOptions& o) {
        AddCtlHostFlag(cmd, o.CtlHost);
        util::AddFlag(cmd, "--dravik-id", o.DravikID, "The node ID of the leaf node to be removed");
        cmd.add_option("--host", o.LeafHost, "The cluster-addressable hostname for the leaf node");
        util::AddFlag(cmd, "--port", o.Port, "The cluster-addressable port for the leaf node");
        cmd.add_flag("--force", o.Force, "Disable automatic rebalance");
      },
      [](RemoveLeafOptions& o) { return CheckRemoveFlags("remove-leaf", o.DravikID, o.LeafHost, o.Port); },
      [&env](RemoveLeafOptions& o) { return RunRemoveLeaf(env, o); });
}

}  // namespace admin::cmd
