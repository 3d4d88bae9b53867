/*
 * Carries out the creation of single nodes and turns a whole plan into text for the user. The
 * create actions hold client arguments prepared before the node exists; Execute creates the node,
 * writes its new ID into the later arguments and stops at the first failure. CommitMessage
 * describes the same arguments without contacting the cluster. buildCommitMessage gathers these
 * descriptions with the other parts of the plan into one outline, and getFinalClusterState adds up
 * existing and planned nodes to say what the cluster will look like.
 */
#include "ops/setup_cluster/plan.h"

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "db/dravikctl/client/client.h"
#include "fleet/dryrun/dryrun.h"
#include "ops/report/driver/validate_env.h"

namespace traskel::ops::setup_cluster {

std::string HostPort::String() const { return fmt::format("{}:{}", Hostname, Port); }

std::vector<std::pair<std::string, std::string>> getLocalVariablesDefaults() {
  // The placeholder is a string_view, which cannot be joined to a literal with +, hence the
  // conversion to std::string first.
  return {{"secure_file_priv", std::string(kInstallDirPlaceholder) + "/db_files"}};
}

// Nodes are copied, so the result outlives the description. A role that no node has gets no key,
// and nodes without a known role are filed under Unknown.
std::map<db::dravik::Role, std::vector<cluster_config::Node>> GetRoleNodeMap(const ClusterConfig& c) {
  std::map<db::dravik::Role, std::vector<cluster_config::Node>> out;
  for (const auto& h : c.Hosts) {
    for (const auto& n : h.Nodes) out[n.Role].push_back(n);
  }
  return out;
}

// An existing node of Unknown role that becomes a leaf is counted once, through LeavesToAdd,
// because the existing part looks up Leaf alone. With 2 existing leaves and 3 to add the result is
// 5. Nodes to register are left out here; getFinalClusterState reports them on a line of their
// own.
std::map<db::dravik::Role, int64_t> getFinalNodeCount(const ActionPlan& plan, const ClusterConfig& existing) {
  std::map<db::dravik::Role, int64_t> out{
      {db::dravik::Role::Master, 0}, {db::dravik::Role::Leaf, 0}, {db::dravik::Role::Aggregator, 0}};
  auto roles = GetRoleNodeMap(existing);
  // The lookup with [] adds an empty list for a missing role, so size() and empty() work without a
  // check. The master is set to 1 and not summed, since a cluster has at most one.
  if (!roles[db::dravik::Role::Master].empty() || plan.Nodes.Master) out[db::dravik::Role::Master] = 1;
  out[db::dravik::Role::Leaf] =
      static_cast<int64_t>(roles[db::dravik::Role::Leaf].size() + plan.Nodes.LeavesToAdd.size());
  out[db::dravik::Role::Aggregator] =
      static_cast<int64_t>(roles[db::dravik::Role::Aggregator].size() + plan.Nodes.AggregatorsToAdd.size());
  return out;
}

// --- the create actions ---

namespace {

// "On Port N" and, nested twice, the commands.
base::text::outline::Tree PortOutline(int64_t port, base::text::outline::Tree commands) {
  base::text::outline::Tree out;
  out.Add(fmt::format("On Port {}", port));
  base::text::outline::Tree wrapper;
  wrapper.Add(std::move(commands));
  out.Add(std::move(wrapper));
  return out;
}

}  // namespace

// The lines follow the order in which Execute works: create, variables, start, password. The node
// has no ID at planning time, so the port is what identifies it in the text.
base::text::outline::Tree CreateWithSetVariablesAction::CommitMessage() const {
  base::text::outline::Tree commands;
  commands.Add(fleet::dryrun::CreateNodeMessage(CreateNoStart));
  for (const auto& v : SetVariables) commands.Add(fleet::dryrun::UpdateConfigMessage(v));
  if (StartNode) commands.Add(fleet::dryrun::StartNodeMessage(*StartNode));
  if (SetPassword) commands.Add(fleet::dryrun::ChangeRootPasswordMessage(*SetPassword));
  return PortOutline(CreateNoStart.Port, std::move(commands));
}

// Not const, because it fills in the stored arguments as it goes. Each call creates another node,
// so an action is meant for one run. The hostname serves just the error message; the client call
// takes its target from the arguments.
CreatedNode CreateWithSetVariablesAction::Execute(const base::core::ContextPtr& ctx, const std::string& hostname,
                                                  db::dravikctl::client::Client& client) {
  auto id = client.CreateNode(ctx, CreateNoStart);
  // The empty ID tells the caller that there is no node to remove; every later return carries the
  // real one, even beside an error.
  if (!id.ok()) return {"", id.error()};
  for (auto& v : SetVariables) {
    // Assigned, not appended, so the update goes to the new node alone. Variables are set one at a
    // time in list order, and the first refusal leaves the node created but stopped, with the
    // earlier variables already set.
    v.DravikIDs = {*id};
    if (auto err = client.UpdateConfig(ctx, v)) {
      return {*id,
              base::core::Wrapf(err,
                                "unable to set the variable {} to value {} for node {}:{}. Please "
                                "check that all specified variables are available for your "
                                "quarneldb-server version",
                                base::core::Quote(v.Key), base::core::Quote(v.Value), hostname, CreateNoStart.Port)};
    }
  }
  if (StartNode) {
    StartNode->DravikIDs = {*id};
    if (auto err = client.StartNode(ctx, *StartNode)) return {*id, err};
    // Inside the start branch, because the password is changed on a running node: one that is left
    // stopped gets none here.
    if (SetPassword) {
      SetPassword->DravikIDs = {*id};
      if (auto err = client.ChangeRootPassword(ctx, *SetPassword)) return {*id, err};
    }
  }
  return {*id, {}};
}

base::text::outline::Tree CreateWithoutSetVariablesAction::CommitMessage() const {
  base::text::outline::Tree commands;
  commands.Add(fleet::dryrun::CreateNodeMessage(CreateNode));
  return PortOutline(CreateNode.Port, std::move(commands));
}

// Creation is the single step, so an error here comes with an empty ID and success with a filled
// one.
CreatedNode CreateWithoutSetVariablesAction::Execute(const base::core::ContextPtr& ctx, const std::string&,
                                                     db::dravikctl::client::Client& client) {
  auto id = client.CreateNode(ctx, CreateNode);
  if (!id.ok()) return {"", id.error()};
  return {*id, {}};
}

// --- the plan text ---

base::text::outline::Tree getServerInstallTree(const std::vector<HostPtr>& hosts, const std::string& version) {
  base::text::outline::Tree out;
  for (const auto& h : hosts) {
    out.Add(fmt::format("Install quarneldb-server {} on {}", version, h->Hostname()));
  }
  return out;
}

base::text::outline::Tree getOptimizeCommitMessage(const db::dravikctl::client::OptimizeArgs& args) {
  base::text::outline::Tree out;
  // An unset percentage adds no line, whereas the NUMA line below appears in both cases, so the
  // "Optimize" section has at least one entry.
  if (args.MemoryPercentage) {
    out.Add(fmt::format("Set memory used on leaf hosts to {}%", *args.MemoryPercentage));
  }
  out.Add(args.NoNuma ? "Not perform numa optimization" : "Perform Numa optimization");
  return out;
}

namespace {

base::text::outline::Tree CreateNodesPerHost(const std::vector<CreateNodeActionPtr>& actions,
                                             const std::string& hostname) {
  base::text::outline::Tree out;
  out.Add(fmt::format("On Host: {}", hostname));
  for (const auto& a : actions) {
    base::text::outline::Tree nested;
    // The tree is kept in a named variable so that it lives through the loop; looping over the
    // elements of a temporary could leave the loop reading a destroyed tree.
    const base::text::outline::Tree lines = a->CommitMessage();
    for (const auto& e : lines.Elements()) nested.Add(e);
    out.Add(std::move(nested));
  }
  return out;
}

// Adds the elements at the level of `into`, where Add with a whole tree would nest them one level
// deeper. The two must be different trees, since the loop would otherwise grow the one it walks.
void Splice(base::text::outline::Tree& into, const base::text::outline::Tree& from) {
  for (const auto& e : from.Elements()) into.Add(e);
}

}  // namespace

// Each section appears if its part of the plan is filled, so the text follows the plan's data and
// decides nothing itself. A section is a heading followed by its details, mostly as a nested tree.
base::text::outline::Tree buildCommitMessage(const ActionPlan& plan) {
  base::text::outline::Tree out;
  if (!plan.HostsToRegister.empty()) {
    out.Add("Register Hosts");
    for (const auto& h : plan.HostsToRegister) {
      base::text::outline::Tree host;
      host.Add(fmt::format("Host: {}", h->Hostname()));
      host.Add(fleet::dryrun::HostInfoTree(*h));
      out.Add(std::move(host));
    }
  }
  // As long as validation is not skipped this section is present, so the outline is empty just
  // when it is skipped and no other work is planned.
  if (!plan.SkipValidateEnv) {
    out.Add("Validate Environment");
    out.Add(report::driver::ValidationDryRun());
  }
  if (!plan.Installation.ServerHosts.empty()) {
    out.Add("Install quarneldb-server");
    out.Add(getServerInstallTree(plan.Installation.ServerHosts,
                                 plan.Installation.PkgMeta ? plan.Installation.PkgMeta->Version : ""));
  }
  if (plan.RestartCluster) out.Add("Restart the Cluster (to ensure nodes run with the latest dravik)");
  if (plan.AssertCleanState) {
    out.Add("Check Clean State");
    out.Add(base::text::outline::Outline(
        {fmt::format("Verify no nodes currently exist in the cluster because {}", plan.AssertCleanStateReason)}));
  }
  const auto& master = plan.Nodes.Master;
  // Creation and bootstrap are tested separately: a new master fills Create, while an existing
  // node of Unknown role that is made master fills BootstrapArgs and has nothing to create.
  if (master && master->Create) {
    out.Add("Create Master Node");
    out.Add(master->Create->CommitMessage());
  }
  if (master && master->BootstrapArgs) {
    out.Add("Bootstrap MA");
    out.Add(fleet::dryrun::BootstrapAggregatorMessage(*master->BootstrapArgs));
  }
  if (plan.EnableHA) Splice(out, fleet::dryrun::GetEnableHighAvailabilityCommitMessage(*plan.EnableHA));
  if (!plan.Nodes.NodesToCreate.empty()) {
    out.Add("Create Node");
    base::text::outline::Tree hosts;
    for (const auto& [host, actions] : plan.Nodes.NodesToCreate.entries) {
      // Spliced so that the "On Host" lines of all hosts stand side by side in one tree below the
      // heading.
      Splice(hosts, CreateNodesPerHost(actions, host->Hostname()));
    }
    out.Add(std::move(hosts));
  }
  if (!plan.Nodes.NodesToRegister.empty()) {
    out.Add("Register Node");
    base::text::outline::Tree hosts;
    for (const auto& [host, args] : plan.Nodes.NodesToRegister.entries) {
      hosts.Add(fmt::format("On Host: {}", host->Hostname()));
      for (const auto& a : args) hosts.Add(fleet::dryrun::RegisterNodeMessage(a));
    }
    out.Add(std::move(hosts));
  }
  if (!plan.Nodes.LeavesToAdd.empty()) {
    out.Add("Add Leaves");
    for (const auto& l : plan.Nodes.LeavesToAdd) out.Add(fleet::dryrun::AddLeafMessage(l));
  }
  if (!plan.Nodes.AggregatorsToAdd.empty()) {
    out.Add("Add Aggregators");
    for (const auto& a : plan.Nodes.AggregatorsToAdd) out.Add(fleet::dryrun::AddAggregatorMessage(a));
  }
  if (plan.SetSyncVariables) {
    out.Add("Set Sync Variables");
    for (const auto& v : *plan.SetSyncVariables) out.Add(fleet::dryrun::UpdateConfigMessage(v));
  }
  if (plan.OptimizationArgs) {
    out.Add("Optimize");
    out.Add(getOptimizeCommitMessage(*plan.OptimizationArgs));
  }
  return out;
}

// One master, one aggregator and four leaves give "1 Master Aggregator", "1 Child Aggregator" and
// "4 Leaves". A count of zero adds no line, and the singular is used for exactly one.
base::text::outline::Tree getFinalClusterState(const ActionPlan& plan, const ClusterConfig& existing) {
  auto counts = getFinalNodeCount(plan, existing);
  std::vector<std::string> lines;
  if (counts[db::dravik::Role::Master] == 1) lines.push_back("1 Master Aggregator");
  if (int64_t n = counts[db::dravik::Role::Aggregator]; n > 0) {
    lines.push_back(fmt::format("{} Child {}", n, n == 1 ? "Aggregator" : "Aggregators"));
  }
  if (int64_t n = counts[db::dravik::Role::Leaf]; n == 1) {
    lines.push_back("1 Leaf");
  } else if (n > 1) {
    lines.push_back(fmt::format("{} Leaves", n));
  }
  if (!plan.Nodes.NodesToRegister.empty()) {
    size_t n = plan.Nodes.NodesToRegister.Count();
    lines.push_back(fmt::format("{} Registered {}", n, n == 1 ? "node" : "nodes"));
  }
  base::text::outline::Tree out;
  // Returns before the heading is added, so a caller can tell from an empty tree that there is
  // nothing to show.
  if (lines.empty()) return out;
  out.Add("After executing the above actions the cluster is going to be in the following state:");
  out.Add(base::text::outline::OutlineStrings(lines));
  return out;
}

}  // namespace traskel::ops::setup_cluster
