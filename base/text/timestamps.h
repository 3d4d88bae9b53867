// Points in time with the two JSON forms that records use.
//
//   ISOTimestamp    "2021-03-03 14:05:09"  (UTC, whole seconds)
//   EpochTimestamp  1614780309             (whole Unix seconds)
//
// Both hold a UTC instant, so a written time reads back as the same instant.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/core/result.h"

namespace traskel::base::text {

using TimePoint = std::chrono::system_clock::time_point;

// The zero time of records that never got one: it reads and writes as
// "0001-01-01 00:00:00" and -62135596800, the forms that files and peers have
// always shown for it. (Year 1 itself lies outside what a TimePoint holds.)
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

// Whole seconds since the Unix epoch in 64 bits: every year from 0001 to
// 9999 fits, which a TimePoint (nanoseconds) does not.
using UnixTime = std::chrono::sys_seconds;

struct ISOTimestamp {
  // Year 1 itself, which is what the zero time reads and writes as.
  UnixTime time{std::chrono::seconds(kZeroTimeUnixSeconds)};
  // The fraction of a second that was read (never written), 0 to 999999999.
  std::chrono::nanoseconds fraction{0};

  ISOTimestamp() = default;
  explicit ISOTimestamp(UnixTime t) : time(t) {}
  // kZeroTime gives the zero time.
  explicit ISOTimestamp(TimePoint t);

  // Against an instant with a fraction of a second: exact, for any year.
  bool Before(TimePoint t) const;
  bool After(TimePoint t) const;

  // "YYYY-MM-DD hh:mm:ss" in UTC, without fraction or zone.
  std::string Format() const;
  // The JSON string of Format().
  core::Json MarshalJSON() const;
  // Reads the JSON text of a quoted "YYYY-MM-DD hh:mm:ss", as UTC; a fraction
  // of a second after the seconds is accepted. Anything else (null, a number,
  // another layout, a zone) fails with the time parser's error, such as
  // parsing time "null" as "\"2006-01-02 15:04:05\"": cannot parse "null" as "\"".
  core::Error UnmarshalJSONText(std::string_view raw);
  core::Error UnmarshalJSON(const core::Json& json);

  auto operator<=>(const ISOTimestamp&) const = default;
};

struct EpochTimestamp {
  TimePoint time = kZeroTime;

  // The whole seconds since the Unix epoch, as a bare JSON number.
  core::Json MarshalJSON() const;
  // Reads signed decimal seconds from a number or a string holding one (every
  // leading and trailing double quote is stripped first); anything else fails
  // with the integer parser's error.
  core::Error UnmarshalJSONText(std::string_view raw);
  core::Error UnmarshalJSON(const core::Json& json);

  bool operator==(const EpochTimestamp&) const = default;
};

// For the JSON decoding convention of records.
inline core::Error UnmarshalJSON(const core::Json& json, ISOTimestamp* t) { return t->UnmarshalJSON(json); }
inline core::Error UnmarshalJSON(const core::Json& json, EpochTimestamp* t) { return t->UnmarshalJSON(json); }

// A UTC civil time as an instant (month 1-12), and back.
TimePoint UTCTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                  int64_t nanosecond = 0);

}  // namespace traskel::base::text
