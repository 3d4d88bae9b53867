// The decision core of the LDAP synchronisation. From the database side, the
// directory side, the groups to synchronise and the drop-unmanaged switch it
// computes the users and groups to create and drop and the group memberships
// to grant and revoke. It touches nothing but its arguments.
#pragma once

#include <string>

#include "base/core/result.h"
#include "base/text/string_set.h"
#include "ops/sync_ldap/state/state.h"

namespace traskel::ops::sync_ldap::algo {

// The group that marks the database users the synchronisation created.
inline constexpr const char* kInternalGroup = "ldap_users_internal_group";
// Never dropped, whatever the two sides hold.
inline constexpr const char* kRootUser = "root";

struct SyncInput {
  bool DropUnmanagedUsers = false;
  base::text::StringSet LDAPGroupsToSync;
  state::UsersGroups SQL;
  state::UsersGroups LDAP;
  // The account the synchronisation connects as: never dropped either, since
  // every later statement runs through it.
  std::string SQLUser;
  // Users an earlier run made (or was about to make) and may not have made
  // members of the internal group before it was interrupted: managed as the
  // group's members are, and granted the group.
  base::text::StringSet PendingUsers = base::text::NewStringSet({});
};

struct SyncOutput {
  base::text::StringSet UsersToCreate;
  base::text::StringSet UsersToDrop;
  base::text::StringSet GroupsToCreate;
  base::text::StringSet GroupsToDrop;
  base::text::StringSetMap UserToGroupsToGrant;   // each set non-empty
  base::text::StringSetMap UserToGroupsToRevoke;  // each set non-empty
};

// Whether every group that some user belongs to is among the side's groups.
bool IsValid(const state::UsersGroups& side);

// Whether a user of this name must never be dropped: "root" and `sqlUser`.
bool IsProtectedUser(const std::string& name, const std::string& sqlUser);

// Fails with "invalid input for SQL users/groups" or "invalid input for LDAP
// users/groups" (the database side is checked first).
base::core::Result<SyncOutput> SyncLDAP(const SyncInput& input);

}  // namespace traskel::ops::sync_ldap::algo
