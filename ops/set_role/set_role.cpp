/*
 * Adds aggregator and leaf nodes to a cluster and bootstraps a master aggregator by running
 * dravikctl on the right host. RunAddAggregator and RunAddLeaf describe their differences in an
 * AddKind and share RunAdd, which resolves the node, fills in port and password, checks versions
 * and environment, presents the plan and then makes the call. RunBootstrapAggregator has its own
 * flow, guarded by a search for existing masters. The host lookup and the root password lookup at
 * the end serve these flows.
 */
#include "ops/set_role/set_role.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <utility>

#include "base/crypto/aes.h"
#include "db/dravik/errors.h"
#include "db/dravikctl/client/client.h"
#include "fleet/dryrun/dryrun.h"
#include "host/ssh/ssh_cmd.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/common.h"
#include "model/outputv1/nodes.h"
#include "ops/node_admin/delete_node.h"
#include "ops/report/driver/validate_env.h"

namespace traskel::ops::set_role {
namespace {

namespace privilege = host::privilege;
using db::dravikctl::client::Client;
using model::env::Env;
using ClientPtr = std::shared_ptr<Client>;

// An add operation's options with the node's host, whichever role it gets.
struct AddOptions : AddNodeOptions {
  // Copies only the shared part of the options. Anything particular to one role, such as a leaf's
  // availability group, is lost here and has to reach the call another way.
  AddOptions(const AddNodeOptions& shared, std::string node) : AddNodeOptions(shared), Node(std::move(node)) {}
  std::string Node;
};

// The texts and the call that tell the two add operations apart.
struct AddKind {
  // Used for the role's name in the version check's messages; the operation itself is chosen by
  // `call`.
  db::dravik::Role role;
  const char* subcommand;   // "add-aggregator"
  // A format string that RunAdd fills at run time, so it must hold exactly two placeholders, host
  // first and port second.
  const char* not_added;    // second line of the failure text, host and port
  const char* noun;         // "aggregator"
  const char* listing;      // the command that lists the members of this role
  // Must describe the same arguments that `call` sends; both kinds ensure this by building them
  // with one shared function.
  std::function<base::text::outline::Tree(const AddOptions&)> plan;
  std::function<base::core::Error(Client&, const base::core::ContextPtr&, const AddOptions&)> call;
};

std::string RoleName(db::dravik::Role role) { return db::dravik::String(role); }

// Compares the node's version with that of the cluster's only master aggregator. The cluster side
// is asked through the client already connected to the master's host, the node side through a new
// connection to the node's own host. Finding no master or several is an error, as there would be
// no single version to compare with.
base::core::Error CheckNodeVersion(const base::core::ContextPtr& ctx, Env& env, Client& master,
                                   const std::string& hostname, int64_t port, db::dravik::Role role) {
  db::dravikctl::client::ListNodesArgs masters_only;
  masters_only.Role = db::dravik::Role::Master;
  auto masters = master.ListNodes(ctx, &masters_only);
  if (!masters.ok()) return base::core::Wrap(masters.error(), "failed to find the Master Aggregator node");
  if (masters->empty()) return base::core::MakeError("failed to find the Master Aggregator node");
  if (masters->size() > 1) {
    return base::core::MakeError("more than one Master Aggregator node found. Please check your cluster configuration");
  }
  const std::string& cluster_version = (*masters)[0].Version;

  auto host = GetHostByNameOrDravikID(env, hostname, "");
  // Looks up by name only: RunAdd has already replaced a node given by ID with its host name.
  if (!host.ok()) return host.error();
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::GroupDravik);
  if (!client.ok()) return client.error();
  auto nodes = (*client)->ListNodes(ctx);
  if (!nodes.ok()) return nodes.error();
  std::string node_version;
  for (const auto& node : *nodes) {
    // A host may run several nodes, so the port picks the one to be added.
    if (node.Port == port) {
      node_version = node.Version;
      break;
    }
  }
  const std::string role_name = RoleName(role);
  // Covers both a port that no listed node uses and a node listed without a version.
  if (node_version.empty()) {
    env.Io->Fail(fmt::format("Failed to add {} listening on port {}", role_name, port)).Ignore();
    return base::core::Errorf(
        "no node running on port {} is registered on host {}.\nPlease run 'plenk-admin "
        "register-node --dravik-config <path_to_node_dravik.cnf> --password <root_user_password> "
        "--host {}' and then retry this command",
        port, hostname, hostname);
  }
  // Compares the exact text, so any difference counts, not just one in the major version.
  if (node_version != cluster_version) {
    env.Io->Fail(fmt::format("Failed to add {} with version {}. The cluster is running version {}",
                             role_name, node_version, cluster_version))
        .Ignore();
    return base::core::Errorf(
        "{} node and the Master Aggregator node have different versions.\nPlease install version "
        "{} on host {} and create a new node with version {}",
        role_name, cluster_version, hostname, cluster_version);
  }
  return {};
}

// The order of the steps matters. The node is resolved first because the password lookup, both
// checks and the plan use its host and port, and the plan is committed last before the call that
// changes the cluster. `options` is taken by value since those steps fill it in.
base::core::Error RunAdd(Env& env, AddOptions options, const AddKind& kind) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;

  // An explicitly given host wins; otherwise the host that runs the master is looked up.
  auto master_host = options.CtlHost.empty() ? env.Snapshot->LookupHostByMaster(ctx)
                                             : env.Snapshot->LookupHost(options.CtlHost);
  if (!master_host.ok()) {
    return options.CtlHost.empty() ? base::core::Wrap(master_host.error(), "failed to find host with master")
                                   : base::core::Wrapf(master_host.error(), "failed to find host {}", options.CtlHost);
  }

  // With an ID, the node's own host is asked for the port. Host and port from the caller are then
  // overwritten, so that the later steps and messages name the real node.
  if (options.DravikID.IsSet()) {
    auto node_host = GetHostByNameOrDravikID(env, options.Node, options.DravikID.ID());
    if (!node_host.ok()) return node_host.error();
    auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *node_host, privilege::GroupDravik);
    if (!client.ok()) return client.error();
    db::dravikctl::client::DescribeNodeArgs args;
    args.DravikID = options.DravikID.ID();
    // Asks for the port alone, the one property read from the answer.
    args.PropertyWrapper.Name = db::dravik::Property::Port;
    auto described = (*client)->DescribeNode(ctx, args);
    if (!described.ok()) {
      return base::core::Wrapf(described.error(), "failed to get properties for node {} from host {}",
                               options.DravikID.ID(), (*node_host)->Hostname());
    }
    options.Node = (*node_host)->Hostname();
    // A reported port outside 1 to 65535 leaves the port as it was.
    options.Port.Set(std::to_string(described->Port)).Ignore();
  }

  // Connected before the plan is shown because the version check already needs this client.
  auto master = model::host_selection::ConnectPrivilegeClient(ctx, env, *master_host, privilege::GroupDravik);
  if (!master.ok()) {
    return base::core::Wrapf(master.error(), "failed to connect to host {}", (*master_host)->Hostname());
  }

  // The node's stored root password stands in for a missing one; when it
  // cannot be read the node is added without a password.
  if (!options.Password.IsSet() && options.DravikID.IsSet() && options.User == "root") {
    // Limited to root because the stored password belongs to that user. options.Node is a host
    // name by now, so the lookup goes by name and the ID selects the node whose password is read.
    if (auto host = GetHostByNameOrDravikID(env, options.Node, options.DravikID.ID()); host.ok()) {
      if (auto stored = GetNodeRootPassword(ctx, env, *host, options.DravikID.ID()); stored.ok()) {
        options.Password.Set(*stored).Ignore();
      }
    }
  }

  // Has to follow the port lookup above, since the node is identified by its port.
  if (!options.SkipVersionCheck) {
    if (base::core::Error err = CheckNodeVersion(ctx, env, **master, options.Node, options.Port.Int(), kind.role)) {
      return err;
    }
  }
  // Runs only in interactive sessions; otherwise the environment check is skipped even without
  // SkipValidateEnv.
  if (!options.SkipValidateEnv && env.Io->IsInteractive()) {
    if (base::core::Error err = report::driver::ValidateEnv(env, {options.Node})) return err;
  }

  std::string plan = base::io::DryRunMessage(
      fmt::format("Traskel will perform the following actions on host {}:", (*master_host)->Hostname()),
      kind.plan(options));
  // An error here ends the run before anything has been added.
  if (base::core::Error err = env.Io->CommitChanges(plan)) return err;

  env.Io->Spin(fmt::format("Running 'dravikctl {}'", kind.subcommand)).Ignore();
  if (base::core::Error err = kind.call(**master, ctx, options)) {
    // A master's host that stopped answering (or answered too late) may have
    // run the addition all the same, and may still: the outcome is not known.
    if (err.As<host::ssh::HostStoppedAnswering>() || err.Is(base::core::ErrDeadlineExceeded)) {
      // Tested before the other failures because their advice would claim that the node was not
      // added, which is not known here.
      env.Io->Fail(fmt::format("No answer from 'dravikctl {}'", kind.subcommand)).Ignore();
      return base::core::WrapWithMessage(
          err, fmt::format("{}\nWhether the {} node at {}:{} was added to the cluster is not known: the host {} of "
                           "the master aggregator stopped answering while 'dravikctl {}' ran there, and it may "
                           "still add it. Once the host answers, '{}' shows whether it was added.",
                           err.Message(), kind.noun, options.Node, options.Port.Int(), (*master_host)->Hostname(),
                           kind.subcommand, kind.listing));
    }
    env.Io->Fail(fmt::format("Failed to run 'dravikctl {}'", kind.subcommand)).Ignore();
    // A node that is a member already was refused for that alone: the advice
    // on reaching, authenticating or creating the node does not fit it.
    if (auto member = db::dravik::MatchDbErrors(err, {{1770, {"already part of the cluster"}}});
        member.ok() && *member) {
      // Reached only when the error was matched. If the matching itself fails, the general advice
      // below is given instead.
      return base::core::MakeError(
          fmt::format("{}\nThe node at {}:{} is a member of the cluster already: nothing was added ('plenk-admin "
                      "list-nodes' shows its role).",
                      err.Message(), options.Node, options.Port.Int()));
    }
    // The outer format puts the error first, then the role's own sentence. That sentence needs
    // fmt::runtime because it comes from AddKind and cannot be checked at compile time.
    return base::core::MakeError(
        fmt::format("{}\n{}\nPlease ensure that you have entered the correct password for the node.\nIf the "
                    "node does not yet exist, run 'plenk-admin create-node' and then retry this command.",
                    err.Message(), fmt::format(fmt::runtime(kind.not_added), options.Node, options.Port.Int())));
  }
  env.Io->Succeed(fmt::format("Successfully ran 'dravikctl {}'", kind.subcommand)).Ignore();
  return env.Io->Output(model::outputv1::Success());
}

// The values are matched to the struct's members by position, so a reordering there would silently
// swap host, user and password, which are all text.
db::dravikctl::client::AddAggregatorArgs AggregatorArgs(const AddOptions& o) {
  return {o.Node, o.Port.Int(), o.User, o.Password.Value()};
}

// Collects the masters from the nodes of all hosts, in the form that the output table prints. An
// empty result means that no master was found; a failed listing is returned as an error, so the
// two cannot be confused.
base::core::Result<std::vector<model::outputv1::Node>> GetMasterNodes(Env& env) {
  std::vector<model::cluster::Node> listed;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(env.BackgroundCtx, &listed)) return err;
  std::vector<model::outputv1::Node> masters;
  for (const auto& node : listed) {
    if (node.Role != db::dravik::Role::Master) continue;
    model::outputv1::Node out;
    out.DravikID = node.DravikID;
    out.Role = node.Role;
    // The output node carries the host's name as text in place of the host object.
    out.Host = node.Host->Hostname();
    out.Port = node.Port;
    out.ProcessState = node.ProcessState;
    out.IsConnectable = node.IsConnectable;
    out.Version = node.Version;
    out.RecoveryState = node.RecoveryState;
    out.AvailabilityGroup = node.AvailabilityGroup;
    masters.push_back(std::move(out));
  }
  return masters;
}

}  // namespace

// Runs RunAdd with the aggregator's texts. Plan and call both take their arguments from
// AggregatorArgs, so what is shown and what is sent agree.
base::core::Error RunAddAggregator(Env& env, AddAggregatorOptions options) {
  AddOptions common(options, options.AggregatorHost);
  AddKind kind{db::dravik::Role::Aggregator,
               "add-aggregator",
               "Could not add aggregator to cluster. Verify network connectivity between the node at "
               "{}:{} and the master aggregator.",
               "aggregator",
               "plenk-admin show-aggregators",
               [](const AddOptions& o) { return fleet::dryrun::AddAggregatorMessage(AggregatorArgs(o)); },
               [](Client& c, const base::core::ContextPtr& ctx, const AddOptions& o) {
                 return c.AddAggregator(ctx, AggregatorArgs(o));
               }};
  return RunAdd(env, std::move(common), kind);
}

// Works as RunAddAggregator does, with the availability group as an additional argument.
base::core::Error RunAddLeaf(Env& env, AddLeafOptions options) {
  AddOptions common(options, options.LeafHost);
  // Copied out here because AddOptions does not carry it. The lambdas capture it by value, so they
  // do not depend on `options`.
  const int64_t group = options.AvailabilityGroup;
  auto leaf_args = [group](const AddOptions& o) {
    return db::dravikctl::client::AddLeafArgs{o.Node, o.Port.Int(), o.User, o.Password.Value(), group};
  };
  AddKind kind{db::dravik::Role::Leaf,
               "add-leaf",
               "Failed to add the leaf node to the cluster. Verify network connectivity between the node "
               "at {}:{} and the Master Aggregator node.",
               "leaf",
               "plenk-admin show-leaves",
               [leaf_args](const AddOptions& o) { return fleet::dryrun::AddLeafMessage(leaf_args(o)); },
               [leaf_args](Client& c, const base::core::ContextPtr& ctx, const AddOptions& o) {
                 return c.AddLeaf(ctx, leaf_args(o));
               }};
  return RunAdd(env, std::move(common), kind);
}

// Without a given host, the node's ID decides where dravikctl runs. Existing masters are listed
// with a warning and stop the run unless Force is set; with no master found, Force has no effect.
base::core::Error RunBootstrapAggregator(Env& env, BootstrapAggregatorOptions options) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  auto host = options.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, options.DravikID.ID())
                                      : env.Snapshot->LookupHost(options.CtlHost);
  if (!host.ok()) return host.error();

  auto masters = GetMasterNodes(env);
  if (!masters.ok()) return masters.error();
  if (!masters->empty()) {
    base::io::API& io = *env.Io;
    io.Println("There is already a master aggregator in this cluster.").Ignore();
    io.Println(
          "Creating a new master aggregator would result in creation of a new cluster. The "
          "existing nodes will not be part of that cluster.")
        .Ignore();
    io.Println(
          "If you wish to add a master aggregator to the existing cluster please promote an "
          "existing Child Aggregator as master.")
        .Ignore();
    io.Println(
          "If you do not already have one, create an Aggregator before deleting the Master "
          "Aggregator.")
        .Ignore();
    io.Println(fmt::format("See the following link for reference: {}", node_admin::kAggregatorSetAsMasterURL)).Ignore();
    model::outputv1::ListNodes table;
    table.Nodes = *masters;
    // The table is printed before the Force test, so the user sees the existing masters in either
    // case.
    if (base::core::Error err = io.Output(table)) return err;
    if (!options.Force) return base::core::MakeError("to proceed anyway, use --force");
    io.Println("Proceeding anyway by user request.").Ignore();
  }

  // The same arguments feed the plan and the call below.
  db::dravikctl::client::BootstrapAggregatorArgs args{(*host)->Hostname(), options.DravikID.ID()};
  std::string plan = base::io::DryRunMessage(
      fmt::format("Traskel will perform the following actions on host {}:", (*host)->Hostname()),
      fleet::dryrun::BootstrapAggregatorMessage(args));
  if (base::core::Error err = env.Io->CommitChanges(plan)) return err;

  // Connects only after the plan was committed, unlike RunAdd, as no earlier step here needs the
  // client.
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::GroupDravik);
  if (!client.ok()) return client.error();
  env.Io->Spin("Running 'dravikctl bootstrap-aggregator'").Ignore();
  if (base::core::Error err = (*client)->BootstrapAggregator(ctx, args)) {
    env.Io->Fail("Failed to run 'dravikctl bootstrap-aggregator'").Ignore();
    return err;
  }
  env.Io->Succeed("Successfully ran 'dravikctl bootstrap-aggregator'").Ignore();
  return env.Io->Output(model::outputv1::Success());
}

// Reads the encrypted password and then the key from the same host and decrypts the one with the
// other here. Any failing step returns its error; RunAdd ignores it and goes on without a
// password.
base::core::Result<std::string> GetNodeRootPassword(const base::core::ContextPtr& ctx, Env& env,
                                                    const fleet::system::HostPtr& host, const std::string& dravik_id) {
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::GroupDravik);
  if (!client.ok()) return client.error();
  auto sealed = (*client)->PrintSecureNodePassword(ctx, {dravik_id});
  if (!sealed.ok()) return sealed.error();
  auto key = (*client)->PrintSecureKey(ctx);
  if (!key.ok()) return key.error();
  auto password = base::crypto::Decrypt(base::crypto::EncryptedBlob{*sealed}, *key, base::crypto::Cipher::AES256);
  if (!password.ok()) return password.error();
  // Registered before the return, so no caller can print the password ahead of it.
  env.Io->HideSecret(*password);
  return password;
}

// The host name wins when both are given and the ID is then not looked at, not even to check that
// the node lives there. With both empty the result is an error.
base::core::Result<fleet::system::HostPtr> GetHostByNameOrDravikID(Env& env, const std::string& hostname,
                                                                   const std::string& dravik_id) {
  if (!hostname.empty()) return env.Snapshot->LookupHost(hostname);
  if (!dravik_id.empty()) return env.Snapshot->LookupHostByNode(env.BackgroundCtx, dravik_id);
  return base::core::MakeError("One of host or dravikID must be specified");
}

}  // namespace traskel::ops::set_role
