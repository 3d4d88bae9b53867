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

namespace state {

struct UsersGroups {
  util::StringSetMap UserToGroups;  // every user, with an empty set when it has no group
  util::StringSet Groups;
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
  util::StringSet UsersWithHosts;
};

class LDAPClient {
 public:
  virtual ~LDAPClient() = default;
  virtual void Close() = 0;
  virtual util::Result<UsersGroupsWithUserPrincipalName> GetUsersGroups() = 0;
};

// A directory side given in full.
class LDAPStateProvider final : public LDAPClient {
 public:
  explicit LDAPStateProvider(UsersGroupsWithUserPrincipalName state) : state_(std::move(state)) {}
  void Close() override {}
  util::Result<UsersGroupsWithUserPrincipalName> GetUsersGroups() override { return state_; }

 private:
  UsersGroupsWithUserPrincipalName state_;
};

// The JSON form: {"usersGroups": {"userToGroups": {"u": ["g"]}, "groups": ["g"]},
// "userToPrincipalName": {"u": "u@REALM"}}; other keys are ignored, sets are
// arrays in no fixed order and duplicates collapse.
util::Json ToJson(const UsersGroupsWithUserPrincipalName& state);
util::Error UnmarshalJSON(const util::Json& json, UsersGroupsWithUserPrincipalName* state);

}  // namespace state
