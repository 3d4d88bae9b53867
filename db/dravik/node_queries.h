// One-line queries that the node-control internals run on a local node over
// a direct connection, and the descriptions of nodes to add to a cluster.
#pragma once

#include <cstdint>
#include <string>

#include "db/dravik/connection.h"
#include "db/dravik/node_enums.h"

namespace traskel::db::dravik {

// An aggregator to add to a cluster.
struct AggregatorOptions {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
};

// A leaf to add to a cluster.
struct LeafOptions {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  int64_t AvailabilityGroup = 0;
};

// The node's role from "SHOW CLUSTER ROLE" (the last row counts):
// MASTER_AGGREGATOR, AGGREGATOR, LEAF, UNKNOWN. Any other answer, none
// included, gives Unknown and "Unrecognized role <value> string from 'SHOW
// CLUSTER ROLE'"; every error comes with Unknown.
base::core::Result<Role> GetRole(const base::core::ContextPtr& ctx, Queryable& conn);
// "SELECT @@dravik_version".
base::core::Result<std::string> GetVersion(const base::core::ContextPtr& ctx, Queryable& conn);
// The node ID from INFORMATION_SCHEMA.lmv_nodes (first row); NULL gives "".
base::core::Result<std::string> GetNodeID(const base::core::ContextPtr& ctx, Queryable& conn);
// "SELECT @@dravik_id".
base::core::Result<std::string> GetDravikID(const base::core::ContextPtr& ctx, Queryable& conn);
// "SELECT @@basedir".
base::core::Result<std::string> GetBasedir(const base::core::ContextPtr& ctx, Queryable& conn);

}  // namespace traskel::db::dravik
