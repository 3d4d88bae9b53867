#include "ops/sync_ldap/state/state.h"

#include <nlohmann/json.hpp>

namespace state {

util::Json ToJson(const UsersGroupsWithUserPrincipalName& state) {
  util::Json userToGroups = util::Json::object();
  for (const auto& [user, groups] : state.UsersGroups.UserToGroups) {
    userToGroups[user] = groups.Allocated() ? groups.MarshalJSON() : util::Json::array();
  }
  util::Json principals = util::Json::object();
  for (const auto& [user, name] : state.UserToPrincipalName) principals[user] = name;
  util::Json groups = state.UsersGroups.Groups.Allocated() ? state.UsersGroups.Groups.MarshalJSON() : util::Json::array();
  return {{"usersGroups", {{"userToGroups", userToGroups}, {"groups", groups}}}, {"userToPrincipalName", principals}};
}

util::Error UnmarshalJSON(const util::Json& json, UsersGroupsWithUserPrincipalName* state) {
  *state = {};
  if (!json.is_object()) return util::Errorf("LDAP state should be a JSON object, got {}", json.dump());
  if (auto it = json.find("usersGroups"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return util::Errorf("usersGroups should be an object, got {}", it->dump());
    if (auto users = it->find("userToGroups"); users != it->end() && !users->is_null()) {
      if (!users->is_object()) return util::Errorf("userToGroups should be an object, got {}", users->dump());
      for (const auto& [user, groups] : users->items()) {
        util::StringSet set;
        if (util::Error err = set.UnmarshalJSON(groups)) return err;
        state->UsersGroups.UserToGroups[user] = util::NewStringSet(set.Elements());
      }
    }
    if (auto groups = it->find("groups"); groups != it->end()) {
      if (util::Error err = state->UsersGroups.Groups.UnmarshalJSON(*groups)) return err;
    }
  }
  if (auto it = json.find("userToPrincipalName"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return util::Errorf("userToPrincipalName should be an object, got {}", it->dump());
    for (const auto& [user, name] : it->items()) {
      if (!name.is_string()) return util::Errorf("the principal name of {} should be a string, got {}", user, name.dump());
      state->UserToPrincipalName[user] = name.get<std::string>();
    }
  }
  return {};
}

}  // namespace state
