/*
 * Tests the making of UUIDs, the strict parser and the looser text forms. The strict cases pin
 * which texts ParseUUID takes; the later ones give ParseUUIDText one UUID in several forms and
 * expect either its canonical text or an exact error message.
 */
#include "base/crypto/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace traskel::base::crypto {
namespace {

TEST(UUID, NewOnesAreVersion4AndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUID4();
    // The pattern fixes the version digit at 4 and the variant digit to 8, 9, a or b, which is
    // what the two masks in NewUUID4 leave.
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    std::optional<UUID> parsed = ParseUUID(id);
    ASSERT_TRUE(parsed.has_value()) << id;
    EXPECT_EQ(FormatUUID(*parsed), id);
    seen.insert(id);
  }
  // A set drops duplicates, so 200 entries mean that no two of the UUIDs were equal.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UUID, Parse) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The refused texts lack the dashes, are one digit short or long, have an underscore for the
  // last dash, end in a non-digit, stand in braces or are empty. The undashed and braced ones are
  // valid for ParseUUIDText.
  for (const Case& c : std::vector<Case>{
           {"123e4567-e89b-12d3-a456-426614174000", true},
           {"123E4567-E89B-12D3-A456-426614174000", true},
           {"00000000-0000-0000-0000-000000000000", true},
           {"123e4567e89b12d3a456426614174000", false},
           {"123e4567-e89b-12d3-a456-42661417400", false},
           {"123e4567-e89b-12d3-a456-4266141740000", false},
           {"123e4567-e89b-12d3-a456_426614174000", false},
           {"123e4567-e89b-12d3-a456-42661417400g", false},
           {"{123e4567-e89b-12d3-a456-426614174000}", false},
           {"", false},
       }) {
    EXPECT_EQ(ParseUUID(c.text).has_value(), c.ok) << c.text;
  }
  // Only the bytes are kept, so the letter case of the input is lost and lowercase comes out.
  EXPECT_EQ(FormatUUID(*ParseUUID("123E4567-E89B-12D3-A456-426614174000")), "123e4567-e89b-12d3-a456-426614174000");
}

}  // namespace
}  // namespace traskel::base::crypto

namespace traskel::base::crypto {
namespace {

TEST(UUID, TextFormsAndTheirErrors) {
  const std::string canonical = "123e4567-e89b-12d3-a456-426614174000";
  struct Case {
    std::string text;
    std::string error;  // empty: parses to `canonical`
  };
  // Length is judged before content: the 39-character text is refused for its length despite its
  // braces, while a bad digit in 32 or 36 characters is a format error.
  for (const Case& c : std::vector<Case>{
           {canonical, ""},
           {"123E4567-E89B-12D3-A456-426614174000", ""},
           {"123e4567e89b12d3a456426614174000", ""},
           {"{123e4567-e89b-12d3-a456-426614174000}", ""},
           {"(123e4567-e89b-12d3-a456-426614174000)", ""},
           {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", ""},
           {"URN:UUID:123e4567-e89b-12d3-a456-426614174000", ""},
           {"", "invalid UUID length: 0"},
           {"123e4567", "invalid UUID length: 8"},
           {"urx:uuid:123e4567-e89b-12d3-a456-426614174000", "invalid urn prefix: \"urx:uuid:\""},
           {"123e4567+e89b-12d3-a456-426614174000", "invalid UUID format"},
           {"123e4567-e89b-12d3-a456-42661417400g", "invalid UUID format"},
           {"123e4567e89b12d3a45642661417400z", "invalid UUID format"},
           {"{123e4567e89b12d3a456426614174000-----}", "invalid UUID length: 39"},
       }) {
    SCOPED_TRACE(c.text);
    auto got = ParseUUIDText(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(FormatUUID(*got), canonical);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace traskel::base::crypto
