/*
 * Maps each action type to fixed words through a switch with no default, so a value without a case
 * falls past it.
 */
#include "ops/sync_ldap/sync_action/sync_action.h"

namespace traskel::ops::sync_ldap::sync_action {

std::string String(ActionType type) {
  switch (type) {
    case CreateUser: return "create user";
    case DropUser: return "drop user";
    case CreateGroup: return "create group";
    case DropGroup: return "drop group";
    case GrantGroupToUser: return "grant group to user";
    case RevokeGroupFromUser: return "revoke group from user";
  }
  // The cast prints the number itself: a value of 9 gives "action type 9".
  return "action type " + std::to_string(static_cast<int64_t>(type));
}

}  // namespace traskel::ops::sync_ldap::sync_action
