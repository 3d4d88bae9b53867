/*
 * Builds the repository keys of a backup's objects as plain strings; nothing here touches storage.
 * Full-backup keys branch on the protocol and are mostly formatted directly, while incremental
 * keys grow from getIDFinPath through JoinKey and take no protocol. Only what passes through
 * JoinKey is cleaned, so a directly formatted key keeps its arguments as given.
 */
#include "model/backup/repository/keys.h"

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"

namespace traskel::model::backup::repository {

namespace {
// The match is exact: any other spelling, "FILE" included, gets the object-store layout.
bool IsFile(std::string_view protocol) { return protocol == "file"; }
}  // namespace

std::string JoinKey(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    // Skipping empty parts keeps a missing first part from making the key absolute: {"", "b1"}
    // gives "b1", not "/b1".
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return "";
  return base::fs::Clean(joined);
}

std::string PartitionName(const std::string& db, int64_t p) { return fmt::format("{}_{}", db, p); }

// The file layout leaves db out, so all databases backed up under one name share one marker:
// "b1/BACKUP_COMPLETE", against "b1/shop.backup/BACKUP_COMPLETE" on an object store.
std::string getBackupCompletePath(std::string_view protocol, const std::string& name, const std::string& db) {
  if (IsFile(protocol)) return name;
  return fmt::format("{}/{}.backup", name, db);
}

std::string getBackupCompleteKey(std::string_view protocol, const std::string& name, const std::string& db) {
  return JoinKey({getBackupCompletePath(protocol, name, db), "BACKUP_COMPLETE"});
}

std::string getReferencePartitionKey(std::string_view protocol, const std::string& name, const std::string& db) {
  if (IsFile(protocol)) return fmt::format("{}/{}.backup", name, db);
  return fmt::format("{}/{}.backup/{}", name, db, db);
}

std::string getRowstoreSnapshotKey(std::string_view protocol, const std::string& name, const std::string& db,
                                   int64_t p) {
  if (IsFile(protocol)) return fmt::format("{}/{}_{}.backup", name, db, p);
  return fmt::format("{}/{}.backup/{}_{}", name, db, db, p);
}

std::string getColumnstoreKey(std::string_view protocol, const std::string& name, const std::string& db,
                              int64_t p, int64_t j) {
  if (IsFile(protocol)) return fmt::format("{}/{}_{}.backup_columns{}.tar", name, db, p, j);
  return fmt::format("{}/{}.backup/{}_{}_columns{}.tar", name, db, db, p, j);
}

std::string GetColumnstoreFolder(std::string_view protocol, const std::string& name, const std::string& db) {
  if (IsFile(protocol)) return name;
  return fmt::format("{}/{}.backup", name, db);
}

// In both layouts this equals the snapshot's key plus ".manifest": part "shop_3" of "b1" gives
// "b1/shop_3.backup.manifest" in a directory and "b1/shop.backup/shop_3.manifest" on an object
// store.
std::string getManifestKey(std::string_view protocol, const std::string& name, const std::string& db,
                           const std::string& part) {
  if (IsFile(protocol)) return fmt::format("{}/{}.backup.manifest", name, part);
  return fmt::format("{}/{}.backup/{}.manifest", name, db, part);
}

std::string getIDFinPath(const std::string& name, const std::string& db) {
  return JoinKey({name, db + ".incr_backup"});
}

std::string getIDFinKey(const std::string& name, const std::string& db, const std::string& id) {
  return JoinKey({getIDFinPath(name, db), id + ".fin"});
}

std::string getDatabaseIDKey(const std::string& name, const std::string& db, const std::string& dbid) {
  return JoinKey({getIDFinPath(name, db), dbid + ".dbId"});
}

std::string getClusterIDKey(const std::string& name, const std::string& db, const std::string& cid) {
  return JoinKey({getIDFinPath(name, db), cid + ".clusterId"});
}

std::string getIncrementalPartitionPrefix(const std::string& name, const std::string& db, const std::string& part) {
  return JoinKey({getIDFinPath(name, db), part});
}

// A full backup's key ignores IncrBackupID and an incremental one's ignores the protocol: ID "42"
// gives "b1/shop.incr_backup/42.fin".
std::string getBackupMetadataKey(std::string_view protocol, const Backup& record, const std::string& db) {
  if (!record.IsIncremental()) return getBackupCompleteKey(protocol, record.GetName(), db);
  return getIDFinKey(record.GetName(), db, record.IncrBackupID);
}

}  // namespace traskel::model::backup::repository
