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

namespace traskel::model::cluster {

// Lists the nodes of one host; runs on a worker thread of a scan. A host
// without dravikctl answers no nodes and no error.
using ListHostFunc = std::function<base::core::Result<std::vector<db::dravikctl::outputv1::Node>>(
    const base::core::ContextPtr& ctx, const fleet::system::HostPtr& host)>;

// The listing through the connection manager: connect, raise the host to the
// node-control group "to read dravikctl.hcl file", resolve the dravikctl
// paths (tar or configured, no PATH search) and run `list-nodes`.
ListHostFunc ListHostThrough(fleet::connection_manager::ConnectionManager* connection_manager, base::io::API* io);

class SessionSnapshot final : public Snapshot {
 public:
  SessionSnapshot(base::io::API* io, ListHostFunc list_host, std::vector<fleet::system::HostPtr> hosts,
                  int parallelism);

  void AddNode(const std::string& dravik_id, const std::string& hostname) override;
  void ClearCache() override;
  void ForgetHost(const std::string& hostname) override;
  void DeleteNode(const std::string& dravik_id) override;
  base::core::Result<std::vector<Node>> FilterByDravikIDPrefix(const std::vector<Node>& nodes,
                                                               std::string_view prefix) override;
  base::core::Result<RoleMap> GetRoleMap(const base::core::ContextPtr& ctx) override;
  base::core::Result<RoleMap> GetRoleMapOnHosts(const base::core::ContextPtr& ctx,
                                                const std::vector<fleet::system::HostPtr>& hosts) override;
  base::core::Error ListNodesAllHosts(const base::core::ContextPtr& ctx, std::vector<Node>* nodes) override;
  base::core::Result<std::vector<Node>> ListNodesOnHost(const base::core::ContextPtr& ctx,
                                                        const fleet::system::HostPtr& host) override;
  base::core::Result<fleet::system::HostPtr> LookupHost(const std::string& hostname) override;
  base::core::Result<fleet::system::HostPtr> LookupHostByMaster(const base::core::ContextPtr& ctx) override;
  base::core::Result<fleet::system::HostPtr> LookupHostByNode(const base::core::ContextPtr& ctx,
                                                              const std::string& prefix) override;
  base::core::Result<Node> LookupNodeByMaster(const base::core::ContextPtr& ctx) override;
  base::core::Result<Node> LookupNodeByDravikID(const base::core::ContextPtr& ctx, const std::string& prefix) override;
  base::core::Error SaveToDisk(base::fs::Fs& fs, const std::string& path, const base::fs::UserInfo* user) override;

  // The nodes of the given hosts, scanned in the given order without an early
  // stop; the hints stay. Errors as ListNodesAllHosts.
  base::core::Error ListNodesOnHosts(const base::core::ContextPtr& ctx,
                                     const std::vector<fleet::system::HostPtr>& hosts, std::vector<Node>* nodes);

  // Reads the hints of the node cache file; problems are logged, never fatal.
  void LoadHints(base::fs::Fs& fs, const std::string& path);

  // For tests: the hints as they would be saved now, and the master hint.
  const std::map<std::string, std::string>& HostHints() const { return host_hint_; }
  const std::string& MasterHint() const { return master_hint_; }

 private:
  struct HostReport {
    base::core::Error err;
    fleet::system::HostPtr host;
  };
  using StopTest =
      std::function<bool(const fleet::system::HostPtr&, const std::vector<db::dravikctl::outputv1::Node>&)>;

  // The scan order for an ID prefix: the local host, the hinted host, then
  // by hostname. Sorts a copy: the registered list keeps its order.
  std::vector<fleet::system::HostPtr> HostsByDravikID(const std::string& prefix) const;
  // Lists the unlisted hosts of `order` on the worker pool (fetched ones are
  // applied again from memory) until `stop` answers yes; the failures in
  // report order. A failed host is applied with no nodes; later scans report
  // its failure again without asking it.
  std::vector<HostReport> ScanHosts(const base::core::ContextPtr& ctx, const std::vector<fleet::system::HostPtr>& order,
                                    const StopTest& stop);
  void UpdateSessionCache(const fleet::system::HostPtr& host,
                          const std::vector<db::dravikctl::outputv1::Node>& records);
  std::vector<Node> NodesOnHosts(const std::vector<fleet::system::HostPtr>& hosts) const;
  // The IDs in the session cache that start with `prefix`.
  std::vector<const Node*> Matches(const std::string& prefix) const;
  base::core::Result<RoleMap> RoleMapOf(base::core::Error err, const std::vector<Node>& nodes) const;

  base::io::API* io_;
  ListHostFunc list_host_;
  std::vector<fleet::system::HostPtr> hosts_;
  std::unordered_map<fleet::system::HostPtr, std::vector<db::dravikctl::outputv1::Node>> host_map_;
  std::map<std::string, Node> session_cache_;
  std::map<std::string, std::string> host_hint_;
  std::string master_hint_;
  // During a scan: the hints it began with, kept for the hosts that fail.
  std::map<std::string, std::string> known_before_scan_;
  std::unordered_set<fleet::system::HostPtr> fetched_;
  // Hosts whose listing failed, with its error: every later scan reports it
  // again without asking the host (one that stopped answering would hold
  // each scan up to its deadline), until the host's listing is made old.
  std::unordered_map<fleet::system::HostPtr, base::core::Error> failed_;
  int parallelism_;
};

// LoadSnapshotFromDisk with a listing function of the caller's.
std::unique_ptr<SessionSnapshot> LoadSnapshotFromDiskWith(base::fs::Fs& fs, const std::string& path, base::io::API* io,
                                                          ListHostFunc list_host,
                                                          std::vector<fleet::system::HostPtr> hosts, int parallelism);

}  // namespace traskel::model::cluster
