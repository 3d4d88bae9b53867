/*
 * Turns numeric user and group IDs into names, accounts, display text and JSON, and reads them
 * back from JSON. Both database lookups use the reentrant system calls with a buffer that doubles
 * until the entry fits, and copy what they need into strings before that buffer goes away. The
 * display text treats a failed or empty lookup as "no name", whereas UserInfoToUser reports both
 * as errors.
 */
#include "base/fs/userinfo.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <vector>

#include "base/core/textcompat.h"

namespace traskel::base::fs {
namespace {

// getpwuid_r/getpwnam_r with a buffer that grows until the entry fits.
template <class Lookup>
core::Result<std::optional<OsUser>> LookupPasswd(Lookup lookup) {
  std::vector<char> buffer(1024);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    // Growth stops at 1 MiB, ten doublings from 1024; an ERANGE after that falls through to the
    // error below.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // These codes are among those by which systems report that there is no such entry, so they end
    // as an empty optional and not as a failure.
    if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
      return core::Errorf("user: lookup failed: {}", core::ErrnoText(rc));
    }
    if (found == nullptr) return std::optional<OsUser>();
    // The pointers in entry lead into buffer, so the texts must be copied before the function
    // returns.
    std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
    // The full name is the first comma-separated field of GECOS.
    if (auto comma = gecos.find(','); comma != std::string::npos) gecos.resize(comma);
    return std::optional<OsUser>(OsUser{std::to_string(entry.pw_uid), std::to_string(entry.pw_gid),
                                        entry.pw_name ? entry.pw_name : "", gecos,
                                        entry.pw_dir ? entry.pw_dir : ""});
  }
}

// Unlike LookupPasswd this reports no error: a failed lookup, a missing group and a null name all
// give nullopt, and the caller just leaves the name out.
std::optional<std::string> GroupName(int64_t gid) {
  std::vector<char> buffer(1024);
  while (true) {
    group entry{};
    group* found = nullptr;
    int rc = getgrgid_r(static_cast<gid_t>(gid), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.gr_name == nullptr) return std::nullopt;
    return std::string(entry.gr_name);
  }
}

core::Result<std::optional<OsUser>> UserByID(int64_t uid) {
  // Without this check the cast to the 32-bit uid_t would wrap, and 4294967296 would look up user
  // 0, which is root.
  if (uid < 0 || uid > UINT32_MAX) return std::optional<OsUser>();
  return LookupPasswd([uid](passwd* e, char* b, size_t n, passwd** r) {
    return getpwuid_r(static_cast<uid_t>(uid), e, b, n, r);
  });
}

}  // namespace

std::string UserInfo::String() const {
  std::string out = "uid=" + std::to_string(UID);
  if (auto user = UserByID(UID); user.ok() && user->has_value()) {
    out += "(" + (*user)->Username + ")";
  }
  out += " gid=" + std::to_string(GID);
  // The same range rule as in UserByID, here for gid_t; an ID outside it is printed without a
  // name.
  if (GID >= 0 && GID <= UINT32_MAX) {
    if (auto name = GroupName(GID)) out += "(" + *name + ")";
  }
  return out;
}

UserInfo GetCurrentUserInfo() {
  return UserInfo{static_cast<int64_t>(getuid()), static_cast<int64_t>(getgid())};
}

std::string UserInfoString(const UserInfo* info) {
  return info ? info->String() : "<unknown user>";
}

std::string UserInfoString(const std::optional<UserInfo>& info) {
  return UserInfoString(info ? &*info : nullptr);
}

core::Result<OsUser> UserInfoToUser(const UserInfo* info) {
  if (info == nullptr) return core::MakeError("Violated invariant: userinfo must not be nil");
  auto user = UserByID(info->UID);
  if (!user.ok()) return user.error();
  // An ID outside the 32-bit range ends here too, since UserByID answers it with an empty
  // optional.
  if (!user->has_value()) return core::Errorf("user: unknown userid {}", info->UID);
  return std::move(**user);
}

core::Json UserInfoToJson(const UserInfo& info) {
  core::Json out = core::Json::object();
  out["uid"] = info.UID;
  out["gid"] = info.GID;
  return out;
}

core::Result<UserInfo> UserInfoFromJson(const core::Json& json) {
  if (!json.is_object()) {
    return core::Errorf("json: cannot unmarshal {} into Go value of type util.UserInfo", json.is_array()     ? "array"
                                                                                         : json.is_string()  ? "string"
                                                                                         : json.is_boolean() ? "bool"
                                                                                         : json.is_null()    ? "null"
                                                                                                          : "number");
  }
  UserInfo info;
  // Pairs each key with the address of its member, so that one loop body fills both.
  for (auto [key, field] : {std::pair{"uid", &info.UID}, std::pair{"gid", &info.GID}}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    // A fraction is refused with its digits in the text: 1.5 reads as "number 1.5".
    if (!it->is_number_integer()) {
      return core::Errorf("json: cannot unmarshal {} into Go struct field UserInfo.{} of type int",
                          it->is_string()    ? "string"
                          : it->is_number()  ? "number " + it->dump()
                          : it->is_boolean() ? "bool"
                          : it->is_array()   ? "array"
                                             : "object",
                          key);
    }
    *field = it->get<int64_t>();
  }
  return info;
}

}  // namespace traskel::base::fs
