/*
 * Converts numbers, durations, times and quoted strings to text and back in fixed forms that don't
 * depend on the locale. Floats pass through one shortest-digits record, from which the fixed and
 * the exponent form are both laid out. The parsers check the shape of the input themselves before
 * or after the library conversion, since that accepts a valid prefix, and they demand that the
 * whole input is used. Failures come back as errors that quote the input, apart from Unquote,
 * which says only that the syntax is invalid.
 */
#include "base/core/textcompat.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/core/utf8.h"

namespace traskel::base::core {

namespace {

// Code points shown as they are inside quotes: letters, marks, numbers,
// punctuation, symbols and the ASCII blank. Control and format characters,
// separators other than the blank, surrogates and non-characters are escaped.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  // Single code points that lie outside the ranges tested below.
  switch (r) {
    case 0xAD: case 0x061C: case 0x1680: case 0x180E: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotations
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  // Matches the last two code points of each plane, for example U+FFFE, U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags, variation selectors
  return true;
}

// Names the function the caller used and quotes the input, so control characters in it can't
// disturb the message: strconv.Atoi: parsing "12x": invalid syntax.
Error NumError(std::string_view fn, std::string_view input, std::string_view what) {
  return MakeError(fmt::format("strconv.{}: parsing {}: {}", fn, Quote(input), what));
}

// Shortest digits of |v| and the position of the decimal point: v = 0.DIGITS × 10^dp.
struct Decimal {
  std::string digits;
  int dp = 0;
};

// Reads the digits and the exponent out of the library's shortest scientific form. 0.00123 comes
// as 1.23e-03, which gives the digits 123 and dp = -3 + 1 = -2, as 0.123 × 10^-2. The sign is
// dropped here and put back by FormatFloatAs. The value must be finite, because the text of a NaN
// or an infinity has no exponent to find.
Decimal ShortestDecimal(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  size_t e = text.find('e');
  Decimal d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  // from_chars refuses a leading plus, so it is stepped over; a minus is left for it to read.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);
  d.dp = exp + 1;
  if (d.digits == "0") d.dp = 1;
  return d;
}

std::string FormatExp(const Decimal& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  // The point moves from before the first digit to behind it, hence dp - 1. The digits 123 with dp
  // = -2 give 1.23e-03, the exponent having at least two digits.
  int exp = d.digits == "0" ? 0 : d.dp - 1;
  out += exp < 0 ? "e-" : "e+";
  int a = std::abs(exp);
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// Places the point by dp in three cases: before the digits (123 with dp -2 gives 0.00123), behind
// them (125 with dp 4 gives 1250) or among them (125 with dp 2 gives 12.5).
std::string FormatFixed(const Decimal& d) {
  std::string out;
  if (d.dp <= 0) {
    out = "0." + std::string(-d.dp, '0') + d.digits;
  } else if (size_t(d.dp) >= d.digits.size()) {
    out = d.digits + std::string(d.dp - d.digits.size(), '0');
  } else {
    out = d.digits.substr(0, d.dp) + "." + d.digits.substr(d.dp);
  }
  return out;
}

// The fraction of v / 10^prec without trailing zeros (".12"), or nothing when
// it is zero; v becomes the integer part.
std::string Frac(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    // Digits come from the right, so print stays false through the trailing zeros and then stays
    // true, which keeps inner zeros. For v = 1050 and prec = 3 the result is .05 and v becomes 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

// Removes one sign at most: +-5 leaves -5, which the digit checks of the callers then refuse.
std::string_view TrimSign(std::string_view s, bool& neg) {
  neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  return s;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    // A byte that doesn't decode is shown by its own value, such as \xff, so the quoted text still
    // tells which byte it was.
    if (r.value == utf8::kRuneError && r.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    char32_t c = r.value;
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintable(c)) {
          // Copies the encoded bytes from the input; there is no need to encode the code point
          // again.
          out.append(s.substr(i, r.size));
        } else if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", unsigned(c));
        } else if (c < 0x10000) {
          out += fmt::format("\\u{:04x}", unsigned(c));
        } else {
          out += fmt::format("\\U{:08x}", unsigned(c));
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

// Takes either a raw string in back quotes, returned unchanged, or a double-quoted one with
// escapes. Both ends must carry the same quote, and the text between may not hold that quote bare.
Result<std::string> Unquote(std::string_view s) {
  auto bad = [] { return MakeError("invalid syntax"); };
  if (s.size() < 2) return bad();
  char q = s.front();
  if (q != s.back() || (q != '"' && q != '`')) return bad();
  s = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (s.find('`') != std::string_view::npos) return bad();
    return std::string(s);
  }
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\n') return bad();
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return bad();
    // Reads exactly n hex digits after the letter at i and leaves i on the last of them, so the
    // loop's own increment steps past the escape. A text that ends early or has another character
    // among the n is refused.
    auto hex = [&](size_t n) -> Result<uint32_t> {
      if (i + n >= s.size()) return bad();
      uint32_t v = 0;
      auto first = s.data() + i + 1;
      auto [p, ec] = std::from_chars(first, first + n, v, 16);
      if (ec != std::errc() || p != first + n) return bad();
      i += n;
      return v;
    };
    switch (s[i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x': {
        auto v = hex(2);
        if (!v) return v.error();
        out += char(*v);
        break;
      }
      case 'u':
      case 'U': {
        // The letter is read before hex runs, because hex moves i.
        size_t n = s[i] == 'u' ? 4 : 8;
        auto v = hex(n);
        if (!v) return v.error();
        if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return bad();
        utf8::Append(out, *v);
        break;
      }
      default:
        if (s[i] >= '0' && s[i] <= '7') {
          // An octal escape has exactly three digits: \101 gives 1 * 64 + 0 * 8 + 1 = 65, the
          // letter A. \400 would be 256, more than a byte holds, and is refused.
          if (i + 2 >= s.size()) return bad();
          int v = 0;
          for (int k = 0; k < 3; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') return bad();
            v = v * 8 + (d - '0');
          }
          if (v > 255) return bad();
          out += char(v);
          i += 2;
          break;
        }
        return bad();
    }
  }
  return out;
}

std::string FormatFloatAs(double v, char form) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Decimal d = ShortestDecimal(v);
  int exp = d.dp - 1;
  // Form g takes the exponent for values below 1e-4 and from 1e6 up: 0.0001 and 123456 stay fixed,
  // while 0.00001 becomes 1e-05 and 1000000 becomes 1e+06. Zero stays fixed, and a form other than
  // e or g is fixed for all finite values.
  bool use_exp = form == 'e' || (form == 'g' && d.digits != "0" && (exp < -4 || exp >= 6));
  std::string body = use_exp ? FormatExp(d) : FormatFixed(d);
  // signbit also sees the sign of a negative zero, which a comparison with 0 would miss, so that
  // prints as -0.
  return std::signbit(v) ? "-" + body : body;
}

std::string FormatFloat(double v) { return FormatFloatAs(v, 'g'); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negates in unsigned arithmetic, because the most negative count has no positive int64_t
  // counterpart.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  // Below one second a single unit is used, with prec as the number of decimal digits between it
  // and a nanosecond: 1500000 ns gives 1.5ms.
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = Frac(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // Builds the text from the right. 90.5 s leaves u = 90 and the fraction .5, so 30.5s is
    // written first and 1m put before it. Hours are the largest unit: 25 hours read 25h0m0s.
    std::string frac = Frac(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

std::string FormatUTC(std::chrono::system_clock::time_point t, bool nano) {
  using namespace std::chrono;
  // floor rounds towards the past, so the remainder is never negative, even before 1970: half a
  // second before the epoch is second -1 plus 500000000 ns.
  auto secs = floor<seconds>(t);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nano && ns > 0) {
    // The nine-digit padding holds the place of leading zeros: 5000000 ns becomes 005000000 and,
    // once the trailing zeros go, .005.
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t) { return FormatUTC(t, false); }
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) { return FormatUTC(t, true); }

std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns > 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // localtime_r fills in the offset that held at this very moment, so daylight saving time is
  // accounted for.
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is already kept apart, so the divisions work on a positive number: 19800 seconds give
  // 5 hours and 330 % 60 = 30 minutes, written +05:30.
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] {
    return Errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", Quote(s));
  };
  // Reads a field of fixed width and refuses signs and blanks, which a looser number parser might
  // take. out is set only on success.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto sub = s.substr(pos, len);
    if (!AllDigits(sub)) return false;
    std::from_chars(sub.data(), sub.data() + len, out);
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test comes before the first separator is looked at, so the fixed positions up to 18
  // are all inside the text. The short-circuit order matters here.
  if (!num(0, 4, Y) || s.size() < 19 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' ||
      !num(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad();
    std::string frac(s.substr(start, std::min<size_t>(pos - start, 9)));
    // Fills up to nanoseconds: .12 becomes 120000000. Digits after the ninth were cut off just
    // above, not rounded.
    frac.resize(9, '0');
    nanos = std::stoll(frac);
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return bad();
    }
    // The offset is what local time is ahead of UTC, so it is subtracted below: 12:00 at +05:30
    // has an offset of 19800 and becomes 06:30 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  auto days = sys_days(year{Y} / month{unsigned(M)} / day{unsigned(D)});
  // The range test above lets a day of 31 through for any month; this one knows the calendar and
  // refuses 31 April, or 29 February outside a leap year.
  if (!(year{Y} / month{unsigned(M)} / day{unsigned(D)}).ok()) return bad();
  auto tp = time_point_cast<system_clock::duration>(days + hours{h} + minutes{m} + seconds{sec} -
                                                    seconds{offset} + nanoseconds{nanos});
  return tp;
}

// Reads the magnitude as unsigned and then compares it with the range of a signed number of the
// given width. For 8 bits the limit is 128, so 127 and -128 pass while 128 and -129 don't. bits
// must be from 1 to 64 for the shift to be defined.
Result<int64_t> ParseIntIn(std::string_view fn, std::string_view s, int bits) {
  bool neg;
  std::string_view digits = TrimSign(s, neg);
  if (!AllDigits(digits)) return NumError(fn, s, "invalid syntax");
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  uint64_t limit = uint64_t(1) << (bits - 1);
  // On overflow from_chars leaves u at 0, which would pass the limit, so its error code has to be
  // tested as well.
  if (ec == std::errc::result_out_of_range || (!neg && u >= limit) || (neg && u > limit)) {
    return NumError(fn, s, "value out of range");
  }
  // The unsigned negation also gives the lowest int64_t, whose magnitude doesn't fit the signed
  // type.
  return neg ? int64_t(uint64_t(0) - u) : int64_t(u);
}

Result<int64_t> ParseInt(std::string_view s, int bits) { return ParseIntIn("ParseInt", s, bits); }
Result<int64_t> Atoi(std::string_view s) { return ParseIntIn("Atoi", s, 64); }

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (!AllDigits(s)) return NumError("ParseUint", s, "invalid syntax");
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  // A shift by 64 is undefined, so full width relies on the error code alone. For 8 bits, 255 >> 8
  // is 0 and passes, while 256 >> 8 is 1 and is refused.
  if (ec == std::errc::result_out_of_range || (bits < 64 && u >> bits != 0)) {
    return NumError("ParseUint", s, "value out of range");
  }
  return u;
}

Result<double> ParseFloat(std::string_view s) {
  bool neg;
  std::string_view body = TrimSign(s, neg);
  // from_chars would read a minus by itself, so a second sign, as in +-1, has to be refused here.
  if (body.empty() || body[0] == '+' || body[0] == '-') return NumError("ParseFloat", s, "invalid syntax");
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars stops at the first character it can't use, so 1.5x is caught by where it stopped.
  // It sets the end for out-of-range numbers too, so the order of these two tests is sound.
  if (p != body.data() + body.size()) return NumError("ParseFloat", s, "invalid syntax");
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    bool tiny = body.find_first_of("123456789") == std::string_view::npos ||
                body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
    if (!tiny) return NumError("ParseFloat", s, "value out of range");
    v = 0;
  } else if (ec != std::errc()) {
    return NumError("ParseFloat", s, "invalid syntax");
  }
  return neg ? -v : v;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // This is the GNU form of strerror_r, which returns the text and may leave buf unused, so only
  // the returned pointer is read.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Lowers the first letter so that the text can follow a colon: "No such file or directory"
  // starts with a small n. Two capitals in a row look like an abbreviation and are kept.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = char(text[0] - 'A' + 'a');
  }
  return text;
}

// Accepts just these spellings; mixed case such as tRUE, or a word such as yes, is an error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return NumError("ParseBool", s, "invalid syntax");
}

}  // namespace traskel::base::core
