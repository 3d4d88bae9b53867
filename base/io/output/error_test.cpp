/*
 * Checks how an output error renders in each format, how it is found again under a wrapping error,
 * and how sentinels differ from errors built per failure.
 */
#include "base/io/output/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace traskel::base::io::output {
namespace {

TEST(ErrorRecord, RendersPerFormat) {
  struct Case {
    Format format;
    std::string want;  // empty: ErrUnsupportedFormat
  };
  // The value 7 names no enumerator, so it exercises the same default branch as the quiet and
  // verbose JSON cases.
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
  core::Error err = core::Wrap(NewError("Changes aborted"), "commit");
  EXPECT_EQ(err.Message(), "commit: Changes aborted");
  // Wrapping changes the outer message only; As reaches the inner record, whose own message has no
  // "commit: " prefix.
  const Error* record = err.As<Error>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Message(), "Changes aborted");
  // Found as a Formatter too, which is how the entry point decides exit status 2.
  const auto* formatter = dynamic_cast<const Formatter*>(record);
  ASSERT_NE(formatter, nullptr);
  EXPECT_EQ(*formatter->Format(TextFormat), "✘ Changes aborted\n");
}

TEST(ErrorRecord, SentinelsCompareByIdentityAndCarryNoStack) {
  const core::Error sentinel = NewErrorSentinel("Changes aborted");
  EXPECT_TRUE(core::Wrap(sentinel, "x").Is(sentinel));
  // Equal text is not enough for a match, since each call allocates a new error object.
  EXPECT_FALSE(NewErrorSentinel("Changes aborted").Is(sentinel));
  EXPECT_EQ(sentinel.StackText(), "");
  EXPECT_NE(NewError("y").StackText(), "");
}

}  // namespace
}  // namespace traskel::base::io::output
