/*
 * Checks how backup metadata is parsed and refused, and how the versions of an incremental backup
 * are collected. Metadata() builds JSON text for ParseBackupMetadata, whose results are compared
 * field by field and whose errors mostly by their full text. Version() builds Backup values
 * directly, without JSON, for the IncrementalBackup tests. The cases sit in tables, so a new rule
 * usually needs just a new row.
 */
#include <gtest/gtest.h>

#include "model/backup/backup.h"
#include "model/backup/incremental_backup.h"

namespace traskel::model::backup {
namespace {

// The members every metadata file of these tests has, and `extra` ones.
std::string Metadata(std::string_view extra, bool with_required = true) {
  std::string out =
      "{\"Start_Timestamp\": \"2024-05-06 07:08:09\", "
      "\"End_Timestamp\": \"2024-05-06 07:18:09\"";
  // Without these keys a test can show what is reported missing, or supply its own values without
  // having a key twice.
  if (with_required) {
    out +=
        ", \"Backup_Id\": \"11\", \"Cluster_Id\": \"c-1\", \"Database_Name\": \"db\", "
        "\"Backup_Path\": \"repo/b1/db\"";
  }
  // The extra members come last, so one that repeats a timestamp key stands after the valid value.
  if (!extra.empty()) out += ", " + std::string(extra);
  return out + "}";
}

// Each row gives a path and JSON, then the expected type, incremental ID, server version and
// implementation. With neither type nor ID in the JSON, the path decides: BACKUP_COMPLETE gives a
// full backup with ID -1, while 12.fin gives INCREMENTAL with ID 12. The last row also shows that
// keys in lower case are accepted.
TEST(BackupMetadata, DefaultsAndIncrementalIDs) {
  struct Case {
    std::string name, path, json;
    std::string type, incr_id, server_version, implementation;
  } cases[] = {
      {"a full backup without the optional keys", "b1/db/BACKUP_COMPLETE", Metadata(""),
       "FULL or SPLIT_PARTITIONS", "-1", "<7.5", "Original"},
      {"a type keeps an empty incremental ID", "b1/db/BACKUP_COMPLETE",
       Metadata(R"("Type": "SPLIT")"), "SPLIT", "", "<7.5", "Original"},
      {"an explicit -1 is a full backup", "b1/db/BACKUP_COMPLETE",
       Metadata(R"("Incr_Backup_Id": "-1", "Server_Version": "8.5.1", "Implementation": "Fast")"),
       "FULL or SPLIT_PARTITIONS", "-1", "8.5.1", "Fast"},
      {"the ID comes from the file name", "b1/db.incr_backup/12.fin", Metadata(""), "INCREMENTAL",
       "12", "<7.5", "Original"},
      {"the file's own ID wins", "b1/db.incr_backup/12.fin",
       Metadata(R"("incr_backup_id": "13", "type": "INCR")"), "INCR", "13", "<7.5", "Original"},
  };
  for (const Case& c : cases) {
    auto b = ParseBackupMetadata(c.json, c.path);
    // ASSERT leaves the whole test at the first failure, which keeps the lines below from reading
    // a result that is not there. The message after it, with b.error(), is evaluated only on
    // failure.
    ASSERT_TRUE(b.ok()) << c.name << ": " << b.error().Message();
    EXPECT_EQ(b->Type, c.type) << c.name;
    EXPECT_EQ(b->IncrBackupID, c.incr_id) << c.name;
    EXPECT_EQ(b->ServerVersion, c.server_version) << c.name;
    EXPECT_EQ(b->Implementation, c.implementation) << c.name;
    EXPECT_EQ(b->IsIncremental(), c.type == "INCREMENTAL" || c.type == "INCR") << c.name;
    EXPECT_EQ(b->StartTimestamp.time, base::text::UTCTime(2024, 5, 6, 7, 8, 9)) << c.name;
  }
}

TEST(BackupMetadata, Errors) {
  // Prefix of the errors found in the content. The 7.json row has none, because there the path
  // itself is refused.
  const std::string at = "failed to unmarshal backup metadata at b1/db/BACKUP_COMPLETE: ";
  struct Case {
    std::string path, json, error;
  } cases[] = {
      {"b1/db/BACKUP_COMPLETE",
       R"({"Cluster_Id": "c", "Database_Name": "d", "Start_Timestamp": "2024-05-06 07:08:09",
           "End_Timestamp": "2024-05-06 07:08:09"})",
       at + "backup is missing non-empty values of the following fields: BackupID,BackupPath"},
      {"b1/db/BACKUP_COMPLETE", Metadata("", false),
       at + "backup is missing non-empty values of the following fields: "
            "BackupID,ClusterID,DatabaseName,BackupPath"},
      {"b1/db/BACKUP_COMPLETE", Metadata(R"("Num_Partitions": 8)"),
       at + "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into "
            "int64"},
      {"b1/db/BACKUP_COMPLETE", Metadata(R"("Size": "12MB")"),
       at + "json: invalid use of ,string struct tag, trying to unmarshal \"12MB\" into uint64"},
      {"b1/db.incr_backup/7.json", Metadata(""),
       "\"b1/db.incr_backup/7.json\" is not a valid incremental backup metadata file"},
  };
  for (const Case& c : cases) {
    auto b = ParseBackupMetadata(c.json, c.path);
    ASSERT_FALSE(b.ok()) << c.json;
    // The full text is compared, so the order in which missing fields are listed counts too:
    // BackupID, ClusterID, DatabaseName, BackupPath.
    EXPECT_EQ(b.error().Message(), c.error);
  }
  // Truncated JSON, an array instead of an object, and a timestamp in another layout. Only the
  // prefix of these errors is compared, so the wording of the underlying parse error may change.
  for (std::string bad : {std::string("{\"Backup_Id\": "), std::string("[]"),
                          Metadata(R"("Start_Timestamp": "2024-05-06T07:08:09Z")")}) {
    auto b = ParseBackupMetadata(bad, "b1/db/BACKUP_COMPLETE");
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error().Message().substr(0, at.size()), at) << b.error().Message();
  }
}

// Fields from which keys are made must each be one path element, and the
// incremental ID a number: the record is refused, whichever field it is.
TEST(BackupMetadata, FieldsThatWouldLeaveTheBackupAreRefused) {
  auto record = [](const std::string& cluster, const std::string& db, const std::string& path, const std::string& incr) {
    return Metadata(R"("Backup_Id": "11", "Cluster_Id": ")" + cluster + R"(", "Database_Name": ")" + db +
                        R"(", "Backup_Path": ")" + path + R"(", "Incr_Backup_Id": ")" + incr + "\"",
                    false);
  };
  const std::string at = "failed to unmarshal backup metadata at b1/db/BACKUP_COMPLETE: ";
  struct Case {
    std::string cluster, db, path, incr, error;  // error empty: taken
  } cases[] = {
      {"c-1", "db", "repo/b1/db", "-1", ""},
      {"c-1", "db", "repo/b1/db", "12", ""},
      {"a/b", "db", "repo/b1/db", "-1", "invalid cluster ID \"a/b\": it holds \"/\""},
      {"..", "db", "repo/b1/db", "-1", "invalid cluster ID \"..\": it names a directory, not an entry of one"},
      {"c-1", ".", "repo/b1/db", "-1", "invalid database name \".\": it names a directory, not an entry of one"},
      {"c-1", "x/../..", "repo/b1/db", "-1", "invalid database name \"x/../..\": it holds \"/\""},
      {"c-1", "d\\u0001b", "repo/b1/db", "-1", "invalid database name \"d\\x01b\": it holds a control character"},
      {"c-1", "db", "repo/../db", "-1", "invalid backup name \"..\": it names a directory, not an entry of one"},
      {"c-1", "db", "repo/b1/db", "1;DROP DATABASE x", "invalid incremental backup ID \"1;DROP DATABASE x\": only decimal digits are accepted"},
      {"c-1", "db", "repo/b1/db", "../2", "invalid incremental backup ID \"../2\": only decimal digits are accepted"},
  };
  for (const Case& c : cases) {
    auto b = ParseBackupMetadata(record(c.cluster, c.db, c.path, c.incr), "b1/db/BACKUP_COMPLETE");
    if (c.error.empty()) {
      EXPECT_TRUE(b.ok()) << c.incr << ": " << b.error().Message();
    } else {
      ASSERT_FALSE(b.ok()) << c.error;
      // The path row repo/../db is reported as a bad backup name: the name is the element before
      // the last one, here "..".
      EXPECT_EQ(b.error().Message(), at + c.error);
    }
  }
}

// The partition count is taken from 0 up to the bound itself, refused one
// beyond either end.
TEST(BackupMetadata, PartitionCountsUpToTheBound) {
  struct Case {
    int64_t partitions;
    bool taken;
  } cases[] = {{0, true}, {1, true}, {kMaxPartitions, true}, {kMaxPartitions + 1, false}, {-1, false}};
  // The other key fields are valid in every row, so only the partition count can cause a refusal.
  for (const Case& c : cases) {
    Backup b;
    b.BackupPath = "repo/b1/db";
    b.DatabaseName = "db";
    b.ClusterID = "c-1";
    b.NumPartitions = c.partitions;
    base::core::Error err = CheckRecordKeys(b, false);
    if (c.taken) {
      EXPECT_FALSE(err) << c.partitions << ": " << err.Message();
    } else {
      // The rows follow kMaxPartitions, but this text spells out 100000; a change of the bound
      // needs a change here as well.
      EXPECT_EQ(err.Message(), "invalid partition count " + std::to_string(c.partitions) +
                                   " (\"Num_Partitions\"): a database has from 0 to 100000 partitions");
    }
  }
}

Backup Version(std::string id, std::string name = "b1") {
  Backup b;
  // Built before the next line moves id away.
  b.BackupID = "run-" + id;
  b.IncrBackupID = std::move(id);
  // The backup's name is the middle element: with name b1 the path is repo/b1/db.
  b.BackupPath = "repo/" + name + "/db";
  b.DatabaseName = "db";
  b.ClusterID = "c-1";
  return b;
}

// IDs compare as numbers, so 10 beats 9 in either order although it sorts lower as text. An ID
// such as x never displaces a number, and when it comes first it stays the latest, because
// comparing 3 with it fails.
TEST(IncrementalBackup, LatestIsTheGreatestNumber) {
  struct Case {
    std::vector<std::string> ids;
    std::string latest;
  } cases[] = {
      {{"9", "10"}, "10"}, {{"10", "9"}, "10"}, {{"9", "10", "x"}, "10"},
      {{"x", "3"}, "x"},   {{"3", "3"}, "3"},   {{"2", "-1", "11", "7"}, "11"},
  };
  for (const Case& c : cases) {
    std::vector<Backup> more;
    // Starts at 1, since ids[0] is the version that creates the record.
    for (size_t i = 1; i < c.ids.size(); ++i) more.push_back(Version(c.ids[i]));
    IncrementalBackup b = NewIncrementalBackup(Version(c.ids[0]), more);
    EXPECT_EQ(b.LatestID, c.latest) << c.ids.size();
    // Also shows that LatestID is a key of Versions; otherwise GetLatest would return a default
    // Backup.
    EXPECT_EQ(b.GetLatest().IncrBackupID, c.latest);
  }
}

TEST(IncrementalBackup, VersionsAndTheCreatingRecord) {
  Backup first = Version("1");
  first.DatabaseID = "42";
  first.NumPartitions = 8;
  // Version() sets neither a database ID nor a partition count, so the 42 and 8 expected below can
  // come only from `first`.
  IncrementalBackup b = NewIncrementalBackup(first, {Version("2")});
  EXPECT_EQ(b.BackupName, "b1");
  EXPECT_EQ(b.DatabaseID, "42");
  EXPECT_EQ(b.DatabaseName, "db");
  EXPECT_EQ(b.ClusterID, "c-1");
  EXPECT_EQ(b.NumPartitions, 8);
  EXPECT_EQ(b.ListVersions().size(), 2u);

  // The same ID again replaces the stored version: the count stays 2, and the latest stays 2
  // because 1 is not greater.
  Backup replaced = Version("1");
  replaced.Status = "redone";
  b.AddVersion(replaced);
  EXPECT_EQ(b.Versions.size(), 2u);
  auto got = b.GetVersion("1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Status, "redone");
  EXPECT_EQ(b.LatestID, "2");
  auto missing = b.GetVersion("7");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "incremental backup version \"7\" not found");
}

}  // namespace
}  // namespace traskel::model::backup
