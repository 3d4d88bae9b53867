// Flag values for texts: required strings, enumerations, string sets, node
// IDs and IPv4 addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/value.h"
#include "base/text/string_set.h"

namespace traskel::base::flags {

// Any text, the empty one included; remembers that it was given.
class PflagRequiredString final : public FlagValue {
 public:
  std::string String() const override { return value_; }
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "STRING"; }
  const std::string& Value() const { return value_; }
  bool IsSet() const { return set_; }

 private:
  bool set_ = false;
  std::string value_;
};

// What an enumeration implements to be set from a flag.
class PflagEnumTarget {
 public:
  virtual ~PflagEnumTarget() = default;
  // The accepted words, in display order.
  virtual std::vector<std::string> FlagValues() const = 0;
  // The current word.
  virtual std::string String() const = 0;
  virtual core::Error UnmarshalFlag(std::string_view word) = 0;
};

// An enumeration; help shows its words as "{a, b, c}".
class PflagEnum final : public FlagValue {
 public:
  // `target` is written by Set; without one ("held by value") every Set fails
  // with "PflagEnum target must be a pointer".
  explicit PflagEnum(PflagEnumTarget* target) : target_(target) {}
  std::string String() const override { return target_ ? target_->String() : ""; }
  core::Error Set(std::string_view text) override;
  std::string Type() const override;

 private:
  PflagEnumTarget* target_;
};

inline PflagEnum NewPflagEnum(PflagEnumTarget* target) { return PflagEnum(target); }

// Adds to a StringSet: a text without "," unchanged, one with "," split at
// every "," with each piece trimmed of white space (empty pieces too).
class PflagStringSet final : public FlagValue {
 public:
  explicit PflagStringSet(text::StringSet& set) : set_(&set) {}
  // The elements joined by ", ", in no fixed order.
  std::string String() const override;
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "VALUES"; }

 private:
  text::StringSet* set_;
};

inline PflagStringSet NewPflagStringSet(text::StringSet& set) { return PflagStringSet(set); }

// A node ID (or a prefix of one): trimmed of white space, at least MinLength
// bytes (10 when MinLength is 0).
class PflagDravikID final : public FlagValue {
 public:
  std::string String() const override { return id_; }
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "DravikID"; }
  const std::string& ID() const { return id_; }
  bool IsSet() const { return is_set_; }

  int64_t MinLength = 0;

 private:
  std::string id_;
  bool is_set_ = false;
};

// An IPv4 address (IPv4-mapped IPv6 forms count as IPv4), trimmed of white
// space.
class PflagIPv4 final : public FlagValue {
 public:
  // The dotted-decimal address; "<nil>" before it is set.
  std::string String() const override;
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "IPv4"; }
  const std::optional<std::array<uint8_t, 4>>& Bytes() const { return ip_; }

 private:
  std::optional<std::array<uint8_t, 4>> ip_;
};

}  // namespace traskel::base::flags
