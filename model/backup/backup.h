// The metadata record of one backup, as the database server writes it next
// to the backup ("BACKUP_COMPLETE", or "<incremental ID>.fin" for a version of
// an incremental backup) and as the backup commands list it. All times are
// UTC.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/text/timestamps.h"

namespace traskel::model::backup {

// Names one repository: its protocol, "://" and its path ("s3://bucket/prefix").
using RepositoryID = std::string;

// JSON keys in field order; the numbers are decimal texts inside JSON
// strings ("Num_Partitions": "8"). Reading matches keys without regard to
// case and ignores keys the record lacks.
struct Backup {
  std::string BackupID;                 // "Backup_Id"
  std::string ClusterName;              // "Cluster_Name"
  std::string ClusterID;                // "Cluster_Id"
  std::string DatabaseName;             // "Database_Name"
  base::text::ISOTimestamp StartTimestamp;  // "Start_Timestamp", "YYYY-MM-DD hh:mm:ss" in UTC
  base::text::ISOTimestamp EndTimestamp;    // "End_Timestamp"
  int64_t NumPartitions = 0;            // "Num_Partitions"
  std::string BackupPath;               // "Backup_Path"
  std::string Checksum;                 // "Checksum"
  std::string Status;                   // "Status"
  uint64_t SizeInMB = 0;                // "Size"
  std::string IncrBackupID;             // "Incr_Backup_Id"
  std::string Type;                     // "Type"
  std::string ServerVersion;            // "Server_Version", left out when empty
  std::optional<int64_t> MemoryUsage;   // "Memory_Usage", left out when absent
  std::string Implementation;           // "Implementation"
  uint64_t LockfreeTimestamp = 0;       // "Lockfree_Timestamp"
  std::string DatabaseID;               // never read from or written to JSON

  // The second-to-last element of BackupPath split at "/" ("backups/b1/"
  // gives b1); empty for a path of fewer than two elements.
  std::string GetName() const;
  // One version of an incremental backup: IncrBackupID is neither empty nor
  // "-1" (full and split backups).
  bool IsIncremental() const;

  bool operator==(const Backup&) const = default;
};

// A Backup as decoded from a metadata file: decoding fills the defaults
// (ServerVersion "<7.5"; without Type, "FULL or SPLIT_PARTITIONS" with
// IncrBackupID "-1" for a full backup and "INCREMENTAL" otherwise;
// Implementation "Original") and then requires the fields that
// ValidateBackupCompleteFields checks.
struct ValidatedBackup : Backup {};

base::core::Json ToJson(const Backup& backup);
// A number that is not a decimal inside a JSON string, or a timestamp of
// another form, fails the decoding.
base::core::Error UnmarshalJSON(const base::core::Json& json, Backup* backup);
// Decodes over what `backup` holds (keys in the JSON win), then applies the
// defaults and the check of ValidatedBackup.
base::core::Error UnmarshalJSON(const base::core::Json& json, ValidatedBackup* backup);

// "backup is missing non-empty values of the following fields: <names>", the
// empty ones of BackupID, ClusterID, DatabaseName and BackupPath joined by ",".
base::core::Error ValidateBackupCompleteFields(const Backup& backup);

// Decodes the metadata file read under the object key `path`. A path with
// ".incr_backup" belongs to an incremental version whose ID is the file's
// name without ".fin" (another extension fails); an "Incr_Backup_Id" in the
// file wins over it. Decoding failures read "failed to unmarshal backup
// metadata at <path>: <cause>".
// A record whose names or incremental ID are not valid key elements
// (CheckRecordKeys) is refused too.
base::core::Result<Backup> ParseBackupMetadata(std::string_view contents, const std::string& path);

// A backup name, database name, cluster ID, database ID or incremental ID
// becomes one element of a repository key: it must be non-empty, hold no "/"
// and no control character, and be neither "." nor "..". The error reads
// "invalid <what> "<value>": <why>".
base::core::Error CheckPathElement(std::string_view what, std::string_view value);

// An incremental ID is empty, "-1" or decimal digits: it is written into
// RESTORE statements as it stands.
base::core::Error CheckIncrBackupID(std::string_view id);

// The most partitions a backup's database may have.
inline constexpr int64_t kMaxPartitions = 100000;

// The values of a record that keys and statements are made of: its name,
// database name, cluster ID and, when set, database ID, each a valid path
// element; its incremental ID as CheckIncrBackupID; its partition count
// from 0 to kMaxPartitions. Without `require_non_empty` empty values pass
// (they lead nowhere).
base::core::Error CheckRecordKeys(const Backup& record, bool require_non_empty = true);

}  // namespace traskel::model::backup
