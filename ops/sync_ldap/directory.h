// The directory side of the LDAP synchronisation: the entries that the
// configured search finds on every directory server, joined into users,
// groups, memberships and principal names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/core/result.h"
#include "ops/sync_ldap/config/config.h"
#include "ops/sync_ldap/state/state.h"

namespace traskel::ops::sync_ldap {

// One entry as the server sent it: its DN and its attributes in order.
struct LDAPEntry {
  std::string DN;
  std::vector<std::pair<std::string, std::vector<std::string>>> Attributes;

  // The values of the attribute of exactly that name; none when absent.
  const std::vector<std::string>& Values(const std::string& name) const;
};

// The entries of one server's search, in the order the server sent them.
using SearchResult = std::vector<LDAPEntry>;

// Users are entries whose first matching objectClass value is the user class,
// groups those whose first is the group class (the user class wins when both
// are the same text); other entries are skipped. Memberships come from the
// users' member-of DNs and from the groups' member values (user DNs or plain
// user IDs); names outside the results are skipped. A user or group without
// its name attribute fails the read; one whose name holds a control
// character is skipped, with a line naming the entry added to `warnings`
// (when given). The results are taken apart as they are read, so that a
// large directory is not held twice.
base::core::Result<state::UsersGroupsWithUserPrincipalName> ProcessSearchResults(
    const config::Search& search, std::vector<SearchResult> results, std::vector<std::string>* warnings = nullptr);

}  // namespace traskel::ops::sync_ldap
