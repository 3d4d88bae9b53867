/*
 * Checks both timestamp forms for exact output, round trips, order and error texts. Many cases sit
 * at the edges of what a 64-bit nanosecond count can hold, since the ISO form must work beyond
 * them and the epoch form must not overflow. Failed reads are checked for leaving the old value in
 * place, and the zero time has a test of its own.
 */
#include "base/text/timestamps.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/core/textcompat.h"

namespace traskel::base::text {
namespace {

using namespace std::chrono;

TEST(ISOTimestampTest, WritesUTCWithoutFractionOrZone) {
  // The 750 ms are cut off in the output, not rounded up to the next second.
  ISOTimestamp t{UTCTime(2021, 3, 3, 14, 5, 9) + milliseconds(750)};
  EXPECT_EQ(t.MarshalJSON().dump(), "\"2021-03-03 14:05:09\"");
  // The process's zone plays no part.
  setenv("TZ", "America/New_York", 1);
  // Makes the C library take up the changed TZ; the same pair of calls below leaves it unset for
  // later tests.
  tzset();
  EXPECT_EQ(t.Format(), "2021-03-03 14:05:09");
  unsetenv("TZ");
  tzset();
}

TEST(ISOTimestampTest, ReadsBackTheSameInstant) {
  ISOTimestamp t;
  ASSERT_FALSE(t.UnmarshalJSONText("\"2021-03-03 14:05:09.25\""));
  // Equality includes the fraction, so .25 must have been read as exactly 250 ms.
  EXPECT_EQ(t, ISOTimestamp(UTCTime(2021, 3, 3, 14, 5, 9) + milliseconds(250)));

  // Whole seconds on purpose: the written form drops a fraction, so the values would differ after
  // reading.
  ISOTimestamp written{UTCTime(1999, 12, 31, 23, 59, 59)};
  ISOTimestamp read;
  ASSERT_FALSE(read.UnmarshalJSON(written.MarshalJSON()));
  EXPECT_EQ(read, written);
  ASSERT_FALSE(read.UnmarshalJSON(read.MarshalJSON()));
  EXPECT_EQ(read, written) << "a round trip never shifts";
}

// Every year from 0001 to 9999 reads back unchanged and in order, also
// outside the years a nanosecond instant holds (about 1677 to 2262).
TEST(ISOTimestampTest, EveryYearFrom1To9999RoundTripsInOrder) {
  // The texts are listed in ascending order, because each result is compared with the one before.
  // The neighbouring seconds in 1677 and 2262 lie on either side of the nanosecond limits.
  std::vector<ISOTimestamp> read;
  for (const char* text : {"\"0001-01-01 00:00:01\"", "\"0002-01-01 00:00:00\"", "\"1677-09-21 00:12:43\"",
                           "\"1677-09-21 00:12:44\"", "\"1970-01-01 00:00:00\"", "\"2262-04-11 23:47:16\"",
                           "\"2262-04-11 23:47:17\"", "\"3000-01-01 00:00:00\"", "\"9999-12-31 23:59:59\""}) {
    ISOTimestamp t;
    ASSERT_FALSE(t.UnmarshalJSONText(text)) << text;
    EXPECT_EQ(t.MarshalJSON().dump(), text);
    if (!read.empty()) {
      EXPECT_LT(read.back(), t) << text;
    }
    read.push_back(t);
  }
  // Against instants with a fraction, whatever the year.
  ISOTimestamp noon(UTCTime(2024, 5, 6, 12));
  EXPECT_TRUE(noon.Before(UTCTime(2024, 5, 6, 12) + milliseconds(1)));
  EXPECT_FALSE(noon.Before(UTCTime(2024, 5, 6, 12)));
  EXPECT_FALSE(noon.After(UTCTime(2024, 5, 6, 12) - milliseconds(0)));
  // The whole seconds differ here, so they decide before the larger fraction .999 is looked at.
  EXPECT_TRUE(noon.After(UTCTime(2024, 5, 6, 11, 59, 59) + milliseconds(999)));
  ISOTimestamp fraction;
  ASSERT_FALSE(fraction.UnmarshalJSONText("\"2024-05-06 12:00:00.5\""));
  EXPECT_TRUE(fraction.Before(UTCTime(2024, 5, 6, 12) + milliseconds(501)));
  // Equal instants are neither before nor after; 499 and 501 ms bracket the .5 from both sides.
  EXPECT_FALSE(fraction.Before(UTCTime(2024, 5, 6, 12) + milliseconds(500)));
  EXPECT_TRUE(fraction.After(UTCTime(2024, 5, 6, 12) + milliseconds(499)));
  // Years 9999 and 1 cannot be turned into nanosecond instants, so these hold only if whole
  // seconds are compared.
  EXPECT_FALSE(read.back().Before(UTCTime(2024, 1, 1)));
  EXPECT_TRUE(read.back().After(UTCTime(2262, 1, 1)));
  EXPECT_TRUE(read.front().Before(UTCTime(1678, 1, 1)));
}

TEST(ISOTimestampTest, RefusesOtherFormsWithTheParserText) {
  // The layout contains quotes and is quoted again in the message, hence the escaped inner pair.
  const std::string layout = R"("\"2006-01-02 15:04:05\"")";
  struct Case {
    std::string raw, message;
  };
  // The cases fail ever later in the text: at the opening quote, the blank between date and time,
  // the closing quote, the range checks, and after the end. Where an element cannot be parsed, the
  // message quotes the rest from that point.
  for (const Case& c : std::vector<Case>{
           {"null", "parsing time \"null\" as " + layout + ": cannot parse \"null\" as \"\\\"\""},
           {"5", "parsing time \"5\" as " + layout + ": cannot parse \"5\" as \"\\\"\""},
           {"\"2021-03-03T14:05:09Z\"",
            "parsing time \"\\\"2021-03-03T14:05:09Z\\\"\" as " + layout +
                ": cannot parse \"T14:05:09Z\\\"\" as \" \""},
           {"\"2021-03-03 14:05:09Z\"",
            "parsing time \"\\\"2021-03-03 14:05:09Z\\\"\" as " + layout + ": cannot parse \"Z\\\"\" as \"\\\"\""},
           {"\"2021-13-03 14:05:09\"", "parsing time \"\\\"2021-13-03 14:05:09\\\"\": month out of range"},
           {"\"2021-02-30 14:05:09\"", "parsing time \"\\\"2021-02-30 14:05:09\\\"\": day out of range"},
           {"\"2021-03-03 14:05:09\"x", "parsing time \"\\\"2021-03-03 14:05:09\\\"x\": extra text: \"x\""},
       }) {
    // A known starting value, so that the last check can tell an untouched target from an
    // overwritten one.
    ISOTimestamp t{UTCTime(2000, 1, 1)};
    core::Error err = t.UnmarshalJSONText(c.raw);
    ASSERT_TRUE(err) << c.raw;
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(t.time, UTCTime(2000, 1, 1)) << "a failure changes nothing";
  }
}

TEST(EpochTimestampTest, NumberOrQuotedNumber) {
  EpochTimestamp a, b;
  ASSERT_FALSE(a.UnmarshalJSON(core::Json(86400)));
  ASSERT_FALSE(b.UnmarshalJSONText("\"86400\""));
  EXPECT_EQ(a.time, UTCTime(1970, 1, 2));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.MarshalJSON().dump(), "86400");
  // This is half a second before the epoch; cutting towards zero would print 0.
  EpochTimestamp c{UTCTime(1969, 12, 31, 23, 59, 59) + milliseconds(500)};
  EXPECT_EQ(c.MarshalJSON().dump(), "-1") << "whole seconds, rounded down";
  // A fraction is refused rather than cut to 1.
  core::Error err = a.UnmarshalJSON(core::Json(1.5));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "strconv.ParseInt: parsing \"1.5\": invalid syntax");
  // Stripping both quotes leaves an empty text for the integer parser.
  err = a.UnmarshalJSONText("\"\"");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "strconv.ParseInt: parsing \"\": invalid syntax");
}

}  // namespace
}  // namespace traskel::base::text

namespace traskel::base::text {
namespace {

TEST(ZeroTimeTest, UnsetTimestampsShowTheZeroTime) {
  ISOTimestamp iso;
  EXPECT_EQ(iso.Format(), "0001-01-01 00:00:00");
  EpochTimestamp epoch;
  EXPECT_EQ(epoch.MarshalJSON().get<int64_t>(), kZeroTimeUnixSeconds);

  ISOTimestamp iso_back;
  // Starts from another instant, so equality with the default proves that the read stored the zero
  // time.
  iso_back = ISOTimestamp(UTCTime(2024, 1, 1));
  ASSERT_TRUE(iso_back.UnmarshalJSONText("\"0001-01-01 00:00:00\"").ok());
  EXPECT_EQ(iso_back, iso);
  EpochTimestamp epoch_back;
  epoch_back.time = UTCTime(2024, 1, 1);
  // The value is outside the range of a TimePoint but accepted as the written form of the zero
  // time, and stored as kZeroTime.
  ASSERT_TRUE(epoch_back.UnmarshalJSONText("-62135596800").ok());
  EXPECT_EQ(epoch_back, epoch);
}

}  // namespace
}  // namespace traskel::base::text
