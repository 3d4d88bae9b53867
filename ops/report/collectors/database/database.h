// The collectors that ask the database: information_schema views and SHOW
// statements, node by node on the host being collected, with the readers
// that checkers use over their data.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text/semver.h"
#include "ops/report/collectors/database/sql.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::collectors::database {

using database::QueryResult;

// Which nodes of the host a statement goes to.
enum class Nodes { Master, MasterAndAggregators, All };

// The guard of every collector that asks the nodes: `collect` runs with the
// host's nodes of `which`. Without a node-control client, or when the nodes
// cannot be listed, the collector fails with that error; `invalid` (an error
// of the collector's options or environment) fails it after the client check
// and before any listing.
using NodesFn = std::function<schema::CollectResult(const std::vector<database::Node>& nodes)>;
schema::CollectResult WithNodes(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env, Nodes which,
                                const NodesFn& collect, base::core::Error invalid = {});

// A collector of one statement per node, its answers stored as a list.
schema::CollectFn SingleStatement(Nodes nodes, std::string sql, std::string suffix);

// information_schema.
struct InformationSchemaColumnarSegmentsResult {
  QueryResult Count, Size;
};
struct InformationSchemaPipelinesResult {
  QueryResult Pipelines, PipelinesBatches, PipelinesCursors, PipelinesErrors;
};
struct InformationSchemaRoutinesResult {
  QueryResult Routines;
};
extern const std::vector<std::string> kMvSinklessViews, kMvSysinfoViews;

schema::CollectResult CollectColumnarSegments(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                              const schema::OptValues& opts);
schema::CollectResult CollectRoutines(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                      const schema::OptValues& opts);
schema::CollectResult CollectPipelines(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                       const schema::OptValues& opts);
// One statement per view of the list on the master, data keyed by view.
schema::CollectFn ViewList(std::vector<std::string> views);
// The result's two entries; with a limit (not "None") and exactly that many
// rows, the text table starts with a note that the rows were cut.
std::vector<schema::FileInfo> ProcessQueryResult(db::dravik::Role role, const QueryResult& result,
                                                 const std::string& suffix, const std::string& limit);

// SHOW statements.
struct ClusterTopologyResult {
  QueryResult ShowLeaves, ShowAggregators, ShowLeafStatusExtended;
};
schema::CollectResult CollectClusterTopology(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                             const schema::OptValues& opts);
// A statement per database of each node ("<statement> `db`"), data keyed by
// node, then database. With `all_schemas` every schema the node lists, else
// its distributed databases.
schema::CollectFn PerDatabase(Nodes nodes, bool all_schemas, std::string statement,
                              std::string suffix_prefix);

// The master's answer to one statement, keyed by node.
schema::CollectFn MasterByNode(std::string sql, std::string suffix);

// Readers.
using ClusterTopology = std::map<std::string, ClusterTopologyResult>;
struct ClusterTopologyRead {
  ClusterTopology Topology;
  base::core::Error Err;
};
ClusterTopologyRead ClusterTopologyReader(schema::ReportReader& report, const std::string& host);

using PartitionsByNode = std::map<std::string, std::map<std::string, QueryResult>>;
struct ShowPartitionsRead {
  PartitionsByNode Partitions;
  base::core::Error Err;
};
ShowPartitionsRead ShowPartitionsReader(schema::ReportReader& report, const std::string& host);
ShowPartitionsRead ExplainRebalancePartitionsReader(schema::ReportReader& report, const std::string& host);
struct ByNodeRead {
  std::map<std::string, QueryResult> Results;
  base::core::Error Err;
};
ByNodeRead ExplainOrphanDatabasesReader(schema::ReportReader& report, const std::string& host);

struct ShowStatusExtendedResult {
  std::string Err;
  std::map<std::string, std::string> Variables;
};
base::core::Result<std::map<std::string, ShowStatusExtendedResult>> ShowStatusExtendedReader(
    schema::ReportReader& report, const std::string& host);

struct ShowVariablesResult {
  std::map<std::string, std::string> Variables;
  base::core::Error Err;
};
base::core::Result<std::map<std::string, ShowVariablesResult>> ReadShowVariables(schema::ReportReader& report,
                                                                                 const std::string& host);

struct ClusterVariablesResult {
  std::map<std::string, std::string> Variables;
  base::core::Error Err;
};
base::core::Result<std::map<std::string, ClusterVariablesResult>> ReadSyncVariables(schema::ReportReader& report,
                                                                                    const std::string& host);
std::map<std::string, ClusterVariablesResult> ParseSyncVariables(const std::vector<QueryResult>& results);

// Schema dumps: one SQL text per database of the master aggregator, named
// "<role>-<port>-<short ID>-<database>.sql". Below kProceduresChangeVer the
// procedures come from SHOW PROCEDURES, with the columns of the old servers
// below kQueryChangeVer; from it on from the routine listing.
extern const base::text::SemVer kQueryChangeVer, kProceduresChangeVer;
schema::CollectResult CollectSchema(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                    const schema::OptValues& opts);
base::core::Result<std::vector<schema::FileInfo>> SchemaFilesReader(schema::ReportReader& report,
                                                                    const std::string& host);

// Data skew of the tables with more than 10000 rows, on the master.
extern const char* const kDataSkewnessSQL;
schema::CollectResult CollectDataSkewness(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                          const schema::OptValues& opts);
// Table statistics and the optimizer state, which the master writes into a
// private temporary directory; the directory is gone when the collector
// returns, its files already open as entries.
struct NodeResult {
  std::map<std::string, std::map<std::string, std::string>> Databases;  // "databases"
  std::string OptimizerState;                                            // "optimizer_state"
};
base::core::Json ToJson(const NodeResult& r);
schema::CollectResult CollectAnalyzeTables(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                           const schema::OptValues& opts);

// "SET GLOBAL name = value;" as its name and value, both trimmed, the
// value without double quotes. A text of another shape gives false.
bool SplitQuery(std::string_view query, std::string* name, std::string* value);

base::core::Json ToJson(const InformationSchemaColumnarSegmentsResult& r);
base::core::Json ToJson(const InformationSchemaPipelinesResult& r);
base::core::Json ToJson(const InformationSchemaRoutinesResult& r);
base::core::Json ToJson(const ClusterTopologyResult& r);
base::core::Error UnmarshalJSON(const base::core::Json& json, ClusterTopologyResult* r);

}  // namespace traskel::ops::report::collectors::database
