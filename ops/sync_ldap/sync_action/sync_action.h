// One planned change of the LDAP synchronisation (a user or group created or
// dropped, a group granted to or revoked from a user) and its outcome.
#pragma once

#include <cstdint>
#include <string>

#include "base/core/error.h"

namespace traskel::ops::sync_ldap::sync_action {

enum ActionType : int64_t {
  CreateUser = 1,
  DropUser = 2,
  CreateGroup = 3,
  DropGroup = 4,
  GrantGroupToUser = 5,
  RevokeGroupFromUser = 6,
};

// "create user", "drop user", "create group", "drop group", "grant group to
// user", "revoke group from user"; "action type <n>" for any other value.
std::string String(ActionType type);

struct SyncAction {
  std::string SQLStatement;
  sync_action::ActionType ActionType = CreateUser;
  std::string User;
  std::string Group;
};

// An executed action: Err is the failure of its statement, empty on success.
struct SyncActionWithResult : SyncAction {
  base::core::Error Err;
};

}  // namespace traskel::ops::sync_ldap::sync_action
