#include "db/dravik/node_queries.h"

#include <fmt/format.h>

#include "base/core/textcompat.h"

namespace dravik {
namespace {

// The first row's only column as text; a NULL fails as a text scan does.
util::Result<std::string> QueryText(const util::ContextPtr& ctx, Queryable& conn, std::string_view sql,
                                    std::string_view column, bool null_is_empty) {
  auto row = conn.QueryRow(ctx, sql, {});
  if (!row.ok()) return row.error();
  if (row->size() != 1) {
    return util::Errorf("sql: expected {} destination arguments in Scan, not 1", row->size());
  }
  if (!(*row)[0]) {
    if (null_is_empty) return std::string();
    return util::Errorf("sql: Scan error on column index 0, name {}: converting NULL to string is unsupported",
                        util::Quote(std::string(column)));
  }
  return *(*row)[0];
}

}  // namespace

util::Result<Role> GetRole(const util::ContextPtr& ctx, Queryable& conn) {
  auto rows = conn.Query(ctx, "SHOW CLUSTER ROLE", {});
  if (!rows.ok()) return rows.error();
  dravik::SqlRows& r = **rows;
  std::string value;
  std::vector<std::optional<std::string>> values(r.Columns().size());
  while (r.Next()) {
    if (util::Error err = r.Scan(values)) {
      r.Close().Ignore();
      return err;
    }
    value = values.empty() || !values[0] ? std::string() : *values[0];
  }
  util::Error err = r.Err();
  util::Error close_err = r.Close();
  if (err) return err;
  if (close_err) return close_err;
  if (value == "MASTER_AGGREGATOR") return Role::Master;
  if (value == "AGGREGATOR") return Role::Aggregator;
  if (value == "LEAF") return Role::Leaf;
  if (value == "UNKNOWN") return Role::Unknown;
  return util::Errorf("Unrecognized role {} string from 'SHOW CLUSTER ROLE'", value);
}

util::Result<std::string> GetVersion(const util::ContextPtr& ctx, Queryable& conn) {
  return QueryText(ctx, conn, "SELECT @@dravik_version", "@@dravik_version", false);
}

util::Result<std::string> GetNodeID(const util::ContextPtr& ctx, Queryable& conn) {
  return QueryText(ctx, conn, "SELECT node_id FROM INFORMATION_SCHEMA.lmv_nodes", "node_id", true);
}

util::Result<std::string> GetDravikID(const util::ContextPtr& ctx, Queryable& conn) {
  return QueryText(ctx, conn, "SELECT @@dravik_id", "@@dravik_id", false);
}

util::Result<std::string> GetBasedir(const util::ContextPtr& ctx, Queryable& conn) {
  return QueryText(ctx, conn, "SELECT @@basedir", "@@basedir", false);
}

}  // namespace dravik
