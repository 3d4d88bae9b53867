// The metadata record of one backup, as the database server writes it next
// to the backup and as the backup commands list it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "util/core/json.h"
#include "util/core/result.h"
#include "util/timestamps.h"

namespace backup {

// JSON keys in field order; the numbers are decimal texts inside JSON
// strings ("Num_Partitions": "8"). Reading matches keys without regard to
// case and ignores keys the record lacks.
struct Backup {
  std::string BackupID;                 // "Backup_Id"
  std::string ClusterName;              // "Cluster_Name"
  std::string ClusterID;                // "Cluster_Id"
  std::string DatabaseName;             // "Database_Name"
  util::ISOTimestamp StartTimestamp;    // "Start_Timestamp", "YYYY-MM-DD hh:mm:ss" in UTC
  util::ISOTimestamp EndTimestamp;      // "End_Timestamp"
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
};

util::Json ToJson(const Backup& backup);
// A number that is not a decimal inside a JSON string, or a timestamp of
// another form, fails the decoding.
util::Error UnmarshalJSON(const util::Json& json, Backup* backup);

}  // namespace backup
