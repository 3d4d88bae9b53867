/*
 * Reads JSON values into C++ fields and words each mismatch as an error naming the record, key and
 * expected type. ForEachMember walks an object and hands each known member to a callback by its
 * index in the key list; the callback then picks the Read overload for its field. Errors are
 * returned at once, so the first one ends the decoding and fields read before it keep their new
 * values.
 */
#include "db/dravik/json_decode.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace traskel::db::dravik::json {

namespace {

// Only A to Z change, whatever the locale; other bytes, such as those of UTF-8 letters, must match
// exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string Kind(const base::core::Json& value) {
  switch (value.type()) {
    case base::core::Json::value_t::string: return "string";
    case base::core::Json::value_t::boolean: return "bool";
    case base::core::Json::value_t::array: return "array";
    case base::core::Json::value_t::object: return "object";
    case base::core::Json::value_t::null: return "null";
    // Signed, unsigned and floating-point numbers are separate types in the library but share one
    // name in messages.
    default: return "number";
  }
}

namespace {

// Numbers name their text when they fail for their value rather than their kind.
std::string NumberKind(const base::core::Json& value) {
  // Falls back to the library's own dump when marshalling fails, so that the message still shows
  // the number.
  base::core::Result<std::string> text = base::core::Marshal(value);
  return "number " + (text ? *text : value.dump());
}

}  // namespace

base::core::Error TypeError(const base::core::Json& value, Where where, std::string_view go_type) {
  return base::core::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", Kind(value), where.type,
                            where.key, go_type);
}

base::core::Error ValueTypeError(const base::core::Json& value, std::string_view type) {
  return base::core::Errorf("json: cannot unmarshal {} into Go value of type {}", Kind(value), type);
}

base::core::Error Read(const base::core::Json& value, std::string* out, Where where) {
  if (value.is_null()) return {};
  if (!value.is_string()) return TypeError(value, where, "string");
  *out = value.get_ref<const std::string&>();
  return {};
}

base::core::Error Read(const base::core::Json& value, int64_t* out, Where where) {
  if (value.is_null()) return {};
  // is_number_integer is also true for unsigned values, so they are excluded here. The parser
  // stores -3 as signed and 7 as unsigned, which sends 7 to the next branch.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    *out = value.get<int64_t>();
    return {};
  }
  // The range is checked before the cast: 9223372036854775807 still fits, and one more falls
  // through to the error that names the number.
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(value.get<uint64_t>());
    return {};
  }
  if (value.is_number()) {
    return base::core::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type int", NumberKind(value),
                              where.type, where.key);
  }
  return TypeError(value, where, "int");
}

base::core::Error Read(const base::core::Json& value, uint64_t* out, Where where) {
  if (value.is_null()) return {};
  if (value.is_number_unsigned()) {
    *out = value.get<uint64_t>();
    return {};
  }
  // A non-negative number can still be stored as signed, for instance in a value built from an
  // int64_t rather than parsed.
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(value.get<int64_t>());
    return {};
  }
  // Reached by negative numbers and fractions: the kind is right but the value does not fit, so
  // the message carries its text.
  if (value.is_number()) {
    return base::core::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type uint", NumberKind(value),
                              where.type, where.key);
  }
  return TypeError(value, where, "uint");
}

base::core::Error Read(const base::core::Json& value, bool* out, Where where) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return TypeError(value, where, "bool");
  *out = value.get<bool>();
  return {};
}

base::core::Error Read(const base::core::Json& value, std::optional<bool>* out, Where where) {
  if (value.is_null()) {
    out->reset();
    return {};
  }
  // Reads into a local first, so a value of the wrong kind leaves `out` untouched.
  bool b = false;
  if (base::core::Error err = Read(value, &b, where)) return err;
  *out = b;
  return {};
}

base::core::Error Read(const base::core::Json& value, std::optional<std::string>* out, Where where) {
  if (value.is_null()) {
    out->reset();
    return {};
  }
  std::string s;
  if (base::core::Error err = Read(value, &s, where)) return err;
  *out = std::move(s);
  return {};
}

base::core::Error Read(const base::core::Json& value, std::vector<std::string>* out, Where where) {
  // Cleared before the kind is checked, so a failed read does not keep the old entries.
  out->clear();
  if (value.is_null()) return {};
  if (!value.is_array()) return TypeError(value, where, "[]string");
  for (const base::core::Json& element : value) {
    // A fresh string for each element: null leaves it empty, so ["a",null] gives "a" and "".
    std::string s;
    if (base::core::Error err = Read(element, &s, where)) return err;
    out->push_back(std::move(s));
  }
  return {};
}

base::core::Error Read(const base::core::Json& value, std::map<std::string, std::string>* out, Where where) {
  out->clear();
  if (value.is_null()) return {};
  if (!value.is_object()) return TypeError(value, where, "map[string]string");
  for (const auto& [key, element] : value.items()) {
    std::string s;
    if (base::core::Error err = Read(element, &s, where)) return err;
    (*out)[key] = std::move(s);
  }
  return {};
}

base::core::Error ForEachMember(const base::core::Json& object, std::string_view type,
                                std::span<const std::string_view> keys,
                                const std::function<base::core::Error(size_t, const base::core::Json&)>& member) {
  if (object.is_null()) return {};
  if (!object.is_object()) return ValueTypeError(object, type);
  for (const auto& [key, value] : object.items()) {
    // keys.size() stands for "not found" and keeps both loops running until a match.
    size_t found = keys.size();
    // Exact matches are tried over the whole list first, so a key that differs from another only
    // in case still reaches its own field.
    for (size_t i = 0; i < keys.size() && found == keys.size(); ++i) {
      if (keys[i] == key) found = i;
    }
    for (size_t i = 0; i < keys.size() && found == keys.size(); ++i) {
      if (EqualFold(keys[i], key)) found = i;
    }
    if (found == keys.size()) continue;
    if (base::core::Error err = member(found, value)) return err;
  }
  return {};
}

namespace internal {
// The header's templates look at a value only through these functions and call no member of Json
// themselves.
bool IsNull(const base::core::Json& value) { return value.is_null(); }
bool IsArray(const base::core::Json& value) { return value.is_array(); }
size_t Size(const base::core::Json& value) { return value.size(); }
const base::core::Json& At(const base::core::Json& value, size_t i) { return value[i]; }
base::core::Error Parse(std::string_view text,
                        const std::function<base::core::Error(const base::core::Json&)>& decode) {
  base::core::Result<base::core::Json> parsed = base::core::ParseJson(text);
  // Text that does not parse fails here, before `decode` runs.
  if (!parsed) return parsed.error();
  return decode(*parsed);
}
}  // namespace internal

}  // namespace traskel::db::dravik::json
