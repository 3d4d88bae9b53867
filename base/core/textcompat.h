// The exact texts that users, files and peers see for quoted strings, numbers,
// durations, times and parse failures. Every such text in the programs comes
// from here, so that one form is used everywhere:
//
//   Quote("a\"b")                 -> "\"a\\\"b\""   (escaped, double-quoted)
//   FormatFloat(0.1)              -> "0.1"          (shortest round-trip form)
//   FormatDuration(3604s)         -> "1h0m4s"
//   FormatRFC3339(t)              -> "2026-12-15T19:22:42Z"
//   ParseInt("x")                 -> error "strconv.ParseInt: parsing \"x\": invalid syntax"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace traskel::base::core {

// A double-quoted string literal with backslash escapes: \a \b \f \n \r \t \v,
// \\ and \", \xNN for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// code points that are not printable. Printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// Inverse of Quote (also accepts back-quoted raw strings).
Result<std::string> Unquote(std::string_view s);

// The shortest decimal text that reads back as the same double, switching to
// exponent form ("1e+06", "1.5e-07") for exponents below -4 or from 6 on;
// "+Inf", "-Inf" and "NaN" for the special values.
std::string FormatFloat(double v);
// The same digits in a chosen form: 'e' (always exponent), 'f' (never) or 'g'
// (as FormatFloat).
std::string FormatFloatAs(double v, char form);

// A duration as hours, minutes and seconds ("1h0m4s", "2m3.5s"), or in the
// largest unit below a second ("850.123ms", "12.5µs", "7ns"); "0s" for zero.
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC with a "Z" ("2026-12-15T19:22:42Z"); the Nano form adds the
// fraction of a second without trailing zeros.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// The Nano form in the local time zone: its offset ("+01:00"), or "Z" where
// local time is UTC.
std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t);
// RFC 3339 with a numeric offset, for times read in a zone ("+01:00").
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// Decimal integer parsing with an optional sign. Failures read
// "strconv.ParseInt: parsing "<text>": invalid syntax" or "... value out of range".
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// As ParseInt, but the failure names "strconv.Atoi".
Result<int64_t> Atoi(std::string_view s);
// Decimal or exponent floating-point text, "inf" and "nan" in any case.
Result<double> ParseFloat(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and the matching false forms.
Result<bool> ParseBool(std::string_view s);

// The text of an errno value as the programs show it ("no such file or
// directory"): the C library's text with a lower-case first letter.
std::string ErrnoText(int errnum);

}  // namespace traskel::base::core
