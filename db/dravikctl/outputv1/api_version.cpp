#include "db/dravikctl/outputv1/api_version.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/textcompat.h"
#include "base/io/output/marshal.h"
#include "db/dravik/json_decode.h"

namespace dravikctl::outputv1 {

namespace {
constexpr std::string_view kKeys[] = {"version"};
}

util::Result<std::string> APIVersion::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(*this));
    case output::TextFormat: return fmt::format("{}\n", Version);
    default: return output::ErrUnsupportedFormat;
  }
}

util::Json ToJson(const APIVersion& record) { return util::Json{{"version", record.Version}}; }

util::Error UnmarshalJSON(const util::Json& json, APIVersion* record) {
  APIVersion current;
  util::Error first = dravik::json::ForEachMember(
      json, "APIVersion", kKeys, [&current](size_t, const util::Json& v) {
        return dravik::json::Read(v, &current.Version, {"APIVersion", "version"});
      });
  if (!first) {
    *record = current;
    return {};
  }
  APIVersion old;
  util::Error second = UnmarshalJSONOld(json, &old);
  if (!second) {
    *record = old;
    return {};
  }
  return util::Wrapf(second,
                     "Failed to parse APIVersion, attempting to use previous format. "
                     "Original error: {}",
                     first.Message());
}

util::Error UnmarshalJSONOld(const util::Json& json, APIVersion* record) {
  std::string text;
  util::Error err = dravik::json::ForEachMember(
      json, "apiVersionOld", kKeys, [&text](size_t, const util::Json& v) {
        return dravik::json::Read(v, &text, {"apiVersionOld", "version"});
      });
  if (err) return err;
  size_t end = 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (text.empty() || text[0] != 'V' || end == 1) {
    return util::Errorf("Failed to parse API version from: {}", text);
  }
  util::Result<uint64_t> number = util::ParseUint(std::string_view(text).substr(1, end - 1));
  if (!number) return util::Errorf("Failed to parse API version from: {}", text);
  record->Version = *number;
  return {};
}

}  // namespace dravikctl::outputv1
