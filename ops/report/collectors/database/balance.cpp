// The data skew statement and the table statistics the master writes into
// files of its own.
#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "base/text/sqlquote.h"
#include "model/env/env.h"
#include "model/queries/results.h"
#include "ops/report/collectors/database/database.h"
#include "ops/report/query/query.h"

namespace traskel::ops::report::collectors::database {

// Skew is the standard deviation as a percentage of the mean, to one decimal: a ratio of 0.1234 is
// rounded to 0.123 and shown as 12.3. The HAVING clause keeps small tables out, where a few rows
// would look like heavy skew, and also means AVG(ROWS) is not zero in a row that is returned.
const char* const kDataSkewnessSQL =
    "SELECT DATABASE_NAME,\nTABLE_NAME, \nFLOOR(AVG(ROWS)) AS avg_rows, \n"
    "ROUND(STDDEV(ROWS)/AVG(ROWS),3) * 100 AS row_skew, \nFLOOR(AVG(MEMORY_USE)) AS avg_memory,\n"
    "ROUND(STDDEV(MEMORY_USE)/AVG(MEMORY_USE),3) * 100 AS memory_skew\n"
    "FROM INFORMATION_SCHEMA.TABLE_STATISTICS\nGROUP BY 1, 2\nHAVING SUM(ROWS) > 10000\n"
    "ORDER BY row_skew DESC";

schema::CollectResult CollectDataSkewness(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                          const schema::OptValues&) {
  return WithNodes(ctx, env, Nodes::Master, [&](const std::vector<database::Node>& masters) -> schema::CollectResult {
    std::vector<QueryResult> results = database::QueryNodes(ctx, *env.Ctl, masters, kDataSkewnessSQL);
    auto out = std::make_unique<schema::CollectorOutput>();
    out->Files = database::FormatQueryResults(masters, results, "data-skewness");
    out->Data = database::ToJson(results);
    return {std::move(out), {}};
  });
}

// Used both for file names and for error texts, so a leaf string is whichever the caller stored. A
// database without tables still gives an empty object, while optimizer_state is left out when its
// text is empty.
base::core::Json ToJson(const NodeResult& r) {
  base::core::Json databases = base::core::Json::object();
  for (const auto& [db, tables] : r.Databases) {
    base::core::Json t = base::core::Json::object();
    for (const auto& [table, text] : tables) t[table] = text;
    databases[db] = std::move(t);
  }
  base::core::Json out{{"databases", std::move(databases)}};
  if (!r.OptimizerState.empty()) out["optimizer_state"] = r.OptimizerState;
  return out;
}

namespace {

// A new private directory "analyze-tables<random>" in `dir`, or in the
// system's temporary directory when `dir` is empty.
base::core::Result<std::string> MakeTempDir(std::string dir) {
  // An empty TMPDIR counts as unset, since joining to it would not name a temporary directory.
  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  // mkdtemp needs the six X characters at the end and overwrites them in place, so the buffer must
  // be writable. After the call the same string holds the real directory name and is returned.
  std::string pattern = base::fs::Join(dir, "analyze-tablesXXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) {
    return base::core::Errorf("mkdirtemp {}: {}", base::fs::Join(dir, "analyze-tables*"), strerror(errno));
  }
  return pattern;
}

// Removes the directory on every way out. The node's files in it were
// opened as they were added, so the entries stay readable.
class RemovedDir {
 public:
  // Keeps a reference to the file system, which must outlive this object, but owns its copy of the
  // path.
  RemovedDir(base::fs::Fs& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~RemovedDir() { (void)fs_.RemoveAll(path_); }
  RemovedDir(const RemovedDir&) = delete;
  RemovedDir& operator=(const RemovedDir&) = delete;

 private:
  base::fs::Fs& fs_;
  std::string path_;
};

// ANALYZE of the master aggregators' optimizer state and tables, each into a
// file of its own.
schema::CollectResult AnalyzeTables(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                    const std::vector<database::Node>& masters) {
  auto out = std::make_unique<schema::CollectorOutput>();
  base::core::Json data = base::core::Json::object();
  // Declared outside the loop, unlike result, so failures from all masters collect in one object.
  NodeResult errors;
  for (const database::Node& node : masters) {
    auto databases = query::Databases(ctx, env, node);
    if (!databases.ok()) return {nullptr, databases.error()};
    auto dir = MakeTempDir(env.Paths != nullptr ? env.Paths->SessionDir : "");
    if (!dir.ok()) return {nullptr, dir.error()};
    // Scoped to one pass of the loop, so each node's directory goes before the next one is made,
    // and also on the early returns below.
    RemovedDir removed(*env.Fs, *dir);

    NodeResult result;
    const std::string short_id = database::ShortID(node.DravikID);
    // Runs the statement into `name` in the directory; the file name, or
    // the failure's text in `err`.
    auto analyze = [&](const std::string& what, const std::string& name, std::string* err) {
      const std::string path = base::fs::Join(*dir, name);
      QueryResult r =
          database::QueryNode(ctx, *env.Ctl, node, "ANALYZE " + what + " INTO OUTFILE " + base::text::sql::Quote(path));
      if (!r.Err.empty()) {
        *err = r.Err;
        return false;
      }
      out->AddFile(*env.Fs, path, name);
      return true;
    };

    const std::string state_name = short_id + "-optimizer-state.json";
    // A failed ANALYZE is only recorded and the work goes on. A failed listing of databases or
    // tables instead ends the collector without output.
    if (analyze("OPTIMIZER_STATE", state_name, &errors.OptimizerState)) result.OptimizerState = state_name;

    for (const query::Database& db : *databases) {
      auto tables = query::Tables(ctx, env, node, db.Name);
      if (!tables.ok()) return {nullptr, tables.error()};
      // Creating the entry before the loop keeps a database in the data even when it has no tables
      // or each ANALYZE in it fails.
      auto& files = result.Databases[db.Name];
      for (const query::Table& t : *tables) {
        // The names are encoded twice for different uses: NameInFileName for the file, EscapeName
        // inside backticks for the statement. The maps keep the raw names as keys.
        const std::string name =
            fmt::format("{}-{}-{}.json", short_id, database::NameInFileName(db.Name), database::NameInFileName(t.Name));
        std::string err;
        if (analyze("TABLE `" + model::queries::EscapeName(db.Name) + "`.`" + model::queries::EscapeName(t.Name) + "`",
                    name, &err)) {
          files[t.Name] = name;
        } else {
          errors.Databases[db.Name][t.Name] = err;
        }
      }
    }
    data[node.DravikID] = ToJson(result);
    // Sits beside the node IDs as a sibling key and is rewritten on each pass, so the last write
    // holds the errors of every master. With no masters the data stays an empty object without
    // this key.
    data["errors"] = ToJson(errors);
  }
  out->Data = std::move(data);
  return {std::move(out), {}};
}

}  // namespace

schema::CollectResult CollectAnalyzeTables(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                           const schema::OptValues&) {
  // AnalyzeTables dereferences env.Fs, so a null one is turned into an error here and handed to
  // WithNodes with the callback.
  base::core::Error no_fs =
      env.Fs == nullptr ? base::core::MakeError("no file system for this host") : base::core::Error{};
  return WithNodes(
      ctx, env, Nodes::Master,
      [&](const std::vector<database::Node>& masters) { return AnalyzeTables(ctx, env, masters); }, std::move(no_fs));
}

}  // namespace traskel::ops::report::collectors::database
