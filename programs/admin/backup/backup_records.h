// Results of the backup commands: the backup list and the backup summary per
// cluster and database; and the schema dump's result.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"
#include "base/text/timestamps.h"
#include "model/backup/backup.h"

namespace traskel::programs::admin::backup::outputv1 {

// {"backups": [...]} with the metadata keys of each backup. Every format
// orders the backups by cluster ID, database name, start time (newest first)
// and name. Text a table or "No backups found"; quiet the distinct backup
// names in order, one a line.
struct BackupList final : base::io::output::Formatter {
  std::vector<model::backup::Backup> Backups;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

struct BackupStatistics {
  base::text::ISOTimestamp OldestBackupTimestamp;  // "oldestTimestamp"
  base::text::ISOTimestamp NewestBackupTimestamp;  // "newestTimestamp"
  uint64_t TotalBackupsSizeMB = 0;           // "sizeMB"
  int64_t BackupsCount = 0;                  // "count"

  // Counts one more backup: its size is added, and its start time becomes
  // the oldest or newest when strictly earlier or later.
  void Accumulate(const model::backup::Backup& backup);
};

// The statistics of a first backup: oldest = newest = its start, its size, 1.
BackupStatistics NewBackupStatistics(const model::backup::Backup& backup);

// JSON {"databaseName", the four statistics keys}.
struct DatabaseBackupsSummary : BackupStatistics {
  std::string DatabaseName;
};

// JSON {"clusterID", "clusterName", the four statistics keys, "databases"}.
struct ClusterBackupsSummary : BackupStatistics {
  std::string ClusterID;
  std::string ClusterName;
  std::map<std::string, DatabaseBackupsSummary> Databases;  // by database name
};

// {"clusters": [...]}, ordered by cluster name, then ID, in every format.
// Text per cluster "<name> (<ID>)", a table of its databases with a TOTAL
// footer, and an empty line; "No backups found" for none.
struct BackupsSummary final : base::io::output::Formatter {
  std::vector<ClusterBackupsSummary> Clusters;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
  base::core::Result<std::string> FormatPretty() const;
};

// The written schema dump: {"path"} (left out when empty); text
// "Dump written to <path>\n".
struct Dump final : base::io::output::Formatter {
  std::string Path;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const BackupList& record);
base::core::Json ToJson(const DatabaseBackupsSummary& record);
base::core::Json ToJson(const ClusterBackupsSummary& record);
base::core::Json ToJson(const BackupsSummary& record);
base::core::Json ToJson(const Dump& record);

}  // namespace traskel::programs::admin::backup::outputv1
