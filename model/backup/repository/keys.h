// Where the database server puts each object of a backup. File repositories
// and object stores differ: on an object store the objects of one database
// sit in "<name>/<db>.backup/"; in a directory they sit beside
// "<name>/BACKUP_COMPLETE". Incremental backups look alike everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "model/backup/backup.h"

namespace traskel::model::backup::repository {

// The parts joined with "/" and cleaned: empty parts dropped, repeated "/"
// collapsed, "." and ".." resolved, no trailing "/". All parts empty give "".
std::string JoinKey(std::initializer_list<std::string_view> parts);

std::string getBackupCompletePath(std::string_view protocol, const std::string& name, const std::string& db);
std::string getBackupCompleteKey(std::string_view protocol, const std::string& name, const std::string& db);
std::string getReferencePartitionKey(std::string_view protocol, const std::string& name, const std::string& db);
std::string getRowstoreSnapshotKey(std::string_view protocol, const std::string& name, const std::string& db,
                                   int64_t p);
std::string getColumnstoreKey(std::string_view protocol, const std::string& name, const std::string& db,
                              int64_t p, int64_t j);
// The level that holds a backup's rowstore snapshots and columnstore objects:
// no partition's columnstore series is longer than the entries it lists.
std::string GetColumnstoreFolder(std::string_view protocol, const std::string& name, const std::string& db);
// `part` is the partition name: the database's for the reference partition,
// "<db>_<p>" for partition p.
std::string getManifestKey(std::string_view protocol, const std::string& name, const std::string& db,
                           const std::string& part);
std::string getIDFinPath(const std::string& name, const std::string& db);
std::string getIDFinKey(const std::string& name, const std::string& db, const std::string& id);
std::string getDatabaseIDKey(const std::string& name, const std::string& db, const std::string& dbid);
std::string getClusterIDKey(const std::string& name, const std::string& db, const std::string& cid);
std::string getIncrementalPartitionPrefix(const std::string& name, const std::string& db, const std::string& part);
// The metadata object of a catalogue record.
std::string getBackupMetadataKey(std::string_view protocol, const Backup& record, const std::string& db);
// "<db>_<p>".
std::string PartitionName(const std::string& db, int64_t p);

}  // namespace traskel::model::backup::repository
