/*
 * Checks the extraction of named groups, the masking of addresses, the removal of "secure" lines
 * and the parsing of query strings into a map. The tests compare whole outputs, so text that must
 * stay is checked along with text that must go.
 */
#include "base/text/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/text/urlquery.h"

namespace traskel::base::text {
namespace {

using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(FindCapturingGroupTest, NamedGroups) {
  // The last two groups are optional, so the pattern can match as a whole while one of them takes
  // no part. In "x a=12;z" the match starts at "a", because no "=" follows the "x".
  RE2 re(R"((?P<key>\w+)=(?P<value>\d+)?(?P<rest>;.*)?)");
  EXPECT_EQ(FindCapturingGroup("x a=12;z", "key", re), "a");
  EXPECT_EQ(FindCapturingGroup("x a=12;z", "value", re), "12");
  EXPECT_EQ(FindCapturingGroup("a=", "value", re), "") << "group not in the match";
  EXPECT_EQ(FindCapturingGroup("a=1", "nosuch", re), "");
  EXPECT_EQ(FindCapturingGroup("---", "key", re), "") << "no match";
  RE2 flags(R"((?i)version (?P<v>[\d.]+))");
  EXPECT_EQ(FindCapturingGroup("VERSION 7.3.1", "v", flags), "7.3.1");
}

TEST(MaskAddressesInFileTest, IPsAndMACs) {
  struct Case {
    std::string in, want;
  };
  // In "1.2.3.4.5" the first four numbers are masked and ".5" is too short to match again. Three
  // numbers, as in "1.2.3", are not an address.
  for (const Case& c : std::vector<Case>{
           {"host 10.1.2.3 up", "host [**Masked IP**] up"},
           {"mac 00:1A:2b:3c:4D:5e.", "mac [**Masked MAC Address**]."},
           {"cisco 0011.22aa.bbCC", "cisco [**Masked MAC Address**]"},
           {"dash 00-1a-2b-3c-4d-5e", "dash [**Masked MAC Address**]"},
           {"1.2.3.4.5", "[**Masked IP**].5"},
           {"999.999.999.999 and version 7.3.12.1", "[**Masked IP**] and version [**Masked IP**]"},
           {"v7.3.12.1", "v7.3.12.1"},  // no word boundary before the 7
           {"no 1.2.3 here", "no 1.2.3 here"},
       }) {
    EXPECT_EQ(MaskAddressesInFile(c.in), c.want) << c.in;
  }
}

TEST(RemoveSecureKeyTest, DropsOnlySecureLines) {
  EXPECT_EQ(RemoveSecureKey("a = 1\nsecure = xyz\nb = 2\n"), "a = 1\nb = 2\n");
  // "insecure" does not begin with the key, and in "secure_x" an underscore stands where only
  // blanks or "=" may follow. The third line goes with its indentation, its "\r\n" and the empty
  // line after it.
  EXPECT_EQ(RemoveSecureKey("insecure = 1\nsecure_x = 2\n  secure=3\r\n\nc = 4"),
            "insecure = 1\nsecure_x = 2\nc = 4");
  // The last line needs no line feed to be removed, because $ also matches at the end of the text.
  EXPECT_EQ(RemoveSecureKey("secure = \"k\""), "");
}

TEST(QueryStringToMapTest, SingleValuesOnly) {
  // ";" separates pairs just as "&" does, a key without "=" gets an empty value, and "+" and "%21"
  // decode to a blank and "!".
  auto m = QueryStringToMap("region=us-east-1&x=1;flag&sp=a+b%21");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_THAT(*m, UnorderedElementsAre(Pair("region", "us-east-1"), Pair("x", "1"), Pair("flag", ""),
                                       Pair("sp", "a b!")));
  // A map has room for one value per key, so a repeated key is reported as an error and neither
  // value is silently chosen.
  auto dup = QueryStringToMap("a=1&a=2");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "failed to parse query string: several values for key 'a'");
  auto bad = QueryStringToMap("a=%zz");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to parse query string: invalid URL escape \"%zz\"");
  // An empty query is valid and gives an empty map, not an error.
  auto empty = QueryStringToMap("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace traskel::base::text
