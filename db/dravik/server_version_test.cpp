/*
 * Tries versions on both sides of a 7.1.0 minimum, and the whole message for unreadable text.
 */
#include "db/dravik/server_version.h"

#include <gtest/gtest.h>

namespace traskel::db::dravik {
namespace {

TEST(IsVersionLessThanTest, AgainstAMinimum) {
  const base::text::SemVer min{7, 1, 0};
  // The fallback is the wrong answer in each of these checks, so a version that fails to parse
  // fails the check too.
  EXPECT_FALSE(IsVersionLessThan("7.1.0", min).value_or(true));
  EXPECT_FALSE(IsVersionLessThan("7.1.0+20240101", min).value_or(true));
  EXPECT_FALSE(IsVersionLessThan("7.3.2", min).value_or(true));
  // A pre-release ranks below its release, whereas build metadata after a plus sign leaves the
  // rank unchanged.
  EXPECT_TRUE(IsVersionLessThan("7.1.0-rc1", min).value_or(false));
  EXPECT_TRUE(IsVersionLessThan("7.0.9", min).value_or(false));
  auto bad = IsVersionLessThan("seven", min);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "Could not parse the server version: invalid semantic version \"seven\": expected major.minor.patch");
}

}  // namespace
}  // namespace traskel::db::dravik
