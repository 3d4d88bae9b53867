/*
 * Feeds ParseStatusAbbrev tables of literal texts and compares the returned letter or the exact
 * error message. One test covers texts that parse, the other those that are refused.
 */
#include "fleet/pkg/dpkg/status.h"

#include <gtest/gtest.h>

namespace traskel::fleet::pkg::dpkg {
namespace {

TEST(ParseStatusAbbrev, ReadsTheSecondLetterInTheTablesCase) {
  struct Case {
    std::string_view text;
    Status want;
  };
  // "iu" and "iU" both give 'U', while "iT" gives 't': the result takes the case of kAllStatuses,
  // not of the input. In "uwR" the third letter is ignored.
  for (const Case& c : {Case{"ii ", 'i'}, Case{"rc", 'c'}, Case{"iU", 'U'}, Case{"iu", 'U'},
                        Case{"ih", 'H'}, Case{"iT", 't'}, Case{"uwR", 'W'}}) {
    auto status = ParseStatusAbbrev(c.text);
    ASSERT_TRUE(status.ok()) << c.text << ": " << status.error().Message();
    EXPECT_EQ(*status, c.want) << c.text;
  }
}

TEST(ParseStatusAbbrev, RefusesShortTextsAndUnknownLetters) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  for (const Case& c : {Case{"", "cannot parse abbreviated status: "},
                        Case{"i", "cannot parse abbreviated status: i"},
                        Case{"ix", "unrecognized status component: x"},
                        Case{"i ", "unrecognized status component:  "}}) {
    auto status = ParseStatusAbbrev(c.text);
    ASSERT_FALSE(status.ok()) << c.text;
    EXPECT_EQ(status.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace traskel::fleet::pkg::dpkg
