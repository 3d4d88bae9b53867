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

namespace queries {

using dravikctl::client::NodeConnector;

struct DistributedPartition {
  int64_t Ordinal = -1;
  std::string DatabaseName;
  std::string Host;
  int64_t Port = -1;
  std::string NodeID;  // "" when the server's value is no integer
  partition_filter::PartitionFilter Role = partition_filter::FilterAny;
};

struct PartitionConnector {
  std::string Partition;  // "<database>_<ordinal>"
  // The connector of the leaf that holds the partition; one per leaf, shared
  // by all of its partitions.
  dravikctl::client::NodeConnector NodeConnector;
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
util::Result<std::vector<DistributedPartition>> ListPartitionsForDatabase(
    const util::ContextPtr& ctx, const NodeConnector& conn, const std::string& db);
// The partitions of every database that is no disaster-recovery replica.
util::Result<std::vector<DistributedPartition>> ListAllNonDRPartitions(const util::ContextPtr& ctx,
                                                                       const NodeConnector& conn);

// The partitions of `db` that pass `filter`, in the master's order, each with
// the connector of its leaf. Every leaf the snapshot knows is connected and
// given its node ID first, whatever the filter. A partition whose node is no
// known leaf fails with "Unable to find node with id <id> in node lookup".
util::Result<std::vector<PartitionConnector>> ConnectorsForAllPartitions(
    const util::ContextPtr& ctx, const ClusterAccess& access, const std::string& db,
    partition_filter::PartitionFilter filter);

// Empty when nothing would move.
util::Result<std::vector<RebalancePartitionsStep>> ExplainRebalance(const util::ContextPtr& ctx,
                                                                    const NodeConnector& conn,
                                                                    const std::string& db);
util::Error Rebalance(const util::ContextPtr& ctx, const NodeConnector& conn, const std::string& db);

// The sum of the leaves' CPUs as the server writes it.
util::Result<std::string> CountCPUCoresOnLeaves(const util::ContextPtr& ctx,
                                                const NodeConnector& conn);

}  // namespace queries
