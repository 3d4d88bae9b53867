// Cluster start and stop, role group by role group, and the version stamp in
// the nodes' configuration.
//
// Each host of a role is handled by one unit on the worker pool: through the
// host's `plenk-systemd-client` when it is installed, trusted and allowed to
// run systemctl, else through `dravikctl`. The calling thread alone prints:
// one numbered progress line per host. After each role group is started, the
// nodes are awaited until they accept connections.
//
// The hosts must already be connected and raised to the node-state-control
// privilege; these operations only take each host's existing connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "db/dravikctl/outputv1/nodes.h"
#include "model/cluster/snapshot.h"

namespace traskel::db::dravikctl::client {
class Client;
}

namespace traskel::ops::start_stop {

// Stops Master, Aggregator, Leaf, then Unknown nodes; the first role group
// with a failed host ends it with that role's last failure.
base::core::Error StopCluster(const base::core::ContextPtr& ctx, base::io::API* io,
                              fleet::connection_manager::ConnectionManager* connection_manager,
                              const model::cluster::RoleMap& roles, int parallelism);
// Starts Leaf, Aggregator, Master, then Unknown nodes, each group awaited
// until its nodes accept connections. The first start on a host is verbose;
// `verbose_hosts`, when given, holds the hosts whose verbose start is done,
// across the calls of a run that starts its groups one call at a time.
base::core::Error StartCluster(const base::core::ContextPtr& ctx, base::io::API* io,
                               fleet::connection_manager::ConnectionManager* connection_manager,
                               const model::cluster::RoleMap& roles, int parallelism, bool disable_auto_restart,
                               std::set<std::string>* verbose_hosts = nullptr);
// How long started nodes get to accept connections (a node recovering a
// large database takes a while, as long as a start may take).
inline constexpr std::chrono::milliseconds kNodesReadyDeadline = std::chrono::hours(1);

// Polls each host's `list-nodes` once a second until every listed node of
// the given IDs is connectable; a listing error, the end of `ctx` or
// `kNodesReadyDeadline` ends it.
base::core::Error WaitForNodesConnectable(const base::core::ContextPtr& ctx,
                                          fleet::connection_manager::ConnectionManager* connection_manager,
                                          const model::cluster::HostNodeIDs& hosts, base::io::API* io);

// Sets the server variable `traskel_version` to `version` in the nodes'
// configuration (servers before 7.0.6 lack it and are left alone), or
// resets it when `version` is empty.
base::core::Error WriteTraskelVersionToCnf(const base::core::ContextPtr& ctx, db::dravikctl::client::Client& client,
                                           const std::vector<std::string>& node_ids, const std::string& version);

// One host's two roads to its nodes, as the units use them.
class NodeControl {
 public:
  virtual ~NodeControl() = default;

  // dravikctl on the host.
  virtual base::core::Result<std::vector<db::dravikctl::outputv1::Node>> ListNodes(
      const base::core::ContextPtr& ctx) = 0;
  virtual uint64_t APIVersion(const base::core::ContextPtr& ctx) = 0;
  virtual base::core::Error StartNodes(const base::core::ContextPtr& ctx, const std::vector<std::string>& ids,
                                       bool disable_auto_restart) = 0;
  // Starts one node, filling `lines` with dravikctl's messages.
  virtual base::core::Error StartNodeVerbose(const base::core::ContextPtr& ctx, const std::string& id,
                                             bool disable_auto_restart, std::vector<std::string>* lines) = 0;
  virtual base::core::Error StopNodes(const base::core::ContextPtr& ctx, const std::vector<std::string>& ids) = 0;

  // The host's systemd client: an error when there is none that may run.
  virtual base::core::Error FindSystemdClient(const base::core::ContextPtr& ctx) = 0;
  virtual bool IsServiceRunning(const base::core::ContextPtr& ctx, const std::string& id) = 0;
  virtual base::core::Error SystemdStartNode(const base::core::ContextPtr& ctx, bool is_node_running,
                                             bool is_service_running, const std::string& id,
                                             const std::vector<std::string>& args) = 0;
  virtual base::core::Error SystemdStopNode(const base::core::ContextPtr& ctx, bool is_node_running,
                                            bool is_service_running, const std::string& id) = 0;
};

// Builds a host's NodeControl (its connection and dravikctl paths); runs on
// the units' threads.
using NodeControlFactory = std::function<base::core::Result<std::unique_ptr<NodeControl>>(
    const base::core::ContextPtr& ctx, const fleet::system::HostPtr& host)>;

// The NodeControl of a connected host: its connection from the manager,
// dravikctl by its resolved paths, the trusted systemd client of its tar
// install directory (else /usr/bin).
NodeControlFactory NodeControlThrough(fleet::connection_manager::ConnectionManager* connection_manager,
                                      base::io::API* io);

// The operations over any NodeControl; `tick` is the wait's poll interval.
base::core::Error StopClusterWith(const base::core::ContextPtr& ctx, base::io::API* io,
                                  const NodeControlFactory& control, const model::cluster::RoleMap& roles,
                                  int parallelism);
base::core::Error StartClusterWith(const base::core::ContextPtr& ctx, base::io::API* io,
                                   const NodeControlFactory& control, const model::cluster::RoleMap& roles,
                                   int parallelism, bool disable_auto_restart,
                                   std::chrono::milliseconds tick = std::chrono::seconds(1),
                                   std::set<std::string>* verbose_hosts = nullptr);
// Past `deadline` the wait fails with "the nodes did not become ready
// within <deadline>: <ID> on <host>, ..." (the nodes still awaited); it
// `Is(base::core::ErrDeadlineExceeded)`.
base::core::Error WaitForNodesPredicate(const base::core::ContextPtr& ctx, const NodeControlFactory& control,
                                        const model::cluster::HostNodeIDs& hosts,
                                        const std::function<bool(const db::dravikctl::outputv1::Node&)>& predicate,
                                        base::io::API* io, std::chrono::milliseconds tick = std::chrono::seconds(1),
                                        std::chrono::milliseconds deadline = kNodesReadyDeadline);

}  // namespace traskel::ops::start_stop
