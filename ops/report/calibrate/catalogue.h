// The packed SQL scripts of the cluster benchmarks, by group: the reader that
// turns one group into its statements, and the help tables of a group.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/core/result.h"
#include "base/io/api.h"
#include "base/io/output/table.h"
#include "base/resources_packer/resources_packer.h"

namespace traskel::ops::report::calibrate {

// One script of a group: the name shown to users and labelling results, and
// its path in the resource box.
struct CalibrateQueryPath {
  std::string Name;
  std::string Filename;
};

inline constexpr const char* kGroupSetUpTables = "Set Up Tables";
inline constexpr const char* kGroupLoadQueries = "Load Queries";
inline constexpr const char* kGroupAnalyzeTables = "Analyze Tables";
inline constexpr const char* kGroupCalibrateQueries = "Calibrate Queries";
inline constexpr const char* kGroupResultQueries = "Result Queries";
inline constexpr const char* kGroupSetUpBlobStorageDatabases = "Set Up Blob Storage Databases";

// Group name to its scripts, in order.
const std::map<std::string, std::vector<CalibrateQueryPath>>& GroupNameToSQLFile();

// The group's statements in entry order, each script split and then filled
// with `substitutes` (ProcessDDL). A group the catalogue lacks gives no
// statements; a script the box lacks fails with the box's error.
base::core::Result<std::vector<std::string>> GetSQLQueriesFromBoxFilesSequence(
    const base::resources_packer::Box& box, const std::string& group,
    const std::map<std::string, std::string>& substitutes);

// Appends the rows of one script: its name beside its first statement, every
// further statement after an empty row, each followed by ";". Placeholders
// stay as written. A script without statements fails with "no queries found
// in <file>".
base::core::Error AddQueryGroupToTable(base::io::output::TableFormatter& table, const base::resources_packer::Box& box,
                                       const std::string& name, const std::string& file);

// The group as a text table ("Name", "SQL"; the SQL column at least 100
// characters wide), an empty row between scripts. Never fails: a script that
// cannot be read is left out and logged at level 1.
std::string GenerateQueriesHelp(base::io::Logger& log, const std::string& group,
                                const base::resources_packer::Box& box = base::resources_packer::Resources());

}  // namespace traskel::ops::report::calibrate
