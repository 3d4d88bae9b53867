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

namespace queries {

using dravikctl::client::NodeConnector;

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
util::Result<std::vector<DistributedDatabase>> GetDistributedDatabasesFromInfoSchema(
    const util::ContextPtr& ctx, const NodeConnector& conn);
util::Result<std::vector<std::string>> GetDistributedDatabaseNamesFromInfoSchema(
    const util::ContextPtr& ctx, const NodeConnector& conn);
// Whether some database replicates asynchronously (IS_SYNC exactly "0").
util::Result<bool> HasAsyncReplDatabases(const util::ContextPtr& ctx, const NodeConnector& conn);
util::Result<bool> DoesDatabaseExist(const util::ContextPtr& ctx, const NodeConnector& conn,
                                     const std::string& db);
// False for the system databases; runs no statement.
bool IsUserDatabase(std::string_view db);
util::Result<std::vector<DatabaseExtendedInfo>> ShowDatabasesExtended(const util::ContextPtr& ctx,
                                                                      const NodeConnector& conn);
// From the first row; a database without a row fails with "Unexpected number
// of rows 0".
util::Result<SyncOptions> ShowSyncOptions(const util::ContextPtr& ctx, const NodeConnector& conn,
                                          const std::string& db);
util::Error SnapshotDatabase(const util::ContextPtr& ctx, const NodeConnector& conn,
                             const std::string& db);
util::Error SyncSnapshotDatabase(const util::ContextPtr& ctx, const NodeConnector& conn,
                                 const std::string& db);

// Tables and columnstore sizes.
util::Result<std::vector<Table>> ShowTables(const util::ContextPtr& ctx, const NodeConnector& conn,
                                            const std::string& db);
// Fails with "Pending repair options for table `db`.`table`:\n[map[...] ...]"
// when the table has pending repairs.
util::Error ExplainRepairTable(const util::ContextPtr& ctx, const NodeConnector& conn,
                               const std::string& db, const std::string& table);
// Rows of the node's columnstore tables, and their rows times columns; 0 for
// an empty or NULL answer. Row limit 900 s.
util::Result<int64_t> CountColumnstoreRows(const util::ContextPtr& ctx, const NodeConnector& conn,
                                           const std::string& nodeID, bool disableStrictMode);
util::Result<int64_t> CountColumnstoreFields(const util::ContextPtr& ctx,
                                             const NodeConnector& conn, const std::string& nodeID,
                                             bool disableStrictMode);

// Users, grants, groups, roles and pools.
util::Result<std::vector<UserInfo>> ShowUsers(const util::ContextPtr& ctx, const NodeConnector& conn);
// `user` is the account as the server printed it in SHOW USERS ('name'@'host',
// the name unescaped); name and host are sent as quoted literals.
util::Result<std::vector<std::string>> ShowGrantsForUser(const util::ContextPtr& ctx,
                                                         const NodeConnector& conn,
                                                         const std::string& user);
// The names of all roles ("SHOW ROLES") and all groups ("SHOW GROUPS").
util::Result<std::vector<std::string>> ShowUserRoles(const util::ContextPtr& ctx, const NodeConnector& conn);
util::Result<std::vector<std::string>> ShowGroups(const util::ContextPtr& ctx, const NodeConnector& conn);
// The names of all distributed databases, in server order.
util::Result<std::vector<std::string>> ShowDatabases(const util::ContextPtr& ctx, const NodeConnector& conn);
util::Result<std::vector<std::string>> ShowGrantsForRole(const util::ContextPtr& ctx,
                                                         const NodeConnector& conn,
                                                         const std::string& role);
util::Result<std::vector<std::string>> ShowUsersInGroup(const util::ContextPtr& ctx,
                                                        const NodeConnector& conn,
                                                        const std::string& group);
util::Result<std::vector<std::string>> ShowRolesForGroup(const util::ContextPtr& ctx,
                                                         const NodeConnector& conn,
                                                         const std::string& group);
util::Result<std::vector<ResourcePoolInfo>> ShowResourcePools(const util::ContextPtr& ctx,
                                                              const NodeConnector& conn);

// The SHOW CREATE family: the first row's "Create <Kind>" ("" when absent).
// ShowCreateTable fails on an answer without rows.
util::Result<std::string> ShowCreateTable(const util::ContextPtr& ctx, const NodeConnector& conn,
                                          const std::string& db, const std::string& table);
util::Result<std::string> ShowCreateView(const util::ContextPtr& ctx, const NodeConnector& conn,
                                         const std::string& db, const std::string& view);
util::Result<std::string> ShowCreateProcedure(const util::ContextPtr& ctx,
                                              const NodeConnector& conn, const std::string& db,
                                              const std::string& procedure);
util::Result<std::string> ShowCreateFunction(const util::ContextPtr& ctx,
                                             const NodeConnector& conn, const std::string& db,
                                             const std::string& function);
util::Result<std::string> ShowCreateAggregate(const util::ContextPtr& ctx,
                                              const NodeConnector& conn, const std::string& db,
                                              const std::string& aggregate);
util::Result<std::string> ShowCreatePipeline(const util::ContextPtr& ctx,
                                             const NodeConnector& conn, const std::string& db,
                                             const std::string& pipeline);

// The object listings: each row's "<Kind>_in_<db>"; a row without it fails.
util::Result<std::vector<std::string>> ShowProcedures(const util::ContextPtr& ctx,
                                                      const NodeConnector& conn,
                                                      const std::string& db);
util::Result<std::vector<std::string>> ShowFunctions(const util::ContextPtr& ctx,
                                                     const NodeConnector& conn,
                                                     const std::string& db);
util::Result<std::vector<std::string>> ShowAggregates(const util::ContextPtr& ctx,
                                                      const NodeConnector& conn,
                                                      const std::string& db);
util::Result<std::vector<std::string>> ShowPipelines(const util::ContextPtr& ctx,
                                                     const NodeConnector& conn,
                                                     const std::string& db);

// Storage clauses. A JSON text as a quoted SQL string: between single quotes,
// a backslash before every backslash and single quote, so that the server
// reads back the JSON text unchanged.
std::string EscapeJSON(std::string_view value);
// Nothing for no value (null); else {"CONFIG", EscapeJSON(compact JSON)}.
util::Result<std::vector<std::string>> GetStorageConfigQueryParts(const util::Json* config);
// Nothing for no value (null); else {"CREDENTIALS", EscapeJSON(compact JSON)}.
util::Result<std::vector<std::string>> GetStorageCredentialsQueryParts(
    const util::Json* credentials);

}  // namespace queries
