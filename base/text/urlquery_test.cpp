/*
 * Checks PercentEscape in its query and path forms against a table, then decodes both results to
 * confirm that the text survives the round trip.
 */
#include "base/text/urlquery.h"

#include <gtest/gtest.h>

namespace traskel::base::text {
namespace {

TEST(PercentEscape, QueryValuesAndPathSegments) {
  struct Case {
    std::string text, query, path;
  };
  // The last text is given its length because a plain literal would end at the NUL byte.
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
           {"a b", "a+b", "a%20b"},
           {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
           {"ü\n", "%C3%BC%0A", "%C3%BC%0A"},
           {std::string("\0\xff", 2), "%00%FF", "%00%FF"},
       }) {
    EXPECT_EQ(PercentEscape(c.text, true), c.query) << c.text;
    EXPECT_EQ(PercentEscape(c.text, false), c.path) << c.text;
    // Unescaping gives the text back.
    EXPECT_EQ(PercentUnescape(c.query, true).value(), c.text);
    // The flag matches the one used for escaping: with false, a "+" would stay a "+".
    EXPECT_EQ(PercentUnescape(c.path, false).value(), c.text);
  }
}

}  // namespace
}  // namespace traskel::base::text
