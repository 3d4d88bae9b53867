/*
 * Runs tables of texts through the integer and boolean readers, with nullopt as the expected
 * answer for text that is not a value of that kind.
 */
#include "db/dravik/cnf/config_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace traskel::db::dravik::cnf {
namespace {

TEST(ConfigValueTest, AsIntAndAsBool) {
  struct IntCase {
    std::string text;
    std::optional<int64_t> want;
  };
  // The last three rows stand around the 64-bit limit. 8589934591 is 2^33 - 1, and times 2^30 it
  // stays below 2^63. 9999999999g is too large. -8589934592g would be exactly -2^63, so the last
  // row is one step too low.
  for (const IntCase& c : std::vector<IntCase>{{"2G", int64_t{2147483648}},
                                               {"10", 10},
                                               {"64k", 65536},
                                               {"-3M", -3145728},
                                               {"+1g", int64_t{1} << 30},
                                               {"1.5k", std::nullopt},
                                               {"", std::nullopt},
                                               {"k", std::nullopt},
                                               {"10t", std::nullopt},
                                               {"8589934591g", int64_t{8589934591} << 30},
                                               {"9999999999g", std::nullopt},
                                               {"-8589934593g", std::nullopt}}) {
    EXPECT_EQ(AsInt(c.text), c.want) << c.text;
  }
  struct BoolCase {
    std::string text;
    std::optional<bool> want;
  };
  // An empty text is true here but no integer above. "yes" and "2" are neither true nor false,
  // which callers must treat as a third outcome.
  for (const BoolCase& c : std::vector<BoolCase>{{"ON", true},
                                                 {"", true},
                                                 {"1", true},
                                                 {"True", true},
                                                 {"0", false},
                                                 {"off", false},
                                                 {"FALSE", false},
                                                 {"yes", std::nullopt},
                                                 {"2", std::nullopt}}) {
    EXPECT_EQ(AsBool(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace traskel::db::dravik::cnf
