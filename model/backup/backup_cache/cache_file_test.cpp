/*
 * Checks the catalogue file from both sides: what loading makes of good, bad and missing text, and
 * what saving writes or refuses to write. Most tests run on an in-memory file system through
 * MemFile, which pairs one file with a recording logger, so the maps, the damage report and the
 * log lines can be checked together. The last two use real files, for the error and mode of a save
 * and for several processes that share one catalogue under its lock.
 */
#include "model/backup/backup_cache/cache_file.h"

#include <gtest/gtest.h>

#include "base/io/noop.h"
#include "model/backup/backup_cache/backup_cache_testing.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::backup::backup_cache {
namespace {

using testing::Record;
using testing::RecordingLogger;
using Lines = std::vector<std::pair<int, std::string>>;

// This text fixes the written form byte for byte. It covers the sort order (repositories by ID,
// full backups before incremental ones, version 3 before version 10) and the optional keys:
// Memory_Usage appears only for b1, and Database_Id only for the versions of i1. The ID
// "run-b1--1" is the name b1 followed by "-" and the incremental ID "-1".
constexpr std::string_view kGolden =
    "version = 1\n"
    "\n"
    "repository {\n"
    "  id = \"file:///backups\"\n"
    "\n"
    "  backup {\n"
    "    Backup_Id = \"run-b1--1\"\n"
    "    Cluster_Name = \"prod\"\n"
    "    Cluster_Id = \"c-1\"\n"
    "    Database_Name = \"sales\"\n"
    "    Start_Timestamp = \"2024-05-06 07:08:09\"\n"
    "    End_Timestamp = \"2024-05-06 07:18:09\"\n"
    "    Num_Partitions = 8\n"
    "    Backup_Path = \"repo/b1/sales\"\n"
    "    Checksum = \"crc\"\n"
    "    Status = \"Success\"\n"
    "    Size = \"12\"\n"
    "    Incr_Backup_Id = \"-1\"\n"
    "    Type = \"FULL\"\n"
    "    Server_Version = \"8.5.1\"\n"
    "    Memory_Usage = 512\n"
    "    Implementation = \"Original\"\n"
    "    Lockfree_Timestamp = \"77\"\n"
    "  }\n"
    "\n"
    "  backup {\n"
    "    Backup_Id = \"run-i1-3\"\n"
    "    Cluster_Name = \"prod\"\n"
    "    Cluster_Id = \"c-1\"\n"
    "    Database_Name = \"sales\"\n"
    "    Start_Timestamp = \"2024-05-06 07:08:09\"\n"
    "    End_Timestamp = \"2024-05-06 07:18:09\"\n"
    "    Num_Partitions = 8\n"
    "    Backup_Path = \"repo/i1/sales\"\n"
    "    Checksum = \"crc\"\n"
    "    Status = \"Success\"\n"
    "    Size = \"12\"\n"
    "    Incr_Backup_Id = \"3\"\n"
    "    Type = \"INCREMENTAL\"\n"
    "    Server_Version = \"8.5.1\"\n"
    "    Implementation = \"Original\"\n"
    "    Lockfree_Timestamp = \"77\"\n"
    "    Database_Id = \"db-7\"\n"
    "  }\n"
    "\n"
    "  backup {\n"
    "    Backup_Id = \"run-i1-10\"\n"
    "    Cluster_Name = \"prod\"\n"
    "    Cluster_Id = \"c-1\"\n"
    "    Database_Name = \"sales\"\n"
    "    Start_Timestamp = \"2024-05-06 07:08:09\"\n"
    "    End_Timestamp = \"2024-05-06 07:18:09\"\n"
    "    Num_Partitions = 8\n"
    "    Backup_Path = \"repo/i1/sales\"\n"
    "    Checksum = \"crc\"\n"
    "    Status = \"Success\"\n"
    "    Size = \"12\"\n"
    "    Incr_Backup_Id = \"10\"\n"
    "    Type = \"INCREMENTAL\"\n"
    "    Server_Version = \"8.5.1\"\n"
    "    Implementation = \"Original\"\n"
    "    Lockfree_Timestamp = \"77\"\n"
    "    Database_Id = \"db-7\"\n"
    "  }\n"
    "}\n"
    "\n"
    "repository {\n"
    "  id = \"s3://bucket\"\n"
    "\n"
    "  backup {\n"
    "    Backup_Id = \"run-b2--1\"\n"
    "    Cluster_Name = \"prod\"\n"
    "    Cluster_Id = \"c-1\"\n"
    "    Database_Name = \"sales\"\n"
    "    Start_Timestamp = \"2024-05-06 07:08:09\"\n"
    "    End_Timestamp = \"2024-05-06 07:18:09\"\n"
    "    Num_Partitions = 8\n"
    "    Backup_Path = \"repo/b2/sales\"\n"
    "    Checksum = \"crc\"\n"
    "    Status = \"Success\"\n"
    "    Size = \"12\"\n"
    "    Incr_Backup_Id = \"-1\"\n"
    "    Type = \"FULL\"\n"
    "    Server_Version = \"8.5.1\"\n"
    "    Implementation = \"Original\"\n"
    "    Lockfree_Timestamp = \"77\"\n"
    "  }\n"
    "}\n";

// Takes the record by value, so a fresh Record can be adjusted inside an expression.
Backup WithMemory(Backup b, int64_t mb) {
  b.MemoryUsage = mb;
  return b;
}
Backup WithDatabaseID(Backup b, std::string id) {
  b.DatabaseID = std::move(id);
  return b;
}

// One catalogue file in its own in-memory file system, with a logger that keeps what loading
// reports. The log is never cleared, so a test that loads twice sees the lines of both loads.
struct MemFile {
  explicit MemFile(std::string_view text) : fs(base::fs::NewMemFs()) {
    // An Error is true when something failed, hence EXPECT_FALSE. The ASSERT macros return from
    // the function they are in and cannot be used in a constructor.
    EXPECT_FALSE(base::fs::WriteFile(*fs, "/backup-cache.hcl", text, 0640));
  }
  BackupMaps Load() { return LoadBackupsFromDisk(*fs, "/backup-cache.hcl", log); }
  // A failed read gives a text that no test expects, so the comparison fails with a readable
  // value.
  std::string Text() const { return base::fs::ReadFile(*fs, "/backup-cache.hcl").value_or("<missing>"); }
  std::unique_ptr<base::fs::Fs> fs;
  RecordingLogger log;
};

TEST(BackupCacheFile, LoadsTheGoldenFileAndSavesItByteForByte) {
  MemFile f(kGolden);
  BackupMaps maps = f.Load();
  EXPECT_TRUE(f.log.Lines().empty());
  ASSERT_EQ(maps.Full.size(), 2u);
  EXPECT_EQ(maps.Full.at({"file:///backups", "b1"}), WithMemory(testing::Record("b1"), 512));
  EXPECT_EQ(maps.Full.at({"s3://bucket", "b2"}), testing::Record("b2"));
  ASSERT_EQ(maps.Incremental.size(), 1u);
  const IncrementalBackup& i1 = *maps.Incremental.at({"file:///backups", "i1"});
  EXPECT_EQ(i1.LatestID, "10");
  EXPECT_EQ(i1.DatabaseID, "db-7");
  EXPECT_EQ(i1.Versions.at("3"), WithDatabaseID(testing::Record("i1", "3"), "db-7"));
  EXPECT_EQ(i1.Versions.at("10"), WithDatabaseID(testing::Record("i1", "10"), "db-7"));

  // The file is emptied first, so the text compared below can only come from the save. An empty
  // file loads as a catalogue without records and without damage, so the save is allowed to
  // replace it.
  ASSERT_FALSE(base::fs::WriteFile(*f.fs, "/backup-cache.hcl", "", 0640));
  ASSERT_FALSE(SaveBackupsToDisk(*f.fs, "/backup-cache.hcl", maps.Full, maps.Incremental, f.log));
  EXPECT_EQ(f.Text(), kGolden);
}

TEST(BackupCacheFile, SaveAndLoadGiveEqualRecords) {
  // These records sit on the edges of the format: a memory usage of 0, which must not come back as
  // absent, an empty incremental ID, which still means a full backup, and a full backup with a
  // database ID.
  BackupMap full = {{{"s3://a", "b1"}, WithMemory(testing::Record("b1"), 0)},
                    {{"s3://a", "b2"}, testing::Record("b2", "")},
                    {{"azure://c/d", "b3"}, WithDatabaseID(testing::Record("b3"), "x")}};
  // Only version 9 carries a database ID; version 12 is left without one on purpose.
  IncrementalBackupMap incremental = {
      {{"s3://a", "i1"},
       std::make_shared<IncrementalBackup>(
           NewIncrementalBackup(WithDatabaseID(testing::Record("i1", "9"), "d9"), {testing::Record("i1", "12")}))}};
  MemFile f("");
  ASSERT_FALSE(SaveBackupsToDisk(*f.fs, "/backup-cache.hcl", full, incremental, f.log));
  BackupMaps loaded = f.Load();
  EXPECT_EQ(loaded.Full, full);
  ASSERT_EQ(loaded.Incremental.size(), 1u);
  const IncrementalBackup& i1 = *loaded.Incremental.at({"s3://a", "i1"});
  EXPECT_EQ(i1.Versions.at("9"), incremental.at({"s3://a", "i1"})->Versions.at("9"));
  // Version 12 comes back without a database ID, so loading does not copy the ID of the group to
  // its versions.
  EXPECT_EQ(i1.Versions.at("12"), testing::Record("i1", "12"));
  EXPECT_EQ(i1.LatestID, "12");

  MemFile empty("");
  ASSERT_FALSE(SaveBackupsToDisk(*empty.fs, "/backup-cache.hcl", {}, {}, empty.log));
  EXPECT_EQ(empty.Text(), "version = 1\n\n") << "no repository block without records";
}

// Wraps one backup in a repository block of its own. Tests join several of these with the same ID,
// which works because the loader groups by the ID and not by the block. Doubled braces are literal
// braces in the format string.
std::string Block(std::string_view repository, std::string_view backup_keys) {
  return fmt::format("repository {{\n  id = \"{}\"\n  backup {{\n{}  }}\n}}\n", repository,
                     backup_keys);
}
// Gives the keys of one backup except its times and size, which the caller adds through `more`, so
// that a test can leave them out or spoil them. The name appears in the path as well as in
// Backup_Id, because the maps are keyed by GetName.
std::string Keys(std::string_view name, std::string_view incr, std::string_view more = "") {
  return fmt::format(
      "    Backup_Id = \"{0}\"\n    Cluster_Id = \"c\"\n    Database_Name = \"db\"\n"
      "    Backup_Path = \"r/{0}/db\"\n    Incr_Backup_Id = \"{1}\"\n{2}",
      name, incr, more);
}
// Valid times and size, for blocks that should convert or should fail only on a later field.
const std::string kTimes =
    "    Start_Timestamp = \"2024-01-02 03:04:05\"\n    End_Timestamp = \"2024-01-02 03:04:06\"\n"
    "    Size = \"5\"\n";

// Conversion stops at the first bad field, in the order size, start, end, lock-free time. Each
// case therefore supplies good values for the fields before the one it tests: the lock-free case
// needs all of kTimes, while the size cases need no timestamps.
TEST(BackupCacheFile, BadRecordsAreSkipped) {
  struct Case {
    std::string more, log;
  } cases[] = {
      {"    Size = \"12MB\"\n", "failed to parse \"12MB\" as SizeInMB"},
      {"    Size = \"-1\"\n", "failed to parse \"-1\" as SizeInMB"},
      {"    Size = \"1\"\n    Start_Timestamp = \"2024-01-02T03:04:05Z\"\n",
       "failed to parse \"2024-01-02T03:04:05Z\" as StartTimestamp"},
      {"    Size = \"1\"\n    Start_Timestamp = \"2024-01-02 03:04:05\"\n",
       "failed to parse \"\" as EndTimestamp"},
      {kTimes + "    Lockfree_Timestamp = \"soon\"\n",
       "failed to parse \"soon\" as LockfreeTimestamp"},
  };
  // The good block comes first and the bad one second, both in one repository; the good record
  // must survive and only the bad one may be reported.
  for (const Case& c : cases) {
    MemFile f("version = 1\n" + Block("s3://a", Keys("good", "-1", kTimes)) +
              Block("s3://a", Keys("bad", "-1", c.more)));
    BackupMaps maps = f.Load();
    ASSERT_EQ(maps.Full.size(), 1u) << c.log;
    EXPECT_EQ(maps.Full.begin()->first.BackupName, "good");
    EXPECT_EQ(maps.Full.begin()->second.LockfreeTimestamp, 0u) << "an absent timestamp is 0";
    // The same cause appears twice, bare in the log and with the repository and backup named in
    // Damage.Entries. Damage.File stays unset because the file as a whole was readable.
    EXPECT_EQ(f.log.Lines(), (Lines{{1, "failed to parse backup cache record: " + c.log}}));
    EXPECT_FALSE(maps.Damage.File);
    EXPECT_EQ(maps.Damage.Entries, std::vector<std::string>{"repository s3://a: backup bad: " + c.log});
  }
}

TEST(BackupCacheFile, GroupsIncrementalVersionsAndKeepsTheLastFullRecord) {
  // Two rules in one file: the blocks named i form one backup per repository, and the blocks named
  // f collide on one key. The incremental IDs "-1" and "" both mean a full backup, so the second f
  // replaces the first.
  MemFile f(Block("s3://a", Keys("i", "3", kTimes + "    Database_Id = \"first\"\n")) +
            Block("s3://a", Keys("i", "5", kTimes + "    Database_Id = \"second\"\n")) +
            Block("s3://b", Keys("i", "4", kTimes)) +
            Block("s3://a", Keys("f", "-1", kTimes + "    Status = \"old\"\n")) +
            Block("s3://a", Keys("f", "", kTimes + "    Status = \"new\"\n")));
  BackupMaps maps = f.Load();
  ASSERT_EQ(maps.Incremental.size(), 2u);
  const IncrementalBackup& a = *maps.Incremental.at({"s3://a", "i"});
  EXPECT_EQ(a.Versions.size(), 2u);
  EXPECT_EQ(a.LatestID, "5");
  EXPECT_EQ(a.DatabaseID, "first") << "the group's values come from its first block";
  EXPECT_EQ(maps.Incremental.at({"s3://b", "i"})->LatestID, "4");
  ASSERT_EQ(maps.Full.size(), 1u);
  EXPECT_EQ(maps.Full.at({"s3://a", "f"}).Status, "new");
}

// Separates a missing file, which is logged but is not damage, from one that exists and cannot be
// decoded, which is both. All cases must still give usable, empty catalogues.
TEST(BackupCacheFile, UnreadableFilesGiveEmptyCatalogues) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::string path, log, damage;    // damage: "" for none
  } cases[] = {
      {std::nullopt, "/backup-cache.hcl",
       "Could not load backup cache from /backup-cache.hcl: could not read file "
       "/backup-cache.hcl: ", ""},
      {std::nullopt, "", "Could not load backup cache from : could not read file : ", ""},
      {"repository {\n", "/backup-cache.hcl",
       "Could not load backup cache from /backup-cache.hcl: invalid HCL: At ",
       "backup catalogue /backup-cache.hcl cannot be read: invalid HCL: At "},
      {"repository = 3\n", "/backup-cache.hcl",
       "Could not load backup cache from /backup-cache.hcl: At 1:14: repository",
       "backup catalogue /backup-cache.hcl cannot be read: At 1:14: repository"},
  };
  for (const Case& c : cases) {
    auto fs = base::fs::NewMemFs();
    if (c.text) {
      ASSERT_FALSE(base::fs::WriteFile(*fs, "/backup-cache.hcl", *c.text, 0640));
    }
    RecordingLogger log;
    BackupCaches caches = LoadBackupCacheFromDisk(*fs, c.path, log);
    EXPECT_TRUE(caches.Full->Backups.empty());
    EXPECT_TRUE(caches.Incremental->Backups.empty());
    // Exactly one line is expected, so a failed load must not go on to log anything about records.
    ASSERT_EQ(log.Lines().size(), 1u) << c.log;
    EXPECT_EQ(log.Lines()[0].first, 1);
    EXPECT_EQ(log.Lines()[0].second.substr(0, c.log.size()), c.log) << log.Lines()[0].second;
    EXPECT_TRUE(caches.Damage.Entries.empty());
    if (c.damage.empty()) {
      EXPECT_FALSE(caches.Damage.File) << caches.Damage.File.Message();
    } else {
      ASSERT_TRUE(caches.Damage.File) << c.damage;
      EXPECT_EQ(caches.Damage.File.Message().substr(0, c.damage.size()), c.damage);
    }
  }
}

// The first case is damaged as a whole and the second in a single entry; either is enough to
// refuse the save.
TEST(BackupCacheFile, ADamagedFileIsNeverOverwritten) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"repository {\n",
       "backup catalogue /backup-cache.hcl is damaged and is not overwritten: backup catalogue "
       "/backup-cache.hcl cannot be read: invalid HCL: At "},
      {"version = 1\n" + Block("s3://a", Keys("bad", "-1", "    Size = \"x\"\n")),
       "backup catalogue /backup-cache.hcl is damaged and is not overwritten: 1 unreadable "
       "entries: repository s3://a: backup bad: failed to parse \"x\" as SizeInMB"},
  };
  for (const Case& c : cases) {
    MemFile f(c.text);
    // The record being saved has nothing to do with the damaged entry. The save is refused all the
    // same, since writing the new file would lose that entry.
    base::core::Error err =
        SaveBackupsToDisk(*f.fs, "/backup-cache.hcl", {{{"s3://a", "f"}, testing::Record("f")}}, {}, f.log);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << err.Message();
    // The old text must still be there byte for byte, not merely a file that loads the same way.
    EXPECT_EQ(f.Text(), c.text);
  }
}

// The version header does not select a format here: a missing one, 0 and 3 are all read as version
// 1, without a log line or damage.
TEST(BackupCacheFile, VersionsOtherThanOneReadAsOne) {
  for (std::string header : {"", "version = 0\n", "version = 3\n"}) {
    MemFile f(header + Block("s3://a", Keys("f", "-1", kTimes)));
    BackupCaches caches = LoadBackupCacheFromDisk(*f.fs, "/backup-cache.hcl", f.log);
    EXPECT_EQ(caches.Full->Backups.size(), 1u) << header;
    // Loaded records are not changes, so a catalogue starts with an empty Added even though
    // Backups is filled.
    EXPECT_TRUE(caches.Full->Added.empty());
    EXPECT_TRUE(f.log.Lines().empty());
  }
}

TEST(BackupCacheFile, AFailedSaveLeavesTheFileAndReportsTheError) {
  tests::support::TempDir dir;
  auto os = base::fs::NewOsFs();
  base::io::NoOp quiet;
  // The directory does not exist. The load inside the save sees a missing file, which is no
  // damage, so the error has to come from the write itself.
  base::core::Error err =
      SaveBackupsToDisk(*os, dir / "missing/backup-cache.hcl", {{{"s3://a", "f"}, testing::Record("f")}}, {}, quiet);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();

  const std::string path = dir / "backup-cache.hcl";
  ASSERT_FALSE(SaveBackupsToDisk(*os, path, {{{"s3://a", "f"}, Record("f")}}, {}, quiet));
  auto info = os->Stat(path);
  ASSERT_TRUE(info.ok());
  // A newly created catalogue is readable by its group and closed to others.
  EXPECT_EQ(info->Perm(), 0640u);
}

// One process's rounds of the repository's locked read-merge-write: each adds
// one backup of its own.
bool AddUnderLock(const std::string& path, int process, int rounds) {
  auto fs = base::fs::NewOsFs();
  base::io::NoOp quiet;
  for (int i = 0; i < rounds; ++i) {
    // The lock is taken before the load and kept until the save is done. If it covered only the
    // save, two processes could load the same state and the later save would drop the backup of
    // the earlier one.
    auto lock = LockBackupCacheFile(*fs, path);
    if (!lock.ok()) return false;
    BackupMaps maps = LoadBackupsFromDisk(*fs, path, quiet);
    // Process and round make the name unique, for example p2-7, so no process can overwrite the
    // backup of another and a missing name means a lost update.
    Backup b = testing::Record(fmt::format("p{}-{}", process, i));
    maps.Full[{"file:///shared", b.GetName()}] = b;
    if (SaveBackupsToDisk(*fs, path, maps.Full, maps.Incremental, quiet)) return false;
    // Released in each round, so the processes take turns instead of one doing all its rounds in a
    // single hold.
    if (lock->Release()) return false;
  }
  return true;
}

TEST(BackupCacheFile, ProcessesHoldingTheLockKeepEachOthersBackups) {
  tests::support::TempDir dir;
  const std::string path = dir / "backup-cache.hcl";
  EXPECT_EQ(BackupCacheLockPath(path), path + ".lock");
  constexpr int kProcesses = 4;
  constexpr int kRounds = 15;
  // Separate processes are used because the lock has to work between processes, each with its own
  // file system object and its own maps.
  ASSERT_TRUE(tests::support::RunInProcesses(kProcesses, [&](int p) { return AddUnderLock(path, p, kRounds); }));
  auto os = base::fs::NewOsFs();
  RecordingLogger log;
  BackupMaps maps = LoadBackupsFromDisk(*os, path, log);
  // Four processes with 15 rounds each must leave 60 backups; the loop below then shows which ones
  // are missing if the count is short.
  EXPECT_EQ(maps.Full.size(), static_cast<size_t>(kProcesses * kRounds));
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(maps.Full.contains({"file:///shared", fmt::format("p{}-{}", p, i)}));
    }
  }
  // An empty log also shows that the last load skipped no record, so the count is not hiding a
  // damaged block.
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace traskel::model::backup::backup_cache
