/*
 * Lists where partitions live, opens connectors to the leaves that hold them, and previews or
 * starts a rebalance. Rows from both listings pass through ReadPartitions, which settles their
 * roles before other code sees them. ConnectorsForAllPartitions joins such a list with the leaves
 * of the cluster snapshot by node ID, so a selected partition whose leaf the snapshot lacks
 * becomes an error and is not skipped. The other functions send one statement each on the
 * connector they are given.
 */
#include "model/queries/partitions.h"

#include <fmt/format.h>

#include <map>

#include "base/core/textcompat.h"
#include "host/privilege/privilege.h"
#include "model/queries/cluster.h"
#include "model/queries/results.h"

namespace traskel::model::queries {
namespace {

using queries::PartitionFilter;

// Takes the whole Result so that both listings can hand over their read directly; a failed read is
// passed on here.
base::core::Result<std::vector<DistributedPartition>> ReadPartitions(
    base::core::Result<db::dravikctl::outputv1::Query> result) {
  if (!result.ok()) return result.error();
  std::vector<DistributedPartition> out;
  out.reserve(result->Rows.size());
  for (const Row& row : result->Rows) {
    DistributedPartition p;
    std::string role = GetField(row, "ROLE");
    if (role == "Master") {
      p.Role = queries::FilterMaster;
    } else if (role == "Slave") {
      p.Role = queries::FilterSlave;
    } else {
      // One unknown role, even "master" in lower case, fails the whole list, so a caller never
      // gets a list with rows missing. Each returned Role is thus FilterMaster or FilterSlave,
      // never FilterAny.
      return base::core::Errorf("Read invalid role {} for partition", base::core::Quote(role));
    }
    p.Ordinal = ReadIntOrNegativeOne(GetField(row, "ORDINAL"));
    p.DatabaseName = GetField(row, "DATABASE_NAME");
    p.Host = GetField(row, "HOST");
    p.Port = ReadIntOrNegativeOne(GetField(row, "PORT"));
    // An unreadable ID becomes an empty string, which later matches no leaf, since
    // ConnectorsForAllPartitions never files a leaf under an empty ID.
    p.NodeID = ReadIntOrEmptyString(GetField(row, "NODE_ID"));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

base::core::Result<std::vector<DistributedPartition>> ListPartitionsForDatabase(const base::core::ContextPtr& ctx,
                                                                                const NodeConnector& conn,
                                                                                const std::string& db) {
  return ReadPartitions(conn.Read(ctx, fmt::format("SELECT DATABASE_NAME, ORDINAL, HOST, PORT, ROLE, NODE_ID\n\t\tFROM "
                                                   "information_schema.distributed_partitions WHERE DATABASE_NAME='{}'",
                                                   EscapeString(db))));
}

base::core::Result<std::vector<DistributedPartition>> ListAllNonDRPartitions(const base::core::ContextPtr& ctx,
                                                                             const NodeConnector& conn) {
  // Both views have a DATABASE_NAME, so that column must carry its p. or d. prefix.
  return ReadPartitions(
      conn.Read(ctx,
                "SELECT p.DATABASE_NAME, ORDINAL, HOST, PORT, ROLE, NODE_ID\n\t\tFROM "
                "information_schema.distributed_partitions as p, information_schema.distributed_databases "
                "as d\n\t\tWHERE p.DATABASE_NAME = d.DATABASE_NAME AND d.REMOTE_NAME = \"\""));
}

// Connects to every leaf in the role map before it looks at the filter, so a leaf that yields no
// connector fails the call even if no selected partition lives there.
base::core::Result<std::vector<PartitionConnector>> ConnectorsForAllPartitions(const base::core::ContextPtr& ctx,
                                                                               const ClusterAccess& access,
                                                                               const std::string& db,
                                                                               PartitionFilter filter) {
  auto master = access.NewMasterConnector(ctx, host::privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto partitions = ListPartitionsForDatabase(ctx, *master, db);
  if (!partitions.ok()) return partitions.error();
  auto roles = access.Snapshot->GetRoleMap(ctx);
  if (!roles.ok()) return roles.error();

  // A partition reaches its connector in two steps: its NodeID finds the node, and that node's
  // DravikID finds the connector.
  std::map<std::string, cluster::Node> node_by_id;  // by NodeID
  std::map<std::string, NodeConnector> conn_by_dravik_id;
  for (const auto& [host, ids] : (*roles)[db::dravik::Role::Leaf]) {
    for (const std::string& dravik_id : ids) {
      auto node = access.Snapshot->LookupNodeByDravikID(ctx, dravik_id);
      if (!node.ok()) return node.error();
      auto conn = access.NewNodeConnector(ctx, *node);
      if (!conn.ok()) return conn.error();
      // The snapshot may lack the ID, which the map needs as its key, so the leaf is asked over
      // the connector just made.
      if (node->NodeID.empty()) {
        auto id = GetNodeID(ctx, *conn);
        if (!id.ok()) return id.error();
        node->NodeID = std::move(id).value();
      }
      // Must stay before the next statement, which moves node away together with the DravikID read
      // here.
      conn_by_dravik_id.insert_or_assign(node->DravikID, std::move(conn).value());
      node_by_id.insert_or_assign(node->NodeID, std::move(node).value());
    }
  }

  std::vector<PartitionConnector> out;
  for (const DistributedPartition& p : *partitions) {
    // With FilterMaster (1), a partition of role FilterSlave (2) is skipped before the lookup, so
    // its node need not be known.
    if (filter != queries::FilterAny && filter != p.Role) continue;
    auto node = node_by_id.find(p.NodeID);
    // An unknown node becomes the end iterator of the connector map, so the one check below covers
    // a miss in either map.
    auto conn = node == node_by_id.end() ? conn_by_dravik_id.end()
                                         : conn_by_dravik_id.find(node->second.DravikID);
    if (conn == conn_by_dravik_id.end()) {
      return base::core::Errorf("Unable to find node with id {} in node lookup", p.NodeID);
    }
    // Ordinal 3 of database shop is named shop_3. The connector is not moved out of the map,
    // because several partitions can live on one leaf.
    out.push_back({fmt::format("{}_{}", db, p.Ordinal), conn->second});
  }
  return out;
}

base::core::Result<std::vector<RebalancePartitionsStep>> ExplainRebalance(const base::core::ContextPtr& ctx,
                                                                          const NodeConnector& conn,
                                                                          const std::string& db) {
  auto result = conn.Read(ctx, fmt::format("EXPLAIN REBALANCE PARTITIONS on `{}`", EscapeName(db)));
  if (!result.ok()) return result.error();
  std::vector<RebalancePartitionsStep> out;
  out.reserve(result->Rows.size());
  for (const Row& row : result->Rows) {
    // Filled by position, so the order here must follow the fields of RebalancePartitionsStep. The
    // steps keep the order of the returned rows.
    out.push_back({GetField(row, "Action"), GetField(row, "Ordinal"), GetField(row, "Target_Host"),
                   GetField(row, "Target_Port"), GetField(row, "Phase")});
  }
  return out;
}

base::core::Error Rebalance(const base::core::ContextPtr& ctx, const NodeConnector& conn, const std::string& db) {
  // The returned rows are dropped; ExplainRebalance is the call that shows the steps.
  auto result = conn.Query(ctx, fmt::format("REBALANCE PARTITIONS on `{}`", EscapeName(db)));
  return result.ok() ? base::core::Error() : result.error();
}

base::core::Result<std::string> CountCPUCoresOnLeaves(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  auto result = conn.Read(ctx, "SELECT SUM(num_cpus) FROM information_schema.mv_nodes WHERE TYPE = 'LEAF'");
  if (!result.ok()) return result.error();
  if (result->Rows.empty()) {
    return base::core::MakeError(
        "empty set returned by the query executed to find the number of CPU cores on leaf nodes");
  }
  // The column is found by the text of the select expression, so an alias or another spelling in
  // the query must be repeated here. The sum goes back as text, unparsed.
  auto it = result->Rows.front().find("SUM(num_cpus)");
  if (it == result->Rows.front().end()) {
    return base::core::MakeError("an error occurred while finding the number of CPU cores on leaf nodes");
  }
  return it->second;
}

}  // namespace traskel::model::queries
