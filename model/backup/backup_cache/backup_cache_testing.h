// Helpers of the catalogue tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/io/api.h"
#include "base/text/timestamps.h"
#include "model/backup/backup.h"

namespace traskel::model::backup::backup_cache::testing {

// Keeps every log line with its level.
class RecordingLogger final : public base::io::Logger {
 public:
  bool LogEnabled(int level) const override { return true; }
  void LogLine(int level, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(message));
  }
  std::vector<std::pair<int, std::string>> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

// A record of backup `name` of database `db`, with `incr_id` for a version
// of an incremental backup ("-1" for a full one).
inline Backup Record(const std::string& name, const std::string& incr_id = "-1",
                     const std::string& db = "sales") {
  Backup b;
  b.BackupID = "run-" + name + "-" + incr_id;
  b.ClusterName = "prod";
  b.ClusterID = "c-1";
  b.DatabaseName = db;
  b.StartTimestamp = base::text::ISOTimestamp(base::text::UTCTime(2024, 5, 6, 7, 8, 9));
  b.EndTimestamp = base::text::ISOTimestamp(base::text::UTCTime(2024, 5, 6, 7, 18, 9));
  b.NumPartitions = 8;
  b.BackupPath = "repo/" + name + "/" + db;
  b.Checksum = "crc";
  b.Status = "Success";
  b.SizeInMB = 12;
  b.IncrBackupID = incr_id;
  b.Type = incr_id == "-1" ? "FULL" : "INCREMENTAL";
  b.ServerVersion = "8.5.1";
  b.Implementation = "Original";
  b.LockfreeTimestamp = 77;
  return b;
}

}  // namespace traskel::model::backup::backup_cache::testing
