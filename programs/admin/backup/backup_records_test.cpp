/*
 * Pins the exact text that backup lists, backup summaries and dump results print in each output
 * format they are tested with. Every test fills a record by hand, renders it through the Text
 * helper and compares whole tables or JSON fragments, so a changed column width, field name or
 * sort order shows up as a failure. The list and summary tests take their input from MakeBackup
 * and hand the records over in an order other than the printed one, which proves that rendering
 * does the sorting. Empty records are rendered too, because their output differs by format.
 */
#include "programs/admin/backup/backup_records.h"

#include <gtest/gtest.h>

#include "db/dravikctl/outputv1/format_testing.h"

namespace traskel::programs::admin::backup {
namespace {

using db::dravikctl::outputv1::testing::JSON;
using db::dravikctl::outputv1::testing::Text;
using db::dravikctl::outputv1::testing::Unsupported;

// Builds a successful full backup on 1 May 2024 that runs from hour:00 to hour:30, so `hour` alone
// sets its place in time and must lie within 0 to 23. The path joins name and database: name "old"
// with db "zz" gives "backups/old/zz". MemoryUsage and ServerVersion are left at their defaults.
model::backup::Backup MakeBackup(std::string cluster, std::string db, std::string name, int hour, uint64_t size) {
  model::backup::Backup b;
  b.BackupID = name;
  b.ClusterID = cluster;
  b.ClusterName = "name-" + cluster;
  b.DatabaseName = db;
  b.BackupPath = "backups/" + name + "/" + db;
  b.StartTimestamp = base::text::ISOTimestamp(base::text::UTCTime(2024, 5, 1, hour, 0, 0));
  b.EndTimestamp = base::text::ISOTimestamp(base::text::UTCTime(2024, 5, 1, hour, 30, 0));
  b.Status = "Success";
  b.SizeInMB = size;
  b.Type = "FULL";
  b.IncrBackupID = "-1";
  b.Implementation = "Original";
  return b;
}

TEST(BackupListTest, OrderTableAndQuiet) {
  outputv1::BackupList list;
  // Input order is c1 old, c1 new, c0 old. The table is expected to show c0 first and then, within
  // c1, the 05:00 backup above the 01:00 one.
  list.Backups = {MakeBackup("c1", "db", "old", 1, 10), MakeBackup("c1", "db", "new", 5, 20),
                  MakeBackup("c0", "zz", "old", 3, 5)};
  // Index 1 is the "new" backup. It alone gets a memory figure and a version, so one table covers
  // both filled cells and blank ones.
  list.Backups[1].MemoryUsage = 64;
  list.Backups[1].ServerVersion = "8.1.2";
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(list),
            "+------------+-------------+-----------+--------------+---------------------+------"
            "---------------+---------+------------+------+--------------+---------------+------"
            "-------+----------------+\n"
            "| BackupName | ClusterName | ClusterID | DatabaseName |   StartTimestamp    |    En"
            "dTimestamp     | Status  | Size in MB | Type | IncrBackupID | ServerVersion | Memor"
            "yUsage | Implementation |\n"
            "+------------+-------------+-----------+--------------+---------------------+------"
            "---------------+---------+------------+------+--------------+---------------+------"
            "-------+----------------+\n"
            "| old        | name-c0     | c0        | zz           | 2024-05-01 03:00:00 | 2024-"
            "05-01 03:30:00 | Success | 5          | FULL | -1           |               |      "
            "       | Original       |\n"
            "| new        | name-c1     | c1        | db           | 2024-05-01 05:00:00 | 2024-"
            "05-01 05:30:00 | Success | 20         | FULL | -1           | 8.1.2         | 64   "
            "       | Original       |\n"
            "| old        | name-c1     | c1        | db           | 2024-05-01 01:00:00 | 2024-"
            "05-01 01:30:00 | Success | 10         | FULL | -1           |               |      "
            "       | Original       |\n"
            "+------------+-------------+-----------+--------------+---------------------+------"
            "---------------+---------+------------+------+--------------+---------------+------"
            "-------+----------------+\n");
  // Three backups share two names, and quiet output prints each name once. "new" comes first here
  // although the first table row is "old".
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(list, base::io::output::QuietFormat), "new\nold\n");
  std::string json = db::dravikctl::outputv1::testing::Text(list, base::io::output::JSONFormat);
  // JSON keeps the table's order: c0's backup precedes c1's. A missing first path would give npos,
  // the largest value, and fail the comparison.
  EXPECT_LT(json.find("\"Backup_Path\": \"backups/old/zz\""),
            json.find("\"Backup_Path\": \"backups/new/db\""));
  // The memory figure is a number in the record but a quoted string in the JSON.
  EXPECT_NE(json.find("\"Memory_Usage\": \"64\""), std::string::npos);

  // An empty list has three distinct results: a message for people, nothing at all in quiet mode,
  // and a valid JSON object with an empty array that a script can still parse.
  outputv1::BackupList none;
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(none), "No backups found\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(none, base::io::output::QuietFormat), "");
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(none, base::io::output::JSONFormat), "{\n  \"backups\": []\n}\n");
}

TEST(BackupsSummaryTest, StatisticsAndPrettyText) {
  model::backup::Backup first = MakeBackup("c1", "b", "x", 5, 1024);
  outputv1::ClusterBackupsSummary cluster;
  // The cast assigns the statistics base part alone, so members of the derived summary keep their
  // values. That is why DatabaseName can be set before the same kind of assignment further down.
  static_cast<outputv1::BackupStatistics&>(cluster) = outputv1::NewBackupStatistics(first);
  cluster.ClusterID = "c1";
  cluster.ClusterName = "prod";
  cluster.Databases["b"].DatabaseName = "b";
  static_cast<outputv1::BackupStatistics&>(cluster.Databases["b"]) = outputv1::NewBackupStatistics(first);
  model::backup::Backup second = MakeBackup("c1", "a", "y", 2, 1024);
  // Adds to the cluster's own totals: the count goes from 1 to 2 and the size from 1024 to 2048
  // MB. The 02:00 start becomes the oldest timestamp, while 05:00 stays the newest.
  cluster.Accumulate(second);
  cluster.Databases["a"].DatabaseName = "a";
  static_cast<outputv1::BackupStatistics&>(cluster.Databases["a"]) = outputv1::NewBackupStatistics(second);
  // The count of database "a" still rises to 2; its size stays at 1024 MB because the added backup
  // has size 0. The cluster's statistics are not touched by this call.
  cluster.Databases["a"].Accumulate(MakeBackup("c1", "a", "z", 2, 0));  // same start: no change

  EXPECT_EQ(cluster.BackupsCount, 2);
  EXPECT_EQ(cluster.TotalBackupsSizeMB, 2048u);
  EXPECT_EQ(cluster.OldestBackupTimestamp.time, second.StartTimestamp.time);
  EXPECT_EQ(cluster.NewestBackupTimestamp.time, first.StartTimestamp.time);

  outputv1::ClusterBackupsSummary other;
  other.ClusterID = "c0";
  other.ClusterName = "dev";
  other.Databases["d"].DatabaseName = "d";
  outputv1::BackupsSummary summary;
  // The list holds copies, so clearing other.Databases afterwards must leave the "d" row in the
  // output. The clusters go in as c1, c0 and are expected to come out as c0, c1.
  summary.Clusters = {cluster, other};
  other.Databases.clear();

  // The TOTAL row shows the cluster's own statistics, not a sum of the rows: prod has rows
  // counting 2 and 1 but a total of 2. The cluster without statistics prints "0 B" and year 1
  // timestamps.
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(summary),
            "dev (c0)\n"
            "+----------+------+-------+---------------------+---------------------+\n"
            "| Database | Size | Count | Oldest Backup       | Newest Backup       |\n"
            "+----------+------+-------+---------------------+---------------------+\n"
            "| d        | 0 B  | 0     | 0001-01-01 00:00:00 | 0001-01-01 00:00:00 |\n"
            "+----------+------+-------+---------------------+---------------------+\n"
            "| TOTAL    | 0 B  | 0     | 0001-01-01 00:00:00 | 0001-01-01 00:00:00 |\n"
            "+----------+------+-------+---------------------+---------------------+\n"
            "\n"
            "prod (c1)\n"
            "+----------+---------+-------+---------------------+---------------------+\n"
            "| Database | Size    | Count | Oldest Backup       | Newest Backup       |\n"
            "+----------+---------+-------+---------------------+---------------------+\n"
            "| a        | 1.00 GB | 2     | 2024-05-01 02:00:00 | 2024-05-01 02:00:00 |\n"
            "| b        | 1.00 GB | 1     | 2024-05-01 05:00:00 | 2024-05-01 05:00:00 |\n"
            "+----------+---------+-------+---------------------+---------------------+\n"
            "| TOTAL    | 2.00 GB | 2     | 2024-05-01 02:00:00 | 2024-05-01 05:00:00 |\n"
            "+----------+---------+-------+---------------------+---------------------+\n"
            "\n");
  std::string json = db::dravikctl::outputv1::testing::Text(summary, base::io::output::JSONFormat);
  // Comparing everything before the first "databases" key fixes the field order of a cluster and
  // shows that sizes and counts are bare numbers here.
  EXPECT_EQ(json.substr(0, json.find("\"databases\"")),
            "{\n  \"clusters\": [\n    {\n      \"clusterID\": \"c0\",\n      \"clusterName\": "
            "\"dev\",\n      \"oldestTimestamp\": \"0001-01-01 00:00:00\",\n      "
            "\"newestTimestamp\": \"0001-01-01 00:00:00\",\n      \"sizeMB\": 0,\n      \"count\": "
            "0,\n      ");
  // Databases form an object keyed by name, with "a" first although "b" was inserted earlier.
  EXPECT_NE(json.find("\"databases\": {\n        \"a\": {\n          \"databaseName\": \"a\",\n"),
            std::string::npos)
      << json;
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(outputv1::BackupsSummary{}), "No backups found\n");
  // A summary refuses quiet output with an error, even when it is empty, whereas a backup list
  // accepts that format.
  EXPECT_TRUE(outputv1::BackupsSummary{}
                  .Format(base::io::output::QuietFormat)
                  .error()
                  .Is(base::io::output::ErrUnsupportedFormat));
}

// A dump with no path yields a JSON object without the "path" key rather than one with an empty
// value.
TEST(DumpTest, Texts) {
  outputv1::Dump dump;
  dump.Path = "dump-2024.sql";
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(dump), "Dump written to dump-2024.sql\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(dump, base::io::output::JSONFormat),
            "{\n  \"path\": \"dump-2024.sql\"\n}\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(outputv1::Dump{}, base::io::output::JSONFormat), "{}\n");
}

}  // namespace
}  // namespace traskel::programs::admin::backup
