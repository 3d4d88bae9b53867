/*
 * Builds HCL values, names their kinds, compares them and converts numbers. A number is held as
 * text in text_, the same member that holds a string's contents, and is parsed anew by AsInt,
 * AsUint or AsFloat at every call, so bad text shows up there as an error and not when the Value
 * is made. Equality rests on the same conversions, which lets differently written numbers match.
 */
#include <charconv>
#include <cmath>

#include "base/core/textcompat.h"
#include "base/encoding/hcl/hcl.h"

namespace traskel::base::encoding::hcl {

Value::Value() : kind_(Kind::kObject) {}
Value::Value(Kind kind) : kind_(kind) {}

Value Value::MakeList() { return Value(Kind::kList); }
Value Value::MakeObject() { return Value(Kind::kObject); }

Value Value::Bool(bool b) {
  Value v(Kind::kBool);
  v.bool_ = b;
  return v;
}

Value Value::Int(int64_t n) { return Number(std::to_string(n)); }
Value Value::Uint(uint64_t n) { return Number(std::to_string(n)); }

core::Result<Value> Value::Float(double d) {
  // NaN and the infinities are refused here because Number takes its text unchecked.
  if (!std::isfinite(d)) return core::Errorf("unsupported float value {}", core::FormatFloat(d));
  return Number(core::FormatFloat(d));
}

Value Value::Number(std::string text) {
  Value v(Kind::kNumber);
  v.text_ = std::move(text);
  return v;
}

Value Value::String(std::string s) {
  Value v(Kind::kString);
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeList(List items) {
  Value v(Kind::kList);
  v.list_ = std::move(items);
  return v;
}

Value Value::MakeObject(Object items) {
  Value v(Kind::kObject);
  v.object_ = std::move(items);
  return v;
}

std::string Value::KindName(bool with_article) const {
  if (with_article) return (kind_ == Kind::kObject ? "an " : "a ") + KindName();
  switch (kind_) {
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kObject: return "object";
  }
  return "?";
}

namespace {

// Integer text with an optional sign and a base prefix (0x hex, 0 octal), as
// strconv.ParseInt with base 0 reads it.
template <class T>
core::Result<T> ParseIntText(std::string_view text, const char* fn) {
  auto syntax = [&] { return core::Errorf("strconv.{}: parsing {}: invalid syntax", fn, core::Quote(text)); };
  auto range = [&] { return core::Errorf("strconv.{}: parsing {}: value out of range", fn, core::Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // Needs a second character, so a lone "0" stays decimal while "010" gives 8.
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  // 128 bits leave room for one more digit past 2^64 before the check in the loop stops the
  // growth; 2^64 itself passes there and is caught by the exact limits below.
  unsigned __int128 magnitude = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base) return syntax();
    magnitude = magnitude * base + d;
    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) return range();
  }
  if constexpr (std::is_signed_v<T>) {
    // The negative side reaches one further: -9223372036854775808 is accepted, its positive twin
    // is out of range. Negating in 128 bits keeps that value from overflowing.
    unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
    if (magnitude > limit) return range();
    return negative ? static_cast<T>(-static_cast<__int128>(magnitude)) : static_cast<T>(magnitude);
  } else {
    if (negative) return syntax();
    if (magnitude > UINT64_MAX) return range();
    return static_cast<T>(magnitude);
  }
}

}  // namespace

core::Result<int64_t> Value::AsInt() const { return ParseIntText<int64_t>(text_, "ParseInt"); }
core::Result<uint64_t> Value::AsUint() const { return ParseIntText<uint64_t>(text_, "ParseUint"); }

core::Result<double> Value::AsFloat() const {
  // The integer reading goes first so that prefixes count: "0x10" gives 16 and "010" gives 8.
  // "1.5", or an integer too big for int64_t, goes on to ParseFloat.
  if (auto n = AsInt(); n.ok()) return static_cast<double>(*n);
  return core::ParseFloat(text_);
}

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::kBool: return bool_ == other.bool_;
    case Kind::kString: return text_ == other.text_;
    case Kind::kNumber: {
      if (text_ == other.text_) return true;
      // Integers are compared before doubles because 9007199254740992 and 9007199254740993 round
      // to the same double. "1" and "1.0" do match, through the doubles; text that does not parse
      // equals only the same text.
      auto a = AsInt(), b = other.AsInt();
      if (a.ok() && b.ok()) return *a == *b;
      auto x = AsFloat(), y = other.AsFloat();
      return x.ok() && y.ok() && *x == *y;
    }
    case Kind::kList: return list_ == other.list_;
    case Kind::kObject: return object_ == other.object_;
  }
  return false;
}

}  // namespace traskel::base::encoding::hcl
