/*
 * These tests fix the parser's accepted form, the exact wording of its errors, and the ranking of
 * versions. The ranking test feeds parsed versions to the comparison, so it also depends on the
 * parser accepting each listed text.
 */
#include "base/text/semver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace traskel::base::text {
namespace {

TEST(ParseSemVerTest, FormsAndFaults) {
  auto v = ParseSemVer("7.1.0-rc.1+build.5");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 7u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->prerelease, "rc.1");
  EXPECT_EQ(v->build, "build.5");
  EXPECT_EQ(v->String(), "7.1.0-rc.1+build.5");
  struct Bad {
    std::string text, why;
  };
  // "7.1.0-" and "7.1.0+" fail because a separator with nothing after it yields one empty
  // identifier; it does not count as an absent part.
  for (const Bad& b : std::vector<Bad>{{"", "empty version"},
                                       {"7.1", "expected major.minor.patch"},
                                       {"7.1.0.1", "expected major.minor.patch"},
                                       {"07.1.0", "leading zero in major version"},
                                       {"7.x.0", "minor version is not a number"},
                                       {"7.1.0-", "invalid pre-release part"},
                                       {"7.1.0-01", "leading zero in a numeric pre-release identifier"},
                                       {"7.1.0+", "invalid build part"},
                                       {"v7.1.0", "major version is not a number"},
                                       {"99999999999999999999.0.0", "major version out of range"}}) {
    auto got = ParseSemVer(b.text);
    ASSERT_FALSE(got.ok()) << b.text;
    EXPECT_EQ(got.error().Message(), "invalid semantic version \"" + b.text + "\": " + b.why);
  }
}

TEST(CompareSemVerTest, Precedence) {
  // Each version ranks below the next (the order of the versioning rules' own example).
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                                              "1.0.1", "1.2.0", "1.10.0", "2.0.0"};
  // Each neighbouring pair is compared in both directions, so a wrong sign shows up either way.
  // "beta.2" before "beta.11" and "1.2.0" before "1.10.0" would fail under plain text order, and
  // "alpha.1" before "alpha.beta" needs numeric identifiers to rank below the others.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = ParseSemVer(ascending[i]);
    auto b = ParseSemVer(ascending[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_LT(CompareSemVer(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(CompareSemVer(*b, *a), 0);
  }
  EXPECT_EQ(CompareSemVer(*ParseSemVer("7.1.0+a"), *ParseSemVer("7.1.0+b")), 0);  // build parts ignored
}

}  // namespace
}  // namespace traskel::base::text
