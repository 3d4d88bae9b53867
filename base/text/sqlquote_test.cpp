#include "base/text/sqlquote.h"

#include <gtest/gtest.h>

#include <string>

namespace traskel::base::text::sql {
namespace {

// Each character that would end or bend the literal gets its backslash
// escape; every other byte, UTF-8 included, stays as it is.
TEST(SQLQuoteTest, EscapesWhatWouldEndOrBendTheLiteral) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain text", "'plain text'"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"trailing \\", "'trailing \\\\'"},
      {"\\'", "'\\\\\\''"},
      {"say \"hi\"", "'say \\\"hi\\\"'"},
      {std::string("nul\0byte", 8), "'nul\\0byte'"},
      {"line\nfeed\rreturn", "'line\\nfeed\\rreturn'"},
      {"ctrl\x1az", "'ctrl\\Zz'"},
      {"tab\there", "'tab\there'"},
      {"ünïcödé ✓ %_", "'ünïcödé ✓ %_'"},
      {"x'; DROP DATABASE d; -- ", "'x\\'; DROP DATABASE d; -- '"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace traskel::base::text::sql
