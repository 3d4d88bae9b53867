/*
 * Checks how a Backup is read from JSON and written back, and how its name is derived from its
 * path. The first test uses a complete record and compares the output byte for byte; the others
 * cover absent members, key case, badly formed numbers and path shapes.
 */
#include "model/backup/backup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/dravik/json_decode.h"

namespace traskel::model::backup {
namespace {

// The key order, the two-space indent and the quoted numbers are all part of the expected output,
// so reformatting this text breaks the round trip test.
constexpr std::string_view kComplete = R"({
  "Backup_Id": "42",
  "Cluster_Name": "prod",
  "Cluster_Id": "c-1",
  "Database_Name": "sales",
  "Start_Timestamp": "2021-03-03 14:05:09",
  "End_Timestamp": "2021-03-03 14:06:10",
  "Num_Partitions": "8",
  "Backup_Path": "s3://bucket/backups/b1/sales",
  "Checksum": "abc",
  "Status": "Success",
  "Size": "2048",
  "Incr_Backup_Id": "-1",
  "Type": "FULL",
  "Server_Version": "8.1.2",
  "Memory_Usage": "512",
  "Implementation": "Original",
  "Lockfree_Timestamp": "99"
})";

TEST(BackupTest, JSONReadsAndWritesTheSameForm) {
  base::core::Result<Backup> b = db::dravik::json::Unmarshal<Backup>(kComplete);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->NumPartitions, 8);
  EXPECT_EQ(b->SizeInMB, 2048u);
  EXPECT_EQ(b->MemoryUsage, std::optional<int64_t>(512));
  EXPECT_EQ(b->StartTimestamp.time, base::text::UTCTime(2021, 3, 3, 14, 5, 9));
  EXPECT_EQ(b->GetName(), "b1");
  // The text compared below has no database ID, so this value would show up as a difference if
  // ToJson wrote the member.
  b->DatabaseID = "never written";
  base::core::Result<std::string> text = base::core::MarshalIndent(ToJson(*b), "  ");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kComplete);
}

// Keys match whatever their case, unknown keys are skipped and a null leaves the optional member
// empty.
TEST(BackupTest, OptionalMembersAndLenientKeys) {
  base::core::Result<Backup> b = db::dravik::json::Unmarshal<Backup>(
      R"({"backup_id": "7", "BACKUP_PATH": "b/x/", "Memory_Usage": null, "Extra": 1,
          "Start_Timestamp": "2021-03-03 14:05:09", "End_Timestamp": "2021-03-03 14:05:09"})");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->BackupID, "7");
  EXPECT_EQ(b->GetName(), "x");
  EXPECT_FALSE(b->MemoryUsage);
  base::core::Json j = ToJson(*b);
  // Empty optional members are dropped from the output, whereas Size is written as "0" even though
  // the input had none.
  EXPECT_FALSE(j.contains("Server_Version"));
  EXPECT_FALSE(j.contains("Memory_Usage"));
  EXPECT_EQ(j["Size"], "0");
}

// Numbers have to arrive as strings that fit the member's type: a bare 8 is refused, as are "-1"
// for an unsigned size and "1.5" for an integer.
TEST(BackupTest, NumbersMustBeQuotedDecimals) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"Num_Partitions": 8})",
       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64"},
      {R"({"Size": "-1"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"-1\" into uint64"},
      {R"({"Memory_Usage": "1.5"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"1.5\" into int64"},
  };
  for (const Case& c : cases) {
    base::core::Result<Backup> b = db::dravik::json::Unmarshal<Backup>(c.json);
    ASSERT_FALSE(b) << c.json;
    EXPECT_EQ(b.error().Message(), c.error);
  }
  // Timestamps need the form with a space and no zone, as in kComplete; the one with T and Z
  // fails.
  EXPECT_FALSE(db::dravik::json::Unmarshal<Backup>(R"({"Start_Timestamp": "2021-03-03T14:05:09Z"})"));
}

// The name is the part just before the last slash, so "/data/b1/db" and "backups/b1/" both give
// b1. With no slash, or nothing before the only one, it is empty.
TEST(BackupTest, GetName) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"backups/b1/", "b1"}, {"/data/b1/db", "b1"}, {"b1", ""},
      {"a/b/c/", "c"},       {"/x", ""},            {"", ""},
  };
  for (const Case& c : cases) {
    Backup b;
    b.BackupPath = c.path;
    EXPECT_EQ(b.GetName(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace traskel::model::backup
