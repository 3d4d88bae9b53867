#include "programs/admin/backup/backup_records.h"

#include <gtest/gtest.h>

#include "db/dravikctl/outputv1/format_testing.h"

namespace traskel::outputv1 {
namespace {

using dravikctl::outputv1::testing::JSON;
using dravikctl::outputv1::testing::Text;
using dravikctl::outputv1::testing::Unsupported;


backup::Backup MakeBackup(std::string cluster, std::string db, std::string name, int hour,
                          uint64_t size) {
  backup::Backup b;
  b.BackupID = name;
  b.ClusterID = cluster;
  b.ClusterName = "name-" + cluster;
  b.DatabaseName = db;
  b.BackupPath = "backups/" + name + "/" + db;
  b.StartTimestamp = util::ISOTimestamp(util::UTCTime(2024, 5, 1, hour, 0, 0));
  b.EndTimestamp = util::ISOTimestamp(util::UTCTime(2024, 5, 1, hour, 30, 0));
  b.Status = "Success";
  b.SizeInMB = size;
  b.Type = "FULL";
  b.IncrBackupID = "-1";
  b.Implementation = "Original";
  return b;
}

TEST(BackupListTest, OrderTableAndQuiet) {
  BackupList list;
  list.Backups = {MakeBackup("c1", "db", "old", 1, 10), MakeBackup("c1", "db", "new", 5, 20),
                  MakeBackup("c0", "zz", "old", 3, 5)};
  list.Backups[1].MemoryUsage = 64;
  list.Backups[1].ServerVersion = "8.1.2";
  EXPECT_EQ(Text(list),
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
  EXPECT_EQ(Text(list, output::QuietFormat), "new\nold\n");
  std::string json = Text(list, output::JSONFormat);
  EXPECT_LT(json.find("\"Backup_Path\": \"backups/old/zz\""),
            json.find("\"Backup_Path\": \"backups/new/db\""));
  EXPECT_NE(json.find("\"Memory_Usage\": \"64\""), std::string::npos);

  BackupList none;
  EXPECT_EQ(Text(none), "No backups found\n");
  EXPECT_EQ(Text(none, output::QuietFormat), "");
  EXPECT_EQ(Text(none, output::JSONFormat), "{\n  \"backups\": []\n}\n");
}

TEST(BackupsSummaryTest, StatisticsAndPrettyText) {
  backup::Backup first = MakeBackup("c1", "b", "x", 5, 1024);
  ClusterBackupsSummary cluster;
  static_cast<BackupStatistics&>(cluster) = NewBackupStatistics(first);
  cluster.ClusterID = "c1";
  cluster.ClusterName = "prod";
  cluster.Databases["b"].DatabaseName = "b";
  static_cast<BackupStatistics&>(cluster.Databases["b"]) = NewBackupStatistics(first);
  backup::Backup second = MakeBackup("c1", "a", "y", 2, 1024);
  cluster.Accumulate(second);
  cluster.Databases["a"].DatabaseName = "a";
  static_cast<BackupStatistics&>(cluster.Databases["a"]) = NewBackupStatistics(second);
  cluster.Databases["a"].Accumulate(MakeBackup("c1", "a", "z", 2, 0));  // same start: no change

  EXPECT_EQ(cluster.BackupsCount, 2);
  EXPECT_EQ(cluster.TotalBackupsSizeMB, 2048u);
  EXPECT_EQ(cluster.OldestBackupTimestamp.time, second.StartTimestamp.time);
  EXPECT_EQ(cluster.NewestBackupTimestamp.time, first.StartTimestamp.time);

  ClusterBackupsSummary other;
  other.ClusterID = "c0";
  other.ClusterName = "dev";
  other.Databases["d"].DatabaseName = "d";
  BackupsSummary summary;
  summary.Clusters = {cluster, other};
  other.Databases.clear();

  EXPECT_EQ(Text(summary),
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
  std::string json = Text(summary, output::JSONFormat);
  EXPECT_EQ(json.substr(0, json.find("\"databases\"")),
            "{\n  \"clusters\": [\n    {\n      \"clusterID\": \"c0\",\n      \"clusterName\": "
            "\"dev\",\n      \"oldestTimestamp\": \"0001-01-01 00:00:00\",\n      "
            "\"newestTimestamp\": \"0001-01-01 00:00:00\",\n      \"sizeMB\": 0,\n      \"count\": "
            "0,\n      ");
  EXPECT_NE(json.find("\"databases\": {\n        \"a\": {\n          \"databaseName\": \"a\",\n"),
            std::string::npos)
      << json;
  EXPECT_EQ(Text(BackupsSummary{}), "No backups found\n");
  EXPECT_TRUE(BackupsSummary{}.Format(output::QuietFormat).error().Is(output::ErrUnsupportedFormat));
}

TEST(DumpTest, Texts) {
  Dump dump;
  dump.Path = "dump-2024.sql";
  EXPECT_EQ(Text(dump), "Dump written to dump-2024.sql\n");
  EXPECT_EQ(Text(dump, output::JSONFormat), "{\n  \"path\": \"dump-2024.sql\"\n}\n");
  EXPECT_EQ(Text(Dump{}, output::JSONFormat), "{}\n");
}

}  // namespace
}  // namespace traskel::outputv1
