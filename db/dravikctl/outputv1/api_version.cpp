/*
 * Writes the protocol version as JSON or text and reads it back from either of two JSON shapes.
 * Both shapes use the key "version" and differ in its value, a number or a text such as "V7".
 * UnmarshalJSON tries the number first and falls back to UnmarshalJSONOld, so its callers need not
 * know which shape they hold.
 */
#include "db/dravikctl/outputv1/api_version.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/textcompat.h"
#include "base/io/output/marshal.h"
#include "db/dravik/json_decode.h"

namespace traskel::db::dravikctl::outputv1 {

namespace {
constexpr std::string_view kKeys[] = {"version"};
}

base::core::Result<std::string> APIVersion::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(*this));
    case base::io::output::TextFormat: return fmt::format("{}\n", Version);
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

base::core::Json ToJson(const APIVersion& record) { return base::core::Json{{"version", record.Version}}; }

base::core::Error UnmarshalJSON(const base::core::Json& json, APIVersion* record) {
  // Both attempts decode into locals, so *record keeps its value when neither succeeds.
  APIVersion current;
  base::core::Error first =
      dravik::json::ForEachMember(json, "APIVersion", kKeys, [&current](size_t, const base::core::Json& v) {
        return dravik::json::Read(v, &current.Version, {"APIVersion", "version"});
      });
  if (!first) {
    *record = current;
    return {};
  }
  APIVersion old;
  base::core::Error second = UnmarshalJSONOld(json, &old);
  if (!second) {
    *record = old;
    return {};
  }
  return base::core::Wrapf(second,
                           "Failed to parse APIVersion, attempting to use previous format. "
                           "Original error: {}",
                           first.Message());
}

base::core::Error UnmarshalJSONOld(const base::core::Json& json, APIVersion* record) {
  std::string text;
  base::core::Error err =
      dravik::json::ForEachMember(json, "apiVersionOld", kKeys, [&text](size_t, const base::core::Json& v) {
        return dravik::json::Read(v, &text, {"apiVersionOld", "version"});
      });
  if (err) return err;
  // Starts at 1 to step over the letter, so end stops one past the last digit and end == 1 means
  // no digit was found. For "V12-x" end is 3 and the digits are "12".
  size_t end = 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (text.empty() || text[0] != 'V' || end == 1) {
    return base::core::Errorf("Failed to parse API version from: {}", text);
  }
  // Digits that ParseUint refuses end in the same error as a missing V.
  base::core::Result<uint64_t> number = base::core::ParseUint(std::string_view(text).substr(1, end - 1));
  if (!number) return base::core::Errorf("Failed to parse API version from: {}", text);
  record->Version = *number;
  return {};
}

}  // namespace traskel::db::dravikctl::outputv1
