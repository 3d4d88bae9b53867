// Tests only: a cluster model that knows a fixed list of nodes, lists
// nothing on any host and runs no command.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/cluster/snapshot.h"

namespace traskel::cluster::testing {

class FixedSnapshot final : public Snapshot {
 public:
  explicit FixedSnapshot(std::vector<Node> nodes = {}) : nodes(std::move(nodes)) {}

  std::vector<Node> nodes;
  // What ListNodesAllHosts gives besides the nodes.
  util::Error err;

  void AddNode(const std::string&, const std::string&) override {}
  void ClearCache() override {}
  void ForgetHost(const std::string&) override {}
  void DeleteNode(const std::string&) override {}
  util::Result<std::vector<Node>> FilterByDravikIDPrefix(const std::vector<Node>& n, std::string_view) override {
    return n;
  }
  util::Result<RoleMap> GetRoleMap(const util::ContextPtr&) override {
    RoleMap roles;
    for (auto role : {dravik::Role::Master, dravik::Role::Aggregator, dravik::Role::Leaf, dravik::Role::Unknown}) {
      roles[role];
    }
    for (const auto& n : nodes) roles[n.Role][n.Host].push_back(n.DravikID);
    return roles;
  }
  util::Result<RoleMap> GetRoleMapOnHosts(const util::ContextPtr& ctx, const std::vector<system::HostPtr>&) override {
    return GetRoleMap(ctx);
  }
  util::Error ListNodesAllHosts(const util::ContextPtr&, std::vector<Node>* out) override {
    *out = nodes;
    return err;
  }
  util::Result<std::vector<Node>> ListNodesOnHost(const util::ContextPtr&, const system::HostPtr&) override {
    return NotListed();
  }
  util::Result<system::HostPtr> LookupHost(const std::string&) override { return NotListed(); }
  util::Result<system::HostPtr> LookupHostByMaster(const util::ContextPtr&) override { return NotListed(); }
  util::Result<system::HostPtr> LookupHostByNode(const util::ContextPtr&, const std::string&) override {
    return NotListed();
  }
  util::Result<Node> LookupNodeByMaster(const util::ContextPtr&) override { return NotListed(); }
  util::Result<Node> LookupNodeByDravikID(const util::ContextPtr&, const std::string&) override {
    return NotListed();
  }
  util::Error SaveToDisk(util::fs::Fs&, const std::string&, const util::UserInfo*) override { return {}; }

 private:
  static util::Error NotListed() { return util::MakeError("not listed"); }
};

}  // namespace traskel::cluster::testing
