// The user to whom written files are handed, and who runs the programs.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/core/json.h"
#include "base/core/result.h"

namespace traskel::base::fs {

// Numeric user and group ID; JSON {"uid": ..., "gid": ...}.
struct UserInfo {
  int64_t UID = 0;
  int64_t GID = 0;

  // "uid=1000(ann) gid=1000(ann)"; a name is left out when the ID has none.
  std::string String() const;

  bool operator==(const UserInfo&) const = default;
};

// The real (not the effective) user and group ID of this process.
UserInfo GetCurrentUserInfo();

// As UserInfo::String, and "<unknown user>" for an absent record.
std::string UserInfoString(const UserInfo* info);
std::string UserInfoString(const std::optional<UserInfo>& info);

// An operating-system account, as the user database describes it.
struct OsUser {
  std::string Uid;
  std::string Gid;
  std::string Username;
  std::string Name;  // the GECOS full name
  std::string HomeDir;
};

// The account of `info`'s user ID. Fails for an absent record ("Violated
// invariant: userinfo must not be nil") and for an ID that has no account
// ("user: unknown userid 1234").
core::Result<OsUser> UserInfoToUser(const UserInfo* info);

core::Json UserInfoToJson(const UserInfo& info);
// Reads {"uid": N, "gid": N}; a missing member reads as 0, other members are
// ignored.
core::Result<UserInfo> UserInfoFromJson(const core::Json& json);

}  // namespace traskel::base::fs
