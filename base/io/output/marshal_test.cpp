/*
 * Pins the exact bytes that MarshalJSON produces, and its error for a value that JSON cannot
 * express.
 */
#include "base/io/output/marshal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace traskel::base::io::output {
namespace {

TEST(MarshalJSON, IndentsByTwoAndEndsWithLineFeed) {
  struct Case {
    core::Json value;
    std::string want;
  };
  // Key "b" goes in before "a" and is expected first, so the output must keep insertion order
  // rather than sort keys.
  core::Json nested = core::Json::object();
  nested["b"] = 1;
  nested["a"] = core::Json::array({true, nullptr});
  core::Json empty_list = core::Json::object();
  empty_list["items"] = core::Json::array();
  empty_list["none"] = nullptr;
  // The byte 0xff is not valid UTF-8 and comes out as the escaped replacement character, not as a
  // failure; an empty array stays on one line.
  const Case cases[] = {
      {core::Json("a<b"), "\"a\\u003cb\"\n"},
      {core::Json("x>&y"), "\"x\\u003e\\u0026y\"\n"},
      {nested, "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ]\n}\n"},
      {empty_list, "{\n  \"items\": [],\n  \"none\": null\n}\n"},
      {core::Json(std::string("a\xffz")), "\"a\\ufffdz\"\n"},
  };
  for (const auto& c : cases) {
    auto got = MarshalJSON(c.value);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MarshalJSON, FailureGivesNoBytes) {
  auto got = MarshalJSON(core::Json(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), testing::HasSubstr("unsupported value"));
}

}  // namespace
}  // namespace traskel::base::io::output
