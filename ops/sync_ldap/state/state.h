// The two sides of the LDAP synchronisation: users with their groups and the
// groups of one side; the directory side also maps each user to its principal
// name. The directory side is read through `LDAPClient`; `LDAPStateProvider`
// serves one given as JSON instead of a directory.
#pragma once

#include <map>
#include <string>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/text/string_set.h"

namespace traskel::ops::sync_ldap::state {

struct UsersGroups {
  base::text::StringSetMap UserToGroups;  // every user, with an empty set when it has no group
  base::text::StringSet Groups;
};

using UserToPrincipalName = std::map<std::string, std::string>;

struct UsersGroupsWithUserPrincipalName {
  state::UsersGroups UsersGroups;
  state::UserToPrincipalName UserToPrincipalName;
};

// The database side, plus the users bound to a host other than '%', as the
// database lists them ('name'@'host').
struct UsersGroupsWithUsersWithHosts {
  state::UsersGroups UsersGroups;
  base::text::StringSet UsersWithHosts;
};

class LDAPClient {
 public:
  virtual ~LDAPClient() = default;
  virtual void Close() = 0;
  virtual base::core::Result<UsersGroupsWithUserPrincipalName> GetUsersGroups() = 0;
};

// A directory side given in full.
class LDAPStateProvider final : public LDAPClient {
 public:
  explicit LDAPStateProvider(UsersGroupsWithUserPrincipalName state) : state_(std::move(state)) {}
  void Close() override {}
  base::core::Result<UsersGroupsWithUserPrincipalName> GetUsersGroups() override { return state_; }

 private:
  UsersGroupsWithUserPrincipalName state_;
};

// The JSON form: {"usersGroups": {"userToGroups": {"u": ["g"]}, "groups": ["g"]},
// "userToPrincipalName": {"u": "u@REALM"}}; other keys are ignored, sets are
// arrays in no fixed order and duplicates collapse.
base::core::Json ToJson(const UsersGroupsWithUserPrincipalName& state);
base::core::Error UnmarshalJSON(const base::core::Json& json, UsersGroupsWithUserPrincipalName* state);

}  // namespace traskel::ops::sync_ldap::state
