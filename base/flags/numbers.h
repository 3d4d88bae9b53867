// Flag values for integers: optional, positive, counts of days, minutes and
// milliseconds, ports, port lists and ratios.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/value.h"

namespace traskel::base::flags {

// Any integer; remembers that it was given.
class PflagOptionalInt final : public FlagValue {
 public:
  std::string String() const override { return std::to_string(value_); }
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "INT"; }
  int64_t Value() const { return value_; }
  bool IsSet() const { return set_; }

 private:
  bool set_ = false;
  int64_t value_ = 0;
};

// An integer greater than 0 ("positive number expected").
class PflagPositiveInt : public FlagValue {
 public:
  std::string String() const override { return std::to_string(value_); }
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "POSITIVE_INTEGER"; }
  // 0 when the flag was not given.
  int64_t Value() const { return value_; }

 private:
  int64_t value_ = 0;
};

class PflagDays final : public PflagPositiveInt {
 public:
  std::string Type() const override { return "DAYS"; }
};

class PflagMinutes final : public PflagPositiveInt {
 public:
  std::string Type() const override { return "MINUTES"; }
};

class PflagMilliseconds final : public PflagPositiveInt {
 public:
  std::string Type() const override { return "MILLISECONDS"; }
};

// A port from 1 to 65535 ("invalid port: 0").
class PflagPort final : public FlagValue {
 public:
  std::string String() const override { return std::to_string(value_); }
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "PORT"; }
  int64_t Int() const { return value_; }

 private:
  int64_t value_ = 0;
};

// Ports separated by ","; each occurrence replaces the list; printed "[1,2]".
class PflagPortSlice final : public FlagValue {
 public:
  std::string String() const override;
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "PORTSLICE"; }
  const std::vector<int64_t>& Ports() const { return ports_; }

 private:
  std::vector<int64_t> ports_;
};

// Two integers "x:y" (any sign, zero included).
class PflagRatio final : public FlagValue {
 public:
  std::string String() const override;
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "RATIO"; }
  int64_t GetNumerator() const { return numerator_; }
  int64_t GetDenominator() const { return denominator_; }
  bool IsSet() const { return set_; }

 private:
  int64_t numerator_ = 0;
  int64_t denominator_ = 0;
  bool set_ = false;
};

}  // namespace traskel::base::flags
