/*
 * Turns enumeration values into text and back through one `EnumNames` table, where a value is
 * simply the index of its name. The JSON writer goes through `EnumString`, and both readers scan
 * `names` from index 0, so the first match wins. The readers differ on an unknown word: the JSON
 * one sets the output to 0, the flag one leaves it as it was.
 */
#include "db/dravik/enum_names.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace traskel::db::dravik {

// Changes just the bytes A to Z, whatever the locale, so bytes of multi-byte characters pass
// through untouched.
std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string EnumString(const EnumNames& names, int64_t value) {
  if (value >= 0 && static_cast<uint64_t>(value) < names.names.size()) {
    return std::string(names.names[static_cast<size_t>(value)]);
  }
  return fmt::format("{}({})", names.type, value);
}

base::core::Json EnumToJson(const EnumNames& names, int64_t value) {
  return base::core::Json(EnumString(names, value));
}

base::core::Error EnumFromJson(const EnumNames& names, const base::core::Json& json, int64_t* value) {
  if (!json.is_string()) {
    // The raw JSON goes into the message; `dump()` steps in when `Marshal` gives no text.
    base::core::Result<std::string> raw = base::core::Marshal(json);
    return base::core::Errorf("{} should be a string, got {}", names.type, raw ? *raw : json.dump());
  }
  const std::string& text = json.get_ref<const std::string&>();
  for (size_t i = 0; i < names.names.size(); ++i) {
    if (names.names[i] == text) {
      *value = static_cast<int64_t>(i);
      return {};
    }
  }
  *value = 0;
  return base::core::Errorf("{} does not belong to {} values", text, names.type);
}

std::vector<std::string> EnumFlagValues(const EnumNames& names) {
  return {names.flag_words.begin(), names.flag_words.end()};
}

base::core::Error EnumFromFlag(const EnumNames& names, std::string_view text, int64_t* value) {
  std::string lower = LowerASCII(text);
  for (size_t i = 0; i < names.names.size(); ++i) {
    // Both sides are lowered, so the table may hold names in any case.
    if (LowerASCII(names.names[i]) == lower) {
      *value = static_cast<int64_t>(i);
      return {};
    }
  }
  return base::core::Errorf("{} must be a valid {}: {}", lower, names.flag_noun, fmt::join(names.flag_words, ", "));
}

}  // namespace traskel::db::dravik
