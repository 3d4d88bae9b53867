// The exporters of the schema dump. Each reads one kind of object from the
// master aggregator's catalogue and returns the SQL that recreates it as one
// block of text; the first failed read ends the exporter with that error and
// no text. Global exporters cover cluster-wide objects (users, roles, groups,
// resource pools), per-database exporters the objects of one database.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host_connector/node_connector.h"
#include "util/core/context.h"
#include "util/core/result.h"

namespace exporters {

using host_connector::NodeConnector;

struct GlobalExporter {
  std::string ID;
  std::string Description;
  std::function<util::Result<std::string>(const util::ContextPtr&, const NodeConnector&)> Export;
};

struct PerDatabaseExporter {
  std::string ID;
  std::string Description;
  std::function<util::Result<std::string>(const util::ContextPtr&, const NodeConnector&, const std::string& db)>
      Export;
};

// The registered exporters by ID; filled on first use, read-only after.
const std::map<std::string, GlobalExporter>& GlobalExporterIndex();
const std::map<std::string, PerDatabaseExporter>& PerDatabaseExporterIndex();

// The IDs in the order their blocks appear in a dump.
const std::vector<std::string>& GetGlobalExportersNames();
const std::vector<std::string>& GetPerDatabaseExportersNames();

// A name as a comment line of the dump shows it: backquoted, with line
// breaks and other control characters written as escapes, so that a replay
// never reads the rest of the name as SQL.
std::string CommentName(const std::string& name);

// The exporters themselves.
util::Result<std::string> ExportUsers(const util::ContextPtr& ctx, const NodeConnector& conn);
util::Result<std::string> ExportRoles(const util::ContextPtr& ctx, const NodeConnector& conn);
util::Result<std::string> ExportGroups(const util::ContextPtr& ctx, const NodeConnector& conn);
util::Result<std::string> ExportResourcePools(const util::ContextPtr& ctx, const NodeConnector& conn);
util::Result<std::string> ExportDatabase(const util::ContextPtr& ctx, const NodeConnector& conn, const std::string& db);
util::Result<std::string> ExportTables(const util::ContextPtr& ctx, const NodeConnector& conn, const std::string& db);
util::Result<std::string> ExportViews(const util::ContextPtr& ctx, const NodeConnector& conn, const std::string& db);
util::Result<std::string> ExportProcedures(const util::ContextPtr& ctx, const NodeConnector& conn,
                                           const std::string& db);
util::Result<std::string> ExportFunctions(const util::ContextPtr& ctx, const NodeConnector& conn,
                                          const std::string& db);
util::Result<std::string> ExportAggregates(const util::ContextPtr& ctx, const NodeConnector& conn,
                                           const std::string& db);
util::Result<std::string> ExportPipelines(const util::ContextPtr& ctx, const NodeConnector& conn,
                                          const std::string& db);

}  // namespace exporters
