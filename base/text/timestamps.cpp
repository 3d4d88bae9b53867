/*
 * Converts UTC times to and from two JSON forms, a quoted civil time and a count of Unix seconds.
 * Reading a JSON value dumps it back to text, so values and raw text share one path. Civil times
 * pass through a cursor-based parser whose first failing step decides the error, and the target is
 * assigned only after success. They keep seconds and fraction apart, because a nanosecond count in
 * 64 bits cannot span all four-digit years.
 */
#include "base/text/timestamps.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/textcompat.h"

namespace traskel::base::text {
namespace {

using namespace std::chrono;

// The quotes are part of the layout because the parser works on raw JSON text. The constant only
// feeds error messages; Parse spells out the same elements itself, so the two must change
// together.
constexpr std::string_view kISOLayout = "\"2006-01-02 15:04:05\"";

// Also false past the end, so callers can probe an index without checking the length.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's time.Parse for the one layout above, with its error texts: the
// value element that failed and the layout element it was read as.
class IsoParser {
 public:
  explicit IsoParser(std::string_view value) : all_(value), value_(value) {}

  // Reads strictly from left to right, each step leaving value_ at the next element. A failed
  // separator quotes value_ in its error, a failed number quotes hold_.
  core::Result<ISOTimestamp> Parse() {
    int64_t nanos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Skip("\"")) return CannotParse(value_, "\"");
    if (!Year(&year)) return CannotParse(hold_, "2006");
    if (!Skip("-")) return CannotParse(value_, "-");
    if (!Number(&month, true)) return CannotParse(hold_, "01");
    if (month <= 0 || month > 12) return OutOfRange("month");
    if (!Skip("-")) return CannotParse(value_, "-");
    if (!Number(&day, true)) return CannotParse(hold_, "02");
    // Day 0 passes here and is refused at the end, together with days that the month lacks.
    if (day < 0 || day > 31) return OutOfRange("day");
    if (!Skip(" ")) return CannotParse(value_, " ");
    // The hour alone may have one digit: "2021-03-03 4:05:09" reads as 04:05:09.
    if (!Number(&hour, false)) return CannotParse(hold_, "15");
    if (hour < 0 || hour >= 24) return OutOfRange("hour");
    if (!Skip(":")) return CannotParse(value_, ":");
    if (!Number(&minute, true)) return CannotParse(hold_, "04");
    if (minute < 0 || minute >= 60) return OutOfRange("minute");
    if (!Skip(":")) return CannotParse(value_, ":");
    if (!Number(&second, true)) return CannotParse(hold_, "05");
    if (second < 0 || second >= 60) return OutOfRange("second");
    // A fraction of a second that the layout does not name is accepted.
    if (value_.size() >= 2 && (value_[0] == '.' || value_[0] == ',') && IsDigit(value_, 1)) {
      // n ends one past the last digit. For ".25" the sum is 200000000 + 50000000 = 250000000
      // nanoseconds; digits after the ninth are consumed but dropped.
      size_t n = 1;
      while (IsDigit(value_, n)) ++n;
      int64_t scale = 100000000;
      for (size_t i = 1; i < n && i <= 9; ++i, scale /= 10) nanos += (value_[i] - '0') * scale;
      value_.remove_prefix(n);
    }
    if (!Skip("\"")) return CannotParse(value_, "\"");
    if (!value_.empty()) {
      return core::Errorf("parsing time {}: extra text: {}", core::Quote(all_), core::Quote(value_));
    }
    auto ymd = year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day)));
    // 2021-02-30 passes the limit of 31 above and fails here, after syntax errors and extra text
    // have been reported.
    if (day < 1 || !ymd.ok()) return core::Errorf("parsing time {}: day out of range", core::Quote(all_));
    // Seconds in 64 bits: every four-digit year fits.
    ISOTimestamp t(UnixTime(seconds(int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 +
                                    hour * 3600 + minute * 60 + second)));
    t.fraction = nanoseconds(nanos);
    return t;
  }

 private:
  // On a mismatch value_ stays as it was, so the caller can quote it. substr clamps the length, so
  // a short rest simply compares unequal.
  bool Skip(std::string_view prefix) {
    if (value_.substr(0, prefix.size()) != prefix) return false;
    value_.remove_prefix(prefix.size());
    return true;
  }
  bool Year(int* out) {
    hold_ = value_;
    if (value_.size() < 4 || !IsDigit(value_, 0)) return false;
    auto y = core::Atoi(value_.substr(0, 4));
    if (!y.ok()) return false;
    *out = static_cast<int>(*y);
    value_.remove_prefix(4);
    return true;
  }
  // One or two digits; two are required when `fixed`.
  bool Number(int* out, bool fixed) {
    hold_ = value_;
    if (!IsDigit(value_, 0)) return false;
    if (!IsDigit(value_, 1)) {
      if (fixed) return false;
      *out = value_[0] - '0';
      value_.remove_prefix(1);
      return true;
    }
    *out = (value_[0] - '0') * 10 + (value_[1] - '0');
    value_.remove_prefix(2);
    return true;
  }
  core::Error CannotParse(std::string_view value_elem, std::string_view layout_elem) const {
    return core::Errorf("parsing time {} as {}: cannot parse {} as {}", core::Quote(all_), core::Quote(kISOLayout),
                        core::Quote(value_elem), core::Quote(layout_elem));
  }
  core::Error OutOfRange(std::string_view what) const {
    return core::Errorf("parsing time {}: {} out of range", core::Quote(all_), what);
  }

  // The whole input, kept for the error texts while value_ shrinks from the front.
  std::string_view all_;
  std::string_view value_;
  // What was left to read when the latest number began.
  std::string_view hold_;
};

int64_t UnixSeconds(TimePoint t) {
  // floor rounds down where duration_cast would cut towards zero: half a second before the epoch
  // is -1, not 0.
  return floor<seconds>(t.time_since_epoch()).count();
}

}  // namespace

TimePoint UTCTime(int year, int month, int day, int hour, int minute, int second, int64_t nanosecond) {
  // Out-of-range months and days carry over, as the civil calendar does.
  int64_t y = year + (month - 1) / 12;
  int m = (month - 1) % 12;
  // Remainders keep the sign of the dividend: month 0 gives m = -1, which becomes 11, December of
  // the year before. Month 13 gives January of the next year without this step.
  if (m < 0) {
    m += 12;
    --y;
  }
  auto first = sys_days(year_month_day(std::chrono::year(static_cast<int>(y)),
                                       std::chrono::month(static_cast<unsigned>(m + 1)),
                                       std::chrono::day(1)));
  // Counting from the first of the month lets any day carry over: day 0 is the last day of the
  // previous month.
  auto since = first.time_since_epoch() + days(day - 1) + hours(hour) + minutes(minute) +
               seconds(second) + nanoseconds(nanosecond);
  return TimePoint(duration_cast<system_clock::duration>(since));
}

ISOTimestamp::ISOTimestamp(TimePoint t) {
  // kZeroTime is a marker and not split like other instants; the member defaults already hold year
  // 1.
  if (t == kZeroTime) return;
  // Rounding down keeps the fraction from going negative before the epoch: -0.5 s becomes -1 s
  // plus 0.5 s.
  time = floor<seconds>(t);
  fraction = t - time;
}

// Whole seconds first, in 64-bit seconds, then the fractions.
bool ISOTimestamp::Before(TimePoint t) const {
  // Comparing time with t directly would convert it to the finer unit and overflow for a year such
  // as 9999.
  UnixTime whole = floor<seconds>(t);
  return time < whole || (time == whole && fraction < t - whole);
}

bool ISOTimestamp::After(TimePoint t) const {
  UnixTime whole = floor<seconds>(t);
  return time > whole || (time == whole && fraction > t - whole);
}

std::string ISOTimestamp::Format() const {
  auto secs = time;
  // Rounding down to the day leaves 0 to 86399 seconds, also for times before 1970.
  auto day_point = floor<days>(secs);
  year_month_day ymd(day_point);
  hh_mm_ss hms(secs - day_point);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

core::Json ISOTimestamp::MarshalJSON() const { return core::Json(Format()); }

core::Error ISOTimestamp::UnmarshalJSONText(std::string_view raw) {
  auto t = IsoParser(raw).Parse();
  if (!t.ok()) return t.error();
  *this = *t;
  return {};
}

// dump() puts back the quotes that the parser expects, and turns null into text that it refuses.
core::Error ISOTimestamp::UnmarshalJSON(const core::Json& json) { return UnmarshalJSONText(json.dump()); }

core::Json EpochTimestamp::MarshalJSON() const {
  return core::Json(time == kZeroTime ? kZeroTimeUnixSeconds : UnixSeconds(time));
}

core::Error EpochTimestamp::UnmarshalJSONText(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  auto secs = core::ParseInt(raw);
  if (!secs.ok()) return secs.error();
  // Has to precede the range check, which would refuse this value: it lies far below -9223372036.
  if (*secs == kZeroTimeUnixSeconds) {
    time = kZeroTime;
    return {};
  }
  // The instant holds nanoseconds in 64 bits: about 292 years either way.
  constexpr int64_t kLimit = INT64_MAX / 1000000000;
  if (*secs > kLimit || *secs < -kLimit) {
    return core::Errorf("Unix time {} is outside the supported range", *secs);
  }
  time = TimePoint(seconds(*secs));
  return {};
}

core::Error EpochTimestamp::UnmarshalJSON(const core::Json& json) { return UnmarshalJSONText(json.dump()); }

}  // namespace traskel::base::text
