/*
 * Ties the named benchmark groups to SQL scripts in a resource box and turns a group either into
 * statements to run or into a help table. Both paths look the group up in the same map and split
 * its scripts with ProcessDDL. The run path fills in the caller's substitutes and stops at the
 * first script that fails, while the help path fills in nothing, logs the failure and goes on. A
 * group missing from the map is no error in either: it gives an empty list or a table with only
 * its header.
 */
#include "ops/report/calibrate/catalogue.h"

#include "db/sql/ddl.h"

namespace traskel::ops::report::calibrate {

const std::map<std::string, std::vector<CalibrateQueryPath>>& GroupNameToSQLFile() {
  // Built on the first call and kept until the program ends, so the iterators and references taken
  // from it below stay valid. The order inside each list is the order in which statements come
  // out.
  static const std::map<std::string, std::vector<CalibrateQueryPath>> groups = {
      {kGroupSetUpTables, {{"Set Up Tables", "calibrate_queries/setup-tables.sql"}}},
      {kGroupLoadQueries, {{"Load Queries", "calibrate_queries/load-data.sql"}}},
      {kGroupAnalyzeTables, {{"Analyze Tables", "calibrate_queries/analyze-tables.sql"}}},
      {kGroupCalibrateQueries,
       {
           {"Reshuffle Joins", "calibrate_queries/reshuffle-joins.sql"},
           {"Broadcast Joins", "calibrate_queries/broadcast-joins.sql"},
           {"Local Group By", "calibrate_queries/local-gby.sql"},
           {"Local Joins", "calibrate_queries/local-joins.sql"},
           {"Single Part Join and Filter", "calibrate_queries/single-part-joins.sql"},
           {"Reshuffle and Distributed Group By", "calibrate_queries/reshuffle-distributed-gby.sql"},
           {"Local Join and Distributed Group By", "calibrate_queries/local-joins-distributed-gby.sql"},
       }},
      {kGroupResultQueries,
       {
           {"Partition And Topology", "calibrate_queries/partition-topology.sql"},
           {"Rowcount", "calibrate_queries/rowcount.sql"},
           {"Queries Performance", "calibrate_queries/queries-performance.sql"},
       }},
      {kGroupSetUpBlobStorageDatabases,
       {{"Set Up Blob Storage Databases", "calibrate_blob_storage_queries/setup-databases.sql"}}},
  };
  return groups;
}

base::core::Result<std::vector<std::string>> GetSQLQueriesFromBoxFilesSequence(
    const base::resources_packer::Box& box, const std::string& group,
    const std::map<std::string, std::string>& substitutes) {
  std::vector<std::string> statements;
  auto it = GroupNameToSQLFile().find(group);
  if (it == GroupNameToSQLFile().end()) return statements;
  for (const CalibrateQueryPath& entry : it->second) {
    base::core::Result<std::vector<std::string>> part = db::sql::ProcessDDL(entry.Filename, box, substitutes);
    // The statements gathered so far are dropped, so a caller gets the whole group or an error,
    // never a part of it.
    if (!part.ok()) return part.error();
    statements.insert(statements.end(), part->begin(), part->end());
  }
  return statements;
}

base::core::Error AddQueryGroupToTable(base::io::output::TableFormatter& table, const base::resources_packer::Box& box,
                                       const std::string& name, const std::string& file) {
  base::core::Result<std::vector<std::string>> statements = db::sql::ProcessDDL(file, box, {});
  if (!statements.ok()) return statements.error();
  // Also guards the access to the first statement below. Both error returns come before any row is
  // appended, so a failing script leaves no rows of its own.
  if (statements->empty()) return base::core::Errorf("no queries found in {}", file);
  table.Append({name, (*statements)[0] + ";"});
  for (size_t i = 1; i < statements->size(); ++i) {
    table.Append({"", ""});
    table.Append({"", (*statements)[i] + ";"});
  }
  return {};
}

std::string GenerateQueriesHelp(base::io::Logger& log, const std::string& group,
                                const base::resources_packer::Box& box) {
  constexpr size_t kMinSQLWidth = 100;
  std::string sql_header = "SQL";
  sql_header.resize(kMinSQLWidth, ' ');  // left aligned: the header sets the least width
  base::io::output::TableFormatter table;
  table.SetLeftAlignment();
  table.SetHeader({"Name", sql_header});
  auto it = GroupNameToSQLFile().find(group);
  if (it != GroupNameToSQLFile().end()) {
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (i > 0) table.Append({"", ""});
      if (base::core::Error err = AddQueryGroupToTable(table, box, it->second[i].Name, it->second[i].Filename)) {
        log.Logf("{}", err.Message());
      }
    }
  }
  // When formatting fails, as it does without rows, the code below builds the header from a table
  // with one empty row.
  if (base::core::Result<std::string> text = table.Format(base::io::output::TextFormat); text.ok()) return *text;
  // No rows: the header alone, the first three lines of a table with one
  // empty row.
  base::io::output::TableFormatter header_only;
  header_only.SetLeftAlignment();
  header_only.SetHeader({"Name", sql_header});
  header_only.Append({"", ""});
  base::core::Result<std::string> text = header_only.Format(base::io::output::TextFormat);
  if (!text.ok()) return "";
  // Adding 1 to npos wraps to 0, so the first search starts at the beginning of the text. With
  // "a\nb\nc\nd" the loop stops at 1, 3 and 5, and the first six characters are returned, the
  // third line feed included.
  size_t end = std::string::npos;
  for (int line = 0; line < 3; ++line) {
    end = text->find('\n', end + 1);
    if (end == std::string::npos) return *text;
  }
  return text->substr(0, end + 1);
}

}  // namespace traskel::ops::report::calibrate
