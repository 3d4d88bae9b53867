/*
 * Turns typed calls into SQL for the server behind a connector or querier, and turns the rows back
 * into structs, strings or a bare error. Statements whose rows do not matter go through Run, so
 * their callers learn only success or failure; reads check the result before touching its rows.
 * Hostnames, database names and string values are escaped for the place they take: EscapeString
 * within single quotes, EscapeName within backticks, Quote for a whole value. No state is kept
 * here between calls.
 */
#include "model/queries/cluster.h"

#include <fmt/format.h>

#include "base/text/sqlquote.h"
#include "model/queries/results.h"
#include "model/queries/send.h"

namespace traskel::model::queries {
namespace {

// Row limit for the cluster ID and name lookups, whose signatures give the caller no way to set
// one.
constexpr std::chrono::seconds kSingleValueRowTimeout{60};

// Zero must take the plain Query path, because that is how callers ask for no row limit; any other
// value is passed on as the limit.
base::core::Result<db::dravikctl::outputv1::Query> QueryMaybeWithTimeout(const base::core::ContextPtr& ctx,
                                                                         const NodeConnector& conn,
                                                                         const std::string& sql,
                                                                         std::chrono::nanoseconds rowTimeout) {
  if (rowTimeout.count() != 0) return conn.QueryWithTimeout(ctx, sql, rowTimeout, false);
  return conn.Query(ctx, sql);
}

// Runs a statement for its effect and drops the rows it returns. A default-built Error stands for
// success and tests as false.
base::core::Error Run(const base::core::ContextPtr& ctx, const NodeConnector& conn, const std::string& sql) {
  auto result = conn.Query(ctx, sql);
  return result.ok() ? base::core::Error() : result.error();
}

// Maps a row by column name, so the order in which SELECT * returns the columns does not matter.
// An unreadable number leaves only its own field at the fallback; the rest of the node stays
// usable.
MVNode ReadMVNode(const Row& row) {
  MVNode node;
  node.ID = ReadIntOrEmptyString(GetField(row, "ID"));
  node.IPAddr = GetField(row, "IP_ADDR");
  node.Port = ReadIntOrNegativeOne(GetField(row, "PORT"));
  node.Type = ParseRole(GetField(row, "TYPE"));
  node.State = GetField(row, "STATE");
  node.AvailabilityGroup = ReadIntOrNegativeOne(GetField(row, "AVAILABILITY_GROUP"));
  node.NumCPUs = ReadIntOrNegativeOne(GetField(row, "NUM_CPUS"));
  node.MaxMemoryMB = ReadIntOrNegativeOne(GetField(row, "MAX_MEMORY_MB"));
  node.MemoryUsedMB = ReadIntOrNegativeOne(GetField(row, "MEMORY_USED_MB"));
  // Columns that depend on the server version go through GetRecentField with that version; keep
  // these strings in step with the notes on the fields of MVNode.
  node.MaxTableMemoryMB = ReadIntOrNegativeOne(GetRecentField(row, "MAX_TABLE_MEMORY_MB", "6.7.0"));
  node.TableMemoryUsedMB = ReadIntOrNegativeOne(GetRecentField(row, "TABLE_MEMORY_USED_MB", "6.7.0"));
  node.TotalDataDiskMB = ReadIntOrNegativeOne(GetRecentField(row, "TOTAL_DATA_DISK_MB", "6.7.0"));
  node.AvailableDataDiskMB =
      ReadIntOrNegativeOne(GetRecentField(row, "AVAILABLE_DATA_DISK_MB", "6.7.0"));
  node.Uptime = ReadIntOrNegativeOne(GetRecentField(row, "UPTIME", "6.7.18"));
  return node;
}

// Shared by both variable lookups so that they agree on what a missing variable is. Only the first
// row counts: if the pattern a_b matches both axb and a_b, the one the server lists first wins.
base::core::Result<std::string> VariableFromResult(const db::dravikctl::outputv1::Query& result) {
  if (result.Rows.empty()) return base::core::MakeError("Variable does not exist");
  return GetField(result.Rows.front(), "Value");
}

// The account name between single quotes as the start of a LIKE pattern,
// written for a double-quoted literal: escaped as a quoted SQL value, with
// "%", "_" and the backslash made to match only themselves.
std::string GranteeLikePrefix(std::string_view user) {
  // The quotes belong to the pattern because a grantee reads 'user'@'host'. The account a_b gives
  // 'a\_b', and the closing quote keeps it from matching the account a_bc.
  std::string out = "'";
  for (char c : user) {
    switch (c) {
      // Four backslashes are written: the double-quoted literal halves them to two, and the LIKE
      // pattern reads those two as one literal backslash.
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "\\%"; break;
      case '_': out += "\\_"; break;
      default: {
        // Quote escapes the character and wraps it in quotes; the substr takes that outer pair off
        // and keeps the escaping, so a plain x comes back as x.
        std::string quoted = base::text::sql::Quote(std::string_view(&c, 1));
        out += quoted.substr(1, quoted.size() - 2);
      }
    }
  }
  return out + "'";
}

}  // namespace

base::core::Result<std::vector<ClusterStatus>> ShowClusterStatus(const base::core::ContextPtr& ctx,
                                                                 const NodeConnector& conn,
                                                                 std::chrono::nanoseconds rowTimeout) {
  auto result = QueryMaybeWithTimeout(ctx, conn, "SHOW CLUSTER STATUS", rowTimeout);
  if (!result.ok()) return result.error();
  std::vector<ClusterStatus> out;
  out.reserve(result->Rows.size());
  for (const Row& row : result->Rows) {
    // The values fill ClusterStatus by position, so this list must follow the order of its fields.
    // All of them are strings, so a swap would still compile.
    out.push_back({GetField(row, "Node ID"), GetField(row, "Host"), GetField(row, "Port"),
                   GetField(row, "Database"), GetField(row, "Role"), GetField(row, "Metadata Role"),
                   GetField(row, "State"), GetField(row, "Position"), GetField(row, "Details")});
  }
  return out;
}

base::core::Result<std::vector<MVNode>> GetNodes(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                 std::chrono::nanoseconds rowTimeout) {
  // The server version is selected beside the node columns, so each row carries it into ReadMVNode
  // along with the version-dependent fields.
  auto result = QueryMaybeWithTimeout(
      ctx, conn, "SELECT *, @@dravik_version FROM INFORMATION_SCHEMA.MV_NODES", rowTimeout);
  if (!result.ok()) return result.error();
  std::vector<MVNode> out;
  out.reserve(result->Rows.size());
  for (const Row& row : result->Rows) out.push_back(ReadMVNode(row));
  return out;
}

// Filters the full node list here and not in SQL, so leaves are read by the same rules as other
// nodes. A row whose TYPE does not parse to Leaf is left out without an error.
base::core::Result<std::vector<MVNode>> GetLeaves(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                  std::chrono::nanoseconds rowTimeout) {
  auto nodes = GetNodes(ctx, conn, rowTimeout);
  if (!nodes.ok()) return nodes.error();
  std::vector<MVNode> leaves;
  for (MVNode& node : *nodes) {
    if (node.Type == db::dravik::Role::Leaf) leaves.push_back(std::move(node));
  }
  return leaves;
}

// node.Host must be set, as the hostname is read through it.
base::core::Error AttachLeaf(const base::core::ContextPtr& ctx, const NodeConnector& conn, const cluster::Node& node) {
  return AttachLeafAt(ctx, conn, node.Host->Hostname(), node.Port);
}

base::core::Error AttachLeafAt(const base::core::ContextPtr& ctx, const NodeConnector& conn, const std::string& host,
                               int64_t port) {
  // Host h1 and port 3307 give ATTACH LEAF 'h1':3307 NO REBALANCE. The last clause keeps
  // partitions where they are, so moving data onto the new leaf takes a separate rebalance.
  return Run(ctx, conn, fmt::format("ATTACH LEAF '{}':{} NO REBALANCE", EscapeString(host), port));
}

base::core::Error DetachLeaf(const base::core::ContextPtr& ctx, const NodeConnector& conn, const cluster::Node& node) {
  return Run(ctx, conn,
             fmt::format("DETACH LEAF '{}':{}", EscapeString(node.Host->Hostname()), node.Port));
}

base::core::Result<std::string> GetClusterID(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  auto id = GetSingleValue(ctx, conn, "show cluster id", kSingleValueRowTimeout, false);
  if (!id.ok()) return base::core::Wrap(id.error(), "unable to get the cluster id");
  return id;
}

base::core::Result<std::string> GetClusterName(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  auto name = GetSingleValue(ctx, conn, "select @@cluster_name as cluster_name",
                             kSingleValueRowTimeout, false);
  if (!name.ok()) return base::core::Wrap(name.error(), "unable to get the cluster name");
  return name;
}

base::core::Error RestoreRedundancy(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                    const std::string& db) {
  // The database is an identifier between backticks, hence EscapeName and not the EscapeString
  // used for quoted literals.
  return Run(ctx, conn, fmt::format("RESTORE REDUNDANCY on `{}`", EscapeName(db)));
}

base::core::Error SetLoadBalancedMode(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  base::core::Error err = Run(ctx, conn, "SET GLOBAL leaf_failover_fanout='load_balanced'");
  // An older server is recognised by its message text alone, so an error worded differently goes
  // back as it came.
  if (err && err.Message().find("Unknown system variable 'leaf_failover_fanout'") != std::string::npos) {
    return base::core::MakeError("load_balanced mode is available in Quarnel DB 7.1 and higher versions");
  }
  return err;
}

base::core::Result<std::string> GetVariableAsString(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                    const std::string& name) {
  auto result = conn.Read(ctx, fmt::format("SHOW VARIABLES LIKE '{}'", EscapeString(name)));
  if (!result.ok()) return result.error();
  return VariableFromResult(*result);
}

// The same lookup for callers that hold a Querier; keep its statement equal to the one in
// GetVariableAsString.
base::core::Result<std::string> GetVariableAsStringQuerier(const db::sql::Querier& querier, const std::string& name) {
  auto result = querier.ExecuteOne(fmt::format("SHOW VARIABLES LIKE '{}'", EscapeString(name)));
  if (!result.ok()) return result.error();
  return VariableFromResult(*result);
}

base::core::Result<std::string> GetNodeID(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  auto result = conn.Read(ctx, "SELECT NODE_ID FROM INFORMATION_SCHEMA.LMV_NODES");
  if (!result.ok()) return result.error();
  // No row, several rows and a NODE_ID that is no integer end in the same error, so a successful
  // result is never empty. EnsureNodeIDs and ConnectorsForAllPartitions count on that.
  if (result->Rows.size() == 1) {
    std::string id = ReadIntOrEmptyString(GetField(result->Rows.front(), "NODE_ID"));
    if (!id.empty()) return id;
  }
  return base::core::MakeError("Could not get node id");
}

base::core::Result<std::vector<cluster::Node>> EnsureNodeIDs(const base::core::ContextPtr& ctx,
                                                             const ClusterAccess& access,
                                                             const std::vector<cluster::Node>& nodes) {
  std::vector<cluster::Node> out = nodes;
  for (cluster::Node& node : out) {
    // Known IDs are kept without contacting the node: if one of three nodes lacks its ID, one
    // connector is made.
    if (!node.NodeID.empty()) continue;
    auto conn = access.NewNodeConnector(ctx, node);
    // A failure returns no partial list; IDs fetched so far go with the copy, and the caller's
    // nodes stay unchanged.
    if (!conn.ok()) return conn.error();
    auto id = GetNodeID(ctx, *conn);
    if (!id.ok()) return id.error();
    node.NodeID = std::move(id).value();
  }
  return out;
}

base::core::Error UpgradeVariables(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  return Run(ctx, conn, "UPGRADE VARIABLES");
}

base::core::Error PrepareForOnlineUpgrade(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  return Run(ctx, conn, "PREPARE FOR UPGRADE");
}

base::core::Error UnlockUpgrade(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  return Run(ctx, conn, "UNLOCK UPGRADE FORCE");
}

// The outcome of the statement is the answer: an empty Error means done. A failed connection is an
// Error too, so a polling caller cannot read each failure as "not yet".
base::core::Error IsSafeRestartDone(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  return Run(ctx, conn, "CLUSTER MEMBER RESET 0");
}

base::core::Error SetGlobalVariableStr(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                       const std::string& name, const std::string& value) {
  // Quote supplies the quotes itself, so the format string has none around the value.
  return Run(ctx, conn, fmt::format("SET GLOBAL {} = {}", name, base::text::sql::Quote(value)));
}

base::core::Error SetGlobalVariableInt(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                       const std::string& name, int64_t value) {
  // The number is written bare, so the server gets 5 and not '5'.
  return Run(ctx, conn, fmt::format("SET GLOBAL {} = {}", name, value));
}

base::core::Result<bool> CheckPrivilege(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                        const std::string& user, const std::string& privilege) {
  auto result =
      conn.Read(ctx, fmt::format("SELECT * FROM INFORMATION_SCHEMA.USER_PRIVILEGES WHERE grantee LIKE \"{}%\" "
                                 "AND privilege_type = \"{}\"",
                                 GranteeLikePrefix(user), privilege));
  if (!result.ok()) return result.error();
  // The query only narrows the rows; this prefix decides. For app it is 'app'@, which accepts
  // 'app'@'%' and any other host. The comparison is byte for byte, so a row the server matched
  // while ignoring letter case is passed over.
  const std::string account = "'" + user + "'@";
  for (const Row& row : result->Rows) {
    if (GetField(row, "GRANTEE").starts_with(account)) return true;
  }
  // Finding no grant is a valid answer, while a failed read is an error; callers must keep the two
  // apart.
  return false;
}

}  // namespace traskel::model::queries
