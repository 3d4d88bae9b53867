#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "programs/admin/backup/backup_internal.h"

namespace traskel::programs::admin::backup {
namespace {

using model::backup::backup_type::BackupType;
using ::testing::MatchesRegex;

std::string Stamp() {
  return fmt::format("{:%Y-%m-%dT%H%M%S}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Incremental backups keep one name for every version; full and split ones
// get a new name each time, in a form that sorts by time.
TEST(BackupName, IncrementalNamesAreStableAndOthersAreNewEachTime) {
  EXPECT_EQ(getBackupName("db1", "c9", "week_1", BackupType::Init), "db1_week_1");
  EXPECT_EQ(getBackupName("db1", "c9", "week_1", BackupType::Differential), "db1_week_1");

  for (BackupType type : {BackupType(BackupType::Full), BackupType(BackupType::Split)}) {
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
      const std::string before = Stamp();
      const std::string name = getBackupName("sales-eu", "1234", "", type);
      const std::string after = Stamp();
      ASSERT_THAT(name, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{6}-[0-9a-f]{5}-1234-sales-eu")) << name;
      const std::string time = name.substr(0, 17);
      EXPECT_LE(before, time);
      EXPECT_LE(time, after);
      names.insert(name);
    }
    // The salted digest tells apart backups of one database made within
    // one second.
    EXPECT_GT(names.size(), 15u) << type.String();
  }
}

}  // namespace
}  // namespace traskel::programs::admin::backup
