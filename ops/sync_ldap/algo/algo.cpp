/*
 * Compares the users and groups of a database with those of a directory and works out the changes
 * that bring the listed groups in line. SyncLDAP first rejects a side that IsValid refuses, then
 * turns both user-to-group maps into group-to-member maps and derives its outputs by set
 * operations. The users to drop must be known before the revokes, which leave them out.
 */
#include "ops/sync_ldap/algo/algo.h"

namespace traskel::ops::sync_ldap::algo {
namespace {

base::text::StringSet Keys(const base::text::StringSetMap& map) {
  base::text::StringSet out = base::text::NewStringSet({});
  for (const auto& [key, _] : map) out.Add(key);
  return out;
}

// The members of `group`, not copied: a directory's group may have millions.
const base::text::StringSet& Members(const base::text::StringSetMap& groupToUsers, const std::string& group) {
  // Static, because the function returns a reference that must outlive the call.
  static const base::text::StringSet kNone = base::text::NewStringSet({});
  auto it = groupToUsers.find(group);
  return it == groupToUsers.end() ? kNone : it->second;
}

// A relation from groups to users turned into one from users to groups.
void AddInverted(const std::string& group, const base::text::StringSet& users, base::text::StringSetMap* userToGroups) {
  for (const std::string& user : users.Elements()) {
    // The subscript makes an entry for a new user, so groups add up over several calls.
    base::text::StringSet& groups = (*userToGroups)[user];
    groups.Add(group);
  }
}

}  // namespace

bool IsValid(const state::UsersGroups& side) {
  for (const auto& [_, groups] : side.UserToGroups) {
    // A user with no groups passes, since the empty set is a subset of any set.
    if (!groups.IsSubsetOf(side.Groups)) return false;
  }
  return true;
}

bool IsProtectedUser(const std::string& name, const std::string& sqlUser) {
  // The comparison is exact, so "Root" is not protected; an empty `sqlUser` protects no further
  // name.
  return name == kRootUser || (!sqlUser.empty() && name == sqlUser);
}

base::core::Result<SyncOutput> SyncLDAP(const SyncInput& input) {
  if (!IsValid(input.SQL)) return base::core::MakeError("invalid input for SQL users/groups");
  if (!IsValid(input.LDAP)) return base::core::MakeError("invalid input for LDAP users/groups");

  const base::text::StringSet toSync = input.LDAPGroupsToSync.Copy().Union(base::text::NewStringSet({}));
  const base::text::StringSet sqlGroups = input.SQL.Groups.Union(base::text::NewStringSet({}));
  const base::text::StringSet ldapGroups = input.LDAP.Groups.Union(base::text::NewStringSet({}));
  const base::text::StringSet sqlUsers = Keys(input.SQL.UserToGroups);
  auto inLDAP = [&input](const std::string& user) { return input.LDAP.UserToGroups.contains(user); };
  const base::text::StringSetMap sqlMembers = base::text::ReverseMap(input.SQL.UserToGroups);
  const base::text::StringSetMap ldapMembers = base::text::ReverseMap(input.LDAP.UserToGroups);

  // With g and x listed and only g in the directory, `existent` is {g} and `nonExistent` is {x}.
  const base::text::StringSet existent = toSync.Intersect(ldapGroups).Union(base::text::NewStringSet({}));
  const base::text::StringSet nonExistent = toSync.Difference(existent);

  base::text::StringSet membersToSync = base::text::NewStringSet({});
  for (const std::string& g : existent.Elements()) membersToSync = membersToSync.Union(Members(ldapMembers, g));

  SyncOutput out;
  out.UsersToCreate = membersToSync.Difference(sqlUsers);

  base::text::StringSet candidates = base::text::NewStringSet({});
  for (const auto& [user, groups] : input.SQL.UserToGroups) {
    // Any one of the three conditions makes a user managed, yet the user stays while the directory
    // knows the name, even without groups.
    const bool managed = input.DropUnmanagedUsers || groups.Has(kInternalGroup) || input.PendingUsers.Has(user);
    if (managed && !inLDAP(user)) candidates.Add(user);
  }
  out.UsersToDrop = base::text::NewStringSet({});
  for (const std::string& user : candidates.Elements()) {
    if (!IsProtectedUser(user, input.SQLUser)) out.UsersToDrop.Add(user);
  }

  out.GroupsToCreate = existent.Difference(sqlGroups);
  // The grants below need the internal group, whether or not it was listed.
  if (!sqlGroups.Has(kInternalGroup)) out.GroupsToCreate.Add(kInternalGroup);

  out.GroupsToDrop = nonExistent.Intersect(sqlGroups).Union(base::text::NewStringSet({}));
  // It may be listed and absent from the directory, which would otherwise put it here.
  out.GroupsToDrop.Remove(kInternalGroup);

  for (const std::string& g : existent.Elements()) {
    base::text::StringSet grant = Members(ldapMembers, g).Difference(Members(sqlMembers, g));
    if (grant.Size() > 0) AddInverted(g, grant, &out.UserToGroupsToGrant);
    // If the database has a, b and c in g, the directory has none of them and c is being dropped,
    // only a and b are revoked.
    base::text::StringSet revoke =
        Members(sqlMembers, g).Difference(Members(ldapMembers, g)).Difference(out.UsersToDrop);
    if (revoke.Size() > 0) AddInverted(g, revoke, &out.UserToGroupsToRevoke);
  }
  // The users made now, and those an earlier run made without the group.
  AddInverted(kInternalGroup, out.UsersToCreate, &out.UserToGroupsToGrant);
  base::text::StringSet pendingLater = base::text::NewStringSet({});
  for (const std::string& user : input.PendingUsers.Elements()) {
    auto it = input.SQL.UserToGroups.find(user);
    // A pending name the database lacks is skipped here; if it is a member of a listed directory
    // group, it is already in UsersToCreate.
    if (it != input.SQL.UserToGroups.end() && !it->second.Has(kInternalGroup) && !out.UsersToDrop.Has(user)) {
      pendingLater.Add(user);
    }
  }
  AddInverted(kInternalGroup, pendingLater, &out.UserToGroupsToGrant);
  return out;
}

}  // namespace traskel::ops::sync_ldap::algo
