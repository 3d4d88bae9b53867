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
#include "db/dravikctl/client/client.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/nodes.h"
#include "programs/admin/nodes.h"
#include "programs/admin/selection.h"

namespace admin::cmd {

using traskel::config::Env;

namespace {

util::Error RunListNodes(Env& env, ListNodesOptions& o) {
  env.Io->Spin("Listing nodes on all hosts").Ignore();
  std::vector<traskel::cluster::Node> nodes;
  if (util::Error err = env.Snapshot->ListNodesAllHosts(env.BackgroundCtx, &nodes)) {
    env.Io->Fail("Failed to list nodes on all hosts: " + err.Message()).Ignore();
    if (!env.BackgroundCtx->Done()) {
      io::ReportFailureOnStderr(*env.Io, "Failed to list nodes on all hosts", err);
    }
  }
  traskel::outputv1::ListNodes record;
  for (const traskel::cluster::Node& node : nodes) {
    if (o.Role.IsSet() && node.Role != o.Role.Role) continue;
    if (o.ProcessState.State != dravik::ProcessState::Unspecified &&
        node.ProcessState != o.ProcessState.State) {
      continue;
    }
    if (o.AvailabilityGroup != 0 && node.AvailabilityGroup != o.AvailabilityGroup) continue;
    traskel::outputv1::Node row;
    static_cast<dravikctl::outputv1::Node&>(row) = node;
    row.Host = node.Host->Hostname();
    record.Nodes.push_back(std::move(row));
  }
  return env.Io->Output(record);
}

util::Error CheckDescribeNodeFlags(Env& env, DescribeNodeOptions& o) {
  if (o.All && o.DravikID.IsSet()) {
    return util::Make<util::IncompatibleFlagsError>("describe-node", "--dravik-id", "--all");
  }
  if (!o.All && !o.DravikID.IsSet()) {
    if (!env.Io->IsInteractive()) return util::MakeError("--dravik-id or --all is required");
    util::Result<std::string> answer =
        env.Io->PromptLoop("Enter the node ID of the target node, or 'all' to describe all nodes");
    if (!answer.ok()) return util::Wrap(answer.error(), "cannot get node ID from the console");
    std::string lower = *answer;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "all") {
      o.All = true;
    } else if (util::Error err = o.DravikID.Set(*answer)) {
      return util::Wrap(err, "cannot parse node ID");
    }
  }
  if (o.All && !o.CtlHost.empty()) {
    return util::Make<util::IncompatibleFlagsError>("describe-node", "--ctl-host", "--all");
  }
  return util::Error();
}

// One node: on the named host, else on the host of the node with that ID
// prefix. The Host property is answered without contacting the host.
util::Result<traskel::outputv1::DescribeNode> DescribeOne(Env& env, const std::string& hostname,
                                                          const std::string& id,
                                                          const dravik::PropertyWrapper& property) {
  const util::ContextPtr& ctx = env.BackgroundCtx;
  util::Result<HostPtr> host = hostname.empty() ? env.Snapshot->LookupHostByNode(ctx, id)
                                                : env.Snapshot->LookupHost(hostname);
  if (!host.ok()) return host.error();
  traskel::outputv1::DescribeNode record;
  if (property.Name == dravik::Property::Host) {
    record.Node.Only = property;
    record.Host = (*host)->Hostname();
    return record;
  }
  auto client =
      traskel::host_selection::ConnectPrivilegeClient(ctx, env, *host, traskel::config::privilege::GroupDravik);
  if (!client.ok()) return client.error();
  dravikctl::client::DescribeNodeArgs args;
  args.DravikID = id;
  args.PropertyWrapper = property;
  util::Result<dravikctl::outputv1::DescribeNode> described = (*client)->DescribeNode(ctx, args);
  if (!described.ok()) return described.error();
  record.Node = *described;
  record.Node.Only = property;
  if (property.Name == dravik::Property::Unspecified) record.Host = (*host)->Hostname();
  return record;
}

util::Error DescribeAll(Env& env, const dravik::PropertyWrapper& property) {
  const util::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<traskel::cluster::Node> nodes;
  if (util::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) {
    return util::Wrap(err, "cannot get list of all nodes");
  }
  // The snapshot is used by one thread at a time: the units look their host
  // up by name, which runs no command.
  using Described = util::Result<traskel::outputv1::DescribeNode>;
  auto results = std::make_shared<util::Channel<Described>>();
  std::vector<util::ParallelWorkUnit> units;
  for (const traskel::cluster::Node& node : nodes) {
    units.push_back([&env, results, property, hostname = node.Host->Hostname(),
                     id = node.DravikID](const util::ContextPtr&) {
      Described described = DescribeOne(env, hostname, id, property);
      if (!described.ok()) described = util::Wrapf(described.error(), "cannot describe node {}", id);
      results->Send(std::move(described));
    });
  }
  auto finished = util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units),
                                                  util::NewDoneChan());
  traskel::outputv1::DescribeNodeList list;
  std::vector<util::Error> errors;
  while (auto described = results->Receive(finished.Context())) {
    if (described->ok()) {
      list.Nodes.push_back(**described);
    } else {
      errors.push_back(described->error());
    }
  }
  finished.Wait();
  results->Close();
  if (util::Error err = env.Io->Output(list)) errors.push_back(err);
  if (errors.empty()) return util::Error();
  env.Io->Println("Errors occurred during execution:").Ignore();
  for (const util::Error& err : errors) env.Io->Println(err.Message()).Ignore();
  return util::MakeError("failed to describe nodes");
}

}  // namespace

Command ListNodes(Env& env) {
  return MakeCommand<ListNodesOptions>(
      "list-nodes", "List Quarnel DB Nodes", "",
      [](CLI::App& cmd, ListNodesOptions& o) {
        AddRoleFlag(cmd, o.Role);
        util::AddFlag(cmd, "-p,--process-state", o.ProcessState.Flag,
                      "Filter the nodes using this process state");
        cmd.add_option("--availability-group", o.AvailabilityGroup,
                       "Filter for online leaf nodes in the provided availability group");
        cmd.add_flag("-q,--quiet", o.Quiet, "Only output nodes with matching node IDs");
      },
      [&env](ListNodesOptions& o) -> util::Error {
        if (!o.Quiet) return util::Error();
        if (env.Io->GetFormat() == output::JSONFormat) {
          return util::Make<util::IncompatibleFlagsError>("list-nodes", "--quiet/-q", "--json/-j");
        }
        env.Io->SetFormat(output::QuietFormat);
        return util::Error();
      },
      [&env](ListNodesOptions& o) { return RunListNodes(env, o); });
}

Command DescribeNode(Env& env) {
  return MakeCommand<DescribeNodeOptions>(
      "describe-node", "Get a property of a Quarnel DB node", "",
      [](CLI::App& cmd, DescribeNodeOptions& o) {
        o.DravikID.MinLength = 1;
        AddCtlHostFlag(cmd, o.CtlHost);
        AddDravikIDFlag(cmd, o.DravikID, "describe");
        AddAllFlag(cmd, o.All, "Describe all nodes in the cluster");
        util::AddFlag(cmd, "--property", o.PropertyFlag, "Only output the value of this property");
      },
      [&env](DescribeNodeOptions& o) { return CheckDescribeNodeFlags(env, o); },
      [&env](DescribeNodeOptions& o) -> util::Error {
        if (o.All) return DescribeAll(env, o.Property);
        util::Result<traskel::outputv1::DescribeNode> record =
            DescribeOne(env, o.CtlHost, o.DravikID.ID(), o.Property);
        if (!record.ok()) return record.error();
        return env.Io->Output(*record);
      });
}

}  // namespace admin::cmd
