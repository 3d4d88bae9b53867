// All known versions of one incremental backup.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/core/result.h"
#include "model/backup/backup.h"

namespace traskel::model::backup {

// Every version has the name `BackupName`; `LatestID` is a key of `Versions`.
// No lock of its own: changed by the task that built it or under the
// catalogue's lock.
struct IncrementalBackup {
  std::string BackupName;
  std::unordered_map<std::string, Backup> Versions;  // by incremental ID
  std::string LatestID;
  // Taken from the version that created the record.
  std::string DatabaseID;
  std::string DatabaseName;
  std::string ClusterID;
  int64_t NumPartitions = 0;

  // Adds or replaces the version under its IncrBackupID; LatestID moves only
  // to an ID that is numerically greater (both read as decimal integers).
  // The version must have the name BackupName.
  void AddVersion(const Backup& version);
  // "incremental backup version "<id>" not found".
  base::core::Result<Backup> GetVersion(const std::string& id) const;
  Backup GetLatest() const;
  // Every version, in no fixed order.
  std::vector<Backup> ListVersions() const;

  bool operator==(const IncrementalBackup&) const = default;
};

// The backup of `first`, with `more` added in order.
IncrementalBackup NewIncrementalBackup(const Backup& first, const std::vector<Backup>& more = {});

}  // namespace traskel::model::backup
