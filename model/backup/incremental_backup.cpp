/*
 * Keeps the versions of an incremental backup in a map by ID and tracks which ID is the latest.
 * NewIncrementalBackup seeds the record from its first version and passes the others through
 * AddVersion, the place where LatestID moves afterwards. Lookups hand out copies.
 */
#include "model/backup/incremental_backup.h"

#include "base/core/collections.h"
#include "base/core/textcompat.h"

namespace traskel::model::backup {

void IncrementalBackup::AddVersion(const Backup& version) {
  Versions[version.IncrBackupID] = version;
  base::core::Result<bool> later = base::core::GreaterInteger(version.IncrBackupID, LatestID);
  // An ID that does not read as an integer makes the comparison fail: the version is stored, but
  // LatestID stays.
  if (later.ok() && *later) LatestID = version.IncrBackupID;
}

base::core::Result<Backup> IncrementalBackup::GetVersion(const std::string& id) const {
  auto it = Versions.find(id);
  if (it == Versions.end()) {
    return base::core::Errorf("incremental backup version {} not found", base::core::Quote(id));
  }
  return it->second;
}

Backup IncrementalBackup::GetLatest() const {
  auto it = Versions.find(LatestID);
  return it == Versions.end() ? Backup{} : it->second;
}

std::vector<Backup> IncrementalBackup::ListVersions() const {
  std::vector<Backup> out;
  out.reserve(Versions.size());
  for (const auto& [id, version] : Versions) out.push_back(version);
  return out;
}

IncrementalBackup NewIncrementalBackup(const Backup& first, const std::vector<Backup>& more) {
  IncrementalBackup b;
  b.BackupName = first.GetName();
  b.Versions[first.IncrBackupID] = first;
  // Must be set before the loop, since AddVersion compares each further ID with it.
  b.LatestID = first.IncrBackupID;
  b.DatabaseID = first.DatabaseID;
  b.DatabaseName = first.DatabaseName;
  b.ClusterID = first.ClusterID;
  b.NumPartitions = first.NumPartitions;
  for (const Backup& version : more) b.AddVersion(version);
  return b;
}

}  // namespace traskel::model::backup
