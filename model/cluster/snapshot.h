// The cluster model: which database nodes exist and on which registered host
// each one lives.
//
// Nothing stores this centrally: the snapshot learns it by running
// `dravikctl list-nodes` on registered hosts, lazily, `parallelism` hosts at
// a time and at most once per host per process. Between runs it keeps only
// hints in the node cache file: the hostname on which each node was last seen
// and the node last seen as master aggregator. The hints decide which host is
// listed first for a lookup by ID prefix; node records always come from a
// listing taken in this process.
//
// A snapshot has no lock and is used by one thread at a time; its listings
// run on the worker pool and every change to its maps happens on the calling
// thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/fs/userinfo.h"
#include "db/dravik/node_enums.h"
#include "db/dravikctl/outputv1/nodes.h"
#include "fleet/system/host.h"

namespace traskel::base::io {
class API;
}

namespace traskel::fleet::connection_manager {
class ConnectionManager;
}

namespace traskel::model::cluster {

// A node as one host's `list-nodes` reported it, with that host.
struct Node : db::dravikctl::outputv1::Node {
  fleet::system::HostPtr Host;

  // "<hostname>:<port> (<first ten characters of the ID>)".
  std::string String() const;
};

// Orders hosts by their ID (then by object, for distinct hosts that share one).
struct HostByID {
  bool operator()(const fleet::system::HostPtr& a, const fleet::system::HostPtr& b) const;
};

// The IDs of one role's nodes on each host, in the order the nodes were met;
// a host appears only when it has at least one such node.
using HostNodeIDs = std::map<fleet::system::HostPtr, std::vector<std::string>, HostByID>;
// Always holds the keys Master, Aggregator, Leaf and Unknown.
using RoleMap = std::map<db::dravik::Role, HostNodeIDs>;

class Snapshot {
 public:
  virtual ~Snapshot() = default;

  // Records the hint that `dravik_id` lives on `hostname`; when that is a
  // registered host, the next scan lists it again.
  virtual void AddNode(const std::string& dravik_id, const std::string& hostname) = 0;
  // Forgets every listing and every hint.
  virtual void ClearCache() = 0;
  // Forgets the listing of the registered host `hostname` (after its nodes
  // changed): its nodes leave what was seen, their hints stay, and the next
  // scan lists the host again. Other hosts keep their listings.
  virtual void ForgetHost(const std::string& hostname) = 0;
  // Forgets the node and its hint (and the master hint when it names it);
  // the host's recorded listing stays, so a later scan brings it back.
  virtual void DeleteNode(const std::string& dravik_id) = 0;
  // The given nodes whose ID starts with `prefix`, ignoring case, in order;
  // never fails and runs no command.
  virtual base::core::Result<std::vector<Node>> FilterByDravikIDPrefix(const std::vector<Node>& nodes,
                                                                       std::string_view prefix) = 0;
  // Role map over ListNodesAllHosts; any listing error comes back alone.
  virtual base::core::Result<RoleMap> GetRoleMap(const base::core::ContextPtr& ctx) = 0;
  // Role map over the nodes of the given hosts.
  virtual base::core::Result<RoleMap> GetRoleMapOnHosts(const base::core::ContextPtr& ctx,
                                                        const std::vector<fleet::system::HostPtr>& hosts) = 0;
  // Lists every registered host not yet listed and fills `nodes` with every
  // node seen in this process, in no fixed order. Failed hosts give one line
  // "failed to list nodes on host <hostname>: <cause>" each in the error;
  // `nodes` is filled also then. A failed host is asked once: every later
  // listing reports its failure again (never as a host without nodes)
  // without asking it, until ForgetHost, AddNode, ClearCache or a
  // ListNodesOnHost of it asks again.
  virtual base::core::Error ListNodesAllHosts(const base::core::ContextPtr& ctx, std::vector<Node>* nodes) = 0;
  // The nodes of one host, listing it unless already listed. A failed
  // listing leaves the host unlisted, so that the next call tries again.
  virtual base::core::Result<std::vector<Node>> ListNodesOnHost(const base::core::ContextPtr& ctx,
                                                                const fleet::system::HostPtr& host) = 0;
  // The one registered host with exactly this hostname; runs no command.
  virtual base::core::Result<fleet::system::HostPtr> LookupHost(const std::string& hostname) = 0;
  // The host of LookupNodeByMaster.
  virtual base::core::Result<fleet::system::HostPtr> LookupHostByMaster(const base::core::ContextPtr& ctx) = 0;
  // The host of LookupNodeByDravikID.
  virtual base::core::Result<fleet::system::HostPtr> LookupHostByNode(const base::core::ContextPtr& ctx,
                                                                      const std::string& prefix) = 0;
  // The master aggregator: one already seen answers at once, else hosts are
  // listed until one reports a master.
  virtual base::core::Result<Node> LookupNodeByMaster(const base::core::ContextPtr& ctx) = 0;
  // The one node whose ID starts with `prefix` (byte-wise); uniqueness is
  // judged among the nodes seen so far.
  virtual base::core::Result<Node> LookupNodeByDravikID(const base::core::ContextPtr& ctx,
                                                        const std::string& prefix) = 0;
  // Writes the node cache file (atomically, mode 0640, handed to `user` when
  // given). "failed to write node cache file <path>: <cause>".
  virtual base::core::Error SaveToDisk(base::fs::Fs& fs, const std::string& path, const base::fs::UserInfo* user) = 0;
};

using SnapshotPtr = std::unique_ptr<Snapshot>;

// The snapshot of the process, with the hints of the node cache file at
// `path`. Never fails: an unreadable or invalid file is logged and the
// snapshot starts without hints; hints naming unregistered hosts are dropped.
// `io` and `connection_manager` must outlive the snapshot.
SnapshotPtr LoadSnapshotFromDisk(base::fs::Fs& fs, const std::string& path, base::io::API* io,
                                 fleet::connection_manager::ConnectionManager* connection_manager,
                                 std::vector<fleet::system::HostPtr> hosts, int parallelism);

}  // namespace traskel::model::cluster
