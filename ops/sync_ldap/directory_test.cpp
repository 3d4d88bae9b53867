/*
 * Feeds hand-built directory entries to ProcessSearchResults and checks the users, groups,
 * memberships, principal names and warnings that come out, with no server involved. Small builders
 * make user and group entries shaped for the OpenLDAP schema defaults, and a lookup helper reads
 * one user's groups back from the result. Each inner list stands for one server's answer, so
 * passing two of them tests the merge across servers.
 */
#include "ops/sync_ldap/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace traskel::ops::sync_ldap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The search settings come from AddDefaults, so the attribute and class names in the entries below
// must agree with the defaults of this schema.
config::Search OpenLDAP() {
  config::Sync s;
  s.Schema.value = config::Schema::OpenLDAP;
  config::AddDefaults(s);
  return s.Client.Search;
}

// The DN is built from the uid, so a group can name the user "bob" either as "bob" or as
// "uid=bob,ou=people,dc=t".
LDAPEntry User(const std::string& uid, std::vector<std::string> memberOf = {}, std::string principal = "") {
  LDAPEntry e{"uid=" + uid + ",ou=people,dc=t", {{"objectClass", {"top", "inetOrgPerson", "posixAccount"}},
                                                   {"uid", {uid}}, {"memberOf", std::move(memberOf)}}};
  // Without a principal the attribute is left out altogether, which the join turns into an empty
  // principal name.
  if (!principal.empty()) e.Attributes.push_back({"krbPrincipalName", {principal}});
  return e;
}

LDAPEntry Group(const std::string& cn, std::vector<std::string> members) {
  return {"cn=" + cn + ",ou=groups,dc=t", {{"objectClass", {"posixGroup"}}, {"cn", {cn}}, {"memberUid", std::move(members)}}};
}

// An unknown user gives the marker "<absent>", so that a check for an empty list passes only for a
// user who is present without groups.
std::vector<std::string> GroupsOf(const state::UsersGroupsWithUserPrincipalName& got, const std::string& user) {
  auto it = got.UsersGroups.UserToGroups.find(user);
  return it == got.UsersGroups.UserToGroups.end() ? std::vector<std::string>{"<absent>"} : it->second.Elements();
}

TEST(ProcessSearchResultsTest, JoinsUsersGroupsAndMemberships) {
  SearchResult first = {
      User("alice", {"cn=dns,ou=groups,dc=t", "cn=outside,ou=elsewhere,dc=t"}, "alice@T"),
      User("bob"),
      User("carol"),
      Group("dbas", {"alice", "uid=bob,ou=people,dc=t", "nobody"}),
      Group("dns", {}),
      {"ou=people,dc=t", {{"objectClass", {"organizationalUnit"}}, {"ou", {"people"}}}},
  };
  // The second alice has no member-of values: sets are merged by user ID, so she adds nothing and
  // removes nothing, while her principal name overwrites the first.
  SearchResult second = {User("alice", {}, "alice@OTHER"), Group("ops", {"carol"})};
  // The braces copy both lists, so `first` is still whole for the second call below, although the
  // entries are taken apart as they are read.
  auto got = ProcessSearchResults(OpenLDAP(), {first, second});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(got->UsersGroups.Groups.Elements(), UnorderedElementsAre("dbas", "dns", "ops"));
  // "dns" comes from her own member-of DN and "dbas" from the group's plain user ID; the DN under
  // ou=elsewhere matches no group read and is dropped.
  EXPECT_THAT(GroupsOf(*got, "alice"), UnorderedElementsAre("dbas", "dns"));
  EXPECT_THAT(GroupsOf(*got, "bob"), ElementsAre("dbas"));
  EXPECT_THAT(GroupsOf(*got, "carol"), ElementsAre("ops"));
  // "nobody" is neither the DN nor the ID of a user read, so the member value creates no fourth
  // user.
  EXPECT_EQ(got->UsersGroups.UserToGroups.size(), 3u);
  EXPECT_EQ(got->UserToPrincipalName.at("alice"), "alice@OTHER");  // the later entry replaces
  EXPECT_EQ(got->UserToPrincipalName.at("bob"), "");

  // Two servers with the same directory give each entry once.
  auto same = ProcessSearchResults(OpenLDAP(), {first, first});
  ASSERT_TRUE(same.ok());
  EXPECT_THAT(GroupsOf(*same, "alice"), UnorderedElementsAre("dbas", "dns"));
}

TEST(ProcessSearchResultsTest, TheFirstMatchingObjectClassDecides) {
  config::Search search = OpenLDAP();
  LDAPEntry groupFirst{"cn=x,dc=t", {{"objectClass", {"posixGroup", "posixAccount"}}, {"cn", {"x"}}, {"uid", {"x"}}}};
  LDAPEntry userFirst{"uid=y,dc=t", {{"objectClass", {"posixAccount", "posixGroup"}}, {"cn", {"y"}}, {"uid", {"y"}}}};
  // Class names are compared byte for byte, so "PosixAccount" matches neither class and z is
  // skipped.
  LDAPEntry wrongCase{"uid=z,dc=t", {{"objectClass", {"PosixAccount"}}, {"uid", {"z"}}}};
  auto got = ProcessSearchResults(search, {{groupFirst, userFirst, wrongCase}});
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(got->UsersGroups.Groups.Elements(), ElementsAre("x"));
  EXPECT_EQ(got->UsersGroups.UserToGroups.size(), 1u);
  EXPECT_THAT(GroupsOf(*got, "y"), IsEmpty());
}

TEST(ProcessSearchResultsTest, AnEntryWithoutItsNameFailsTheRead) {
  LDAPEntry noUid{"uid=?,dc=t", {{"objectClass", {"posixAccount"}}}};
  auto got = ProcessSearchResults(OpenLDAP(), {{User("alice"), noUid}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "an LDAP user uid=?,dc=t has no attribute uid. Consider overriding the value using the --user-attribute "
            "flag or the 'user_attribute' field in the configuration file");
  // An attribute that is present with an empty first value fails just as a missing one does.
  LDAPEntry noCn{"cn=?,dc=t", {{"objectClass", {"posixGroup"}}, {"cn", {""}}}};
  got = ProcessSearchResults(OpenLDAP(), {{noCn}});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("an LDAP group cn=?,dc=t has no attribute cn."));
}

// A name with a control character never matches the database's user of
// that name: its entry is skipped, with a warning naming it.
TEST(ProcessSearchResultsTest, NamesWithControlCharactersAreSkippedWithAWarning) {
  // dbas also lists the skipped user: since that entry was never recorded, its member value finds
  // no one and only "plain" joins the group.
  SearchResult result = {User("new\nline"), User("bell\a"), User("plain"),
                         Group("g\rx", {"plain"}), Group("dbas", {"new\nline", "plain"})};
  std::vector<std::string> warnings;
  auto got = ProcessSearchResults(OpenLDAP(), {result}, &warnings);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(got->UsersGroups.Groups.Elements(), ElementsAre("dbas"));
  EXPECT_EQ(got->UsersGroups.UserToGroups.size(), 1u);
  EXPECT_THAT(GroupsOf(*got, "plain"), ElementsAre("dbas"));
  // The names appear quoted with their control characters escaped, so a line feed in a name does
  // not break the warning's line.
  EXPECT_THAT(warnings, UnorderedElementsAre(
                            "skipped the LDAP user \"uid=new\\nline,ou=people,dc=t\": its name \"new\\nline\" holds a "
                            "control character",
                            "skipped the LDAP user \"uid=bell\\a,ou=people,dc=t\": its name \"bell\\a\" holds a control "
                            "character",
                            "skipped the LDAP group \"cn=g\\rx,ou=groups,dc=t\": its name \"g\\rx\" holds a control "
                            "character"));
}

}  // namespace
}  // namespace traskel::ops::sync_ldap
