/*
 * Turns the difference between a requested and an existing cluster configuration into the actions
 * that close it. GetNodeActions resolves the hosts, then handles registrations, the master and the
 * remaining nodes, looking them up by host and port among the existing nodes. A missing node is
 * created, a node without a role is given one, and a node that conflicts with the request ends the
 * run with an error. The leaves collected on the way get their groups and order from the high
 * availability functions, so that step has to follow the node loop.
 */
#include "ops/setup_cluster/node_actions.h"

#include <fmt/format.h>

#include "base/io/api.h"
#include "ops/setup_cluster/leaves.h"

namespace traskel::ops::setup_cluster {

namespace {

using db::dravik::Role;

// A requested node together with its resolved host. `Hostname` is the name from the request and
// builds the lookup key, while `Host` is the key for per-host actions.
struct Requested {
  HostPtr Host;
  std::string Hostname;
  cluster_config::Node Node;
};

std::string PasswordOf(const cluster_config::Node& n, const std::optional<std::string>& root) {
  // A password set on the node wins even if it is empty; the root password only fills in when none
  // is set.
  if (n.Config.Password) return *n.Config.Password;
  return root.value_or("");
}

db::dravikctl::client::RegisterNodeArgs makeRegisterNodeArgs(const cluster_config::Node& n,
                                                             const std::optional<std::string>& root) {
  db::dravikctl::client::RegisterNodeArgs a;
  a.ConfigPath = n.Config.ConfigPath;
  a.AuditlogsDir = n.Config.AuditlogsDir;
  a.DataDir = n.Config.DataDir;
  a.PlancacheDir = n.Config.PlancacheDir;
  a.TracelogsDir = n.Config.TracelogsDir;
  a.Port = n.Config.Port;
  a.SslFipsMode = n.Config.SslFipsMode;
  a.Password = PasswordOf(n, root);
  a.Force = n.ForceRegistration;
  return a;
}

void addRoleArgumentToNodeAction(NodeAction& action, const cluster_config::Node& n, const std::string& hostname,
                                 const std::optional<std::string>& root) {
  // Other roles leave the action as it is. The master never comes through here, because
  // GetNodeActions leaves it to GetMasterNodeActions.
  if (n.Role == Role::Leaf) {
    db::dravikctl::client::AddLeafArgs a;
    a.Host = hostname;
    a.Port = n.Config.Port;
    a.Password = PasswordOf(n, root);
    a.AvailabilityGroup = n.AvailabilityGroup;
    action.AddLeaf = a;
  } else if (n.Role == Role::Aggregator) {
    db::dravikctl::client::AddAggregatorArgs a;
    a.Host = hostname;
    a.Port = n.Config.Port;
    a.Password = PasswordOf(n, root);
    action.AddAggregator = a;
  }
}

// Without a master the result is default-made, and callers recognise that by an empty hostname
// together with port 0. If several nodes had the role, the last in map order would be returned.
std::pair<HostPort, cluster_config::Node> getMasterNodeAndHostPort(const HostPortNode& existing) {
  std::pair<HostPort, cluster_config::Node> out;
  for (const auto& [place, node] : existing) {
    if (node.Role == Role::Master) out = {place, node};
  }
  return out;
}

base::core::Result<PerHost<db::dravikctl::client::RegisterNodeArgs>> GetRegisterNodeActions(
    const HostPortNode& existing, const std::vector<Requested>& nodes, const std::optional<std::string>& root) {
  PerHost<db::dravikctl::client::RegisterNodeArgs> out;
  for (const auto& r : nodes) {
    if (!r.Node.Register) continue;
    HostPort place{r.Hostname, r.Node.Config.Port};
    // Port 0 names no place, so such a node cannot be looked up by host and port.
    if (r.Node.Config.Port != 0) {
      if (auto it = existing.find(place); it != existing.end()) {
        if (!cluster_config::NodeArgs::SameConfig(r.Node.Config, it->second.Config)) {
          return base::core::Errorf(
              "the requested node to register is already present at {} with a different config\n{}", place.String(),
              cluster_config::NodeArgs::GetDifference(r.Node.Config, it->second.Config));
        }
        // The same node with the same config is already there, so asking for it again is not an
        // error and adds no action.
        continue;
      }
    }
    for (const auto& [other, node] : existing) {
      if (node.Config.ConfigPath != r.Node.Config.ConfigPath) continue;
      if (!cluster_config::NodeArgs::SameConfig(r.Node.Config, node.Config)) {
        return base::core::Errorf("the requested node to register is already present at {} with a different config\n{}",
                                  other.String(), cluster_config::NodeArgs::GetDifference(r.Node.Config, node.Config));
      }
      break;
    }
    out[r.Host].push_back(makeRegisterNodeArgs(r.Node, root));
  }
  return out;
}

// Gives an empty optional when there is nothing to do for the master: either none is requested, or
// the existing one has the same place and config. A different place or config is an error, since a
// master is neither moved nor reconfigured here.
base::core::Result<std::optional<MasterNode>> GetMasterNodeActions(const std::vector<Requested>& nodes,
                                                                   const HostPortNode& existing,
                                                                   const std::optional<std::string>& root) {
  auto [existing_place, existing_master] = getMasterNodeAndHostPort(existing);
  // Points into `nodes`, which outlives its use in this function.
  const Requested* requested = nullptr;
  for (const auto& r : nodes) {
    if (r.Node.Role == Role::Master) requested = &r;
  }
  if (!requested) return std::optional<MasterNode>();
  HostPort place{requested->Hostname, requested->Node.Config.Port};
  if (existing_place.Hostname.empty() && existing_place.Port == 0) {
    MasterNode m;
    if (auto it = existing.find(place); it != existing.end()) {
      // A node that already exists can become master only while it has no role. It is then
      // bootstrapped under its existing ID instead of being created.
      if (it->second.Role != Role::Unknown) {
        return base::core::Errorf(
            "found an existing node at {} with role {}: this node cannot be assigned the role of Master "
            "Aggregator",
            place.String(), db::dravik::String(it->second.Role));
      }
      m.BootstrapArgs = db::dravikctl::client::BootstrapAggregatorArgs{requested->Hostname, it->second.DravikID};
    } else {
      m.Create = makeCreateNodeAction(requested->Node, root);
    }
    m.Host = requested->Host;
    return std::optional<MasterNode>(std::move(m));
  }
  if (existing_place != place) {
    return base::core::Errorf("there already exists an MA at {}. Cannot have Multiple MA", existing_place.String());
  }
  if (!cluster_config::NodeArgs::SameConfig(requested->Node.Config, existing_master.Config)) {
    return base::core::Errorf(
        "there already exists an MA at ({},{}) the requested location but with different Config\n{}",
        existing_place.String(), place.String(),
        cluster_config::NodeArgs::GetDifference(requested->Node.Config, existing_master.Config));
  }
  return std::optional<MasterNode>();
}

// Returns an empty action when the node already is as requested. A missing node gets both a create
// and a role step, while an existing node without a role gets only the role step.
base::core::Result<NodeAction> GetNodeAction(base::io::API& io, const HostPortNode& existing, const Requested& r,
                                             const std::optional<std::string>& root) {
  NodeAction action;
  const auto& n = r.Node;
  auto it = existing.find(HostPort{r.Hostname, n.Config.Port});
  if (it == existing.end()) {
    action.Create = makeCreateNodeAction(n, root);
    addRoleArgumentToNodeAction(action, n, r.Hostname, root);
    return action;
  }
  const auto& current = it->second;
  // Checked before the role, so that a role is never assigned to a node whose settings differ from
  // the request.
  if (!cluster_config::NodeArgs::SameConfig(n.Config, current.Config)) {
    return base::core::Errorf("similar node found in cluster with different configurations\n{}",
                              cluster_config::NodeArgs::GetDifference(n.Config, current.Config));
  }
  if (n.Role != current.Role) {
    if (current.Role != Role::Unknown) {
      return base::core::Errorf("the node on {}:{} already has a role {}: cannot assign role {}", r.Hostname,
                                n.Config.Port, db::dravik::String(current.Role), db::dravik::String(n.Role));
    }
    addRoleArgumentToNodeAction(action, n, r.Hostname, root);
  }
  // A requested group of 0 means no wish and passes. A node without a role is not in a group yet;
  // its group travels with the add-leaf arguments.
  if (n.AvailabilityGroup != 0 && current.Role != Role::Unknown &&
      n.AvailabilityGroup != current.AvailabilityGroup) {
    return base::core::Errorf(
        "the node on {}:{} is in Availability Group {}, cannot change its Availability Group to {}", r.Hostname,
        n.Config.Port, current.AvailabilityGroup, n.AvailabilityGroup);
  }
  // Only a warning: the rest of the action stays valid, and a failure to print it is ignored.
  if (n.Variables) {
    io.Warn(fmt::format("The variables specified for node {}:{} will not be updated to the specified values "
                        "because the node already exists in the cluster.\nTo update variables on existing "
                        "nodes, use 'plenk-admin update-config'",
                        r.Hostname, n.Config.Port))
        .Ignore();
  }
  return action;
}

bool LoadBalanced(const std::optional<cluster_config::VarMap>& vars) {
  // Missing variables and a missing key both count as not load balanced.
  if (!vars) return false;
  auto it = vars->find("leaf_failover_fanout");
  return it != vars->end() && it->second == "load_balanced";
}

}  // namespace

HostnameToHost getHostnameToHostMap(const std::vector<HostPtr>& hosts) {
  HostnameToHost out;
  // If two hosts had the same name, the later one would replace the earlier.
  for (const auto& h : hosts) out[h->Hostname()] = h;
  return out;
}

HostPortNode getHostPortNodeMap(const std::vector<cluster_config::Host>& hosts) {
  HostPortNode out;
  for (const auto& h : hosts) {
    // Host and port form the key, so a later node at the same place replaces an earlier one.
    for (const auto& n : h.Nodes) out[HostPort{h.Hostname, n.Config.Port}] = n;
  }
  return out;
}

// Builds a single create step when there are no variables to set. Otherwise the work is divided
// into creating the node stopped, setting the variables, starting it and setting the password,
// with the last two present only if the node is meant to run.
CreateNodeActionPtr makeCreateNodeAction(const cluster_config::Node& n, const std::optional<std::string>& root) {
  db::dravikctl::client::CreateNodeArgs a;
  a.AuditlogsDir = n.Config.AuditlogsDir;
  a.BaseInstallDir = n.Config.BaseInstallDir;
  a.ConfigPath = n.Config.ConfigPath;
  a.DataDir = n.Config.DataDir;
  a.NoStart = n.NoStart;
  a.DisableAutoRestart = n.Config.DisableAutoRestart;
  a.PlancacheDir = n.Config.PlancacheDir;
  a.Port = n.Config.Port;
  a.TracelogsDir = n.Config.TracelogsDir;
  a.BindAddress = n.Config.BindAddress;
  a.SslFipsMode = n.Config.SslFipsMode;
  // A node that stays stopped gets no password here, and the test of `a.Password` further down
  // relies on that.
  if (!n.NoStart) {
    if (n.Config.Password) {
      a.Password = n.Config.Password;
    } else if (root) {
      a.Password = root;
    }
  }
  a.Timeout = 60;

  auto defaults = getLocalVariablesDefaults();
  // An empty but present variable map also takes the longer path, as does any local default.
  if (!n.Variables && defaults.empty()) {
    auto action = std::make_shared<CreateWithoutSetVariablesAction>();
    action->CreateNode = a;
    return action;
  }
  auto action = std::make_shared<CreateWithSetVariablesAction>();
  action->CreateNoStart = a;
  // The node must not start before its variables are set, so starting and the password move to
  // separate steps. `a` itself stays unchanged and is still read below for what the request
  // wanted.
  action->CreateNoStart.NoStart = true;
  action->CreateNoStart.DisableAutoRestart = false;
  action->CreateNoStart.Password.reset();
  cluster_config::VarMap own = n.Variables.value_or(cluster_config::VarMap{});
  for (const auto& [k, v] : own) {
    db::dravikctl::client::UpdateConfigArgs u;
    u.Key = k;
    u.Value = v;
    action->SetVariables.push_back(u);
  }
  for (const auto& [k, v] : defaults) {
    // The node's own value wins. If a node sets a variable that also has a default, only the
    // node's value is sent, so no key is set twice.
    if (own.count(k)) continue;
    db::dravikctl::client::UpdateConfigArgs u;
    u.Key = k;
    u.Value = v;
    action->SetVariables.push_back(u);
  }
  if (!a.NoStart) {
    db::dravikctl::client::StartNodeArgs start;
    start.DisableAutoRestart = n.Config.DisableAutoRestart;
    action->StartNode = start;
    if (a.Password) {
      db::dravikctl::client::ChangeRootPasswordArgs pw;
      pw.Password = a.Password;
      action->SetPassword = pw;
    }
  }
  return action;
}

// Builds the full set of actions or returns the first error; a declined question counts as an
// error too. `existing` and `requested` are only read.
base::core::Result<NodeActions> GetNodeActions(base::io::API& io, const HostnameToHost& hosts,
                                               const ClusterConfig& existing, const ClusterConfig& requested) {
  NodeActions out;
  HostPortNode existing_nodes = getHostPortNodeMap(existing.Hosts);
  std::vector<Requested> nodes;
  for (const auto& h : requested.Hosts) {
    auto it = hosts.find(h.Hostname);
    // Resolved up front, so an unknown host stops the run before any action is built.
    if (it == hosts.end()) return base::core::Errorf("host {} is neither registered nor to be registered", h.Hostname);
    HostPtr host = it->second;
    for (const auto& n : h.Nodes) nodes.push_back({host, h.Hostname, n});
  }
  auto reg = GetRegisterNodeActions(existing_nodes, nodes, requested.RootPassword);
  if (!reg.ok()) return reg.error();
  if (!reg->empty()) out.NodesToRegister = std::move(*reg);

  // Nodes to register are finished at this point. Leaving them in would have the steps below
  // create them or give them a role.
  std::vector<Requested> kept;
  for (const auto& r : nodes) {
    if (!r.Node.Register) kept.push_back(r);
  }
  auto master = GetMasterNodeActions(kept, existing_nodes, requested.RootPassword);
  if (!master.ok()) return master.error();
  out.Master = std::move(*master);

  // Leaves enter `LeavesToAdd` in request order, whether newly created or existing without a role.
  // The high availability step below may reorder them.
  for (const auto& r : kept) {
    if (r.Node.Role == Role::Master) continue;
    auto action = GetNodeAction(io, existing_nodes, r, requested.RootPassword);
    if (!action.ok()) return action.error();
    if (action->Create) out.NodesToCreate[r.Host].push_back(action->Create);
    if (action->AddAggregator) out.AggregatorsToAdd.push_back(*action->AddAggregator);
    if (action->AddLeaf) out.LeavesToAdd.push_back(*action->AddLeaf);
  }

  if (requested.HighAvailability) {
    // The mode counts if either the request or the running cluster names it. The split then runs
    // even on a cluster that already has high availability, and its errors end the run.
    if (LoadBalanced(requested.SyncVariables) || LoadBalanced(existing.SyncVariables)) {
      if (auto err = SetLoadBalancedHA(out, existing.Hosts, io)) return err;
    } else if (!existing.HighAvailability) {
      if (auto check = CheckPairingPossibility(out.LeavesToAdd)) {
        auto yes = io.Confirm(fmt::format("Optimal pairing of leaf nodes for enabling High Availability is not "
                                          "possible: {}\nResulting cluster may contain unpaired Leaves or "
                                          "co-located pairs of Leaves (both members of the pair on the same "
                                          "host).\nContinue anyway?",
                                          check.Message()),
                              true);
        if (!yes.ok()) return yes.error();
        if (!*yes) return base::core::Wrap(check, "setup cancelled");
      }
      // Unlike a failed load-balanced split, this is reported and the run goes on. The list has
      // been rebuilt by then, with pairs grouped and singles keeping what they asked for.
      if (auto err = sortLeavesForPairedHA(out)) {
        io.Fail(fmt::format("Could not find optimal pairing for leaf nodes to enable High Availability: {}.",
                            err.Message()))
            .Ignore();
      }
    }
  }

  auto [master_place, master_node] = getMasterNodeAndHostPort(existing_nodes);
  // Leaves and aggregators need a master, either an existing one or one in this request. The test
  // comes last because it needs the finished lists, and it does not apply while registrations are
  // pending.
  if (master_place.Hostname.empty() && master_place.Port == 0 && !out.Master &&
      (!out.LeavesToAdd.empty() || !out.AggregatorsToAdd.empty()) && out.NodesToRegister.empty()) {
    return base::core::MakeError(
        "MA does not exist in the cluster and is not requested; cannot add Leaves or Aggregators to the "
        "cluster");
  }
  return out;
}

}  // namespace traskel::ops::setup_cluster
