/*
 * Turns a flag's text into an instant, given either as a date and time or as a duration counted
 * from now. PflagTime::Set tries ParseLayouts first and ParseDuration second. The layouts share
 * TimeTextReader, a cursor over the text, and fill a Civil that is checked before it becomes an
 * instant. Texts without an offset, and the printed form, use the process's local time zone, so
 * they depend on its setting.
 */
#include "base/flags/time.h"

#include <time.h>

#include <cstdint>
#include <optional>

#include "base/core/textcompat.h"
#include "base/text/timestamps.h"

namespace traskel::base::flags {
namespace {

using std::chrono::system_clock;

// Shown in the error message of PflagTime::Set; the parsing itself is written out in ParseLayouts,
// so a change there needs one here.
constexpr std::string_view kLayouts =
    "2006-01-02T15:04:05-0700\n"
    "2006-01-02T15:04:05Z07:00\n"
    "2006-01-02T15:04:05\n"
    "2006-01-02";

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

// A cursor over the text. Char and Digits move it only when they succeed, but a reader whose
// longer sequence failed stays part way, so each layout starts with a new one.
class TimeTextReader {
 public:
  explicit TimeTextReader(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Char(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // Takes exactly n digits: with n = 2, "7:" fails and "123" leaves the "3" unread.
  bool Digits(size_t n, int* out) {
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    *out = v;
    return true;
  }
  // A point and digits after the seconds.
  void Fraction(int64_t* nanos) {
    // Without a digit after the point nothing is read, and the leftover "." makes the layout fail
    // later.
    if (pos_ + 1 >= s_.size() || s_[pos_] != '.' || s_[pos_ + 1] < '0' || s_[pos_ + 1] > '9') return;
    ++pos_;
    int64_t scale = 100000000;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // ".25" adds 2 * 100000000 and 5 * 10000000, giving 250000000 ns. After nine digits scale is
      // 0, so further digits are read but dropped.
      if (scale > 0) *nanos += (s_[pos_] - '0') * scale;
      scale /= 10;
      ++pos_;
    }
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool ValidCivil(const Civil& c) {
  // A second of 60 is refused, so leap seconds cannot be given.
  if (c.month < 1 || c.month > 12 || c.hour > 23 || c.minute > 59 || c.second > 59) return false;
  using namespace std::chrono;
  // The calendar check covers month lengths and leap years: 2024-02-29 passes, 2023-02-29 does
  // not.
  return c.day >= 1 && year_month_day(year(c.year), month(static_cast<unsigned>(c.month)),
                                      day(static_cast<unsigned>(c.day))).ok();
}

bool ReadDate(TimeTextReader& r, Civil* c) {
  return r.Digits(4, &c->year) && r.Char('-') && r.Digits(2, &c->month) && r.Char('-') &&
         r.Digits(2, &c->day);
}

bool ReadClock(TimeTextReader& r, Civil* c) {
  if (!r.Char('T') || !r.Digits(2, &c->hour) || !r.Char(':') || !r.Digits(2, &c->minute) ||
      !r.Char(':') || !r.Digits(2, &c->second)) {
    return false;
  }
  r.Fraction(&c->nanos);
  return true;
}

// A civil time in the local zone as an instant.
system_clock::time_point FromLocal(const Civil& c) {
  tm t{};
  // tm counts years from 1900 and months from 0.
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  t.tm_isdst = -1;
  time_t secs = mktime(&t);
  return system_clock::from_time_t(secs) +
         std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(c.nanos));
}

system_clock::time_point FromOffset(const Civil& c, int offset_seconds) {
  // Local time is UTC plus the offset, so the offset is taken away: 12:00 at +02:00 is 10:00 UTC.
  return text::UTCTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos) -
         std::chrono::seconds(offset_seconds);
}

// The layouts, in order; the first that reads the whole text wins.
std::optional<system_clock::time_point> ParseLayouts(std::string_view s) {
  // YYYY-MM-DDThh:mm:ss±hhmm
  {
    TimeTextReader r(s);
    Civil c;
    int oh = 0, om = 0;
    if (ReadDate(r, &c) && ReadClock(r, &c)) {
      // Looked at before Char reads past the sign. "-0130" gives -(1 * 3600 + 30 * 60) = -5400
      // seconds.
      bool minus = r.Peek('-');
      if ((r.Char('+') || r.Char('-')) && r.Digits(2, &oh) && r.Digits(2, &om) && r.Done() &&
          ValidCivil(c)) {
        return FromOffset(c, (minus ? -1 : 1) * (oh * 3600 + om * 60));
      }
    }
  }
  // RFC 3339: YYYY-MM-DDThh:mm:ssZ or ±hh:mm
  {
    TimeTextReader r(s);
    Civil c;
    int oh = 0, om = 0;
    if (ReadDate(r, &c) && ReadClock(r, &c)) {
      if (r.Char('Z')) {
        if (r.Done() && ValidCivil(c)) return FromOffset(c, 0);
      } else {
        bool minus = r.Peek('-');
        if ((r.Char('+') || r.Char('-')) && r.Digits(2, &oh) && r.Char(':') && r.Digits(2, &om) &&
            r.Done() && ValidCivil(c) && oh < 24 && om < 60) {
          return FromOffset(c, (minus ? -1 : 1) * (oh * 3600 + om * 60));
        }
      }
    }
  }
  // YYYY-MM-DDThh:mm:ss, local
  {
    TimeTextReader r(s);
    Civil c;
    // ReadClock takes a fraction here too, though the listed layouts show none.
    if (ReadDate(r, &c) && ReadClock(r, &c) && r.Done() && ValidCivil(c)) return FromLocal(c);
  }
  // YYYY-MM-DD, local midnight
  {
    TimeTextReader r(s);
    Civil c;
    if (ReadDate(r, &c) && r.Done() && ValidCivil(c)) return FromLocal(c);
  }
  return std::nullopt;
}

}  // namespace

// Reads an optional sign and then one or more numbers with units, whose values are added: "1h30m"
// is 3600 s + 1800 s = 5400 s. The sign applies to the whole sum.
core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return core::Errorf("time: invalid duration {}", core::Quote(orig)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number that needs no unit; the sign is already gone, so "-0" passes as well.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  // 2^63, one more than the largest int64_t, because the most negative duration has that
  // magnitude. Positive results get a tighter check at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!text.empty()) {
    if (!(text[0] == '.' || is_digit(text[0]))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Tested before the multiplication, so that whole * 10 plus a digit still fits in 64 bits.
      if (whole > (kMax - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kMax) return invalid();
    }
    bool pre = i > 0;
    text.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < text.size() && is_digit(text[j]); ++j) {
        // Fraction digits beyond what frac can hold are read but ignored: they cost precision, not
        // validity.
        if (overflow) continue;
        if (frac > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(text[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      text.remove_prefix(j);
    }
    // One side of the point is enough: "1.s" and ".5s" are valid, ".s" is not.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < text.size() && !(text[u] == '.' || is_digit(text[u]))) ++u;
    // A unit runs up to the next digit or point, so "15" ends without one and fails here.
    if (u == 0) return core::Errorf("time: missing unit in duration {}", core::Quote(orig));
    std::string_view unit_text = text.substr(0, u);
    text.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60 * uint64_t{1000000000};
    } else if (unit_text == "h") {
      unit = 3600 * uint64_t{1000000000};
    } else {
      return core::Errorf("time: unknown unit {} in duration {}", core::Quote(unit_text), core::Quote(orig));
    }
    // Dividing the limit avoids a product that could wrap around.
    if (whole > kMax / unit) return invalid();
    whole *= unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, so half of 3600000000000 ns is added to the whole
      // hour.
      whole += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kMax) return invalid();
    }
    total += whole;
    if (total > kMax) return invalid();
  }
  // Negated as unsigned, since a total of 2^63 has no positive int64_t form.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t) {
  // Rounds down, so that an instant half a second before 1970 falls in second -1 and not in second
  // 0.
  time_t secs = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  tm local{};
  localtime_r(&secs, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // With the sign kept apart, the divisions work on a positive number: -12600 seconds prints as
  // "-03:30".
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, (offset / 60) % 60);
}

std::string PflagTime::String() const { return is_set_ ? FormatLocalRFC3339(time_) : ""; }

core::Error PflagTime::Set(std::string_view text) {
  if (auto t = ParseLayouts(text)) {
    time_ = *t;
    is_set_ = true;
    return {};
  }
  if (auto d = ParseDuration(text); d.ok()) {
    // The duration is signed, so "-1h30m" means ninety minutes before the moment of parsing; the
    // result is fixed then and does not move on.
    time_ = system_clock::now() + std::chrono::duration_cast<system_clock::duration>(*d);
    is_set_ = true;
    return {};
  }
  return core::Errorf("Failed to set time: unknown time format.\nValid formats are:\n{}", kLayouts);
}

}  // namespace traskel::base::flags
