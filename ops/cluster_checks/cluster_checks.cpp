/*
 * Compares what the master aggregator reports with what the registered hosts list, and tests
 * version floors across hosts and nodes. The view check runs in a fixed order: API floor on the
 * hosts, master lookup, node listing through the snapshot, then the master's aggregators and
 * leaves. Node IDs join the two sides, and reported nodes without a match are gathered into one
 * error. The checks keep no state of their own; clients and the snapshot come from the ClusterEnv
 * passed in.
 */
#include "ops/cluster_checks/cluster_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/text/outline/outline.h"
#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "db/dravikctl/client/client.h"

namespace traskel::ops::cluster_checks {
namespace {

// The node-control group: enough to read the topology.
constexpr host::privilege::Privilege kGroupDravik = host::privilege::GroupDravik;

// One row of the master's view, for aggregators and leaves alike. Role points at a string literal,
// so nothing has to own it.
struct NodeInfo {
  std::string NodeID;
  std::string Host;
  std::string Port;
  const char* Role;
};

}  // namespace

base::core::Error RequireMinDravikctlAPIVersion(const base::core::ContextPtr& ctx, const ClusterEnv& env,
                                                uint64_t min) {
  for (const auto& host : env.Hosts) {
    auto client = env.ConnectPrivilegeClient(ctx, host, kGroupDravik);
    if (!client.ok()) return client.error();
    if ((*client)->APIVersion(ctx) < min) return db::dravikctl::client::ErrDravikctlAPIVersionNotSupported;
  }
  return {};
}

base::core::Error CheckMAClusterView(const base::core::ContextPtr& ctx, const ClusterEnv& env) {
  if (base::core::Error err = RequireMinDravikctlAPIVersion(ctx, env, 9)) return err;
  auto master_host = env.Snapshot->LookupHostByMaster(ctx);
  if (!master_host.ok()) return master_host.error();
  auto master = env.ConnectPrivilegeClient(ctx, *master_host, kGroupDravik);
  if (!master.ok()) return master.error();

  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
  std::set<std::string> known;
  for (const auto& node : nodes) {
    // Nodes without an ID stay out of the set; otherwise an empty ID in the master's report would
    // count as known.
    if (!node.NodeID.empty()) known.insert(node.NodeID);
  }

  auto aggregators = (*master)->ShowAggregators(ctx);
  if (!aggregators.ok()) return aggregators.error();
  auto leaves = (*master)->ShowLeaves(ctx);
  if (!leaves.ok()) return leaves.error();
  std::vector<NodeInfo> reported;
  for (const auto& a : *aggregators) reported.push_back({a.NodeID, a.Host, a.Port, "Aggregator"});
  for (const auto& l : *leaves) reported.push_back({l.NodeID, l.Host, l.Port, "Leaf"});

  std::vector<std::string> hidden;
  for (const auto& info : reported) {
    // Only the ID decides, so a node listed under another host name or port still matches.
    if (!known.contains(info.NodeID)) {
      hidden.push_back(fmt::format("{}:{} [{}]", info.Host, info.Port, info.Role));
    }
  }
  if (hidden.empty()) return {};
  // The order is by text, not by port number: "h:10000 [Leaf]" comes before "h:3306 [Leaf]".
  std::sort(hidden.begin(), hidden.end());
  return base::core::Errorf(
      "{}", base::text::outline::Outline({fmt::format("Discovered {} Quarnel DB nodes in the cluster which do not "
                                                      "appear in 'plenk-admin list-nodes'.",
                                                      hidden.size()),
                                          "Make sure all nodes in the cluster are visible and online.",
                                          "The following nodes need to be added to the traskel:", hidden})
                .Render());
}

base::core::Result<bool> RequireMinNodeDravikVersion(const base::core::ContextPtr& ctx, const ClusterEnv& env,
                                                     const base::text::SemVer& min) {
  std::vector<model::cluster::Node> nodes;
  if (env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return false;
  for (const auto& node : nodes) {
    auto version = base::text::ParseSemVer(node.Version);
    if (!version.ok()) return version.error();
    if (base::text::CompareSemVer(*version, min) < 0) return false;
  }
  // Also reached when the listing succeeds with no nodes, so an empty cluster meets the minimum.
  return true;
}

}  // namespace traskel::ops::cluster_checks
