// Statements about the databases and the objects inside them, database
// snapshots, users, grants, groups, roles and resource pools, and the storage
// clauses of backup statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/json.h"
#include "base/core/result.h"
#include "db/dravikctl/client/node_connector.h"

namespace traskel::model::queries {

using db::dravikctl::client::NodeConnector;

struct DistributedDatabase {
  std::string DatabaseID;
  std::string DatabaseName;
  std::string NumPartitions;
  std::string ClusterID;  // "CLUSTER_ID" from 6.7.0, "CLUSTER_PARTITIONS" before
  std::string RemoteName;
  std::string IsSync;
  std::string IsPaused;
};

struct Table {
  std::string Name;
  bool IsColumnstore = false;
  bool IsView = false;
};

struct DatabaseExtendedInfo {
  std::string Database;
  std::string Commits;
  std::string Role;
  std::string State;
  std::string Position;
  std::string Details;
  std::string AsyncSlaves;
  std::string SyncSlaves;
  std::string ConsensusSlaves;
  std::string CommittedPosition;
  std::string HardenedPosition;
  std::string ReplayPosition;
  std::string Term;
  std::string LastPageTerm;
  std::string Memory;
};

struct UserInfo {
  std::string User;
  std::string Type;
  std::string IsDeleted;
  std::string DefaultResourcePool;
  std::string IsLocal;
};

struct ResourcePoolInfo {
  std::string PoolName;
  std::string MemoryPercentage;
  std::string QueryTimeout;
  std::string MaxConcurrency;
  std::string SoftCPULimitPercentage;
  std::string HardCPULimitPercentage;
  std::string MaxQueueDepth;
};

struct SyncOptions {
  bool IsSyncReplication = false;
  bool IsSyncDurability = false;
};

// Databases. The listings leave out the system databases "cluster_<...>".
// The statement the listings send.
inline constexpr std::string_view kDistributedDatabasesSQL =
    "SELECT *, @@dravik_version FROM information_schema.DISTRIBUTED_DATABASES";
base::core::Result<std::vector<DistributedDatabase>> GetDistributedDatabasesFromInfoSchema(
    const base::core::ContextPtr& ctx, const NodeConnector& conn);
base::core::Result<std::vector<std::string>> GetDistributedDatabaseNamesFromInfoSchema(
    const base::core::ContextPtr& ctx, const NodeConnector& conn);
// Whether some database replicates asynchronously (IS_SYNC exactly "0").
base::core::Result<bool> HasAsyncReplDatabases(const base::core::ContextPtr& ctx, const NodeConnector& conn);
base::core::Result<bool> DoesDatabaseExist(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                           const std::string& db);
// False for the system databases; runs no statement.
bool IsUserDatabase(std::string_view db);
base::core::Result<std::vector<DatabaseExtendedInfo>> ShowDatabasesExtended(const base::core::ContextPtr& ctx,
                                                                            const NodeConnector& conn);
// From the first row; a database without a row fails with "Unexpected number
// of rows 0".
base::core::Result<SyncOptions> ShowSyncOptions(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                const std::string& db);
base::core::Error SnapshotDatabase(const base::core::ContextPtr& ctx, const NodeConnector& conn, const std::string& db);
base::core::Error SyncSnapshotDatabase(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                       const std::string& db);

// Tables and columnstore sizes.
base::core::Result<std::vector<Table>> ShowTables(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                  const std::string& db);
// Fails with "Pending repair options for table `db`.`table`:\n[map[...] ...]"
// when the table has pending repairs.
base::core::Error ExplainRepairTable(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                     const std::string& db, const std::string& table);
// Rows of the node's columnstore tables, and their rows times columns; 0 for
// an empty or NULL answer. Row limit 900 s.
base::core::Result<int64_t> CountColumnstoreRows(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                 const std::string& nodeID, bool disableStrictMode);
base::core::Result<int64_t> CountColumnstoreFields(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                   const std::string& nodeID, bool disableStrictMode);

// Users, grants, groups, roles and pools.
base::core::Result<std::vector<UserInfo>> ShowUsers(const base::core::ContextPtr& ctx, const NodeConnector& conn);
// `user` is the account as the server printed it in SHOW USERS ('name'@'host',
// the name unescaped); name and host are sent as quoted literals.
base::core::Result<std::vector<std::string>> ShowGrantsForUser(const base::core::ContextPtr& ctx,
                                                               const NodeConnector& conn, const std::string& user);
// The names of all roles ("SHOW ROLES") and all groups ("SHOW GROUPS").
base::core::Result<std::vector<std::string>> ShowUserRoles(const base::core::ContextPtr& ctx,
                                                           const NodeConnector& conn);
base::core::Result<std::vector<std::string>> ShowGroups(const base::core::ContextPtr& ctx, const NodeConnector& conn);
// The names of all distributed databases, in server order.
base::core::Result<std::vector<std::string>> ShowDatabases(const base::core::ContextPtr& ctx,
                                                           const NodeConnector& conn);
base::core::Result<std::vector<std::string>> ShowGrantsForRole(const base::core::ContextPtr& ctx,
                                                               const NodeConnector& conn, const std::string& role);
base::core::Result<std::vector<std::string>> ShowUsersInGroup(const base::core::ContextPtr& ctx,
                                                              const NodeConnector& conn, const std::string& group);
base::core::Result<std::vector<std::string>> ShowRolesForGroup(const base::core::ContextPtr& ctx,
                                                               const NodeConnector& conn, const std::string& group);
base::core::Result<std::vector<ResourcePoolInfo>> ShowResourcePools(const base::core::ContextPtr& ctx,
                                                                    const NodeConnector& conn);

// The SHOW CREATE family: the first row's "Create <Kind>" ("" when absent).
// ShowCreateTable fails on an answer without rows.
base::core::Result<std::string> ShowCreateTable(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                const std::string& db, const std::string& table);
base::core::Result<std::string> ShowCreateView(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                               const std::string& db, const std::string& view);
base::core::Result<std::string> ShowCreateProcedure(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                    const std::string& db, const std::string& procedure);
base::core::Result<std::string> ShowCreateFunction(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                   const std::string& db, const std::string& function);
base::core::Result<std::string> ShowCreateAggregate(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                    const std::string& db, const std::string& aggregate);
base::core::Result<std::string> ShowCreatePipeline(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                   const std::string& db, const std::string& pipeline);

// The object listings: each row's "<Kind>_in_<db>"; a row without it fails.
base::core::Result<std::vector<std::string>> ShowProcedures(const base::core::ContextPtr& ctx,
                                                            const NodeConnector& conn, const std::string& db);
base::core::Result<std::vector<std::string>> ShowFunctions(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                           const std::string& db);
base::core::Result<std::vector<std::string>> ShowAggregates(const base::core::ContextPtr& ctx,
                                                            const NodeConnector& conn, const std::string& db);
base::core::Result<std::vector<std::string>> ShowPipelines(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                           const std::string& db);

// Storage clauses. A JSON text as a quoted SQL string: between single quotes,
// a backslash before every backslash and single quote, so that the server
// reads back the JSON text unchanged.
std::string EscapeJSON(std::string_view value);
// Nothing for no value (null); else {"CONFIG", EscapeJSON(compact JSON)}.
base::core::Result<std::vector<std::string>> GetStorageConfigQueryParts(const base::core::Json* config);
// Nothing for no value (null); else {"CREDENTIALS", EscapeJSON(compact JSON)}.
base::core::Result<std::vector<std::string>> GetStorageCredentialsQueryParts(const base::core::Json* credentials);

}  // namespace traskel::model::queries
