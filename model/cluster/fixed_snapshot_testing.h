// Tests only: a cluster model that knows a fixed list of nodes, lists
// nothing on any host and runs no command.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/cluster/snapshot.h"

namespace traskel::model::cluster::testing {

// For tests that need to choose what the cluster looks like: a test sets `nodes` and `err`
// directly and reads them back through GetRoleMap and ListNodesAllHosts. Lookups fail with one
// fixed error whatever `nodes` holds, and AddNode, DeleteNode, ClearCache and ForgetHost leave
// `nodes` as it is.
class FixedSnapshot final : public Snapshot {
 public:
  explicit FixedSnapshot(std::vector<Node> nodes = {}) : nodes(std::move(nodes)) {}

  std::vector<Node> nodes;
  // What ListNodesAllHosts gives besides the nodes.
  base::core::Error err;

  void AddNode(const std::string&, const std::string&) override {}
  void ClearCache() override {}
  void ForgetHost(const std::string&) override {}
  void DeleteNode(const std::string&) override {}
  // The prefix is ignored, so what comes back is the input, not a selection.
  base::core::Result<std::vector<Node>> FilterByDravikIDPrefix(const std::vector<Node>& n, std::string_view) override {
    return n;
  }
  base::core::Result<RoleMap> GetRoleMap(const base::core::ContextPtr&) override {
    RoleMap roles;
    for (auto role :
         {db::dravik::Role::Master, db::dravik::Role::Aggregator, db::dravik::Role::Leaf, db::dravik::Role::Unknown}) {
      // Indexing creates an empty entry, so a caller finds these four roles in the map even when
      // no node has them.
      roles[role];
    }
    // `err` plays no part here: the role map succeeds even when ListNodesAllHosts is set to fail.
    for (const auto& n : nodes) roles[n.Role][n.Host].push_back(n.DravikID);
    return roles;
  }
  base::core::Result<RoleMap> GetRoleMapOnHosts(const base::core::ContextPtr& ctx,
                                                const std::vector<fleet::system::HostPtr>&) override {
    // The hosts asked for are ignored; nodes on other hosts are in the map too.
    return GetRoleMap(ctx);
  }
  // The nodes are handed over even when `err` is set, which lets a test play a cluster where some
  // hosts were listed and others failed.
  base::core::Error ListNodesAllHosts(const base::core::ContextPtr&, std::vector<Node>* out) override {
    *out = nodes;
    return err;
  }
  base::core::Result<std::vector<Node>> ListNodesOnHost(const base::core::ContextPtr&,
                                                        const fleet::system::HostPtr&) override {
    return NotListed();
  }
  base::core::Result<fleet::system::HostPtr> LookupHost(const std::string&) override { return NotListed(); }
  base::core::Result<fleet::system::HostPtr> LookupHostByMaster(const base::core::ContextPtr&) override {
    return NotListed();
  }
  base::core::Result<fleet::system::HostPtr> LookupHostByNode(const base::core::ContextPtr&,
                                                              const std::string&) override {
    return NotListed();
  }
  base::core::Result<Node> LookupNodeByMaster(const base::core::ContextPtr&) override { return NotListed(); }
  base::core::Result<Node> LookupNodeByDravikID(const base::core::ContextPtr&, const std::string&) override {
    return NotListed();
  }
  base::core::Error SaveToDisk(base::fs::Fs&, const std::string&, const base::fs::UserInfo*) override { return {}; }

 private:
  static base::core::Error NotListed() { return base::core::MakeError("not listed"); }
};

}  // namespace traskel::model::cluster::testing
