// The snapshot's implementation: how one host is listed, and the scans over
// the registered hosts. Programs take the snapshot through
// LoadSnapshotFromDisk; tests and benchmarks build it here with a listing
// function of their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/dravikctl/outputv1/nodes.h"
#include "model/cluster/snapshot.h"

namespace traskel::cluster {

// Lists the nodes of one host; runs on a worker thread of a scan. A host
// without dravikctl answers no nodes and no error.
using ListHostFunc = std::function<util::Result<std::vector<dravikctl::outputv1::Node>>(
    const util::ContextPtr& ctx, const system::HostPtr& host)>;

// The listing through the connection manager: connect, raise the host to the
// node-control group "to read dravikctl.hcl file", resolve the dravikctl
// paths (tar or configured, no PATH search) and run `list-nodes`.
ListHostFunc ListHostThrough(config::connection_manager::ConnectionManager* connection_manager,
                             io::API* io);

class SessionSnapshot final : public Snapshot {
 public:
  SessionSnapshot(io::API* io, ListHostFunc list_host, std::vector<system::HostPtr> hosts,
                  int parallelism);

  void AddNode(const std::string& dravik_id, const std::string& hostname) override;
  void ClearCache() override;
  void ForgetHost(const std::string& hostname) override;
  void DeleteNode(const std::string& dravik_id) override;
  util::Result<std::vector<Node>> FilterByDravikIDPrefix(const std::vector<Node>& nodes,
                                                         std::string_view prefix) override;
  util::Result<RoleMap> GetRoleMap(const util::ContextPtr& ctx) override;
  util::Result<RoleMap> GetRoleMapOnHosts(const util::ContextPtr& ctx,
                                          const std::vector<system::HostPtr>& hosts) override;
  util::Error ListNodesAllHosts(const util::ContextPtr& ctx, std::vector<Node>* nodes) override;
  util::Result<std::vector<Node>> ListNodesOnHost(const util::ContextPtr& ctx,
                                                  const system::HostPtr& host) override;
  util::Result<system::HostPtr> LookupHost(const std::string& hostname) override;
  util::Result<system::HostPtr> LookupHostByMaster(const util::ContextPtr& ctx) override;
  util::Result<system::HostPtr> LookupHostByNode(const util::ContextPtr& ctx,
                                                 const std::string& prefix) override;
  util::Result<Node> LookupNodeByMaster(const util::ContextPtr& ctx) override;
  util::Result<Node> LookupNodeByDravikID(const util::ContextPtr& ctx,
                                          const std::string& prefix) override;
  util::Error SaveToDisk(util::fs::Fs& fs, const std::string& path,
                         const util::UserInfo* user) override;

  // The nodes of the given hosts, scanned in the given order without an early
  // stop; the hints stay. Errors as ListNodesAllHosts.
  util::Error ListNodesOnHosts(const util::ContextPtr& ctx,
                               const std::vector<system::HostPtr>& hosts, std::vector<Node>* nodes);

  // Reads the hints of the node cache file; problems are logged, never fatal.
  void LoadHints(util::fs::Fs& fs, const std::string& path);

  // For tests: the hints as they would be saved now, and the master hint.
  const std::map<std::string, std::string>& HostHints() const { return host_hint_; }
  const std::string& MasterHint() const { return master_hint_; }

 private:
  struct HostReport {
    util::Error err;
    system::HostPtr host;
  };
  using StopTest =
      std::function<bool(const system::HostPtr&, const std::vector<dravikctl::outputv1::Node>&)>;

  // The scan order for an ID prefix: the local host, the hinted host, then
  // by hostname. Sorts a copy: the registered list keeps its order.
  std::vector<system::HostPtr> HostsByDravikID(const std::string& prefix) const;
  // Lists the unlisted hosts of `order` on the worker pool (fetched ones are
  // applied again from memory) until `stop` answers yes; the failures in
  // report order. A failed host is applied with no nodes; later scans report
  // its failure again without asking it.
  std::vector<HostReport> ScanHosts(const util::ContextPtr& ctx,
                                    const std::vector<system::HostPtr>& order,
                                    const StopTest& stop);
  void UpdateSessionCache(const system::HostPtr& host,
                          const std::vector<dravikctl::outputv1::Node>& records);
  std::vector<Node> NodesOnHosts(const std::vector<system::HostPtr>& hosts) const;
  // The IDs in the session cache that start with `prefix`.
  std::vector<const Node*> Matches(const std::string& prefix) const;
  util::Result<RoleMap> RoleMapOf(util::Error err, const std::vector<Node>& nodes) const;

  io::API* io_;
  ListHostFunc list_host_;
  std::vector<system::HostPtr> hosts_;
  std::unordered_map<system::HostPtr, std::vector<dravikctl::outputv1::Node>> host_map_;
  std::map<std::string, Node> session_cache_;
  std::map<std::string, std::string> host_hint_;
  std::string master_hint_;
  // During a scan: the hints it began with, kept for the hosts that fail.
  std::map<std::string, std::string> known_before_scan_;
  std::unordered_set<system::HostPtr> fetched_;
  // Hosts whose listing failed, with its error: every later scan reports it
  // again without asking the host (one that stopped answering would hold
  // each scan up to its deadline), until the host's listing is made old.
  std::unordered_map<system::HostPtr, util::Error> failed_;
  int parallelism_;
};

// LoadSnapshotFromDisk with a listing function of the caller's.
std::unique_ptr<SessionSnapshot> LoadSnapshotFromDiskWith(util::fs::Fs& fs,
                                                          const std::string& path, io::API* io,
                                                          ListHostFunc list_host,
                                                          std::vector<system::HostPtr> hosts,
                                                          int parallelism);

}  // namespace traskel::cluster
