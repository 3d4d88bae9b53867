/*
 * Turns the answers of the queries helpers into replayable SQL, with one function per kind of
 * object. Tables and views share one helper and the three routine kinds share another, while the
 * remaining kinds build their text directly. Names reach SQL statements through the quoting
 * helpers and comment lines through CommentName, whereas definitions and grants are pasted as the
 * server returned them. The two index maps tie an ID to its description and function, and the two
 * name lists hold the same IDs in dump order, so both must change together.
 */
#include "admin/lowlevel/dump/exporters/exporters.h"

#include <set>

#include <fmt/format.h>

#include "admin/lowlevel/user_statements.h"
#include "traskel/queries/schema.h"

namespace exporters {
namespace {

using admin::lowlevel::QuoteIdentifier;
using admin::lowlevel::QuoteListedUser;
using admin::lowlevel::QuoteLiteral;

// Compared with the listed user as a whole, quotes and host included, so a root entry with another
// host part is still exported.
constexpr const char* kRootUser = "'root'@'%'";
// Matched at the very end of a grant line to tell inherited permissions from those granted to the
// user directly.
constexpr std::string_view kViaRolesAndGroups = "/* via roles and groups */";

using ListFn = util::Result<std::vector<std::string>> (*)(const util::ContextPtr&, const NodeConnector&,
                                                          const std::string&);
using DefinitionFn = util::Result<std::string> (*)(const util::ContextPtr&, const NodeConnector&, const std::string&,
                                                   const std::string&);

// A routine family: the header, then each definition under "DELIMITER //".
util::Result<std::string> ExportRoutines(const util::ContextPtr& ctx, const NodeConnector& conn, const std::string& db,
                                         const std::string& kind, ListFn list, DefinitionFn definition) {
  // The header is written before the list is read, so a database without such routines still
  // yields this one comment line.
  std::string out = "-- " + kind + " for database " + CommentName(db) + "\n\n";
  auto names = list(ctx, conn, db);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    auto create = definition(ctx, conn, db, name);
    if (!create.ok()) return create.error();
    // A routine body may hold semicolons of its own, so the delimiter becomes // while the
    // definition is read and goes back to a semicolon afterwards, which the statements of later
    // blocks rely on.
    out += "DELIMITER //\n" + *create + "//\nDELIMITER ;\n\n";
  }
  return out;
}

// ShowTables lists tables and views together, and the flag selects which of the two this call
// exports. Unlike the routine and pipeline exporters there is no header for the database, so a
// database without matching objects gives an empty string.
util::Result<std::string> ExportTablesOrViews(const util::ContextPtr& ctx, const NodeConnector& conn,
                                              const std::string& db, bool views) {
  auto tables = queries::ShowTables(ctx, conn, db);
  if (!tables.ok()) return tables.error();
  std::string out;
  for (const queries::Table& t : *tables) {
    if (t.IsView != views) continue;
    auto create = views ? queries::ShowCreateView(ctx, conn, db, t.Name) : queries::ShowCreateTable(ctx, conn, db, t.Name);
    if (!create.ok()) return create.error();
    out += (views ? "-- View " : "-- Table ") + CommentName(t.Name) + "\n\n" + *create + ";\n\n";
  }
  return out;
}

}  // namespace

// Works on the already quoted name, so the backquotes are part of the result. A tab becomes \x09
// and a line feed becomes \n, both as visible characters, which keeps the comment on one line.
std::string CommentName(const std::string& name) {
  std::string out;
  for (char c : QuoteIdentifier(name)) {
    // Plain char may be signed, and the bytes of a UTF-8 name from 0x80 up would then compare as
    // below 0x20 and be escaped. The cast lets them pass unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the direct grants of each user except root, with a blank line after each user. There is
// no separate CREATE USER statement, so the grant lines are all that the dump holds about a user
// here.
util::Result<std::string> ExportUsers(const util::ContextPtr& ctx, const NodeConnector& conn) {
  std::string out = "-- Users\n\n";
  auto users = queries::ShowUsers(ctx, conn);
  if (!users.ok()) return users.error();
  for (const queries::UserInfo& user : *users) {
    if (user.User == kRootUser) continue;
    auto grants = queries::ShowGrantsForUser(ctx, conn, user.User);
    if (!grants.ok()) return grants.error();
    for (const std::string& grant : *grants) {
      // Inherited grants are left out because the roles and groups blocks recreate them; writing
      // them here would turn them into direct grants.
      if (!grant.ends_with(kViaRolesAndGroups)) out += grant + ";\n";
    }
    out += "\n";
  }
  return out;
}

util::Result<std::string> ExportRoles(const util::ContextPtr& ctx, const NodeConnector& conn) {
  std::string out = "-- Roles\n\n";
  auto roles = queries::ShowUserRoles(ctx, conn);
  if (!roles.ok()) return roles.error();
  for (const std::string& role : *roles) {
    // The role has to exist before the grants that follow can name it.
    out += "CREATE ROLE " + QuoteLiteral(role) + ";\n";
    auto grants = queries::ShowGrantsForRole(ctx, conn, role);
    if (!grants.ok()) return grants.error();
    for (const std::string& grant : *grants) out += grant + ";\n";
    out += "\n";
  }
  return out;
}

// For each group, writes its creation, then its user members, then its roles. The grants name
// users and roles that this block doesn't create, so it relies on the users and roles blocks
// having been replayed earlier.
util::Result<std::string> ExportGroups(const util::ContextPtr& ctx, const NodeConnector& conn) {
  std::string out = "-- Groups\n\n";
  auto groups = queries::ShowGroups(ctx, conn);
  if (!groups.ok()) return groups.error();
  for (const std::string& group : *groups) {
    out += "CREATE GROUP " + QuoteLiteral(group) + ";\n";
    auto users = queries::ShowUsersInGroup(ctx, conn, group);
    if (!users.ok()) return users.error();
    for (const std::string& user : *users) {
      out += "GRANT GROUP " + QuoteLiteral(group) + " TO " + QuoteListedUser(user) + ";\n";
    }
    auto roles = queries::ShowRolesForGroup(ctx, conn, group);
    if (!roles.ok()) return roles.error();
    for (const std::string& role : *roles) {
      out += "GRANT ROLE " + QuoteLiteral(role) + " TO " + QuoteLiteral(group) + ";\n";
    }
    out += "\n";
  }
  return out;
}

// Writes the pools first and the users' default pools second, since an ALTER USER can only name a
// pool that already exists.
util::Result<std::string> ExportResourcePools(const util::ContextPtr& ctx, const NodeConnector& conn) {
  // These pools get no CREATE statement, but a user whose default is one of them still gets the
  // ALTER USER line below.
  static const std::set<std::string> kBuiltIn = {"default_pool", "system_auto", "system_optimizer_pool"};
  std::string out = "-- Resource pools\n\n";
  auto pools = queries::ShowResourcePools(ctx, conn);
  if (!pools.ok()) return pools.error();
  for (const queries::ResourcePoolInfo& pool : *pools) {
    if (kBuiltIn.contains(pool.PoolName)) continue;
    out += "CREATE RESOURCE POOL " + QuoteIdentifier(pool.PoolName) + " WITH MEMORY_PERCENTAGE = " +
           pool.MemoryPercentage;
    // Pairs each setting name with a pointer into the current pool, so the table is valid only
    // within this loop round.
    const std::pair<const char*, const std::string*> settings[] = {
        {"QUERY_TIMEOUT", &pool.QueryTimeout},
        {"MAX_CONCURRENCY", &pool.MaxConcurrency},
        {"SOFT_CPU_LIMIT_PERCENTAGE", &pool.SoftCPULimitPercentage},
        {"HARD_CPU_LIMIT_PERCENTAGE", &pool.HardCPULimitPercentage},
        {"MAX_QUEUE_DEPTH", &pool.MaxQueueDepth},
    };
    for (const auto& [name, value] : settings) {
      // An unset limit arrives as the text NULL and is omitted. The comma can lead each setting
      // because MEMORY_PERCENTAGE is always written first: with a memory value of 50, a
      // concurrency of 5 and the rest NULL, the statement ends in "MEMORY_PERCENTAGE = 50," and,
      // on the next line, "MAX_CONCURRENCY = 5;".
      if (*value != "NULL") out += std::string(",\n") + name + " = " + *value;
    }
    out += ";\n\n";
  }
  auto users = queries::ShowUsers(ctx, conn);
  if (!users.ok()) return users.error();
  for (const queries::UserInfo& user : *users) {
    // Users without a default pool need no statement, and root is skipped as in ExportUsers.
    if (user.User == kRootUser || user.DefaultResourcePool.empty()) continue;
    out += "ALTER USER " + QuoteListedUser(user.User) + " SET DEFAULT RESOURCE POOL = " +
           QuoteIdentifier(user.DefaultResourcePool) + ";\n";
  }
  out += "\n";
  return out;
}

// Both modes are always spelled out, so the replay doesn't depend on the target's defaults. With
// synchronous replication but not durability, the statement reads WITH ASYNC DURABILITY SYNC
// REPLICATION.
util::Result<std::string> ExportDatabase(const util::ContextPtr& ctx, const NodeConnector& conn,
                                         const std::string& db) {
  auto sync = queries::ShowSyncOptions(ctx, conn, db);
  if (!sync.ok()) return sync.error();
  return "-- Database " + CommentName(db) + "\n\nCREATE DATABASE " + QuoteIdentifier(db) + " WITH " +
         (sync->IsSyncDurability ? "SYNC" : "ASYNC") + " DURABILITY " +
         (sync->IsSyncReplication ? "SYNC" : "ASYNC") + " REPLICATION;\n\n";
}

util::Result<std::string> ExportTables(const util::ContextPtr& ctx, const NodeConnector& conn, const std::string& db) {
  return ExportTablesOrViews(ctx, conn, db, false);
}

util::Result<std::string> ExportViews(const util::ContextPtr& ctx, const NodeConnector& conn, const std::string& db) {
  return ExportTablesOrViews(ctx, conn, db, true);
}

util::Result<std::string> ExportProcedures(const util::ContextPtr& ctx, const NodeConnector& conn,
                                           const std::string& db) {
  // The list and definition queries are passed as plain function pointers, so their signatures
  // must match ListFn and DefinitionFn exactly.
  return ExportRoutines(ctx, conn, db, "Procedures", queries::ShowProcedures, queries::ShowCreateProcedure);
}

util::Result<std::string> ExportFunctions(const util::ContextPtr& ctx, const NodeConnector& conn,
                                          const std::string& db) {
  return ExportRoutines(ctx, conn, db, "Functions", queries::ShowFunctions, queries::ShowCreateFunction);
}

util::Result<std::string> ExportAggregates(const util::ContextPtr& ctx, const NodeConnector& conn,
                                           const std::string& db) {
  return ExportRoutines(ctx, conn, db, "Aggregates", queries::ShowAggregates, queries::ShowCreateAggregate);
}

// Pipelines don't go through ExportRoutines because their definitions are closed with an ordinary
// semicolon, without a delimiter change.
util::Result<std::string> ExportPipelines(const util::ContextPtr& ctx, const NodeConnector& conn,
                                          const std::string& db) {
  std::string out = "-- Pipelines for database " + CommentName(db) + "\n\n";
  auto names = queries::ShowPipelines(ctx, conn, db);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    auto create = queries::ShowCreatePipeline(ctx, conn, db, name);
    if (!create.ok()) return create.error();
    out += *create + ";\n\n";
  }
  return out;
}

// The map is a function-local static, so it is built once, even when several threads make the
// first call. Its iteration order is alphabetical, with groups before users, and must not be used
// as the dump order.
const std::map<std::string, GlobalExporter>& GlobalExporterIndex() {
  static const std::map<std::string, GlobalExporter> index = {
      {"users", {"users", "Dump user definitions and user permissions", ExportUsers}},
      {"roles", {"roles", "Dump role definitions and role permissions", ExportRoles}},
      {"groups", {"groups", "Dump group definition and user and role assignment to each group", ExportGroups}},
      {"resource-pools", {"resource-pools", "Dump resource pool definitions", ExportResourcePools}},
  };
  return index;
}

const std::map<std::string, PerDatabaseExporter>& PerDatabaseExporterIndex() {
  static const std::map<std::string, PerDatabaseExporter> index = {
      {"databases", {"databases", "Dump database definitions", ExportDatabase}},
      {"tables", {"tables", "Dump table definitions", ExportTables}},
      {"views", {"views", "Dump view definitions", ExportViews}},
      {"procedures", {"procedures", "Dump procedure definitions", ExportProcedures}},
      {"functions", {"functions", "Dump function definition", ExportFunctions}},
      {"aggregates", {"aggregates", "Dump aggregate definitions", ExportAggregates}},
      {"pipelines", {"pipelines", "Dump pipeline definitions", ExportPipelines}},
  };
  return index;
}

// Groups follow users and roles because their grants name both, and resource pools follow users
// because that block alters them.
const std::vector<std::string>& GetGlobalExportersNames() {
  static const std::vector<std::string> names = {"users", "roles", "groups", "resource-pools"};
  return names;
}

// The database comes first, as the other blocks create objects inside it, and tables precede the
// views that select from them.
const std::vector<std::string>& GetPerDatabaseExportersNames() {
  static const std::vector<std::string> names = {"databases", "tables",     "views",    "procedures",
                                                 "functions", "aggregates", "pipelines"};
  return names;
}

}  // namespace exporters
