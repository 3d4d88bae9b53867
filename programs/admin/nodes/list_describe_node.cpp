// list-nodes and describe-node: read-only views of the nodes that the
// registered hosts report.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>

#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/core/errors.h"
#include "base/core/stream.h"
#include "base/flags/value.h"
#include "base/io/exit.h"
#include "base/text/text_format.h"
#include "db/dravikctl/client/client.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/nodes.h"
#include "programs/admin/nodes.h"
#include "programs/admin/selection.h"

namespace traskel::programs::admin::nodes {

using model::env::Env;

namespace {

// Asks the snapshot for the nodes of all hosts, drops those that a given filter rules out and
// prints the rest as one record. A listing error is reported but does not end the command:
// whatever `nodes` holds by then is still filtered and printed, and the error returned is the one
// from Output.
base::core::Error RunListNodes(Env& env, ListNodesOptions& o) {
  env.Io->Spin("Listing nodes on all hosts").Ignore();
  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(env.BackgroundCtx, &nodes)) {
    env.Io->Fail("Failed to list nodes on all hosts: " + err.Message()).Ignore();
    // Once the context is done, the failure is not repeated on stderr.
    if (!env.BackgroundCtx->Done()) {
      base::io::ReportFailureOnStderr(*env.Io, "Failed to list nodes on all hosts", err);
    }
  }
  model::outputv1::ListNodes record;
  for (const model::cluster::Node& node : nodes) {
    // The filters are joined by "and": a node must pass each one that is given. Role has its own
    // IsSet, while the other two use a reserved value for "no filter".
    if (o.Role.IsSet() && node.Role != o.Role.Role) continue;
    if (o.ProcessState.State != db::dravik::ProcessState::Unspecified && node.ProcessState != o.ProcessState.State) {
      continue;
    }
    // Group 0 means no filter, so a given 0 lists the same nodes as leaving the flag out, and 2
    // keeps only the nodes whose group is 2.
    if (o.AvailabilityGroup != 0 && node.AvailabilityGroup != o.AvailabilityGroup) continue;
    model::outputv1::Node row;
    // Assigns only the base part of the row, so the fields that the output type adds must be
    // filled in separately, as Host is on the next line.
    static_cast<db::dravikctl::outputv1::Node&>(row) = node;
    row.Host = node.Host->Hostname();
    record.Nodes.push_back(std::move(row));
  }
  return env.Io->Output(record);
}

// On success either All is true or a node ID has been accepted, but not both. The run step relies
// on this when it chooses between DescribeAll and DescribeOne.
base::core::Error CheckDescribeNodeFlags(Env& env, DescribeNodeOptions& o) {
  if (o.All && o.DravikID.IsSet()) {
    return base::core::Make<base::core::IncompatibleFlagsError>("describe-node", "--dravik-id", "--all");
  }
  if (!o.All && !o.DravikID.IsSet()) {
    if (!env.Io->IsInteractive()) return base::core::MakeError("--dravik-id or --all is required");
    base::core::Result<std::string> answer =
        env.Io->PromptLoop("Enter the node ID of the target node, or 'all' to describe all nodes");
    if (!answer.ok()) return base::core::Wrap(answer.error(), "cannot get node ID from the console");
    // The answer is compared in lower case, so "ALL" also means all nodes. Other text goes through
    // the same Set, and so the same length rule, as --dravik-id.
    if (base::text::Lower(*answer) == "all") {
      o.All = true;
    } else if (base::core::Error err = o.DravikID.Set(*answer)) {
      return base::core::Wrap(err, "cannot parse node ID");
    }
  }
  // Must come after the prompt, because the answer can turn All on: with --ctl-host h1 and the
  // answer "all", the refusal happens here.
  if (o.All && !o.CtlHost.empty()) {
    return base::core::Make<base::core::IncompatibleFlagsError>("describe-node", "--ctl-host", "--all");
  }
  return base::core::Error();
}

// One node: on the named host, else on the host of the node with that ID
// prefix. The Host property is answered without contacting the host.
base::core::Result<model::outputv1::DescribeNode> DescribeOne(Env& env, const std::string& hostname,
                                                              const std::string& id,
                                                              const db::dravik::PropertyWrapper& property) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  base::core::Result<HostPtr> host =
      hostname.empty() ? env.Snapshot->LookupHostByNode(ctx, id) : env.Snapshot->LookupHost(hostname);
  if (!host.ok()) return host.error();
  model::outputv1::DescribeNode record;
  if (property.Name == db::dravik::Property::Host) {
    record.Node.Only = property;
    record.Host = (*host)->Hostname();
    return record;
  }
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, host::privilege::GroupDravik);
  if (!client.ok()) return client.error();
  db::dravikctl::client::DescribeNodeArgs args;
  args.DravikID = id;
  args.PropertyWrapper = property;
  base::core::Result<db::dravikctl::outputv1::DescribeNode> described = (*client)->DescribeNode(ctx, args);
  if (!described.ok()) return described.error();
  record.Node = *described;
  // Set after the assignment above, which replaces the whole Node and would overwrite it.
  record.Node.Only = property;
  // The host name is added only when no single property was asked for. With another property it
  // stays unset in the record.
  if (property.Name == db::dravik::Property::Unspecified) record.Host = (*host)->Hostname();
  return record;
}

// Describes the nodes in parallel and gathers the outcomes on the calling thread. A node that
// fails does not stop the others: the nodes that worked are printed first, then the errors. Unlike
// in RunListNodes, a failed listing ends the command at once.
base::core::Error DescribeAll(Env& env, const db::dravik::PropertyWrapper& property) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) {
    return base::core::Wrap(err, "cannot get list of all nodes");
  }
  // The snapshot is used by one thread at a time: the units look their host
  // up by name, which runs no command.
  using Described = base::core::Result<model::outputv1::DescribeNode>;
  // Shared, because each unit holds its own reference to the channel in its closure.
  auto results = std::make_shared<base::core::Channel<Described>>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const model::cluster::Node& node : nodes) {
    units.push_back(
        [&env, results, property, hostname = node.Host->Hostname(), id = node.DravikID](const base::core::ContextPtr&) {
          Described described = DescribeOne(env, hostname, id, property);
          // A unit returns nothing, so its error travels through the channel as a value. Adding
          // the node ID here is what lets the error list at the end tell the nodes apart.
          if (!described.ok()) described = base::core::Wrapf(described.error(), "cannot describe node {}", id);
          results->Send(std::move(described));
        });
  }
  auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units),
                                                               base::concurrency::NewDoneChan());
  model::outputv1::DescribeNodeList list;
  std::vector<base::core::Error> errors;
  // Receiving runs alongside the units, not after Wait, so a Send that needs a reader can go on.
  // Nodes are added as their results arrive, so their order can differ from that of the listing.
  while (auto described = results->Receive(finished.Context())) {
    if (described->ok()) {
      list.Nodes.push_back(**described);
    } else {
      errors.push_back(described->error());
    }
  }
  // Waits before closing, so that no unit still has a Send ahead of it when the channel closes.
  finished.Wait();
  results->Close();
  // A failed output joins the node errors. With 5 nodes of which 2 fail, the list holds 3, two
  // messages follow, and the command still ends in an error.
  if (base::core::Error err = env.Io->Output(list)) errors.push_back(err);
  if (errors.empty()) return base::core::Error();
  env.Io->Println("Errors occurred during execution:").Ignore();
  for (const base::core::Error& err : errors) env.Io->Println(err.Message()).Ignore();
  return base::core::MakeError("failed to describe nodes");
}

}  // namespace

Command ListNodes(Env& env) {
  return cli::MakeCommand<ListNodesOptions>(
      "list-nodes", "List Quarnel DB Nodes", "",
      [](CLI::App& cmd, ListNodesOptions& o) {
        AddRoleFlag(cmd, o.Role);
        base::flags::AddFlag(cmd, "-p,--process-state", o.ProcessState.Flag,
                             "Filter the nodes using this process state");
        cmd.add_option("--availability-group", o.AvailabilityGroup,
                       "Filter for online leaf nodes in the provided availability group");
        cmd.add_flag("-q,--quiet", o.Quiet, "Only output nodes with matching node IDs");
      },
      [&env](ListNodesOptions& o) -> base::core::Error {
        // Quiet is turned into an output format here, and RunListNodes never looks at the flag.
        // JSON is a format too, and setting the quiet one would replace it, so the pair is
        // refused.
        if (!o.Quiet) return base::core::Error();
        if (env.Io->GetFormat() == base::io::output::JSONFormat) {
          return base::core::Make<base::core::IncompatibleFlagsError>("list-nodes", "--quiet/-q", "--json/-j");
        }
        env.Io->SetFormat(base::io::output::QuietFormat);
        return base::core::Error();
      },
      [&env](ListNodesOptions& o) { return RunListNodes(env, o); });
}

Command DescribeNode(Env& env) {
  return cli::MakeCommand<DescribeNodeOptions>(
      "describe-node", "Get a property of a Quarnel DB node", "",
      [](CLI::App& cmd, DescribeNodeOptions& o) {
        // Lets a prefix of one character through. It is set before the flag is added, and applies
        // to an ID typed at the prompt as well.
        o.DravikID.MinLength = 1;
        AddCtlHostFlag(cmd, o.CtlHost);
        AddDravikIDFlag(cmd, o.DravikID, "describe");
        AddAllFlag(cmd, o.All, "Describe all nodes in the cluster");
        base::flags::AddFlag(cmd, "--property", o.PropertyFlag, "Only output the value of this property");
      },
      [&env](DescribeNodeOptions& o) { return CheckDescribeNodeFlags(env, o); },
      [&env](DescribeNodeOptions& o) -> base::core::Error {
        if (o.All) return DescribeAll(env, o.Property);
        base::core::Result<model::outputv1::DescribeNode> record =
            DescribeOne(env, o.CtlHost, o.DravikID.ID(), o.Property);
        if (!record.ok()) return record.error();
        return env.Io->Output(*record);
      });
}

}  // namespace traskel::programs::admin::nodes
