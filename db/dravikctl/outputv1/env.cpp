/*
 * Converts four small records to JSON and text and reads them back from JSON. Each Format builds
 * its JSON through ToJson and MarshalJSON, except Success, which has no members and writes an
 * empty object directly. The readers share one pattern: a key table whose positions select the
 * member to fill, written straight into the caller's record, so an error can leave that record
 * partly changed.
 */
#include "db/dravikctl/outputv1/env.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "db/dravik/json_decode.h"

namespace traskel::db::dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {

// Null clears the optional, matching the null that ToJson writes for absent user info. On an error
// *out keeps its earlier value, because it is assigned only after the conversion succeeds.
base::core::Error ReadUserInfo(const base::core::Json& v, std::optional<base::fs::UserInfo>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  // Checked before the conversion so that a text or number in this place is reported as a type
  // error naming the member Env.userInfo.
  if (!v.is_object()) return jd::TypeError(v, {"Env", "userInfo"}, "util.UserInfo");
  base::core::Result<base::fs::UserInfo> info = base::fs::UserInfoFromJson(v);
  if (!info) return info.error();
  *out = *info;
  return {};
}

}  // namespace

std::string VersionText(const std::string& version, const std::string& commit_hash) {
  return fmt::format("Version: {}\nCommit: {}\n", version, commit_hash);
}

// Every key is written, even for empty texts, unlike the Version record below, which drops its
// empty members.
base::core::Json ToJson(const Env& r) {
  return base::core::Json{{"dravikctlConfig", r.DravikctlConfig},
                          {"defaultInstallDir", r.DefaultInstallDir},
                          {"nodeMetadataFile", r.NodeMetadataFile},
                          {"userInfo", r.Userinfo ? base::fs::UserInfoToJson(*r.Userinfo) : base::core::Json(nullptr)},
                          {"user", r.User}};
}

base::core::Error UnmarshalJSON(const base::core::Json& json, Env* r) {
  // The order here fixes the case numbers below: 3 is "userInfo", the one member that needs its
  // own reader, and the default branch is "user".
  static constexpr std::string_view kKeys[] = {"dravikctlConfig", "defaultInstallDir",
                                               "nodeMetadataFile", "userInfo", "user"};
  return jd::ForEachMember(json, "Env", kKeys, [r](size_t i, const base::core::Json& v) {
    const jd::Where w{"Env", kKeys[i]};
    switch (i) {
      case 0: return jd::Read(v, &r->DravikctlConfig, w);
      case 1: return jd::Read(v, &r->DefaultInstallDir, w);
      case 2: return jd::Read(v, &r->NodeMetadataFile, w);
      case 3: return ReadUserInfo(v, &r->Userinfo);
      default: return jd::Read(v, &r->User, w);
    }
  });
}

base::core::Result<std::string> Env::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(*this));
    case base::io::output::TextFormat:
      return base::io::output::NewTableFormatter()
          .Append({"dravikctlConfig", DravikctlConfig})
          .Append({"defaultInstallDir", DefaultInstallDir})
          .Append({"nodeMetadataFile", NodeMetadataFile})
          .Append({"userInfo", base::fs::UserInfoString(Userinfo)})
          .Append({"user", User})
          .Format(base::io::output::TextFormat);
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

base::core::Json ToJson(const Version& r) {
  // An explicit object, so that a record with both members empty becomes {} and not the null of a
  // default-constructed Json.
  base::core::Json j = base::core::Json::object();
  if (!r.Version.empty()) j["version"] = r.Version;
  if (!r.CommitHash.empty()) j["commitHash"] = r.CommitHash;
  return j;
}

base::core::Error UnmarshalJSON(const base::core::Json& json, Version* r) {
  static constexpr std::string_view kKeys[] = {"version", "commitHash"};
  return jd::ForEachMember(json, "Version", kKeys, [r](size_t i, const base::core::Json& v) {
    return i == 0 ? jd::Read(v, &r->Version, {"Version", "version"})
                  : jd::Read(v, &r->CommitHash, {"Version", "commitHash"});
  });
}

base::core::Result<std::string> Version::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(*this));
    // Inside this struct Version means the text member, which hides the struct's own name. C++
    // allows a member named like its class only while the class declares no constructor, so adding
    // one would stop this from compiling.
    case base::io::output::TextFormat: return VersionText(Version, CommitHash);
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

// The inner pair starts with a text, so the JSON library builds an object with one key and not a
// nested array.
base::core::Json ToJson(const ListSyncVars& r) { return base::core::Json{{"syncVars", r.SyncVars}}; }

base::core::Error UnmarshalJSON(const base::core::Json& json, ListSyncVars* r) {
  static constexpr std::string_view kKeys[] = {"syncVars"};
  return jd::ForEachMember(json, "ListSyncVars", kKeys, [r](size_t, const base::core::Json& v) {
    return jd::Read(v, &r->SyncVars, {"ListSyncVars", "syncVars"});
  });
}

base::core::Result<std::string> ListSyncVars::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(*this));
    // The join puts line feeds between names and the format adds the last one, so an empty list
    // prints a single line feed.
    case base::io::output::TextFormat: return fmt::format("{}\n", fmt::join(SyncVars, "\n"));
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

base::core::Error UnmarshalJSON(const base::core::Json& json, Success*) {
  // C++ has no zero-length arrays, so the array holds one placeholder, and the span of length 0
  // below keeps it from being offered as a key.
  static constexpr std::string_view kNone[] = {""};
  return jd::ForEachMember(json, "Success", std::span<const std::string_view>(kNone, 0),
                           [](size_t, const base::core::Json&) { return base::core::Error(); });
}

// Text is refused with the unsupported-format error, not answered with an empty text, so callers
// have to handle that case themselves.
base::core::Result<std::string> Success::Format(base::io::output::Format format) const {
  if (format == base::io::output::JSONFormat) return base::io::output::MarshalJSON(base::core::Json::object());
  return base::io::output::ErrUnsupportedFormat;
}

}  // namespace traskel::db::dravikctl::outputv1
