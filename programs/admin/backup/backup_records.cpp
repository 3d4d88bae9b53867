/*
 * Turns the results of the backup commands into JSON, text tables or plain name lists. The Format
 * methods of the backup list and the summary sort a copy first and build both the JSON and the
 * text from it, so the two agree on order and the caller's record stays as it was. The ToJson
 * overloads nest, clusters calling databases, and share one helper for the statistics keys.
 * Statistics are started from a first backup and then grown by one call per further backup.
 */
#include "programs/admin/backup/backup_records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "base/text/text_format.h"
#include "model/outputv1/render.h"

namespace traskel::programs::admin::backup::outputv1 {

namespace {

// Sizes are held in binary megabytes: 3 becomes 3 * 1048576 = 3145728 bytes before it is
// formatted.
constexpr uint64_t kBytesPerMB = 1048576;

// Takes the vector by value, so sorting never touches the caller's list.
std::vector<model::backup::Backup> Sorted(std::vector<model::backup::Backup> backups) {
  std::sort(backups.begin(), backups.end(), [](const model::backup::Backup& a, const model::backup::Backup& b) {
    if (a.ClusterID != b.ClusterID) return a.ClusterID < b.ClusterID;
    if (a.DatabaseName != b.DatabaseName) return a.DatabaseName < b.DatabaseName;
    // The comparison is reversed here to put the newest start first; the other keys ascend.
    if (a.StartTimestamp.time != b.StartTimestamp.time) {
      return a.StartTimestamp.time > b.StartTimestamp.time;
    }
    // Backups equal in all four keys may come out in either order, as std::sort is not stable.
    return a.GetName() < b.GetName();
  });
  return backups;
}

void PutStatistics(base::core::Json& j, const BackupStatistics& s) {
  j["oldestTimestamp"] = s.OldestBackupTimestamp.MarshalJSON();
  j["newestTimestamp"] = s.NewestBackupTimestamp.MarshalJSON();
  j["sizeMB"] = s.TotalBackupsSizeMB;
  j["count"] = s.BackupsCount;
}

// Serves both the database rows and the TOTAL footer. The five cells must stay in the order of the
// header set in FormatPretty.
std::vector<std::string> StatisticsCells(std::string name, const BackupStatistics& s) {
  return {std::move(name), base::text::FormatBytes(s.TotalBackupsSizeMB * kBytesPerMB), std::to_string(s.BackupsCount),
          s.OldestBackupTimestamp.Format(), s.NewestBackupTimestamp.Format()};
}

std::vector<ClusterBackupsSummary> SortedClusters(std::vector<ClusterBackupsSummary> clusters) {
  std::sort(clusters.begin(), clusters.end(),
            [](const ClusterBackupsSummary& a, const ClusterBackupsSummary& b) {
              if (a.ClusterName != b.ClusterName) return a.ClusterName < b.ClusterName;
              // Clusters may share a name; the ID then keeps their order fixed.
              return a.ClusterID < b.ClusterID;
            });
  return clusters;
}

}  // namespace

base::core::Json ToJson(const BackupList& r) {
  // Starts as an array so that an empty list is written as [] and not as null.
  base::core::Json list = base::core::Json::array();
  for (const model::backup::Backup& b : r.Backups) list.push_back(model::backup::ToJson(b));
  return base::core::Json{{"backups", std::move(list)}};
}

base::core::Result<std::string> BackupList::Format(base::io::output::Format format) const {
  BackupList sorted;
  sorted.Backups = Sorted(Backups);
  if (format == base::io::output::QuietFormat) {
    // Versions of an incremental backup share one name, so the set drops the repeats. It also
    // reorders by name, which replaces the order set by Sorted.
    std::set<std::string> names;
    for (const model::backup::Backup& b : sorted.Backups) names.insert(b.GetName());
    return base::text::OnePerLine({names.begin(), names.end()});
  }
  // The JSON is built before the call, while the table is left to the lambda. The lambda holds a
  // reference to the local copy, so it must not outlive this call.
  return model::outputv1::JSONOrText(format, ToJson(sorted), [&sorted]() -> base::core::Result<std::string> {
    if (sorted.Backups.empty()) return std::string("No backups found\n");
    base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
    table.SetHeader({"BackupName", "ClusterName", "ClusterID", "DatabaseName", "StartTimestamp",
                     "EndTimestamp", "Status", "Size in MB", "Type", "IncrBackupID",
                     "ServerVersion", "MemoryUsage", "Implementation"});
    for (const model::backup::Backup& b : sorted.Backups) {
      // The 13 cells match the 13 headers by position; add or move a column in both places. An
      // unset memory usage gives an empty cell, distinct from a reported 0.
      table.Append({b.GetName(), b.ClusterName, b.ClusterID, b.DatabaseName,
                    b.StartTimestamp.Format(), b.EndTimestamp.Format(), b.Status,
                    std::to_string(b.SizeInMB), b.Type, b.IncrBackupID, b.ServerVersion,
                    b.MemoryUsage ? std::to_string(*b.MemoryUsage) : "", b.Implementation});
    }
    return table.Format(base::io::output::TextFormat);
  });
}

// Expects an object started by NewBackupStatistics; on a default-constructed one the first start
// would be compared with a timestamp that belongs to no backup. Sizes 10 and then 5 give a total
// of 15 and a count of 2.
void BackupStatistics::Accumulate(const model::backup::Backup& b) {
  ++BackupsCount;
  TotalBackupsSizeMB += b.SizeInMB;
  if (b.StartTimestamp.time < OldestBackupTimestamp.time) OldestBackupTimestamp = b.StartTimestamp;
  if (b.StartTimestamp.time > NewestBackupTimestamp.time) NewestBackupTimestamp = b.StartTimestamp;
}

BackupStatistics NewBackupStatistics(const model::backup::Backup& b) {
  BackupStatistics s;
  s.OldestBackupTimestamp = b.StartTimestamp;
  s.NewestBackupTimestamp = b.StartTimestamp;
  s.TotalBackupsSizeMB = b.SizeInMB;
  s.BackupsCount = 1;
  return s;
}

base::core::Json ToJson(const DatabaseBackupsSummary& r) {
  base::core::Json j{{"databaseName", r.DatabaseName}};
  // The summary is passed as its BackupStatistics base, which puts the four keys beside the name
  // and not in a nested object.
  PutStatistics(j, r);
  return j;
}

base::core::Json ToJson(const ClusterBackupsSummary& r) {
  base::core::Json j{{"clusterID", r.ClusterID}, {"clusterName", r.ClusterName}};
  PutStatistics(j, r);
  // An object keyed by the map's names, {} when the cluster has no databases.
  base::core::Json databases = base::core::Json::object();
  for (const auto& [name, db] : r.Databases) databases[name] = ToJson(db);
  j["databases"] = std::move(databases);
  return j;
}

base::core::Json ToJson(const BackupsSummary& r) {
  base::core::Json clusters = base::core::Json::array();
  for (const ClusterBackupsSummary& c : r.Clusters) clusters.push_back(ToJson(c));
  return base::core::Json{{"clusters", std::move(clusters)}};
}

base::core::Result<std::string> BackupsSummary::Format(base::io::output::Format format) const {
  BackupsSummary sorted;
  // Only the clusters need sorting, as the std::map already holds the databases in name order.
  sorted.Clusters = SortedClusters(Clusters);
  return model::outputv1::JSONOrText(format, ToJson(sorted), [&sorted] { return sorted.FormatPretty(); });
}

// Prints the clusters in the order they are held; Format calls it on a sorted copy.
base::core::Result<std::string> BackupsSummary::FormatPretty() const {
  if (Clusters.empty()) return std::string("No backups found\n");
  std::string out;
  for (const ClusterBackupsSummary& c : Clusters) {
    out += fmt::format("{} ({})\n", c.ClusterName, c.ClusterID);
    base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
    table.SetHeader({"Database", "Size", "Count", "Oldest Backup", "Newest Backup"})
        .SetLeftAlignment();
    for (const auto& [name, db] : c.Databases) table.Append(StatisticsCells(name, db));
    // The footer shows the cluster's own statistics, not a sum of the rows above, so whoever fills
    // the record must count each backup in both the cluster and its database.
    table.SetFooter(StatisticsCells("TOTAL", c));
    base::core::Result<std::string> text = table.Format(base::io::output::TextFormat);
    // One table that fails discards the text gathered so far and returns the error alone.
    if (!text) return text.error();
    out += *text + "\n";
  }
  return out;
}

base::core::Json ToJson(const Dump& r) {
  base::core::Json j = base::core::Json::object();
  if (!r.Path.empty()) j["path"] = r.Path;
  return j;
}

base::core::Result<std::string> Dump::Format(base::io::output::Format format) const {
  return model::outputv1::JSONOrText(format, ToJson(*this), [this]() -> base::core::Result<std::string> {
    return fmt::format("Dump written to {}\n", Path);
  });
}

}  // namespace traskel::programs::admin::backup::outputv1
