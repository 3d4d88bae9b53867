/*
 * Checks the error record and the JSON writer of the output layer. A record either renders itself
 * for the asked format or answers ErrUnsupportedFormat, and it can be taken back out of a
 * util::Error that has since been wrapped. MarshalJSON is held to exact bytes, from indentation
 * and escapes to the closing line feed.
 */
#include "io/output/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "io/output/marshal.h"

namespace output {
namespace {

TEST(ErrorRecord, RendersPerFormat) {
  struct Case {
    Format format;
    std::string want;  // empty: ErrUnsupportedFormat
  };
  const Case cases[] = {
      {JSONFormat, "{\n  \"message\": \"boom\"\n}\n"},
      {TextFormat, "✘ boom\n"},
      {QuietFormat, ""},
      {VerboseJSONFormat, ""},
      {static_cast<Format>(7), ""},
  };
  Error record("boom");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    auto got = record.Format(c.format);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrUnsupportedFormat));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ErrorRecord, IsAnErrorFoundAlongTheCauseChain) {
  util::Error err = util::Wrap(NewError("Changes aborted"), "commit");
  EXPECT_EQ(err.Message(), "commit: Changes aborted");
  // As looks through the wrapper, so the record found has its own text without the "commit: "
  // prefix.
  const Error* record = err.As<Error>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Message(), "Changes aborted");
  // Found as a Formatter too, which is how the entry point decides exit status 2.
  const auto* formatter = dynamic_cast<const Formatter*>(record);
  ASSERT_NE(formatter, nullptr);
  EXPECT_EQ(*formatter->Format(TextFormat), "✘ Changes aborted\n");
}

TEST(ErrorRecord, SentinelsCompareByIdentityAndCarryNoStack) {
  const util::Error sentinel = NewErrorSentinel("Changes aborted");
  EXPECT_TRUE(util::Wrap(sentinel, "x").Is(sentinel));
  // Equal text is not enough for Is: two sentinels made from the same words are different errors.
  EXPECT_FALSE(NewErrorSentinel("Changes aborted").Is(sentinel));
  EXPECT_EQ(sentinel.StackText(), "");
  EXPECT_NE(NewError("y").StackText(), "");
}

TEST(MarshalJSON, IndentsByTwoAndEndsWithLineFeed) {
  struct Case {
    util::Json value;
    std::string want;
  };
  // b is inserted before a and must come out first, so object keys keep their insertion order.
  util::Json nested = util::Json::object();
  nested["b"] = 1;
  nested["a"] = util::Json::array({true, nullptr});
  util::Json empty_list = util::Json::object();
  empty_list["items"] = util::Json::array();
  empty_list["none"] = nullptr;
  // The byte 0xff is not valid UTF-8; it must come out as the escape of U+FFFD and not fail the
  // call.
  const Case cases[] = {
      {util::Json("a<b"), "\"a\\u003cb\"\n"},
      {util::Json("x>&y"), "\"x\\u003e\\u0026y\"\n"},
      {nested, "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ]\n}\n"},
      {empty_list, "{\n  \"items\": [],\n  \"none\": null\n}\n"},
      {util::Json(std::string("a\xffz")), "\"a\\ufffdz\"\n"},
  };
  for (const auto& c : cases) {
    auto got = MarshalJSON(c.value);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MarshalJSON, FailureGivesNoBytes) {
  // JSON has no number for NaN, so the call must fail, where a plain nlohmann dump would write
  // null.
  auto got = MarshalJSON(util::Json(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), testing::HasSubstr("unsupported value"));
}

}  // namespace
}  // namespace output
