/*
 * Checks that the two in-memory catalogues keep Backups, Added and Removed in step while backups
 * are added, removed, listed and extended with versions. Most tests walk one catalogue through
 * several changes, so each expectation depends on the steps before it. Maps are compared as sorted
 * key lists; for incremental backups the tests also check which maps share one object and which
 * hold a separate one. Records come from Record, whose path carries the backup name that the
 * expected keys show.
 */
#include "model/backup/backup_cache/backup_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model/backup/backup_cache/backup_cache_testing.h"

namespace traskel::model::backup::backup_cache {
namespace {

using testing::Record;
using testing::RecordingLogger;

// Turns the map's keys into sorted "repository|name" strings, because an unordered_map yields them
// in no fixed order and a direct comparison would be unstable.
std::vector<std::string> Keys(const BackupMap& m) {
  std::vector<std::string> out;
  for (const auto& [key, b] : m) out.push_back(key.RepositoryID + "|" + key.BackupName);
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> Keys(const IncrementalBackupMap& m) {
  std::vector<std::string> out;
  for (const auto& [key, b] : m) out.push_back(key.RepositoryID + "|" + key.BackupName);
  std::sort(out.begin(), out.end());
  return out;
}
using Names = std::vector<std::string>;

TEST(BackupCache, ChangeSets) {
  BackupCache cache;
  cache.Add("s3://a", {testing::Record("b1"), testing::Record("b2")});
  // The parentheses stop the comma inside the braces from splitting the macro's arguments; a list
  // of one name needs none.
  EXPECT_EQ(Keys(cache.Backups), (Names{"s3://a|b1", "s3://a|b2"}));
  EXPECT_EQ(Keys(cache.Added), (Names{"s3://a|b1", "s3://a|b2"}));

  // Remove after Add leaves the key only in Removed.
  ASSERT_FALSE(cache.Remove("s3://a", Record("b1")));
  EXPECT_EQ(Keys(cache.Backups), Names{"s3://a|b2"});
  EXPECT_EQ(Keys(cache.Added), Names{"s3://a|b2"});
  EXPECT_EQ(Keys(cache.Removed), Names{"s3://a|b1"});

  // Add after Remove takes it out of Removed again.
  cache.Add("s3://a", {testing::Record("b1")});
  EXPECT_EQ(Keys(cache.Backups), (Names{"s3://a|b1", "s3://a|b2"}));
  EXPECT_EQ(Keys(cache.Added), (Names{"s3://a|b1", "s3://a|b2"}));
  EXPECT_TRUE(cache.Removed.empty());

  base::core::Error err = cache.Remove("s3://b", testing::Record("b1"));
  EXPECT_EQ(err.Message(), "backup repo/b1/sales doesn't exist in s3://b");
  EXPECT_EQ(Keys(cache.Backups), (Names{"s3://a|b1", "s3://a|b2"}));
  EXPECT_TRUE(cache.Removed.empty());
}

TEST(BackupCache, RemoveAllTakesExactlyOneRepository) {
  BackupCache cache(BackupMap{{{"s3://a", "x"}, testing::Record("x")},
                              {{"s3://a/b", "y"}, testing::Record("y")},
                              {{"s3://ab", "z"}, testing::Record("z")}});
  cache.Add("s3://a", {testing::Record("w")});
  cache.RemoveAll("s3://a");
  EXPECT_EQ(Keys(cache.Backups), (Names{"s3://a/b|y", "s3://ab|z"}));
  EXPECT_EQ(Keys(cache.Removed), (Names{"s3://a|w", "s3://a|x"}));
  EXPECT_TRUE(cache.Added.empty());
}

TEST(BackupCache, ListAndGet) {
  BackupCache cache(BackupMap{{{"s3://a", "x"}, testing::Record("x")}, {{"s3://b", "y"}, testing::Record("y")}});
  EXPECT_EQ(cache.List("s3://a"), std::vector<Backup>{testing::Record("x")});
  EXPECT_TRUE(cache.List("s3://c").empty());
  auto got = cache.Get("s3://b", "y");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, testing::Record("y"));
  auto missing = cache.Get("s3://a", "y");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "backup \"y\" does not exist in cache for repository \"s3://a\"");
}

// Builds a backup from the first ID and passes the rest as further versions, so `ids` must not be
// empty: {"1", "2"} gives one backup with two versions.
IncrementalBackupPtr Incremental(const std::string& name, std::vector<std::string> ids) {
  std::vector<Backup> more;
  for (size_t i = 1; i < ids.size(); ++i) more.push_back(testing::Record(name, ids[i]));
  return std::make_shared<IncrementalBackup>(NewIncrementalBackup(testing::Record(name, ids[0]), more));
}

TEST(IncrementalBackupCache, ChangeSets) {
  IncrementalBackupCache cache;
  cache.Add("s3://a", {Incremental("i1", {"1"}), Incremental("i2", {"1", "2"})});
  EXPECT_EQ(Keys(cache.Backups), (Names{"s3://a|i1", "s3://a|i2"}));
  // Comparing shared pointers compares addresses, so this holds only when both maps point to the
  // same object, not to equal copies.
  EXPECT_EQ(cache.Backups.at({"s3://a", "i2"}), cache.Added.at({"s3://a", "i2"}))
      << "one shared backup in both maps";

  // The argument is a freshly built object, so the entry is found by repository and name, not by
  // pointer.
  ASSERT_FALSE(cache.Remove("s3://a", *Incremental("i1", {"1"})));
  EXPECT_EQ(Keys(cache.Backups), Names{"s3://a|i2"});
  EXPECT_EQ(Keys(cache.Added), Names{"s3://a|i2"});
  EXPECT_EQ(Keys(cache.Removed), Names{"s3://a|i1"});
  // The backup comes back with version 4 instead of 1, and still leaves Removed: the key decides,
  // not the versions.
  cache.Add("s3://a", {Incremental("i1", {"4"})});
  EXPECT_TRUE(cache.Removed.empty());

  base::core::Error err = cache.Remove("s3://a", *Incremental("nope", {"1"}));
  EXPECT_EQ(err.Message(), "backup \"nope\" doesn't exist in \"s3://a\"");

  cache.Add("s3://a/b", {Incremental("i3", {"1"})});
  cache.RemoveAll("s3://a");
  EXPECT_EQ(Keys(cache.Backups), Names{"s3://a/b|i3"});
  EXPECT_EQ(Keys(cache.Added), Names{"s3://a/b|i3"});
  EXPECT_EQ(Keys(cache.Removed), (Names{"s3://a|i1", "s3://a|i2"}));
}

TEST(IncrementalBackupCache, ListsAreCopiesAndVersionsAreFlat) {
  IncrementalBackupCache cache;
  cache.Add("s3://a", {Incremental("i1", {"1", "2"}), Incremental("i2", {"5"})});
  cache.Add("s3://b", {Incremental("i3", {"1"})});
  std::vector<IncrementalBackup> listed = cache.List("s3://a");
  ASSERT_EQ(listed.size(), 2u);
  // Which backup comes first is not fixed, but either way the next count would fall from 3 to 1 or
  // 2 if the list shared its versions with the catalogue.
  listed[0].Versions.clear();
  EXPECT_EQ(cache.ListVersions("s3://a").size(), 3u) << "changing a listed copy changes nothing";
  std::vector<std::string> ids;
  for (const Backup& b : cache.ListVersions("s3://b")) ids.push_back(b.IncrBackupID);
  EXPECT_EQ(ids, Names{"1"});
  EXPECT_TRUE(cache.ListVersions("s3://c").empty());
}

TEST(IncrementalBackupCache, AddVersion) {
  // The test keeps this pointer and the catalogue holds the same object, so changes made by
  // AddVersion are visible through it.
  IncrementalBackupPtr loaded = Incremental("i1", {"3", "5"});
  // Record leaves DatabaseID unset, so the db-7 expected on version 6 can only have come from the
  // backup.
  loaded->DatabaseID = "db-7";
  IncrementalBackupCache cache(IncrementalBackupMap{{{"s3://a", "i1"}, loaded}});
  RecordingLogger log;

  cache.AddVersion(log, "s3://a", testing::Record("i1", "6"));
  EXPECT_EQ(loaded->LatestID, "6");
  EXPECT_EQ(loaded->Versions.at("6").DatabaseID, "db-7") << "the catalogue's DatabaseID";
  ASSERT_EQ(Keys(cache.Added), Names{"s3://a|i1"});
  IncrementalBackupPtr added = cache.Added.at({"s3://a", "i1"});
  EXPECT_NE(added, loaded) << "the change set holds the new version alone";
  EXPECT_EQ(added->Versions.size(), 1u);
  EXPECT_TRUE(log.Lines().empty());

  // Version 3 is already held, so it is replaced and logged. LatestID stays 6, and the entry in
  // Added grows from version 6 alone to versions 6 and 3.
  Backup again = testing::Record("i1", "3");
  again.Status = "redone";
  cache.AddVersion(log, "s3://a", again);
  EXPECT_EQ(loaded->Versions.at("3").Status, "redone");
  EXPECT_EQ(loaded->LatestID, "6");
  EXPECT_EQ(added->Versions.size(), 2u) << "later versions join the change set's entry";
  EXPECT_EQ(log.Lines(),
            (std::vector<std::pair<int, std::string>>{
                {3,
                 "\"i1\" with incremental id \"3\" already exists in cache. Overriding the "
                 "cache content"}}));
  EXPECT_TRUE(cache.Removed.empty());
}

TEST(IncrementalBackupCache, AddVersionOfAnUnknownBackupStartsIt) {
  IncrementalBackupCache cache;
  RecordingLogger log;
  cache.AddVersion(log, "s3://a", testing::Record("new", "2"));
  ASSERT_EQ(Keys(cache.Backups), Names{"s3://a|new"});
  EXPECT_EQ(Keys(cache.Added), Names{"s3://a|new"});
  EXPECT_EQ(cache.Backups.at({"s3://a", "new"})->LatestID, "2");
}

}  // namespace
}  // namespace traskel::model::backup::backup_cache
