/*
 * Runs ParseURL over a table of URLs and compares the three parts on success, or the complete
 * message on failure.
 */
#include "base/text/url_parse.h"

#include <gtest/gtest.h>

namespace traskel::base::text {
namespace {

TEST(ParseURLTest, PartsAndTheParseErrors) {
  struct Case {
    std::string in;
    std::string scheme, user, host;  // or the error in `host` when `scheme` is "error"
  };
  // The second case goes through most steps: "#z", "?y" and "/x" are cut in turn, "@" splits
  // "u%41" from "[::1]:389", and %41 decodes to "A". The last one shows that the quoted URL in a
  // message has its newline escaped.
  const Case cases[] = {
      {"ldap://127.0.0.1:389", "ldap", "", "127.0.0.1:389"},
      {"LDAP://u%41@[::1]:389/x?y#z", "ldap", "uA", "[::1]:389"},
      {"10.0.0.1", "", "", ""},
      {"ldaps:x", "ldaps", "", ""},
      {"ldap://[::1", "error", "", "parse \"ldap://[::1\": missing ']' in host"},
      {"ldap://%zz", "error", "", "parse \"ldap://%zz\": invalid URL escape \"%zz\""},
      {"ldap://h:x", "error", "", "parse \"ldap://h:x\": invalid port \":x\" after host"},
      {"ldap://a b", "error", "", "parse \"ldap://a b\": invalid character \" \" in host name"},
      {"ldap://u{@h", "error", "", "parse \"ldap://u{@h\": net/url: invalid userinfo"},
      {"ldap://h\n", "error", "", "parse \"ldap://h\\n\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto got = ParseURL(c.in);
    if (c.scheme == "error") {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.host) << c.in;
      continue;
    }
    // A failed ASSERT leaves the test here, so the lines below do not read parts that were never
    // parsed.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->Scheme, c.scheme) << c.in;
    EXPECT_EQ(got->Username, c.user) << c.in;
    EXPECT_EQ(got->HostPort, c.host) << c.in;
  }
}

}  // namespace
}  // namespace traskel::base::text
