/*
 * Sends SQL statements to the nodes of one host, turns the answers into JSON data and report
 * files, and later reads that JSON back into typed results. The collectors pass through WithNodes,
 * which lists the nodes before any statement runs; ForEachNode builds on it for data keyed by node
 * ID. SingleStatement and ViewList go to WithNodes directly and store lists of answers. A failed
 * statement normally stays inside its QueryResult as Err, while a failed listing fails the whole
 * collector. The readers depend on the exact shapes written here, so a JSON key or nesting level
 * has to change on both sides together.
 */
#include "ops/report/collectors/database/database.h"

#include <functional>

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "db/dravik/enum_names.h"
#include "model/queries/results.h"
#include "ops/report/query/query.h"

namespace traskel::ops::report::collectors::database {

using database::Failed;
using database::FormatQueryResult;
using database::FormatQueryResults;
using database::Node;
using database::QueryNode;
using database::QueryNodes;

namespace {

// The empty second member of the result means no error. Both arguments are taken by value and
// moved on, so callers hand over their data and file entries.
schema::CollectResult Done(base::core::Json data, std::vector<schema::FileInfo> files) {
  auto out = std::make_unique<schema::CollectorOutput>();
  out->Data = std::move(data);
  out->Files = std::move(files);
  return {std::move(out), {}};
}

// Entries are moved in their given order, so the report lists files in the order the collectors
// append them. Taking `more` by value lets a freshly formatted result be passed in directly.
void Append(std::vector<schema::FileInfo>& files, std::vector<schema::FileInfo> more) {
  for (schema::FileInfo& f : more) files.push_back(std::move(f));
}

// Turns the node set into one or two listings. An error from either listing is returned as it is,
// so a partial node set never reaches a collector.
base::core::Result<std::vector<Node>> NodesOf(const base::core::ContextPtr& ctx, db::dravikctl::client::Client& ctl,
                                              Nodes which) {
  switch (which) {
    case Nodes::Master: return database::ListNodes(ctx, ctl, db::dravik::Role::Master);
    case Nodes::All: return database::ListNodes(ctx, ctl);
    case Nodes::MasterAndAggregators: {
      // Each call asks for a single role, so this set takes two listings. Masters come first in
      // the joined vector, and the answers and files follow that order.
      auto masters = database::ListNodes(ctx, ctl, db::dravik::Role::Master);
      if (!masters.ok()) return masters.error();
      auto aggregators = database::ListNodes(ctx, ctl, db::dravik::Role::Aggregator);
      if (!aggregators.ok()) return aggregators.error();
      std::vector<Node> nodes = std::move(masters).value();
      for (Node& n : *aggregators) nodes.push_back(std::move(n));
      return nodes;
    }
  }
  // Each enumerator returns above, so only a value cast from outside the enum gets here.
  return base::core::MakeError("unknown node set");
}

}  // namespace

schema::CollectResult WithNodes(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env, Nodes which,
                                const NodesFn& collect, base::core::Error invalid) {
  // Later code, including the callbacks of the collectors, dereferences env.Ctl without looking
  // again. This check has to stay ahead of all of it.
  if (env.Ctl == nullptr) return Failed(base::core::MakeError("no node-control client for this host"));
  // An empty Error converts to false, so collectors that leave out the argument pass straight
  // through.
  if (invalid) return Failed(invalid);
  auto nodes = NodesOf(ctx, *env.Ctl, which);
  if (!nodes.ok()) return Failed(nodes.error());
  return collect(*nodes);
}

namespace {

// As WithNodes, node by node: `collect` gives a node's data, keyed by its ID,
// and adds its files; its error fails the collector.
using NodeFn =
    std::function<base::core::Result<base::core::Json>(const Node& node, std::vector<schema::FileInfo>& files)>;
schema::CollectResult ForEachNode(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env, Nodes which,
                                  const NodeFn& collect, base::core::Error invalid = {}) {
  // The inner lambda may hold `collect` by reference because WithNodes calls it before returning
  // and does not keep it.
  return WithNodes(
      ctx, env, which,
      [&collect](const std::vector<Node>& nodes) -> schema::CollectResult {
        // Starting from an object rather than a null value keeps the data an object even when the
        // host has no matching node, which the readers keyed by node insist on.
        base::core::Json data = base::core::Json::object();
        std::vector<schema::FileInfo> files;
        for (const Node& node : nodes) {
          base::core::Result<base::core::Json> one = collect(node, files);
          // One failing node discards the data and files already gathered from earlier nodes.
          // Callbacks should return an error only when the whole collector is to fail, and put a
          // statement's failure in the stored QueryResult instead.
          if (!one.ok()) return Failed(one.error());
          data[node.DravikID] = std::move(one).value();
        }
        return Done(std::move(data), std::move(files));
      },
      std::move(invalid));
}

}  // namespace

// The returned function runs after this call has ended, so it keeps its own copies of the
// statement and suffix. The inner lambda can use references, since it runs and finishes inside
// WithNodes.
schema::CollectFn SingleStatement(Nodes which, std::string sql, std::string suffix) {
  return [which, sql, suffix](const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                              const schema::OptValues&) -> schema::CollectResult {
    return WithNodes(ctx, env, which, [&](const std::vector<Node>& nodes) -> schema::CollectResult {
      // One statement goes to the whole node list, and the answers come back as a list that serves
      // twice: for the files and, at the end, for the data.
      std::vector<QueryResult> results = QueryNodes(ctx, *env.Ctl, nodes, sql);
      std::vector<schema::FileInfo> files;
      // The formatter for all nodes takes the client instead of the node list and can fail. Its
      // error fails the collector although the queries have already run.
      if (which == Nodes::All) {
        auto formatted = database::FormatQueryResultsAllNodes(ctx, *env.Ctl, results, suffix);
        if (!formatted.ok()) return Failed(formatted.error());
        files = std::move(formatted).value();
      } else {
        files = FormatQueryResults(nodes, results, suffix);
      }
      return Done(database::ToJson(results), std::move(files));
    });
  };
}

// The names are in the form ViewList takes, where each one serves as the view in the SQL text, as
// the key in the data and, rewritten, as the file suffix. Renaming one therefore changes the
// report as well as the query.
const std::vector<std::string> kMvSinklessViews = {
    "MV_SINKLESS_API_EVENTS", "MV_SINKLESS_REMOTE_STATS", "MV_SINKLESS_STATUS",
    "MV_SINKLESS_STATUS_EXTENDED", "MV_SINKLESS_SUMMARY", "MV_MILESTONES"};
const std::vector<std::string> kMvSysinfoViews = {"MV_SYSINFO_CPU", "MV_SYSINFO_CPULIST",
                                                  "MV_SYSINFO_DISK", "MV_SYSINFO_MEM",
                                                  "MV_SYSINFO_NET"};

// The list is copied into the returned function. Views are queried one after another, and each
// adds its files and one data entry before the next is asked, so a view given twice is queried
// twice but keeps one data key.
schema::CollectFn ViewList(std::vector<std::string> views) {
  return [views](const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                 const schema::OptValues&) -> schema::CollectResult {
    return WithNodes(ctx, env, Nodes::Master, [&](const std::vector<Node>& masters) -> schema::CollectResult {
      base::core::Json data = base::core::Json::object();
      std::vector<schema::FileInfo> files;
      for (const std::string& view : views) {
        // The view name is joined to the SQL text as it stands, so the list must hold plain view
        // identifiers.
        auto results = QueryNodes(ctx, *env.Ctl, masters, "SELECT * FROM information_schema." + view);
        // The suffix is the view name in lower case with dashes: MV_SYSINFO_CPU becomes
        // mv_sysinfo_cpu here and mv-sysinfo-cpu after the loop.
        std::string suffix = db::dravik::LowerASCII(view);
        for (char& c : suffix) {
          if (c == '_') c = '-';
        }
        Append(files, FormatQueryResults(masters, results, suffix));
        // The key keeps the original spelling of the view, and the value is the list of answers
        // from the masters.
        data[view] = database::ToJson(results);
      }
      return Done(std::move(data), std::move(files));
    });
  };
}

base::core::Json ToJson(const InformationSchemaColumnarSegmentsResult& r) {
  return base::core::Json{{"Count", database::ToJson(r.Count)}, {"Size", database::ToJson(r.Size)}};
}
base::core::Json ToJson(const InformationSchemaPipelinesResult& r) {
  return base::core::Json{{"Pipelines", database::ToJson(r.Pipelines)},
                          {"PipelinesBatches", database::ToJson(r.PipelinesBatches)},
                          {"PipelinesCursors", database::ToJson(r.PipelinesCursors)},
                          {"PipelinesErrors", database::ToJson(r.PipelinesErrors)}};
}
base::core::Json ToJson(const InformationSchemaRoutinesResult& r) {
  return base::core::Json{{"Routines", database::ToJson(r.Routines)}};
}
// These three keys are the ones UnmarshalJSON looks up below. A key renamed on one side only would
// be skipped without an error when read back.
base::core::Json ToJson(const ClusterTopologyResult& r) {
  return base::core::Json{{"ShowLeaves", database::ToJson(r.ShowLeaves)},
                          {"ShowAggregators", database::ToJson(r.ShowAggregators)},
                          {"ShowLeafStatusExtended", database::ToJson(r.ShowLeafStatusExtended)}};
}

// Tolerates partial data: a key that is absent or null leaves its member untouched, so a fresh
// result keeps its defaults there. A value that is not an object, or a member that cannot be
// decoded, gives an error, and members decoded before it stay filled.
base::core::Error UnmarshalJSON(const base::core::Json& json, ClusterTopologyResult* r) {
  if (!json.is_object())
    return base::core::Errorf("ClusterTopologyResult: expected an object, got {}", json.type_name());
  // Pairs each JSON key with the member it fills, so a new statement needs one more line here and
  // one in ToJson.
  const std::pair<const char*, QueryResult*> fields[] = {
      {"ShowLeaves", &r->ShowLeaves},
      {"ShowAggregators", &r->ShowAggregators},
      {"ShowLeafStatusExtended", &r->ShowLeafStatusExtended}};
  for (const auto& [key, field] : fields) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (base::core::Error err = database::UnmarshalJSON(*it, field)) return err;
  }
  return {};
}

// Stores two summaries of the same view for each master: Count is per column and Size per table.
// Both are computed by the server, so the segment rows themselves are not fetched.
schema::CollectResult CollectColumnarSegments(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                              const schema::OptValues&) {
  return ForEachNode(ctx, env, Nodes::Master,
                     [&](const Node& node,
                         std::vector<schema::FileInfo>& files) -> base::core::Result<base::core::Json> {
                       InformationSchemaColumnarSegmentsResult r;
                       // GROUP BY 1, 2, 3 refers to positions in the select list: database, table,
                       // column. Reordering the selected columns changes the grouping.
                       r.Count = QueryNode(
                           ctx, *env.Ctl, node,
                           "SELECT database_name, table_name, column_name, COUNT(*) AS file_count, "
                           "SUM(rows_count), SUM(deleted_rows_count), SUM(uncompressed_size), "
                           "SUM(compressed_size) FROM information_schema.COLUMNAR_SEGMENTS GROUP BY 1, 2, 3");
                       // The same view without the column level, so the sizes add up over all
                       // columns of a table.
                       r.Size = QueryNode(ctx, *env.Ctl, node,
                                          "SELECT database_name, table_name, SUM(uncompressed_size), "
                                          "SUM(compressed_size) "
                                          "FROM information_schema.COLUMNAR_SEGMENTS GROUP BY 1, 2");
                       Append(files, FormatQueryResult(node.Role, r.Count, "count"));
                       Append(files, FormatQueryResult(node.Role, r.Size, "size"));
                       return ToJson(r);
                     });
}

schema::CollectResult CollectRoutines(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                      const schema::OptValues&) {
  return ForEachNode(
      ctx, env, Nodes::Master,
      [&](const Node& node, std::vector<schema::FileInfo>& files) -> base::core::Result<base::core::Json> {
        InformationSchemaRoutinesResult r;
        r.Routines = QueryNode(ctx, *env.Ctl, node, "SELECT * FROM information_schema.ROUTINES");
        Append(files, FormatQueryResult(node.Role, r.Routines, "routines"));
        return ToJson(r);
      });
}

// Starts from the normal rendering and replaces only the body of the first entry, the text table.
// On each early return the entries stay as FormatQueryResult made them.
std::vector<schema::FileInfo> ProcessQueryResult(db::dravik::Role role, const QueryResult& r, const std::string& suffix,
                                                 const std::string& limit) {
  std::vector<schema::FileInfo> files = FormatQueryResult(role, r, suffix);
  if (limit == "None") return files;
  auto rows = base::core::ParseUint(limit, 64);
  // The order matters: *rows may be read only after rows.ok(). With limit "100", an answer of 100
  // rows gets the note and one of 99 does not. A failed query or an entry that already carries an
  // error is left alone.
  if (!rows.ok() || !r.Err.empty() || r.Query.Rows.size() != *rows || files[0].Err.size() > 0) return files;
  // The table was rendered into memory by FormatQueryResult: render again
  // with the note in front.
  auto table = db::dravikctl::outputv1::FormatQueryTable(r.Query, 60);
  // When the second rendering fails, the table without the note is kept rather than losing the
  // entry.
  if (!table.ok()) return files;
  files[0].Body = schema::NewBytesBody(
      fmt::format("...SELECT * FROM information_schema.{} TRUNCATED TO {} ROWS...\n", suffix, limit) +
      *table);
  return files;
}

// Takes the row limit from the options, "None" when it is not given, and uses the same text twice:
// in the SQL and in ProcessQueryResult, which compares it with the rows that came back.
schema::CollectResult CollectPipelines(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                       const schema::OptValues& opts) {
  std::string limit = "None";
  if (auto it = opts.find("limitRows"); it != opts.end()) limit = it->second;
  // With limit "500", PIPELINES gives "SELECT * FROM information_schema.PIPELINES LIMIT 500"; with
  // "None" there is no LIMIT clause. The limit enters the SQL unquoted, which is why the result of
  // IsValidRowsLimit goes to ForEachNode as `invalid`: on an error the callback that calls this
  // lambda never runs.
  auto statement = [&limit](const char* view) {
    std::string sql = std::string("SELECT * FROM information_schema.") + view;
    return limit == "None" ? sql : fmt::format("{} LIMIT {}", sql, limit);
  };
  return ForEachNode(
      ctx, env, Nodes::Master,
      [&](const Node& node, std::vector<schema::FileInfo>& files) -> base::core::Result<base::core::Json> {
        InformationSchemaPipelinesResult r;
        r.Pipelines = QueryNode(ctx, *env.Ctl, node, statement("PIPELINES"));
        r.PipelinesBatches = QueryNode(ctx, *env.Ctl, node, statement("PIPELINES_BATCHES"));
        r.PipelinesCursors = QueryNode(ctx, *env.Ctl, node, statement("PIPELINES_CURSORS"));
        r.PipelinesErrors = QueryNode(ctx, *env.Ctl, node, statement("PIPELINES_ERRORS"));
        // Formatting begins after all four statements have run. Each call gets the limit used in
        // the query, so the row count can show whether the answer reached it.
        Append(files, ProcessQueryResult(node.Role, r.Pipelines, "pipelines", limit));
        Append(files, ProcessQueryResult(node.Role, r.PipelinesBatches, "pipelines-batches", limit));
        Append(files, ProcessQueryResult(node.Role, r.PipelinesCursors, "pipelines-cursors", limit));
        Append(files, ProcessQueryResult(node.Role, r.PipelinesErrors, "pipelines-errors", limit));
        return ToJson(r);
      },
      database::IsValidRowsLimit(limit));
}

// The data is keyed by node ID, then by the three keys of ToJson, which is the shape
// ClusterTopologyReader takes apart.
schema::CollectResult CollectClusterTopology(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                             const schema::OptValues&) {
  return ForEachNode(
      ctx, env, Nodes::Master,
      [&](const Node& node, std::vector<schema::FileInfo>& files) -> base::core::Result<base::core::Json> {
        ClusterTopologyResult r;
        r.ShowLeaves = QueryNode(ctx, *env.Ctl, node, "SHOW LEAVES");
        r.ShowAggregators = QueryNode(ctx, *env.Ctl, node, "SHOW AGGREGATORS");
        r.ShowLeafStatusExtended = QueryNode(ctx, *env.Ctl, node, "SHOW LEAF STATUS EXTENDED");
        Append(files, FormatQueryResult(node.Role, r.ShowLeaves, "show-leaves"));
        Append(files, FormatQueryResult(node.Role, r.ShowAggregators, "show-aggregators"));
        Append(files, FormatQueryResult(node.Role, r.ShowLeafStatusExtended, "show-leaf-status-extended"));
        return ToJson(r);
      });
}

// The returned function copies all four parameters, as it outlives this call. The databases are
// listed anew for each node, since nodes may differ in what they hold.
schema::CollectFn PerDatabase(Nodes which, bool all_schemas, std::string statement,
                              std::string suffix_prefix) {
  return [=](const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
             const schema::OptValues&) -> schema::CollectResult {
    return ForEachNode(
        ctx, env, which,
        [&](const Node& node, std::vector<schema::FileInfo>& files) -> base::core::Result<base::core::Json> {
          auto databases = all_schemas ? query::AllDatabases(ctx, env, node) : query::Databases(ctx, env, node);
          // Without the list there is nothing to iterate over, so this error fails the collector.
          // A statement that fails for one database is only recorded in that database's entry, and
          // the loop goes on.
          if (!databases.ok()) return databases.error();
          // A node with no databases is stored as an empty object instead of null, because
          // PerDatabaseReader rejects anything but an object at this level.
          base::core::Json by_database = base::core::Json::object();
          for (const query::Database& db : *databases) {
            // The name takes three forms: through EscapeName between backticks in the SQL, through
            // NameInFileName in the file suffix, and unchanged as the data key.
            QueryResult r =
                QueryNode(ctx, *env.Ctl, node, statement + " `" + model::queries::EscapeName(db.Name) + "`");
            Append(files, FormatQueryResult(node.Role, r, suffix_prefix + database::NameInFileName(db.Name)));
            by_database[db.Name] = database::ToJson(r);
          }
          return by_database;
        });
  };
}

namespace {

// The list-shaped data of `id` on `host`, keyed by node ID.
base::core::Result<std::map<std::string, QueryResult>> ResultsByNode(schema::ReportReader& report,
                                                                     const std::string& host, const std::string& id) {
  auto read = database::MakeQueryResultsReader(id)(report, host);
  if (read.Err) return read.Err;
  std::map<std::string, QueryResult> by_node;
  // If two answers carry the same node ID, the later one replaces the earlier.
  for (QueryResult& r : read.Results) by_node[r.DravikID] = std::move(r);
  return by_node;
}

// Turns the rows of a SHOW-style answer into a map from Variable_name to Value. A missing column
// counts as empty text, so rows without a name share the empty key, and on repeated names the last
// row wins.
std::map<std::string, std::string> VariablesOf(const QueryResult& r) {
  std::map<std::string, std::string> variables;
  for (const auto& row : r.Query.Rows) {
    auto name = row.find("Variable_name");
    auto value = row.find("Value");
    variables[name == row.end() ? "" : name->second] = value == row.end() ? "" : value->second;
  }
  return variables;
}

}  // namespace

// Problems in finding or decoding the data are returned in Err, not thrown away. Nodes decoded
// before an error remain in Topology, so callers must look at Err before relying on the map.
ClusterTopologyRead ClusterTopologyReader(schema::ReportReader& report, const std::string& host) {
  ClusterTopologyRead out;
  auto reader = report.Collector(host, "clusterTopology");
  if (!reader.ok()) {
    out.Err = reader.error();
    return out;
  }
  out.Err = (*reader)->Unmarshal([&out](const base::core::Json& json) -> base::core::Error {
    if (!json.is_object()) return base::core::Errorf("expected an object keyed by node, got {}", json.type_name());
    for (auto& [id, value] : json.items()) {
      // The map entry is created before its value is decoded, so the node that caused an error is
      // present too, possibly half filled.
      if (base::core::Error err = UnmarshalJSON(value, &out.Topology[id])) return err;
    }
    return {};
  });
  return out;
}

// Stores one QueryResult directly under each node ID, with no list and no further level.
// ExplainOrphanDatabasesReader expects that shape.
schema::CollectFn MasterByNode(std::string sql, std::string suffix) {
  return [sql, suffix](const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                       const schema::OptValues&) -> schema::CollectResult {
    return ForEachNode(
        ctx, env, Nodes::Master,
        [&](const Node& node, std::vector<schema::FileInfo>& files) -> base::core::Result<base::core::Json> {
          QueryResult r = QueryNode(ctx, *env.Ctl, node, sql);
          Append(files, FormatQueryResult(node.Role, r, suffix));
          return database::ToJson(r);
        });
  };
}

// Reads data with a single QueryResult under each node ID. As with the topology, results decoded
// before an error stay in the map beside Err.
ByNodeRead ExplainOrphanDatabasesReader(schema::ReportReader& report, const std::string& host) {
  ByNodeRead out;
  auto reader = report.Collector(host, "explainOrphanDatabases");
  if (!reader.ok()) {
    out.Err = reader.error();
    return out;
  }
  out.Err = (*reader)->Unmarshal([&out](const base::core::Json& json) -> base::core::Error {
    if (!json.is_object()) return base::core::Errorf("expected an object keyed by node, got {}", json.type_name());
    for (auto& [id, value] : json.items()) {
      if (base::core::Error err = database::UnmarshalJSON(value, &out.Results[id])) return err;
    }
    return {};
  });
  return out;
}

namespace {
// Reads the two-level data that PerDatabase writes, node ID and then database name. `id` selects
// the collector, which is the only difference between the two public readers below.
ShowPartitionsRead PerDatabaseReader(schema::ReportReader& report, const std::string& host, const char* id) {
  ShowPartitionsRead out;
  auto reader = report.Collector(host, id);
  if (!reader.ok()) {
    out.Err = reader.error();
    return out;
  }
  out.Err = (*reader)->Unmarshal([&out](const base::core::Json& json) -> base::core::Error {
    if (!json.is_object()) return base::core::Errorf("expected an object keyed by node, got {}", json.type_name());
    for (auto& [id, databases] : json.items()) {
      // Taking the reference first creates the node's entry, so a node without databases still
      // shows up with an empty map.
      auto& node = out.Partitions[id];
      if (!databases.is_object())
        return base::core::Errorf("expected an object keyed by database, got {}", databases.type_name());
      for (auto& [db, value] : databases.items()) {
        if (base::core::Error err = database::UnmarshalJSON(value, &node[db])) return err;
      }
    }
    return {};
  });
  return out;
}
}  // namespace

ShowPartitionsRead ShowPartitionsReader(schema::ReportReader& report, const std::string& host) {
  return PerDatabaseReader(report, host, "showPartitions");
}

ShowPartitionsRead ExplainRebalancePartitionsReader(schema::ReportReader& report, const std::string& host) {
  return PerDatabaseReader(report, host, "explainRebalancePartitions");
}

// Separates two kinds of failure: data that cannot be read fails the call, while a statement that
// failed on one node only sets Err for that node and leaves its Variables empty.
base::core::Result<std::map<std::string, ShowStatusExtendedResult>> ShowStatusExtendedReader(
    schema::ReportReader& report, const std::string& host) {
  auto by_node = ResultsByNode(report, host, "showStatusExtended");
  if (!by_node.ok()) return by_node.error();
  std::map<std::string, ShowStatusExtendedResult> out;
  for (const auto& [id, r] : *by_node) {
    if (!r.Err.empty()) {
      out[id].Err = r.Err;
    } else {
      out[id].Variables = VariablesOf(r);
    }
  }
  return out;
}

// Works like ShowStatusExtendedReader, except that a node's error text is wrapped into an Error.
base::core::Result<std::map<std::string, ShowVariablesResult>> ReadShowVariables(schema::ReportReader& report,
                                                                                 const std::string& host) {
  auto by_node = ResultsByNode(report, host, "showVariables");
  if (!by_node.ok()) return by_node.error();
  std::map<std::string, ShowVariablesResult> out;
  for (const auto& [id, r] : *by_node) {
    if (!r.Err.empty()) {
      out[id].Err = base::core::MakeError(r.Err);
    } else {
      out[id].Variables = VariablesOf(r);
    }
  }
  return out;
}

namespace {
// Returns a view into the caller's text, not a copy, so it must not outlive that text. For " a b "
// the first and last kept positions are 1 and 3, giving "a b"; text made only of blanks gives an
// empty view.
std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}
}  // namespace

// The outputs are written only after every check has passed, so they keep their old contents when
// this returns false. The keyword match is case-sensitive and needs exactly one space between SET
// and GLOBAL.
bool SplitQuery(std::string_view query, std::string* name, std::string* value) {
  std::string_view text = Trim(query);
  constexpr std::string_view kSet = "SET GLOBAL";
  // The size test ensures that text[kSet.size()] exists for the check that follows.
  if (text.substr(0, kSet.size()) != kSet || text.size() <= kSet.size() || text.back() != ';') return false;
  const char after = text[kSet.size()];
  // Without a blank here, "SET GLOBALx = 1;" would pass as a variable x. The blank and the closing
  // semicolon are two characters past the keyword, so both removals below stay within the text.
  if (after != ' ' && after != '\t') return false;
  text.remove_suffix(1);
  text.remove_prefix(kSet.size());
  // Splitting at the first equals sign lets a value contain more of them: SET GLOBAL a = "b=c";
  // gives the name a and the value b=c.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view n = Trim(text.substr(0, eq));
  // A name with a blank inside, as in "SET GLOBAL a b = 1;", is refused. An empty value is
  // accepted.
  if (n.empty() || n.find_first_of(" \t") != std::string_view::npos) return false;
  std::string v;
  // Drops every double quote, inside the value as well as around it.
  for (char c : Trim(text.substr(eq + 1))) {
    if (c != '"') v += c;
  }
  *name = std::string(n);
  *value = std::move(v);
  return true;
}

// Reads the Query column of each answer as a SET GLOBAL statement. Rows without that column, or of
// another shape, are skipped without an error, and when a node sets the same name twice the later
// row wins.
std::map<std::string, ClusterVariablesResult> ParseSyncVariables(const std::vector<QueryResult>& results) {
  std::map<std::string, ClusterVariablesResult> out;
  for (const QueryResult& r : results) {
    ClusterVariablesResult entry;
    if (!r.Err.empty()) {
      entry.Err = base::core::MakeError(r.Err);
    } else {
      for (const auto& row : r.Query.Rows) {
        auto q = row.find("Query");
        std::string name, value;
        if (q != row.end() && SplitQuery(q->second, &name, &value)) entry.Variables[name] = value;
      }
    }
    // Stored even when empty or failed, so each node that answered has an entry. A repeated node
    // ID keeps the last answer.
    out[r.DravikID] = std::move(entry);
  }
  return out;
}

// Only data that cannot be read fails this call; a node's failed statement is left to
// ParseSyncVariables, which puts it in that node's entry.
base::core::Result<std::map<std::string, ClusterVariablesResult>> ReadSyncVariables(schema::ReportReader& report,
                                                                                    const std::string& host) {
  auto read = database::MakeQueryResultsReader("syncVariables")(report, host);
  if (read.Err) return read.Err;
  return ParseSyncVariables(read.Results);
}

}  // namespace traskel::ops::report::collectors::database
