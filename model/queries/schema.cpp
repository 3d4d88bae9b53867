/*
 * Builds the SQL that lists and inspects databases, tables, users, groups, roles, pools and stored
 * objects, and turns the answers into records or lists of text. Statements with several result
 * columns are read here row by row, while single-column and single-value ones go through the
 * shared helpers. Names are escaped for backticks and values for single quotes before they enter a
 * statement. Server errors are handed back to the caller, and no state is kept apart from one
 * compiled pattern.
 */
#include "model/queries/schema.h"

#include <fmt/format.h>

#include <regex>

#include "db/sql/user_statements.h"
#include "model/queries/results.h"
#include "model/queries/send.h"

namespace traskel::model::queries {
namespace {

// Shared by the two columnstore counts, which aggregate over the segment metadata of a whole node.
constexpr std::chrono::seconds kColumnstoreRowTimeout{900};

// System databases: "cluster_" and at least one more character.
const std::regex& ClusterRegex() {
  // Being a local static, the pattern is compiled once, on first use, and C++ guarantees that
  // concurrent first calls initialise it one time. "cluster_0" matches, but "cluster" and
  // "cluster_" do not.
  static const std::regex re("^cluster_.+$");
  return re;
}

// For statements run for their effect: returned rows are dropped and just success or the error is
// reported. It sends through Query, whereas the direct listings in this code use Read.
base::core::Error RunSchemaStatement(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                     const std::string& sql) {
  auto result = conn.Query(ctx, sql);
  return result.ok() ? base::core::Error() : result.error();
}

// Fills a statement whose operands are the quoted names of `db` and `object`.
std::string InObject(std::string_view format, const std::string& db, const std::string& object) {
  // The format arrives as a run-time argument, so fmt cannot check it at compile time; a format
  // with more than two placeholders would throw. The database fills the first placeholder and the
  // object the second, and the format has to supply the backticks.
  return fmt::format(fmt::runtime(format), EscapeName(db), EscapeName(object));
}

// "SHOW <KIND> IN `db`", each row's "<Kind>_in_<db>".
base::core::Result<std::vector<std::string>> Listing(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                     std::string_view kind, std::string_view column_kind,
                                                     const std::string& db) {
  // The statement takes the escaped name but the column label takes the raw one, since the label
  // is compared as plain text. For a database a`b the statement says `a``b`, while the column
  // looked up ends in _in_a`b.
  return GetSingleColumn(ctx, conn, fmt::format("SHOW {} IN `{}`", kind, EscapeName(db)),
                         fmt::format("{}_in_{}", column_kind, db));
}

// Gives either nothing or exactly two pieces, the keyword and the quoted JSON. A null pointer
// means the clause is left out and is no error; a value that cannot be serialised is one.
base::core::Result<std::vector<std::string>> StoragePart(const char* keyword, const base::core::Json* value) {
  if (value == nullptr) return std::vector<std::string>{};
  auto text = base::core::Marshal(*value);
  if (!text.ok()) return text.error();
  // Escaping after serialising matters: a line break inside a JSON string is written as \n, and
  // its backslash must be doubled to survive the SQL literal and reach the JSON reader intact.
  return std::vector<std::string>{keyword, EscapeJSON(*text)};
}

}  // namespace

// Lists the distributed databases without the system ones, keeping the columns as the server's
// text. The name and async-replication queries below build on it and so inherit this filter.
base::core::Result<std::vector<DistributedDatabase>> GetDistributedDatabasesFromInfoSchema(
    const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  auto result = conn.Read(ctx, std::string(kDistributedDatabasesSQL));
  if (!result.ok()) return result.error();
  std::vector<DistributedDatabase> out;
  for (const Row& row : result->Rows) {
    std::string name = GetField(row, "DATABASE_NAME");
    if (std::regex_match(name, ClusterRegex())) continue;
    // The values are matched to the record's fields by position, so their order must follow its
    // declaration. As they are all strings, a swapped pair would still compile. Moving the name is
    // fine here because nothing reads it afterwards.
    out.push_back({GetField(row, "DATABASE_ID"), std::move(name), GetField(row, "NUM_PARTITIONS"),
                   GetRenamedField(row, "CLUSTER_ID", "CLUSTER_PARTITIONS", "6.7.0"),
                   GetField(row, "REMOTE_NAME"), GetField(row, "IS_SYNC"),
                   GetField(row, "IS_PAUSED")});
  }
  return out;
}

base::core::Result<std::vector<std::string>> GetDistributedDatabaseNamesFromInfoSchema(
    const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  auto dbs = GetDistributedDatabasesFromInfoSchema(ctx, conn);
  if (!dbs.ok()) return dbs.error();
  std::vector<std::string> names;
  names.reserve(dbs->size());
  // The records are local to this call and about to be discarded, so their names are moved out
  // instead of copied.
  for (DistributedDatabase& db : *dbs) names.push_back(std::move(db.DatabaseName));
  return names;
}

// Stops at the first database whose sync flag is exactly "0". An empty flag, as from a missing
// column, does not count as asynchronous, and system databases were already removed by the
// listing.
base::core::Result<bool> HasAsyncReplDatabases(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  auto dbs = GetDistributedDatabasesFromInfoSchema(ctx, conn);
  if (!dbs.ok()) return dbs.error();
  for (const DistributedDatabase& db : *dbs) {
    if (db.IsSync == "0") return true;
  }
  return false;
}

// Asks the server directly instead of searching the filtered listing, so a system database such as
// cluster_0 can be found too. The name is compared as a value, hence the escaping for single
// quotes and not for backticks.
base::core::Result<bool> DoesDatabaseExist(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                           const std::string& db) {
  auto result = conn.Read(
      ctx,
      fmt::format("select * from information_schema.DISTRIBUTED_DATABASES where DATABASE_NAME='{}'", EscapeString(db)));
  if (!result.ok()) return result.error();
  return !result->Rows.empty();
}

bool IsUserDatabase(std::string_view db) {
  // The iterator form is used because regex_match has no overload for string_view.
  if (std::regex_match(db.begin(), db.end(), ClusterRegex())) return false;
  // "cluster" is listed by itself because the pattern asks for an underscore and at least one more
  // character. These comparisons are case-sensitive, so "INFORMATION_SCHEMA" would count as a user
  // database.
  return db != "information_schema" && db != "dravik" && db != "sharding" && db != "cluster";
}

// Returns one record per row, system databases included. Callers that want user databases have to
// filter the result, for instance with IsUserDatabase.
base::core::Result<std::vector<DatabaseExtendedInfo>> ShowDatabasesExtended(const base::core::ContextPtr& ctx,
                                                                            const NodeConnector& conn) {
  auto result = conn.Read(ctx, "SHOW DATABASES EXTENDED");
  if (!result.ok()) return result.error();
  std::vector<DatabaseExtendedInfo> out;
  out.reserve(result->Rows.size());
  for (const Row& row : result->Rows) {
    // Filled by position, so a column added here must go in at the same place as its field in the
    // record. Columns the server does not send become "".
    out.push_back({GetField(row, "Database"), GetField(row, "Commits"), GetField(row, "Role"),
                   GetField(row, "State"), GetField(row, "Position"), GetField(row, "Details"),
                   GetField(row, "AsyncSlaves"), GetField(row, "SyncSlaves"),
                   GetField(row, "ConsensusSlaves"), GetField(row, "CommittedPosition"),
                   GetField(row, "HardenedPosition"), GetField(row, "ReplayPosition"),
                   GetField(row, "Term"), GetField(row, "LastPageTerm"),
                   GetField(row, "Memory (MBs)")});
  }
  return out;
}

base::core::Result<SyncOptions> ShowSyncOptions(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                const std::string& db) {
  auto result = conn.Read(ctx, fmt::format("SELECT IS_SYNC, IS_SYNC_DURABILITY \n"
                                           "             FROM INFORMATION_SCHEMA.DISTRIBUTED_DATABASES\n"
                                           "             WHERE DATABASE_NAME = '{}'",
                                           EscapeString(db)));
  if (!result.ok()) return result.error();
  // An unknown database gives no rows, and this check turns that into an error before front() is
  // called, which is undefined on an empty list.
  if (result->Rows.empty()) return base::core::Errorf("Unexpected number of rows {}", 0);
  const Row& row = result->Rows.front();
  // Just the text "1" means true; "0", NULL and a missing column all read as false.
  return SyncOptions{GetField(row, "IS_SYNC") == "1", GetField(row, "IS_SYNC_DURABILITY") == "1"};
}

base::core::Error SnapshotDatabase(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                   const std::string& db) {
  return RunSchemaStatement(ctx, conn, fmt::format("SNAPSHOT DATABASE `{}`", EscapeName(db)));
}

base::core::Error SyncSnapshotDatabase(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                       const std::string& db) {
  return RunSchemaStatement(ctx, conn, fmt::format("SYNC_SNAPSHOT DATABASE `{}`", EscapeName(db)));
}

// Views come back together with tables, marked by a flag, so a caller that wants base tables must
// test it.
base::core::Result<std::vector<Table>> ShowTables(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                  const std::string& db) {
  auto result = conn.Read(ctx, fmt::format("SHOW TABLES from `{}` EXTENDED", EscapeName(db)));
  if (!result.ok()) return result.error();
  // The server puts the database name into the column label, so the label is built from the
  // unescaped name. If it did not match, the table names would read as "" without an error.
  const std::string name_column = "Tables_in_" + db;
  std::vector<Table> out;
  out.reserve(result->Rows.size());
  for (const Row& row : result->Rows) {
    // Both flags come from exact, case-sensitive comparisons; another storage type or an absent
    // column gives false.
    out.push_back({GetField(row, name_column), GetField(row, "Storage_type") == "COLUMNSTORE",
                   GetField(row, "Table_type") == "VIEW"});
  }
  return out;
}

// Success means there is nothing to repair. If the server proposes repairs, they come back as an
// error whose message lists them, so a caller has to tell this from a failed query by the text.
base::core::Error ExplainRepairTable(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                     const std::string& db, const std::string& table) {
  auto result = conn.Read(ctx, InObject("EXPLAIN _REPAIR_TABLE `{}`.`{}`", db, table));
  if (!result.ok()) return result.error();
  if (result->Rows.empty()) return {};
  // Rows are written in the style of a Go list of maps: two rows, the first with a=1 and b=2 and
  // the second with a=3, become [map[a:1 b:2] map[a:3]].
  std::string rows = "[";
  for (size_t i = 0; i < result->Rows.size(); ++i) {
    if (i > 0) rows += ' ';
    rows += "map[";
    bool first = true;
    for (const auto& [column, value] : result->Rows[i]) {  // column-name order
      if (!first) rows += ' ';
      first = false;
      rows += column + ":" + value;
    }
    rows += "]";
  }
  rows += "]";
  // The names appear here as given, without escaping, because this text is for reading and is not
  // sent to the server.
  return base::core::Errorf("Pending repair options for table `{}`.`{}`:\n{}", db, table, rows);
}

// Counts the rows held in columnstore segments on one node. Segments are kept per column, so
// adding them all up would count a row once for each column.
base::core::Result<int64_t> CountColumnstoreRows(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                 const std::string& nodeID, bool disableStrictMode) {
  // The inner query sums rows per column, the middle one keeps the figure of any one column per
  // table, and the outer one adds the tables. A table of 100 rows and 3 columns gives three sums
  // of 100 and adds 100 to the total. COALESCE turns the NULL sum of a node without segments into
  // 0.
  return GetSingleIntValue(
      ctx, conn,
      fmt::format("WITH my_segments AS (\n\t\t\tSELECT * FROM INFORMATION_SCHEMA.COLUMNAR_SEGMENTS\n"
                  "\t\t\tWHERE node_id = '{}'\n\t\t)\n"
                  "\t\tSELECT COALESCE(SUM(per_table_count), 0) AS total_rows\n\t\tFROM (\n"
                  "\t\t\tSELECT ANY_VALUE(per_column_count) AS per_table_count FROM (\n"
                  "\t\t\t\tSELECT database_name, table_name, SUM(rows_count) AS per_column_count\n"
                  "\t\t\t\tFROM my_segments\n"
                  "\t\t\t\tGROUP BY database_name, table_name, column_name\n"
                  "\t\t\t) AS sub\n\t\t\tGROUP BY database_name, table_name\n\t\t) AS sub",
                  EscapeString(nodeID)),
      kColumnstoreRowTimeout, disableStrictMode);
}

// Counts fields, meaning rows times columns, so here the sum over all segments is what is wanted.
// The table of 100 rows and 3 columns from the row count adds 300.
base::core::Result<int64_t> CountColumnstoreFields(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                   const std::string& nodeID, bool disableStrictMode) {
  return GetSingleIntValue(
      ctx, conn,
      fmt::format("WITH my_segments AS (\n\t\t\tSELECT * FROM INFORMATION_SCHEMA.COLUMNAR_SEGMENTS\n"
                  "\t\t\tWHERE node_id = '{}'\n\t\t)\n"
                  "\t\tSELECT COALESCE(SUM(rows_count), 0) AS total_fields\n\t\tFROM my_segments",
                  EscapeString(nodeID)),
      kColumnstoreRowTimeout, disableStrictMode);
}

base::core::Result<std::vector<UserInfo>> ShowUsers(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  auto result = conn.Read(ctx, "SHOW USERS");
  if (!result.ok()) return result.error();
  std::vector<UserInfo> out;
  out.reserve(result->Rows.size());
  for (const Row& row : result->Rows) {
    // The "Is deleted" and "Is local" columns stay as the server's text and are not turned into
    // booleans, so callers compare them themselves.
    out.push_back({GetField(row, "User"), GetField(row, "Type"), GetField(row, "Is deleted"),
                   GetField(row, "Default resource pool"), GetField(row, "Is local")});
  }
  return out;
}

base::core::Result<std::vector<std::string>> ShowGrantsForUser(const base::core::ContextPtr& ctx,
                                                               const NodeConnector& conn, const std::string& user) {
  // QuoteListedUser supplies the quoting of the user, so the name must not be escaped or quoted
  // beforehand.
  return GetStringSlice(ctx, conn, "SHOW GRANTS FOR " + db::sql::QuoteListedUser(user));
}

base::core::Result<std::vector<std::string>> ShowUserRoles(const base::core::ContextPtr& ctx,
                                                           const NodeConnector& conn) {
  return GetStringSlice(ctx, conn, "SHOW ROLES");
}

base::core::Result<std::vector<std::string>> ShowGroups(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  return GetStringSlice(ctx, conn, "SHOW GROUPS");
}

// Unlike GetDistributedDatabaseNamesFromInfoSchema, this applies no filter, so names starting with
// "cluster_" are kept.
base::core::Result<std::vector<std::string>> ShowDatabases(const base::core::ContextPtr& ctx,
                                                           const NodeConnector& conn) {
  return GetStringSlice(ctx, conn, "SELECT `DATABASE_NAME` FROM `INFORMATION_SCHEMA`.`DISTRIBUTED_DATABASES`");
}

base::core::Result<std::vector<std::string>> ShowGrantsForRole(const base::core::ContextPtr& ctx,
                                                               const NodeConnector& conn, const std::string& role) {
  // A role is written as a text value in single quotes, not as a name in backticks, and the
  // escaping has to match that.
  return GetStringSlice(ctx, conn, fmt::format("SHOW GRANTS FOR ROLE '{}'", EscapeString(role)));
}

base::core::Result<std::vector<std::string>> ShowUsersInGroup(const base::core::ContextPtr& ctx,
                                                              const NodeConnector& conn, const std::string& group) {
  // GROUP is a reserved word in SQL, so the column needs its backticks; the group's name is
  // compared as a value.
  return GetStringSlice(ctx, conn,
                        fmt::format("SELECT `USER` FROM `INFORMATION_SCHEMA`.`USERS_GROUPS` WHERE "
                                    "`USERS_GROUPS`.`GROUP` = '{}'",
                                    EscapeString(group)));
}

base::core::Result<std::vector<std::string>> ShowRolesForGroup(const base::core::ContextPtr& ctx,
                                                               const NodeConnector& conn, const std::string& group) {
  return GetStringSlice(ctx, conn, fmt::format("SHOW ROLES FOR GROUP '{}'", EscapeString(group)));
}

base::core::Result<std::vector<ResourcePoolInfo>> ShowResourcePools(const base::core::ContextPtr& ctx,
                                                                    const NodeConnector& conn) {
  auto result = conn.Read(ctx, "SHOW RESOURCE POOLS");
  if (!result.ok()) return result.error();
  std::vector<ResourcePoolInfo> out;
  out.reserve(result->Rows.size());
  for (const Row& row : result->Rows) {
    // The limits are passed on as text in the order of the record's fields, so an unset limit is
    // not confused with 0.
    out.push_back({GetField(row, "Pool_Name"), GetField(row, "Memory_Percentage"),
                   GetField(row, "Query_Timeout"), GetField(row, "Max_Concurrency"),
                   GetField(row, "Soft_CPU_Limit_Percentage"),
                   GetField(row, "Hard_CPU_Limit_Percentage"), GetField(row, "Max_Queue_Depth")});
  }
  return out;
}

base::core::Result<std::string> ShowCreateTable(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                const std::string& db, const std::string& table) {
  // The last argument is the label of the column that holds the definition. It differs by kind of
  // object, so each function of this family pairs its statement with its own label.
  return GetSingleNamedValue(ctx, conn, InObject("SHOW CREATE TABLE `{}`.`{}`", db, table),
                             "Create Table");
}

base::core::Result<std::string> ShowCreateView(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                               const std::string& db, const std::string& view) {
  return GetSingleNamedValue(ctx, conn, InObject("SHOW CREATE VIEW `{}`.`{}`", db, view),
                             "Create View");
}

base::core::Result<std::string> ShowCreateProcedure(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                    const std::string& db, const std::string& procedure) {
  return GetSingleNamedValue(ctx, conn, InObject("SHOW CREATE PROCEDURE `{}`.`{}`", db, procedure),
                             "Create Procedure");
}

base::core::Result<std::string> ShowCreateFunction(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                   const std::string& db, const std::string& function) {
  return GetSingleNamedValue(ctx, conn, InObject("SHOW CREATE FUNCTION `{}`.`{}`", db, function),
                             "Create Function");
}

base::core::Result<std::string> ShowCreateAggregate(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                    const std::string& db, const std::string& aggregate) {
  return GetSingleNamedValue(ctx, conn, InObject("SHOW CREATE AGGREGATE `{}`.`{}`", db, aggregate),
                             "Create Aggregate");
}

base::core::Result<std::string> ShowCreatePipeline(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                   const std::string& db, const std::string& pipeline) {
  return GetSingleNamedValue(ctx, conn, InObject("SHOW CREATE PIPELINE `{}`.`{}`", db, pipeline),
                             "Create Pipeline");
}

base::core::Result<std::vector<std::string>> ShowProcedures(const base::core::ContextPtr& ctx,
                                                            const NodeConnector& conn, const std::string& db) {
  // The kind is given twice because the statement uses capitals while the column label does not:
  // SHOW PROCEDURES for db1 is read from "Procedures_in_db1".
  return Listing(ctx, conn, "PROCEDURES", "Procedures", db);
}

base::core::Result<std::vector<std::string>> ShowFunctions(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                           const std::string& db) {
  return Listing(ctx, conn, "FUNCTIONS", "Functions", db);
}

base::core::Result<std::vector<std::string>> ShowAggregates(const base::core::ContextPtr& ctx,
                                                            const NodeConnector& conn, const std::string& db) {
  return Listing(ctx, conn, "AGGREGATES", "Aggregates", db);
}

base::core::Result<std::vector<std::string>> ShowPipelines(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                           const std::string& db) {
  return Listing(ctx, conn, "PIPELINES", "Pipelines", db);
}

// Unlike EscapeString this adds the surrounding quotes, so the result goes into a statement as it
// is. The text is not checked to be JSON.
std::string EscapeJSON(std::string_view value) {
  return "'" + EscapeString(value) + "'";
}

// An empty list for a null config lets a caller append the parts without testing for it first.
base::core::Result<std::vector<std::string>> GetStorageConfigQueryParts(const base::core::Json* config) {
  return StoragePart("CONFIG", config);
}

// The parts contain the credentials in readable form, so a statement built from them should be
// kept out of logs.
base::core::Result<std::vector<std::string>> GetStorageCredentialsQueryParts(const base::core::Json* credentials) {
  return StoragePart("CREDENTIALS", credentials);
}

}  // namespace traskel::model::queries
