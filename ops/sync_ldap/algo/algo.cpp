#include "ops/sync_ldap/algo/algo.h"

namespace algo {
namespace {

util::StringSet Keys(const util::StringSetMap& map) {
  util::StringSet out = util::NewStringSet({});
  for (const auto& [key, _] : map) out.Add(key);
  return out;
}

util::StringSet Members(const util::StringSetMap& groupToUsers, const std::string& group) {
  auto it = groupToUsers.find(group);
  return it == groupToUsers.end() ? util::NewStringSet({}) : it->second.Copy();
}

// A relation from groups to users turned into one from users to groups.
void AddInverted(const std::string& group, const util::StringSet& users, util::StringSetMap* userToGroups) {
  for (const std::string& user : users.Elements()) {
    util::StringSet& groups = (*userToGroups)[user];
    groups.Add(group);
  }
}

}  // namespace

bool IsValid(const state::UsersGroups& side) {
  for (const auto& [_, groups] : side.UserToGroups) {
    if (!groups.IsSubsetOf(side.Groups)) return false;
  }
  return true;
}

bool IsProtectedUser(const std::string& name, const std::string& sqlUser) {
  return name == kRootUser || (!sqlUser.empty() && name == sqlUser);
}

util::Result<SyncOutput> SyncLDAP(const SyncInput& input) {
  if (!IsValid(input.SQL)) return util::MakeError("invalid input for SQL users/groups");
  if (!IsValid(input.LDAP)) return util::MakeError("invalid input for LDAP users/groups");

  const util::StringSet toSync = input.LDAPGroupsToSync.Copy().Union(util::NewStringSet({}));
  const util::StringSet sqlGroups = input.SQL.Groups.Union(util::NewStringSet({}));
  const util::StringSet ldapGroups = input.LDAP.Groups.Union(util::NewStringSet({}));
  const util::StringSet sqlUsers = Keys(input.SQL.UserToGroups);
  const util::StringSet ldapUsers = Keys(input.LDAP.UserToGroups);
  const util::StringSetMap sqlMembers = util::ReverseMap(input.SQL.UserToGroups);
  const util::StringSetMap ldapMembers = util::ReverseMap(input.LDAP.UserToGroups);

  const util::StringSet existent = toSync.Intersect(ldapGroups).Union(util::NewStringSet({}));
  const util::StringSet nonExistent = toSync.Difference(existent);

  util::StringSet membersToSync = util::NewStringSet({});
  for (const std::string& g : existent.Elements()) membersToSync = membersToSync.Union(Members(ldapMembers, g));

  SyncOutput out;
  out.UsersToCreate = membersToSync.Difference(sqlUsers);

  util::StringSet candidates = util::NewStringSet({});
  if (input.DropUnmanagedUsers) {
    candidates = sqlUsers.Difference(ldapUsers);
  } else {
    for (const auto& [user, groups] : input.SQL.UserToGroups) {
      const bool managed = groups.Has(kInternalGroup) || input.PendingUsers.Has(user);
      if (managed && !ldapUsers.Has(user)) candidates.Add(user);
    }
  }
  out.UsersToDrop = util::NewStringSet({});
  for (const std::string& user : candidates.Elements()) {
    if (!IsProtectedUser(user, input.SQLUser)) out.UsersToDrop.Add(user);
  }

  out.GroupsToCreate = existent.Difference(sqlGroups);
  if (!sqlGroups.Has(kInternalGroup)) out.GroupsToCreate.Add(kInternalGroup);

  out.GroupsToDrop = nonExistent.Intersect(sqlGroups).Union(util::NewStringSet({}));
  out.GroupsToDrop.Remove(kInternalGroup);

  for (const std::string& g : existent.Elements()) {
    util::StringSet grant = Members(ldapMembers, g).Difference(Members(sqlMembers, g));
    if (grant.Size() > 0) AddInverted(g, grant, &out.UserToGroupsToGrant);
    util::StringSet revoke = Members(sqlMembers, g).Difference(Members(ldapMembers, g)).Difference(out.UsersToDrop);
    if (revoke.Size() > 0) AddInverted(g, revoke, &out.UserToGroupsToRevoke);
  }
  util::StringSet managedLater = out.UsersToCreate.Copy();
  for (const std::string& user : input.PendingUsers.Elements()) {
    auto it = input.SQL.UserToGroups.find(user);
    if (it != input.SQL.UserToGroups.end() && !it->second.Has(kInternalGroup) && !out.UsersToDrop.Has(user)) {
      managedLater.Add(user);
    }
  }
  if (managedLater.Size() > 0) AddInverted(kInternalGroup, managedLater, &out.UserToGroupsToGrant);
  return out;
}

}  // namespace algo
