#include "db/dravikctl/outputv1/env.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "db/dravik/json_decode.h"

namespace dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {

util::Error ReadUserInfo(const util::Json& v, std::optional<util::UserInfo>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_object()) return jd::TypeError(v, {"Env", "userInfo"}, "util.UserInfo");
  util::Result<util::UserInfo> info = util::UserInfoFromJson(v);
  if (!info) return info.error();
  *out = *info;
  return {};
}

}  // namespace

std::string VersionText(const std::string& version, const std::string& commit_hash) {
  return fmt::format("Version: {}\nCommit: {}\n", version, commit_hash);
}

util::Json ToJson(const Env& r) {
  return util::Json{
      {"dravikctlConfig", r.DravikctlConfig},
      {"defaultInstallDir", r.DefaultInstallDir},
      {"nodeMetadataFile", r.NodeMetadataFile},
      {"userInfo", r.Userinfo ? util::UserInfoToJson(*r.Userinfo) : util::Json(nullptr)},
      {"user", r.User}};
}

util::Error UnmarshalJSON(const util::Json& json, Env* r) {
  static constexpr std::string_view kKeys[] = {"dravikctlConfig", "defaultInstallDir",
                                               "nodeMetadataFile", "userInfo", "user"};
  return jd::ForEachMember(json, "Env", kKeys, [r](size_t i, const util::Json& v) {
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

util::Result<std::string> Env::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(*this));
    case output::TextFormat:
      return output::NewTableFormatter()
          .Append({"dravikctlConfig", DravikctlConfig})
          .Append({"defaultInstallDir", DefaultInstallDir})
          .Append({"nodeMetadataFile", NodeMetadataFile})
          .Append({"userInfo", util::UserInfoString(Userinfo)})
          .Append({"user", User})
          .Format(output::TextFormat);
    default: return output::ErrUnsupportedFormat;
  }
}

util::Json ToJson(const Version& r) {
  util::Json j = util::Json::object();
  if (!r.Version.empty()) j["version"] = r.Version;
  if (!r.CommitHash.empty()) j["commitHash"] = r.CommitHash;
  return j;
}

util::Error UnmarshalJSON(const util::Json& json, Version* r) {
  static constexpr std::string_view kKeys[] = {"version", "commitHash"};
  return jd::ForEachMember(json, "Version", kKeys, [r](size_t i, const util::Json& v) {
    return i == 0 ? jd::Read(v, &r->Version, {"Version", "version"})
                  : jd::Read(v, &r->CommitHash, {"Version", "commitHash"});
  });
}

util::Result<std::string> Version::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(*this));
    case output::TextFormat: return VersionText(Version, CommitHash);
    default: return output::ErrUnsupportedFormat;
  }
}

util::Json ToJson(const ListSyncVars& r) { return util::Json{{"syncVars", r.SyncVars}}; }

util::Error UnmarshalJSON(const util::Json& json, ListSyncVars* r) {
  static constexpr std::string_view kKeys[] = {"syncVars"};
  return jd::ForEachMember(json, "ListSyncVars", kKeys, [r](size_t, const util::Json& v) {
    return jd::Read(v, &r->SyncVars, {"ListSyncVars", "syncVars"});
  });
}

util::Result<std::string> ListSyncVars::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(*this));
    case output::TextFormat: return fmt::format("{}\n", fmt::join(SyncVars, "\n"));
    default: return output::ErrUnsupportedFormat;
  }
}

util::Error UnmarshalJSON(const util::Json& json, Success*) {
  static constexpr std::string_view kNone[] = {""};
  return jd::ForEachMember(json, "Success", std::span<const std::string_view>(kNone, 0),
                           [](size_t, const util::Json&) { return util::Error(); });
}

util::Result<std::string> Success::Format(output::Format format) const {
  if (format == output::JSONFormat) return output::MarshalJSON(util::Json::object());
  return output::ErrUnsupportedFormat;
}

}  // namespace dravikctl::outputv1
