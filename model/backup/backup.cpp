/*
 * Converts backup metadata between JSON and Backup records and refuses records whose values cannot
 * serve in keys or statements. ParseBackupMetadata drives the read path: it seeds the incremental
 * ID from the object path, decodes the JSON over it, lets the ValidatedBackup overload fill
 * defaults and require fields, and ends with CheckRecordKeys. That order matters, because the
 * default for Type depends on the incremental ID being known. ToJson goes the other way and writes
 * numbers in the quoted form that ReadQuoted accepts.
 */
#include "model/backup/backup.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "base/core/textcompat.h"
#include "base/fs/paths.h"
#include "db/dravik/json_decode.h"

namespace traskel::model::backup {

namespace jd = db::dravik::json;

namespace {

// The position of a key is the index that the switch in UnmarshalJSON receives: "Num_Partitions"
// sits at 6 and is read by case 6. Moving or inserting a key means renumbering the cases, or
// values land in the wrong fields.
constexpr std::string_view kKeys[] = {
    "Backup_Id",  "Cluster_Name",   "Cluster_Id", "Database_Name",  "Start_Timestamp",
    "End_Timestamp", "Num_Partitions", "Backup_Path", "Checksum",    "Status",
    "Size",       "Incr_Backup_Id", "Type",       "Server_Version", "Memory_Usage",
    "Implementation", "Lockfree_Timestamp"};

// Accepts "8" and, for signed types, "-8". Rejects "+8", " 8", "8.0" and a lone "-", which is
// empty once the sign is stripped.
bool IsDecimal(std::string_view text, bool is_signed) {
  if (is_signed && !text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal integer inside a JSON string; null leaves the value as it is.
template <class Int>
base::core::Error ReadQuoted(const base::core::Json& v, Int* out, bool* present = nullptr) {
  constexpr bool kSigned = std::is_signed_v<Int>;
  const char* type = kSigned ? "int64" : "uint64";
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return base::core::Errorf("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into {}",
                              type);
  }
  const std::string& text = v.get_ref<const std::string&>();
  if (!IsDecimal(text, kSigned)) {
    return base::core::Errorf("json: invalid use of ,string struct tag, trying to unmarshal {} into {}",
                              base::core::Quote(text), type);
  }
  // Passing the digit check does not guarantee a value: the parser can still return an error, and
  // then *out keeps what it held.
  if constexpr (kSigned) {
    base::core::Result<int64_t> n = base::core::ParseInt(text);
    if (!n) return n.error();
    *out = *n;
  } else {
    base::core::Result<uint64_t> n = base::core::ParseUint(text);
    if (!n) return n.error();
    *out = *n;
  }
  if (present) *present = true;
  return {};
}

}  // namespace

std::string Backup::GetName() const {
  size_t last = BackupPath.rfind('/');
  if (last == std::string::npos) return "";
  // A slash at index 0 has no element before it. Without this guard last - 1 would wrap around to
  // npos, the search would find the same slash again, and "/b1" would yield "b1" instead of an
  // empty name.
  size_t before = last == 0 ? std::string::npos : BackupPath.rfind('/', last - 1);
  // For "backups/b1/" last is 10 and before is 7, so two characters are taken from index 8: "b1".
  // For "b1/" there is no earlier slash and the name starts at 0.
  size_t start = before == std::string::npos ? 0 : before + 1;
  return BackupPath.substr(start, last - start);
}

bool Backup::IsIncremental() const { return !IncrBackupID.empty() && IncrBackupID != "-1"; }

base::core::Json ToJson(const Backup& b) {
  base::core::Json j = base::core::Json::object();
  j["Backup_Id"] = b.BackupID;
  j["Cluster_Name"] = b.ClusterName;
  j["Cluster_Id"] = b.ClusterID;
  j["Database_Name"] = b.DatabaseName;
  j["Start_Timestamp"] = b.StartTimestamp.MarshalJSON();
  j["End_Timestamp"] = b.EndTimestamp.MarshalJSON();
  j["Num_Partitions"] = std::to_string(b.NumPartitions);
  j["Backup_Path"] = b.BackupPath;
  j["Checksum"] = b.Checksum;
  j["Status"] = b.Status;
  j["Size"] = std::to_string(b.SizeInMB);
  j["Incr_Backup_Id"] = b.IncrBackupID;
  j["Type"] = b.Type;
  // A record decoded through ValidatedBackup holds at least the default "<7.5", so for such a
  // record the key is written.
  if (!b.ServerVersion.empty()) j["Server_Version"] = b.ServerVersion;
  if (b.MemoryUsage) j["Memory_Usage"] = std::to_string(*b.MemoryUsage);
  j["Implementation"] = b.Implementation;
  j["Lockfree_Timestamp"] = std::to_string(b.LockfreeTimestamp);
  return j;
}

base::core::Error UnmarshalJSON(const base::core::Json& json, Backup* b) {
  return jd::ForEachMember(json, "Backup", kKeys, [b](size_t i, const base::core::Json& v) -> base::core::Error {
    const jd::Where w{"Backup", kKeys[i]};
    switch (i) {
      case 0: return jd::Read(v, &b->BackupID, w);
      case 1: return jd::Read(v, &b->ClusterName, w);
      case 2: return jd::Read(v, &b->ClusterID, w);
      case 3: return jd::Read(v, &b->DatabaseName, w);
      case 4: return b->StartTimestamp.UnmarshalJSON(v);
      case 5: return b->EndTimestamp.UnmarshalJSON(v);
      case 6: return ReadQuoted(v, &b->NumPartitions);
      case 7: return jd::Read(v, &b->BackupPath, w);
      case 8: return jd::Read(v, &b->Checksum, w);
      case 9: return jd::Read(v, &b->Status, w);
      case 10: return ReadQuoted(v, &b->SizeInMB);
      case 11: return jd::Read(v, &b->IncrBackupID, w);
      case 12: return jd::Read(v, &b->Type, w);
      case 13: return jd::Read(v, &b->ServerVersion, w);
      case 14: {
        // Null is handled here because ReadQuoted reports success on null without touching n,
        // which would store 0 where the field should become absent.
        if (v.is_null()) {
          b->MemoryUsage.reset();
          return {};
        }
        int64_t n = 0;
        if (base::core::Error err = ReadQuoted(v, &n)) return err;
        b->MemoryUsage = n;
        return {};
      }
      case 15: return jd::Read(v, &b->Implementation, w);
      default: return ReadQuoted(v, &b->LockfreeTimestamp);
    }
  });
}

base::core::Error UnmarshalJSON(const base::core::Json& json, ValidatedBackup* b) {
  // The cast selects the Backup overload; without it the call would resolve to this same function
  // and recurse without end.
  if (base::core::Error err = UnmarshalJSON(json, static_cast<Backup*>(b))) return err;
  if (b->ServerVersion.empty()) b->ServerVersion = "<7.5";
  if (b->Type.empty()) {
    // Only a missing Type is derived. With ID "1700" the record becomes INCREMENTAL; with an empty
    // ID or "-1" it takes the full or split label, and the ID is normalised to "-1".
    if (b->IsIncremental()) {
      b->Type = "INCREMENTAL";
    } else {
      b->Type = "FULL or SPLIT_PARTITIONS";
      b->IncrBackupID = "-1";
    }
  }
  if (b->Implementation.empty()) b->Implementation = "Original";
  return ValidateBackupCompleteFields(*b);
}

base::core::Error ValidateBackupCompleteFields(const Backup& b) {
  // Collects every empty field before failing, so one error names them all, for example
  // "BackupID,BackupPath".
  std::string missing;
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"BackupID", &b.BackupID},
                                    {"ClusterID", &b.ClusterID},
                                    {"DatabaseName", &b.DatabaseName},
                                    {"BackupPath", &b.BackupPath}}) {
    if (!value->empty()) continue;
    if (!missing.empty()) missing += ",";
    missing += name;
  }
  if (missing.empty()) return {};
  return base::core::Errorf("backup is missing non-empty values of the following fields: {}", missing);
}

base::core::Result<Backup> ParseBackupMetadata(std::string_view contents, const std::string& path) {
  ValidatedBackup record;
  if (path.find(".incr_backup") != std::string::npos) {
    auto id = base::fs::ExtractFilename(path, ".fin", "incremental backup metadata file");
    if (!id.ok()) return id.error();
    // Set before decoding so that a file with neither a Type nor an ID of its own is still classed
    // as INCREMENTAL.
    record.IncrBackupID = *id;
  }
  base::core::Result<base::core::Json> json = base::core::ParseJson(contents);
  base::core::Error err = json.ok() ? UnmarshalJSON(*json, &record) : json.error();
  // Catches what the required-field check lets through: a BackupPath of "b1" is not empty, yet
  // GetName finds no "/" in it and returns an empty name, which is refused here.
  if (!err) err = CheckRecordKeys(record);
  if (err) return base::core::Wrapf(err, "failed to unmarshal backup metadata at {}", path);
  return static_cast<Backup>(record);
}

base::core::Error CheckPathElement(std::string_view what, std::string_view value) {
  auto invalid = [&](std::string_view why) {
    return base::core::Errorf("invalid {} {}: {}", what, base::core::Quote(value), why);
  };
  if (value.empty()) return invalid("it is empty");
  if (value == "." || value == "..") return invalid("it names a directory, not an entry of one");
  // The bytes are read as unsigned because where char is signed, those from 0x80 up would be
  // negative, compare below 0x20 and make UTF-8 names look like control characters.
  for (unsigned char c : value) {
    if (c == '/') return invalid("it holds \"/\"");
    if (c < 0x20 || c == 0x7f) return invalid("it holds a control character");
  }
  return {};
}

base::core::Error CheckIncrBackupID(std::string_view id) {
  // "-1" needs its own exemption, since the digit loop below would refuse its minus sign, as it
  // does for "-2".
  if (id.empty() || id == "-1") return {};
  for (char c : id) {
    if (c < '0' || c > '9') {
      return base::core::Errorf("invalid incremental backup ID {}: only decimal digits are accepted",
                                base::core::Quote(id));
    }
  }
  return {};
}

base::core::Error CheckRecordKeys(const Backup& record, bool require_non_empty) {
  const std::pair<const char*, std::string> values[] = {{"backup name", record.GetName()},
                                                         {"database name", record.DatabaseName},
                                                         {"cluster ID", record.ClusterID},
                                                         {"database ID", record.DatabaseID}};
  for (const auto& [what, value] : values) {
    // The database ID may be empty even in strict mode, because decoding never sets it. The other
    // three may be empty only when the caller waives the requirement; a value that is present is
    // checked in both modes.
    if (value.empty() && (!require_non_empty || std::string_view(what) == "database ID")) continue;
    if (base::core::Error err = CheckPathElement(what, value)) return err;
  }
  // Each partition number names keys; no database has more partitions than
  // this, and a count beyond it would have every command over the backup ask
  // a store about that many objects.
  if (record.NumPartitions < 0 || record.NumPartitions > kMaxPartitions) {
    return base::core::Errorf("invalid partition count {} (\"Num_Partitions\"): a database has from 0 to {} partitions",
                              record.NumPartitions, kMaxPartitions);
  }
  return CheckIncrBackupID(record.IncrBackupID);
}

}  // namespace traskel::model::backup
