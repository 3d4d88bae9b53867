#include "ops/sync_ldap/directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/core/textcompat.h"

namespace traskel::ops::sync_ldap {
namespace {

enum class Kind { None, User, Group };

Kind KindOf(const LDAPEntry& entry, const config::Detail& d) {
  for (const std::string& cls : entry.Values("objectClass")) {
    if (cls == d.UserObjectClass) return Kind::User;
    if (cls == d.GroupObjectClass) return Kind::Group;
  }
  return Kind::None;
}

std::string First(const std::vector<std::string>& values) { return values.empty() ? "" : values.front(); }

// The values of the attribute `name` of `entry`, taken out of it (the first
// attribute of that name); none when absent.
std::vector<std::string> Take(LDAPEntry& entry, const std::string& name) {
  for (auto& [attr, values] : entry.Attributes) {
    if (attr == name) return std::move(values);
  }
  return {};
}

// A name with a control character (a line feed, say) is no name the
// database shows as it was given: it would never match the database's user,
// which would be dropped and created again at every run.
bool HoldsControl(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

const std::vector<std::string>& LDAPEntry::Values(const std::string& name) const {
  static const std::vector<std::string> kNone;
  for (const auto& [attr, values] : Attributes) {
    if (attr == name) return values;
  }
  return kNone;
}

base::core::Result<state::UsersGroupsWithUserPrincipalName> ProcessSearchResults(
    const config::Search& search, std::vector<SearchResult> results, std::vector<std::string>* warnings) {
  const config::Detail& d = search.Detail;
  std::map<std::string, base::text::StringSet> userGroupDNs;  // user ID -> group DNs
  std::map<std::string, std::string> principals;
  std::map<std::string, std::string> userDNs;            // DN -> user ID
  std::map<std::string, base::text::StringSet> groupMembers;  // group ID -> member values
  std::map<std::string, std::string> groupDNs;           // DN -> group ID

  for (SearchResult& result : results) {
    for (LDAPEntry& entry : result) {
      // What is not kept of the entry goes with it once it is read.
      struct Release {
        LDAPEntry& e;
        ~Release() { e = LDAPEntry(); }
      } release{entry};
      switch (KindOf(entry, d)) {
        case Kind::User: {
          const std::string id = First(entry.Values(d.UserAttribute));
          if (id.empty()) {
            return base::core::Errorf(
                "an LDAP user {} has no attribute {}. Consider overriding the value using the "
                "--user-attribute flag or the 'user_attribute' field in the configuration file",
                entry.DN, d.UserAttribute);
          }
          if (HoldsControl(id)) {
            if (warnings) {
              warnings->push_back(fmt::format("skipped the LDAP user {}: its name {} holds a control character",
                                              base::core::Quote(entry.DN), base::core::Quote(id)));
            }
            break;
          }
          // The single values first: the member-of values are taken out,
          // and a configuration may name one attribute for two purposes.
          principals[id] = First(entry.Values(d.UserPrincipalNameAttribute));
          base::text::StringSet& dns = userGroupDNs[id];
          for (std::string& dn : Take(entry, d.UserMemberOfAttribute)) dns.Add(std::move(dn));
          userDNs[std::move(entry.DN)] = id;
          break;
        }
        case Kind::Group: {
          const std::string id = First(entry.Values(d.GroupAttribute));
          if (id.empty()) {
            return base::core::Errorf(
                "an LDAP group {} has no attribute {}. Consider overriding the value using the "
                "--group-attribute flag or the 'group_attribute' field in the configuration file",
                entry.DN, d.GroupAttribute);
          }
          if (HoldsControl(id)) {
            if (warnings) {
              warnings->push_back(fmt::format("skipped the LDAP group {}: its name {} holds a control character",
                                              base::core::Quote(entry.DN), base::core::Quote(id)));
            }
            break;
          }
          base::text::StringSet& members = groupMembers[id];
          for (std::string& m : Take(entry, d.GroupMembersAttribute)) members.Add(std::move(m));
          groupDNs[std::move(entry.DN)] = id;
          break;
        }
        case Kind::None:
          break;
      }
    }
    result = SearchResult();
  }

  state::UsersGroupsWithUserPrincipalName out;
  out.UsersGroups.Groups = base::text::NewStringSet({});
  for (const auto& [id, dns] : userGroupDNs) {
    base::text::StringSet& groups = out.UsersGroups.UserToGroups[id];
    groups = base::text::NewStringSet({});
    for (const std::string& dn : dns.Elements()) {
      if (auto it = groupDNs.find(dn); it != groupDNs.end()) groups.Add(it->second);
    }
  }
  for (const auto& [group, members] : groupMembers) {
    out.UsersGroups.Groups.Add(group);
    for (const std::string& member : members.Elements()) {
      std::string user;
      if (auto it = userDNs.find(member); it != userDNs.end()) {
        user = it->second;
      } else if (userGroupDNs.contains(member)) {
        user = member;
      } else {
        continue;
      }
      out.UsersGroups.UserToGroups[user].Add(group);
    }
  }
  out.UserToPrincipalName = std::move(principals);
  return out;
}

}  // namespace traskel::ops::sync_ldap
