// A flag value for points in time, given as a date, a date and time, or an
// offset from now such as -3h30m.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/flags/value.h"

namespace traskel::base::flags {

// Accepts, in this order, each read in the local zone when it has none:
//   2006-01-02T15:04:05-0700
//   2006-01-02T15:04:05Z07:00 (RFC 3339)
//   2006-01-02T15:04:05
//   2006-01-02 (local midnight)
// (a fraction of a second may follow the seconds), else a signed duration
// added to the current time. The instant is kept in UTC and printed in the
// local zone in RFC 3339 form.
class PflagTime final : public FlagValue {
 public:
  std::string String() const override;
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "TIME"; }
  std::chrono::system_clock::time_point Time() const { return time_; }
  bool IsSet() const { return is_set_; }

 private:
  std::chrono::system_clock::time_point time_;
  bool is_set_ = false;
};

// A duration of decimal numbers with units "ns", "us" (or "µs"), "ms", "s",
// "m", "h", with an optional sign: "-3h30m", "1.5s", "0". Failures read
// "time: invalid duration "x"", "time: missing unit in duration "1"",
// "time: unknown unit "d" in duration "1d"".
core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The instant in the local zone as RFC 3339 ("2021-03-03T15:05:09+01:00", or
// "Z" when the local offset is zero).
std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t);

}  // namespace traskel::base::flags
