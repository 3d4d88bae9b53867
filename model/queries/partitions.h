// Partitions of the distributed databases: listings, the leaf connector of
// each partition, rebalance preview and run, the leaves' CPU cores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravikctl/client/node_connector.h"
#include "model/queries/cluster_access.h"
#include "model/queries/partition_filter.h"

namespace traskel::model::queries {

using db::dravikctl::client::NodeConnector;

struct DistributedPartition {
  int64_t Ordinal = -1;
  std::string DatabaseName;
  std::string Host;
  int64_t Port = -1;
  std::string NodeID;  // "" when the server's value is no integer
  queries::PartitionFilter Role = queries::FilterAny;
};

struct PartitionConnector {
  std::string Partition;  // "<database>_<ordinal>"
  // The connector of the leaf that holds the partition; one per leaf, shared
  // by all of its partitions.
  db::dravikctl::client::NodeConnector NodeConnector;
};

struct RebalancePartitionsStep {
  std::string Action;
  std::string Ordinal;
  std::string TargetHost;
  std::string TargetPort;
  std::string Phase;
};

// A "ROLE" other than exactly "Master" or "Slave" fails the whole listing with
// "Read invalid role "<role>" for partition".
base::core::Result<std::vector<DistributedPartition>> ListPartitionsForDatabase(const base::core::ContextPtr& ctx,
                                                                                const NodeConnector& conn,
                                                                                const std::string& db);
// The partitions of every database that is no disaster-recovery replica.
base::core::Result<std::vector<DistributedPartition>> ListAllNonDRPartitions(const base::core::ContextPtr& ctx,
                                                                             const NodeConnector& conn);

// The partitions of `db` that pass `filter`, in the master's order, each with
// the connector of its leaf. Every leaf the snapshot knows is connected and
// given its node ID first, whatever the filter. A partition whose node is no
// known leaf fails with "Unable to find node with id <id> in node lookup".
base::core::Result<std::vector<PartitionConnector>> ConnectorsForAllPartitions(const base::core::ContextPtr& ctx,
                                                                               const ClusterAccess& access,
                                                                               const std::string& db,
                                                                               queries::PartitionFilter filter);

// Empty when nothing would move.
base::core::Result<std::vector<RebalancePartitionsStep>> ExplainRebalance(const base::core::ContextPtr& ctx,
                                                                          const NodeConnector& conn,
                                                                          const std::string& db);
base::core::Error Rebalance(const base::core::ContextPtr& ctx, const NodeConnector& conn, const std::string& db);

// The sum of the leaves' CPUs as the server writes it.
base::core::Result<std::string> CountCPUCoresOnLeaves(const base::core::ContextPtr& ctx, const NodeConnector& conn);

}  // namespace traskel::model::queries
