// Statements about the cluster's membership and the answering node: cluster
// status, the node views, leaf attach and detach, variables and privileges.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravik/node_enums.h"
#include "db/dravikctl/client/node_connector.h"
#include "db/sql/querier.h"
#include "model/cluster/snapshot.h"
#include "model/queries/cluster_access.h"

namespace traskel::model::queries {

using db::dravikctl::client::NodeConnector;

// One row of "SHOW CLUSTER STATUS".
struct ClusterStatus {
  std::string NodeID;
  std::string Host;
  std::string Port;
  std::string Database;
  std::string Role;
  std::string MetadataRole;
  std::string State;
  std::string Position;
  std::string Details;
};

// One row of the node view. Integers the server does not report (or that are
// no integers) are -1; a node ID that is no integer is "".
struct MVNode {
  std::string ID;
  std::string IPAddr;
  int64_t Port = -1;
  db::dravik::Role Type = db::dravik::Role::Unknown;
  std::string State;
  int64_t AvailabilityGroup = -1;
  int64_t NumCPUs = -1;
  int64_t MaxMemoryMB = -1;
  int64_t MemoryUsedMB = -1;
  int64_t MaxTableMemoryMB = -1;     // from 6.7.0
  int64_t TableMemoryUsedMB = -1;    // from 6.7.0
  int64_t TotalDataDiskMB = -1;      // from 6.7.0
  int64_t AvailableDataDiskMB = -1;  // from 6.7.0
  int64_t Uptime = -1;               // from 6.7.18
};

// A row limit of zero sends none.
base::core::Result<std::vector<ClusterStatus>> ShowClusterStatus(const base::core::ContextPtr& ctx,
                                                                 const NodeConnector& conn,
                                                                 std::chrono::nanoseconds rowTimeout);
base::core::Result<std::vector<MVNode>> GetNodes(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                 std::chrono::nanoseconds rowTimeout);
// The nodes of type Leaf, in order.
base::core::Result<std::vector<MVNode>> GetLeaves(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                  std::chrono::nanoseconds rowTimeout);

// The node by its host's hostname and its port.
base::core::Error AttachLeaf(const base::core::ContextPtr& ctx, const NodeConnector& conn, const cluster::Node& node);
// The leaf at `host` and `port` as the cluster names it, whether or not a
// registered host lists its node.
base::core::Error AttachLeafAt(const base::core::ContextPtr& ctx, const NodeConnector& conn, const std::string& host,
                               int64_t port);
base::core::Error DetachLeaf(const base::core::ContextPtr& ctx, const NodeConnector& conn, const cluster::Node& node);

// "unable to get the cluster id: <cause>" on failure.
base::core::Result<std::string> GetClusterID(const base::core::ContextPtr& ctx, const NodeConnector& conn);
// "unable to get the cluster name: <cause>" on failure.
base::core::Result<std::string> GetClusterName(const base::core::ContextPtr& ctx, const NodeConnector& conn);

base::core::Error RestoreRedundancy(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                    const std::string& db);
// Servers before 7.1 fail with "load_balanced mode is available in Quarnel DB
// 7.1 and higher versions".
base::core::Error SetLoadBalancedMode(const base::core::ContextPtr& ctx, const NodeConnector& conn);

// The first "Value" of SHOW VARIABLES LIKE `name` (a pattern: "_" and "%"
// match); "Variable does not exist" when nothing matches.
base::core::Result<std::string> GetVariableAsString(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                    const std::string& name);
base::core::Result<std::string> GetVariableAsStringQuerier(const db::sql::Querier& querier, const std::string& name);

// The answering node's own ID; "Could not get node id" unless exactly one
// row with an integer NODE_ID.
base::core::Result<std::string> GetNodeID(const base::core::ContextPtr& ctx, const NodeConnector& conn);
// A copy of `nodes` with every empty NodeID asked of its node (through a
// connector of `access`); the first failure ends the call.
base::core::Result<std::vector<cluster::Node>> EnsureNodeIDs(const base::core::ContextPtr& ctx,
                                                             const ClusterAccess& access,
                                                             const std::vector<cluster::Node>& nodes);

base::core::Error UpgradeVariables(const base::core::ContextPtr& ctx, const NodeConnector& conn);
// Locks most DDL and clustering operations for an online upgrade.
base::core::Error PrepareForOnlineUpgrade(const base::core::ContextPtr& ctx, const NodeConnector& conn);
// Lifts that lock, whoever took it.
base::core::Error UnlockUpgrade(const base::core::ContextPtr& ctx, const NodeConnector& conn);
// Succeeds once the restarted node has rejoined its cluster.
base::core::Error IsSafeRestartDone(const base::core::ContextPtr& ctx, const NodeConnector& conn);
// `name` is a variable name chosen by the calling code, written as it is;
// the value is written as a quoted SQL string.
base::core::Error SetGlobalVariableStr(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                       const std::string& name, const std::string& value);
base::core::Error SetGlobalVariableInt(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                       const std::string& name, int64_t value);

// Whether the account `user` (any host) holds `privilege`, a privilege name
// chosen by the calling code. Only grantees that begin exactly with 'user'@
// count: the server's pattern match alone also answers for other accounts.
base::core::Result<bool> CheckPrivilege(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                        const std::string& user, const std::string& privilege);

}  // namespace traskel::model::queries
