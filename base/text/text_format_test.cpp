/*
 * Checks the text helpers against expected strings written out in full, mostly from tables. The
 * cases sit where the output changes form: the list lengths, the borders between byte units, and
 * the counts around one.
 */
#include "base/text/text_format.h"

#include <gtest/gtest.h>

namespace traskel::base::text {
namespace {

TEST(ListElements, EnglishList) {
  struct Case {
    std::vector<std::string> items;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a and b"},
      {{"a", "b", "c"}, "a, b, and c"},
      {{"a", "b", "c", "d"}, "a, b, c, and d"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListElements(c.items), c.want);
}

TEST(OnePerLine, EveryItemEndsWithLineFeed) {
  EXPECT_EQ(OnePerLine({}), "");
  EXPECT_EQ(OnePerLine({"a"}), "a\n");
  // The empty item still gets its own line feed.
  EXPECT_EQ(OnePerLine({"a", "", "c"}), "a\n\nc\n");
}

TEST(FormatBytes, StepsOf1024) {
  constexpr uint64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  struct Case {
    uint64_t bytes;
    std::string want;
  };
  // The unit is chosen before rounding, so 1048575 / 1024 = 1023.999 stays in KB and prints as
  // 1024.00. UINT64_MAX rounds to 2^64 as a double, and 2^64 / 2^40 = 16777216.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {kMB - 1, "1024.00 KB"},  // two decimals, rounded
      {kMB, "1.00 MB"},
      {5 * kMB + kMB / 4, "5.25 MB"},
      {kGB, "1.00 GB"},
      {kTB, "1.00 TB"},
      {2048 * kTB, "2048.00 TB"},
      {UINT64_MAX, "16777216.00 TB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatBytes(c.bytes), c.want);
  }
}

TEST(Transform, AppliesInOrder) {
  EXPECT_EQ(Transform({"a", "b"}, [](const std::string& s) { return s + s; }),
            (std::vector<std::string>{"aa", "bb"}));
  EXPECT_TRUE(Transform({}, [](const std::string& s) { return s; }).empty());
}

TEST(LowerAndTrimSpace, ByteByByte) {
  EXPECT_EQ(Lower("Quarnel DB 8.1-RC"), "quarnel db 8.1-rc");
  EXPECT_EQ(Lower(""), "");
  // The letter after a hex escape must not be a hex digit, or it would become part of the escape;
  // t here and x below are not.
  EXPECT_EQ(Lower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // UTF-8 bytes stay as they are
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // ASCII white space only
}

TEST(Pluralize, OnlyOneIsSingular) {
  struct Case {
    long long count;
    std::string want;
  };
  // -1 and 11 show that neither the magnitude nor the last digit makes a singular.
  for (const Case& c : std::vector<Case>{{1, "host"}, {0, "hosts"}, {2, "hosts"}, {-1, "hosts"}, {11, "hosts"}}) {
    EXPECT_EQ(Pluralize("host", c.count), c.want) << c.count;
  }
}

}  // namespace
}  // namespace traskel::base::text
