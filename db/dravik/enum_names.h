// The shared shape of the node enumerations: a signed value, one name per
// value, conversions to and from JSON and from flag words.
//
// Each enumeration describes itself once in an `EnumNames` table; the
// functions below give every enumeration the same texts:
//   String        the name, or "Role(5)" outside the table
//   JSON          the name as a JSON string; read back by exact name
//   flag words    any case of a name, the zero value's name included
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"

namespace traskel::db::dravik {

struct EnumNames {
  std::string_view type;                    // "Role"
  std::span<const std::string_view> names;  // indexed by value
  // The words that help lists for values 1 and up; empty when the
  // enumeration is not read from flags.
  std::span<const std::string_view> flag_words;
  // What a flag value must be, as in "%s must be a valid role: %s".
  std::string_view flag_noun;
};

// The name of `value`, or "<type>(<value>)" outside the table.
std::string EnumString(const EnumNames& names, int64_t value);

// The JSON string of `EnumString`.
base::core::Json EnumToJson(const EnumNames& names, int64_t value);

// Sets *value from a JSON string that equals one of the names exactly.
// Failures: "<type> should be a string, got <raw JSON>" for any other JSON
// value, "<text> does not belong to <type> values" for another string (the
// value is then set to 0).
base::core::Error EnumFromJson(const EnumNames& names, const base::core::Json& json, int64_t* value);

// The flag words, values 1 and up.
std::vector<std::string> EnumFlagValues(const EnumNames& names);

// Sets *value from a name in any case (the zero value's name included).
// Failure: "<lower-cased text> must be a valid <noun>: <flag words joined by ', '>".
base::core::Error EnumFromFlag(const EnumNames& names, std::string_view text, int64_t* value);

// ASCII lower case.
std::string LowerASCII(std::string_view text);

}  // namespace traskel::db::dravik

namespace traskel::db::dravik {

// An enumeration that describes itself with `const EnumNames& Names(E)`,
// found next to E.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { Names(e) } -> std::same_as<const EnumNames&>;
};

template <NamedEnum E>
std::string String(E value) {
  return EnumString(Names(value), static_cast<int64_t>(value));
}

// (J is base::core::Json; the parameter lets this header name it without its definition.)
template <NamedEnum E, class J = base::core::Json>
J MarshalJSON(E value) {
  return EnumToJson(Names(value), static_cast<int64_t>(value));
}

template <NamedEnum E, class J = base::core::Json>
base::core::Error UnmarshalJSON(const J& json, E* value) {
  int64_t v = 0;
  base::core::Error err = EnumFromJson(Names(E{}), json, &v);
  *value = static_cast<E>(v);
  return err;
}

// The flag words of E, values 1 and up.
template <NamedEnum E>
std::vector<std::string> FlagValues() {
  return EnumFlagValues(Names(E{}));
}

// Sets *value from a flag word in any case; on failure *value is unchanged.
template <NamedEnum E>
base::core::Error UnmarshalFlag(std::string_view text, E* value) {
  int64_t v = 0;
  if (base::core::Error err = EnumFromFlag(Names(E{}), text, &v)) return err;
  *value = static_cast<E>(v);
  return {};
}

}  // namespace traskel::db::dravik
