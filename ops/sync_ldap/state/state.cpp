/*
 * Converts the directory side of the synchronisation to JSON and back. Both directions walk the
 * same nesting: the users with their groups, the group list, and the principal names. Reading is
 * lenient about absent parts, which stay empty, but stops with an error at the first part of the
 * wrong shape.
 */
#include "ops/sync_ldap/state/state.h"

#include <nlohmann/json.hpp>

namespace traskel::ops::sync_ldap::state {

base::core::Json ToJson(const UsersGroupsWithUserPrincipalName& state) {
  base::core::Json userToGroups = base::core::Json::object();
  for (const auto& [user, groups] : state.UsersGroups.UserToGroups) {
    // A set that was never allocated is written as [], so readers find an array for every user.
    userToGroups[user] = groups.Allocated() ? groups.MarshalJSON() : base::core::Json::array();
  }
  base::core::Json principals = base::core::Json::object();
  for (const auto& [user, name] : state.UserToPrincipalName) principals[user] = name;
  base::core::Json groups =
      state.UsersGroups.Groups.Allocated() ? state.UsersGroups.Groups.MarshalJSON() : base::core::Json::array();
  // Each inner pair starts with a string, so nlohmann reads these braces as objects and not as
  // arrays.
  return {{"usersGroups", {{"userToGroups", userToGroups}, {"groups", groups}}}, {"userToPrincipalName", principals}};
}

// The target is cleared first, so nothing from earlier use survives. After an error it may hold
// the parts read so far, so callers should use it only when the returned error is empty.
base::core::Error UnmarshalJSON(const base::core::Json& json, UsersGroupsWithUserPrincipalName* state) {
  *state = {};
  if (!json.is_object()) return base::core::Errorf("LDAP state should be a JSON object, got {}", json.dump());
  // A missing key and an explicit null are treated alike.
  if (auto it = json.find("usersGroups"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return base::core::Errorf("usersGroups should be an object, got {}", it->dump());
    if (auto users = it->find("userToGroups"); users != it->end() && !users->is_null()) {
      if (!users->is_object()) return base::core::Errorf("userToGroups should be an object, got {}", users->dump());
      for (const auto& [user, groups] : users->items()) {
        base::text::StringSet set;
        if (base::core::Error err = set.UnmarshalJSON(groups)) return err;
        // The entry is made even for an empty list, so {"bob": []} keeps bob as a user without
        // groups.
        state->UsersGroups.UserToGroups[user] = base::text::NewStringSet(set.Elements());
      }
    }
    // Unlike the keys above, a null here is handed on to the set's own UnmarshalJSON.
    if (auto groups = it->find("groups"); groups != it->end()) {
      if (base::core::Error err = state->UsersGroups.Groups.UnmarshalJSON(*groups)) return err;
    }
  }
  if (auto it = json.find("userToPrincipalName"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return base::core::Errorf("userToPrincipalName should be an object, got {}", it->dump());
    for (const auto& [user, name] : it->items()) {
      // Checked before the conversion because get<std::string>() throws on another type, while
      // this function reports through its return value.
      if (!name.is_string())
        return base::core::Errorf("the principal name of {} should be a string, got {}", user, name.dump());
      state->UserToPrincipalName[user] = name.get<std::string>();
    }
  }
  return {};
}

}  // namespace traskel::ops::sync_ldap::state
