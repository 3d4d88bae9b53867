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

namespace dravikctl::client {
class Client;
}

namespace traskel::cluster {

// Stops Master, Aggregator, Leaf, then Unknown nodes; the first role group
// with a failed host ends it with that role's last failure.
util::Error StopCluster(const util::ContextPtr& ctx, io::API* io,
                        config::connection_manager::ConnectionManager* connection_manager,
                        const RoleMap& roles, int parallelism);
// Starts Leaf, Aggregator, Master, then Unknown nodes, each group awaited
// until its nodes accept connections. The first start on a host is verbose;
// `verbose_hosts`, when given, holds the hosts whose verbose start is done,
// across the calls of a run that starts its groups one call at a time.
util::Error StartCluster(const util::ContextPtr& ctx, io::API* io,
                         config::connection_manager::ConnectionManager* connection_manager, const RoleMap& roles,
                         int parallelism, bool disable_auto_restart, std::set<std::string>* verbose_hosts = nullptr);
// How long started nodes get to accept connections (a node recovering a
// large database takes a while, as long as a start may take).
inline constexpr std::chrono::milliseconds kNodesReadyDeadline = std::chrono::hours(1);

// Polls each host's `list-nodes` once a second until every listed node of
// the given IDs is connectable; a listing error, the end of `ctx` or
// `kNodesReadyDeadline` ends it.
util::Error WaitForNodesConnectable(const util::ContextPtr& ctx,
                                    config::connection_manager::ConnectionManager* connection_manager,
                                    const HostNodeIDs& hosts, io::API* io);

// Sets the server variable `traskel_version` to `version` in the nodes'
// configuration (servers before 7.0.6 lack it and are left alone), or
// resets it when `version` is empty.
util::Error WriteTraskelVersionToCnf(const util::ContextPtr& ctx, dravikctl::client::Client& client,
                                     const std::vector<std::string>& node_ids,
                                     const std::string& version);

// One host's two roads to its nodes, as the units use them.
class NodeControl {
 public:
  virtual ~NodeControl() = default;

  // dravikctl on the host.
  virtual util::Result<std::vector<dravikctl::outputv1::Node>> ListNodes(
      const util::ContextPtr& ctx) = 0;
  virtual uint64_t APIVersion(const util::ContextPtr& ctx) = 0;
  virtual util::Error StartNodes(const util::ContextPtr& ctx, const std::vector<std::string>& ids,
                                 bool disable_auto_restart) = 0;
  // Starts one node, filling `lines` with dravikctl's messages.
  virtual util::Error StartNodeVerbose(const util::ContextPtr& ctx, const std::string& id,
                                       bool disable_auto_restart,
                                       std::vector<std::string>* lines) = 0;
  virtual util::Error StopNodes(const util::ContextPtr& ctx, const std::vector<std::string>& ids) = 0;

  // The host's systemd client: an error when there is none that may run.
  virtual util::Error FindSystemdClient(const util::ContextPtr& ctx) = 0;
  virtual bool IsServiceRunning(const util::ContextPtr& ctx, const std::string& id) = 0;
  virtual util::Error SystemdStartNode(const util::ContextPtr& ctx, bool is_node_running,
                                       bool is_service_running, const std::string& id,
                                       const std::vector<std::string>& args) = 0;
  virtual util::Error SystemdStopNode(const util::ContextPtr& ctx, bool is_node_running,
                                      bool is_service_running, const std::string& id) = 0;
};

// Builds a host's NodeControl (its connection and dravikctl paths); runs on
// the units' threads.
using NodeControlFactory =
    std::function<util::Result<std::unique_ptr<NodeControl>>(const util::ContextPtr& ctx,
                                                             const system::HostPtr& host)>;

// The NodeControl of a connected host: its connection from the manager,
// dravikctl by its resolved paths, the trusted systemd client of its tar
// install directory (else /usr/bin).
NodeControlFactory NodeControlThrough(config::connection_manager::ConnectionManager* connection_manager,
                                      io::API* io);

// The operations over any NodeControl; `tick` is the wait's poll interval.
util::Error StopClusterWith(const util::ContextPtr& ctx, io::API* io,
                            const NodeControlFactory& control, const RoleMap& roles,
                            int parallelism);
util::Error StartClusterWith(const util::ContextPtr& ctx, io::API* io, const NodeControlFactory& control,
                             const RoleMap& roles, int parallelism, bool disable_auto_restart,
                             std::chrono::milliseconds tick = std::chrono::seconds(1),
                             std::set<std::string>* verbose_hosts = nullptr);
// Past `deadline` the wait fails with "the nodes did not become ready
// within <deadline>: <ID> on <host>, ..." (the nodes still awaited); it
// `Is(util::ErrDeadlineExceeded)`.
util::Error WaitForNodesPredicate(const util::ContextPtr& ctx, const NodeControlFactory& control,
                                  const HostNodeIDs& hosts,
                                  const std::function<bool(const dravikctl::outputv1::Node&)>& predicate,
                                  io::API* io, std::chrono::milliseconds tick = std::chrono::seconds(1),
                                  std::chrono::milliseconds deadline = kNodesReadyDeadline);

}  // namespace traskel::cluster
