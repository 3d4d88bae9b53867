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
#include "programs/admin/selection.h"
#include "programs/admin/topology/topology.h"

namespace traskel::programs::admin::topology {
namespace {

using fleet::system::HostPtr;
using model::env::Env;
namespace privilege = host::privilege;

// The node's cluster-addressable address.
struct NodeAddress {
  std::string Host;
  // 0 stands for a port that was not given; it is handed on to dravikctl's arguments as it is.
  int64_t Port = 0;
};

// Finds the host on which dravikctl will run. A given name is final: if its lookup fails, that is
// the error, and the search for the master is not tried instead.
base::core::Result<HostPtr> MasterHost(Env& env, const std::string& ctl_host) {
  if (!ctl_host.empty()) {
    auto host = env.Snapshot->LookupHost(ctl_host);
    if (!host.ok()) return base::core::Wrapf(host.error(), "failed to find host {}", ctl_host);
    return host;
  }
  auto host = env.Snapshot->LookupHostByMaster(env.BackgroundCtx);
  if (!host.ok()) return base::core::Wrap(host.error(), "failed to find host with master");
  return host;
}

// With an ID: the node's host (the named one, else the one holding the ID)
// and the port it reports. Without: the flags as given.
base::core::Result<NodeAddress> AddressOf(Env& env, const base::flags::PflagDravikID& dravik_id,
                                          const std::string& host_flag, const base::flags::PflagPort& port) {
  // Without an ID no host is contacted: --host h2 --port 3310 becomes {h2, 3310} directly. This
  // relies on CheckRemoveFlags having refused the case where both the ID and the host are absent,
  // which would give an empty host here.
  if (!dravik_id.IsSet()) return NodeAddress{host_flag, port.Int()};
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  // A given host saves the search for the ID across the cluster and fixes where the ID is
  // described.
  auto host = host_flag.empty() ? env.Snapshot->LookupHostByNode(ctx, dravik_id.ID())
                                : env.Snapshot->LookupHost(host_flag);
  if (!host.ok()) return host.error();
  // This connects to the node's own host, which may differ from the master's. It happens before
  // the confirmation because the plan text must already show the node's port.
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::GroupDravik);
  if (!client.ok()) return client.error();
  db::dravikctl::client::DescribeNodeArgs args;
  args.DravikID = dravik_id.ID();
  // Asks for the port property alone, so Port is the one field of the answer that is used below.
  args.PropertyWrapper.Name = db::dravik::Property::Port;
  auto described = (*client)->DescribeNode(ctx, args);
  // The host is added to the message only when the user named one, for example "failed to get
  // properties of id X from host h2".
  if (!described.ok()) {
    return base::core::Wrapf(described.error(), "failed to get properties of id {}{}", dravik_id.ID(),
                             host_flag.empty() ? "" : " from host " + host_flag);
  }
  // Takes the name from the host record that was found, so the address has a host even when the
  // user gave nothing but an ID.
  return NodeAddress{(*host)->Hostname(), described->Port};
}

// A node named by ID or host, never by ID and port.
base::core::Error CheckRemoveFlags(const std::string& name, const base::flags::PflagDravikID& dravik_id,
                                   const std::string& host, const base::flags::PflagPort& port) {
  // AddressOf needs one of the two to find the node. A port alone is not enough, as it says
  // nothing about the host.
  if (!dravik_id.IsSet() && host.empty()) {
    return base::core::Errorf("{}: --dravik-id or --host is required specify a node to remove", name);
  }
  // With an ID the port is read from the node, so a second one could contradict it. A port of 0
  // reads as not given. An ID together with a host is allowed and limits the lookup to that host.
  if (dravik_id.IsSet() && port.Int() != 0) {
    return base::core::Errorf("{}: --dravik-id and --port cannot be specified together", name);
  }
  return {};
}

// Shows the one planned command and asks for consent. Any error that comes back must end the
// caller before it connects to the master's host, as both callers do.
base::core::Error CommitRun(Env& env, const HostPtr& master, const std::string& command_line) {
  base::text::outline::Tree actions;
  actions.Add(fmt::format("Run '{}'", command_line));
  return env.Io->CommitChanges(base::io::DryRunMessage(
      fmt::format("Traskel will perform the following actions on host {}:", master->Hostname()), actions));
}

base::core::Error RunRemoveAggregator(Env& env, const RemoveAggregatorOptions& o) {
  // Comes before the lookups, the connection to the node and the question, so a refused run has
  // done none of them.
  if (base::core::Error err = RefuseWhileAnotherRunHolds(env)) return err;
  auto master = MasterHost(env, o.CtlHost);
  if (!master.ok()) return master.error();
  auto address = AddressOf(env, o.DravikID, o.AggregatorHost, o.Port);
  if (!address.ok()) return address.error();
  db::dravikctl::client::RemoveAggregatorArgs args{address->Host, address->Port};
  // The text is built from the same args that RemoveAggregator receives below, so what the user
  // confirms matches what is run. Change args only above this line.
  const std::string command_line = "dravikctl " + db::dravikctl::client::RemoveAggregatorLine(args).PlanText();
  if (base::core::Error err = CommitRun(env, *master, command_line)) return err;

  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *master, privilege::GroupDravik);
  if (!client.ok()) return client.error();
  // Progress output is a courtesy: a failure to write it is dropped so that it cannot stop the
  // removal or hide its result.
  env.Io->Spin(fmt::format("Running '{}'", command_line)).Ignore();
  // The spinner is ended as failed before the return, and the client's error goes up unchanged.
  if (base::core::Error err = (*client)->RemoveAggregator(ctx, args)) {
    env.Io->Fail(fmt::format("Failed to run '{}'", command_line)).Ignore();
    return err;
  }
  env.Io->Succeed(fmt::format("Successfully ran '{}'", command_line)).Ignore();
  // The success record is printed only after the removal went through; a failure to print it
  // becomes the command's own error.
  return env.Io->Output(model::outputv1::Success());
}

// Follows the same order as RunRemoveAggregator: refusal, master, address, consent, connection,
// removal. Keep the two in step when changing one.
base::core::Error RunRemoveLeaf(Env& env, const RemoveLeafOptions& o) {
  if (base::core::Error err = RefuseWhileAnotherRunHolds(env)) return err;
  auto master = MasterHost(env, o.CtlHost);
  if (!master.ok()) return master.error();
  auto address = AddressOf(env, o.DravikID, o.LeafHost, o.Port);
  if (!address.ok()) return address.error();
  // Filled by position: host, port, then force. Force therefore shows in the plan line as well as
  // in the call.
  db::dravikctl::client::RemoveLeafArgs args{address->Host, address->Port, o.Force};
  if (base::core::Error err =
          CommitRun(env, *master, "dravikctl " + db::dravikctl::client::RemoveLeafLine(args).PlanText())) {
    return err;
  }

  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *master, privilege::GroupDravik);
  if (!client.ok()) return base::core::Wrapf(client.error(), "failed to connect to host {}", (*master)->Hostname());
  // The progress lines name the bare subcommand; the full line with its arguments appears in the
  // plan above.
  env.Io->Spin("Running 'dravikctl remove-leaf'").Ignore();
  if (base::core::Error err = (*client)->RemoveLeaf(ctx, args)) {
    env.Io->Fail("Failed to run 'dravikctl remove-leaf'").Ignore();
    return err;
  }
  env.Io->Succeed("Successfully ran 'dravikctl remove-leaf'").Ignore();
  return env.Io->Output(model::outputv1::Success());
}

}  // namespace

// Hands MakeCommand three steps: declaring the flags, checking them together, and running. The
// last one keeps a reference to env, so env must outlive the returned Command.
Command RemoveAggregator(Env& env) {
  return cli::MakeCommand<RemoveAggregatorOptions>(
      "remove-aggregator", "Remove an aggregator from the cluster", "",
      [](CLI::App& cmd, RemoveAggregatorOptions& o) {
        AddCtlHostFlag(cmd, o.CtlHost);
        base::flags::AddFlag(cmd, "--dravik-id", o.DravikID, "The dravik-id to remove");
        cmd.add_option("--host", o.AggregatorHost, "The cluster-addressable hostname for the aggregator");
        base::flags::AddFlag(cmd, "--port", o.Port, "The cluster-addressable port for the aggregator");
      },
      [](RemoveAggregatorOptions& o) {
        // The command's name is passed in because the check is shared with remove-leaf and starts
        // its messages with it.
        return CheckRemoveFlags("remove-aggregator", o.DravikID, o.AggregatorHost, o.Port);
      },
      [&env](RemoveAggregatorOptions& o) { return RunRemoveAggregator(env, o); });
}

Command RemoveLeaf(Env& env) {
  return cli::MakeCommand<RemoveLeafOptions>(
      "remove-leaf", "Remove the leaf from the cluster", "",
      [](CLI::App& cmd, RemoveLeafOptions& o) {
        AddCtlHostFlag(cmd, o.CtlHost);
        base::flags::AddFlag(cmd, "--dravik-id", o.DravikID, "The node ID of the leaf node to be removed");
        cmd.add_option("--host", o.LeafHost, "The cluster-addressable hostname for the leaf node");
        base::flags::AddFlag(cmd, "--port", o.Port, "The cluster-addressable port for the leaf node");
        cmd.add_flag("--force", o.Force, "Disable automatic rebalance");
      },
      [](RemoveLeafOptions& o) { return CheckRemoveFlags("remove-leaf", o.DravikID, o.LeafHost, o.Port); },
      [&env](RemoveLeafOptions& o) { return RunRemoveLeaf(env, o); });
}

}  // namespace traskel::programs::admin::topology
