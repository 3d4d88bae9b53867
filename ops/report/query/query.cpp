/*
 * Turns the rows of a node's information schema into small structs. The five listings differ only
 * in their SQL text and in the lambda that converts a row; List sends the statement to the node
 * through the control client in the environment and collects the results. A result column is found
 * by its exact name, so the alias in a statement and the name in its lambda must be changed
 * together.
 */
#include "ops/report/query/query.h"

#include <map>

#include "base/text/sqlquote.h"
#include "db/dravikctl/client/client.h"

namespace traskel::ops::report::query {

namespace {

using Row = std::map<std::string, std::string>;

// A column that the answer lacks gives an empty string, not an error, so a missing or misspelt
// column shows up only as an empty field.
std::string Column(const Row& row, const std::string& name) {
  auto it = row.find(name);
  return it == row.end() ? "" : it->second;
}

// Runs one statement on the given node and converts the rows in the order they arrive. T must be
// named by the caller, while F is deduced from the lambda. An answer without rows is a success
// with an empty vector; a failed query returns its error unchanged.
template <class T, class F>
base::core::Result<std::vector<T>> List(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                        const Node& node, std::string sql, F convert) {
  // A host may have no client, and without this check the call below would go through a null
  // pointer.
  if (env.Ctl == nullptr) return base::core::MakeError("no node-control client for this host");
  db::dravikctl::client::QueryArgs args;
  args.DravikID = node.DravikID;
  args.SQL = std::move(sql);
  args.Read = true;
  auto answer = env.Ctl->Query(ctx, args);
  if (!answer.ok()) return answer.error();
  std::vector<T> out;
  out.reserve(answer->Rows.size());
  for (const Row& row : answer->Rows) out.push_back(convert(row));
  return out;
}

}  // namespace

// The statement has no order by, so callers get the order in which the node returns the rows.
base::core::Result<std::vector<Database>> Databases(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                    const Node& node) {
  return List<Database>(ctx, env, node,
                        "select DATABASE_NAME as name from information_schema.distributed_databases",
                        [](const Row& r) { return Database{Column(r, "name")}; });
}

base::core::Result<std::vector<Database>> AllDatabases(const base::core::ContextPtr& ctx,
                                                       const schema::CollectorEnv& env, const Node& node) {
  return List<Database>(ctx, env, node, "select schema_name as name from schemata order by name",
                        [](const Row& r) { return Database{Column(r, "name")}; });
}

// Views are rows of information_schema.tables too, so they are listed among the tables. Quote
// supplies the quotation marks around the name, so the statement must not add its own.
base::core::Result<std::vector<Table>> Tables(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                              const Node& node, const std::string& database) {
  return List<Table>(ctx, env, node,
                     "select TABLE_NAME as name from information_schema.tables where TABLE_SCHEMA = " +
                         base::text::sql::Quote(database),
                     [](const Row& r) { return Table{Column(r, "name")}; });
}

// These columns have no alias, so the lambda asks for them in upper case, as the statement writes
// them.
base::core::Result<std::vector<Routine>> Routines(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                  const Node& node, const std::string& database) {
  return List<Routine>(ctx, env, node,
                       "select ROUTINE_NAME, ROUTINE_TYPE from information_schema.routines where ROUTINE_SCHEMA = " +
                           base::text::sql::Quote(database),
                       [](const Row& r) { return Routine{Column(r, "ROUTINE_NAME"), Column(r, "ROUTINE_TYPE")};
                       });
}

base::core::Result<std::vector<Pipeline>> Pipelines(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                    const Node& node, const std::string& database) {
  return List<Pipeline>(ctx, env, node,
                        "select PIPELINE_NAME as name, STATE as state from information_schema.PIPELINES "
                        "where DATABASE_NAME = " +
                            base::text::sql::Quote(database),
                        [](const Row& r) {
                          // Reads the lower-case aliases name and state, not the names of the
                          // underlying columns.
                          return Pipeline{Column(r, "name"), Column(r, "state")};
                        });
}

}  // namespace traskel::ops::report::query
