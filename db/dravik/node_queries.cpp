/*
 * Runs short queries on one node and turns the answer into a role or a text. The text queries
 * share QueryText, which wants one column in the first row and is told by its caller whether NULL
 * is an error. GetRole reads its rows by hand, since there the last row counts and not the first.
 */
#include "db/dravik/node_queries.h"

#include <fmt/format.h>

#include "base/core/textcompat.h"

namespace traskel::db::dravik {
namespace {

// The first row's only column as text; a NULL fails as a text scan does.
base::core::Result<std::string> QueryText(const base::core::ContextPtr& ctx, Queryable& conn, std::string_view sql,
                                          std::string_view column, bool null_is_empty) {
  auto row = conn.QueryRow(ctx, sql, {});
  if (!row.ok()) return row.error();
  // The width is checked before the first value is touched; a row of two columns gives "expected 2
  // destination arguments in Scan, not 1".
  if (row->size() != 1) {
    return base::core::Errorf("sql: expected {} destination arguments in Scan, not 1", row->size());
  }
  if (!(*row)[0]) {
    if (null_is_empty) return std::string();
    return base::core::Errorf("sql: Scan error on column index 0, name {}: converting NULL to string is unsupported",
                              base::core::Quote(std::string(column)));
  }
  return *(*row)[0];
}

}  // namespace

base::core::Result<Role> GetRole(const base::core::ContextPtr& ctx, Queryable& conn) {
  auto rows = conn.Query(ctx, "SHOW CLUSTER ROLE", {});
  if (!rows.ok()) return rows.error();
  dravik::SqlRows& r = **rows;
  std::string value;
  std::vector<std::optional<std::string>> values(r.Columns().size());
  while (r.Next()) {
    if (base::core::Error err = r.Scan(values)) {
      r.Close().Ignore();
      return err;
    }
    // Each row overwrites the one before. NULL and no row both end as empty text, which falls
    // through to the unrecognized-role error.
    value = values.empty() || !values[0] ? std::string() : *values[0];
  }
  // The read error is taken before Close, because the pool's rows no longer report it once closed;
  // it also wins over a close error.
  base::core::Error err = r.Err();
  base::core::Error close_err = r.Close();
  if (err) return err;
  if (close_err) return close_err;
  if (value == "MASTER_AGGREGATOR") return Role::Master;
  if (value == "AGGREGATOR") return Role::Aggregator;
  if (value == "LEAF") return Role::Leaf;
  if (value == "UNKNOWN") return Role::Unknown;
  return base::core::Errorf("Unrecognized role {} string from 'SHOW CLUSTER ROLE'", value);
}

base::core::Result<std::string> GetVersion(const base::core::ContextPtr& ctx, Queryable& conn) {
  return QueryText(ctx, conn, "SELECT @@dravik_version", "@@dravik_version", false);
}

base::core::Result<std::string> GetNodeID(const base::core::ContextPtr& ctx, Queryable& conn) {
  return QueryText(ctx, conn, "SELECT node_id FROM INFORMATION_SCHEMA.lmv_nodes", "node_id", true);
}

base::core::Result<std::string> GetDravikID(const base::core::ContextPtr& ctx, Queryable& conn) {
  return QueryText(ctx, conn, "SELECT @@dravik_id", "@@dravik_id", false);
}

base::core::Result<std::string> GetBasedir(const base::core::ContextPtr& ctx, Queryable& conn) {
  return QueryText(ctx, conn, "SELECT @@basedir", "@@basedir", false);
}

}  // namespace traskel::db::dravik
