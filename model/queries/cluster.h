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

namespace queries {

using dravikctl::client::NodeConnector;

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
  dravik::Role Type = dravik::Role::Unknown;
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
util::Result<std::vector<ClusterStatus>> ShowClusterStatus(const util::ContextPtr& ctx,
                                                           const NodeConnector& conn,
                                                           std::chrono::nanoseconds rowTimeout);
util::Result<std::vector<MVNode>> GetNodes(const util::ContextPtr& ctx, const NodeConnector& conn,
                                           std::chrono::nanoseconds rowTimeout);
// The nodes of type Leaf, in order.
util::Result<std::vector<MVNode>> GetLeaves(const util::ContextPtr& ctx, const NodeConnector& conn,
                                            std::chrono::nanoseconds rowTimeout);

// The node by its host's hostname and its port.
util::Error AttachLeaf(const util::ContextPtr& ctx, const NodeConnector& conn,
                       const traskel::cluster::Node& node);
util::Error DetachLeaf(const util::ContextPtr& ctx, const NodeConnector& conn,
                       const traskel::cluster::Node& node);

// "unable to get the cluster id: <cause>" on failure.
util::Result<std::string> GetClusterID(const util::ContextPtr& ctx, const NodeConnector& conn);
// "unable to get the cluster name: <cause>" on failure.
util::Result<std::string> GetClusterName(const util::ContextPtr& ctx, const NodeConnector& conn);

util::Error RestoreRedundancy(const util::ContextPtr& ctx, const NodeConnector& conn,
                              const std::string& db);
// Servers before 7.1 fail with "load_balanced mode is available in Quarnel DB
// 7.1 and higher versions".
util::Error SetLoadBalancedMode(const util::ContextPtr& ctx, const NodeConnector& conn);

// The first "Value" of SHOW VARIABLES LIKE `name` (a pattern: "_" and "%"
// match); "Variable does not exist" when nothing matches.
util::Result<std::string> GetVariableAsString(const util::ContextPtr& ctx,
                                              const NodeConnector& conn, const std::string& name);
util::Result<std::string> GetVariableAsStringQuerier(const traskel::sql::Querier& querier, const std::string& name);

// The answering node's own ID; "Could not get node id" unless exactly one
// row with an integer NODE_ID.
util::Result<std::string> GetNodeID(const util::ContextPtr& ctx, const NodeConnector& conn);
// A copy of `nodes` with every empty NodeID asked of its node (through a
// connector of `access`); the first failure ends the call.
util::Result<std::vector<traskel::cluster::Node>> EnsureNodeIDs(
    const util::ContextPtr& ctx, const ClusterAccess& access,
    const std::vector<traskel::cluster::Node>& nodes);

util::Error UpgradeVariables(const util::ContextPtr& ctx, const NodeConnector& conn);
// Locks most DDL and clustering operations for an online upgrade.
util::Error PrepareForOnlineUpgrade(const util::ContextPtr& ctx, const NodeConnector& conn);
// Lifts that lock, whoever took it.
util::Error UnlockUpgrade(const util::ContextPtr& ctx, const NodeConnector& conn);
// Succeeds once the restarted node has rejoined its cluster.
util::Error IsSafeRestartDone(const util::ContextPtr& ctx, const NodeConnector& conn);
// `name` is a variable name chosen by the calling code, written as it is;
// the value is written as a quoted SQL string.
util::Error SetGlobalVariableStr(const util::ContextPtr& ctx, const NodeConnector& conn,
                                 const std::string& name, const std::string& value);
util::Error SetGlobalVariableInt(const util::ContextPtr& ctx, const NodeConnector& conn,
                                 const std::string& name, int64_t value);

// Whether the account `user` (any host) holds `privilege`, a privilege name
// chosen by the calling code. Only grantees that begin exactly with 'user'@
// count: the server's pattern match alone also answers for other accounts.
util::Result<bool> CheckPrivilege(const util::ContextPtr& ctx, const NodeConnector& conn,
                                  const std::string& user, const std::string& privilege);

}  // namespace queries
