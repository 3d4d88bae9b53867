/*
 * Checks that the JSON form of the directory side can be read, written and read again without
 * loss, and that malformed input is refused. The state read in the first test is also served
 * through LDAPStateProvider.
 */
#include "ops/sync_ldap/state/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace traskel::ops::sync_ldap::state {
namespace {

using ::testing::UnorderedElementsAre;

TEST(LDAPStateTest, ReadsTheJSONForm) {
  // Repeated groups, a user without groups and an unknown key stand in one document, so the
  // collapsing of duplicates, the kept empty user and the ignored key are tested together.
  auto json = base::core::Json::parse(R"({"usersGroups": {"userToGroups": {"alice": ["dbas", "dbas", "ops"], "bob": []},
                                     "groups": ["dbas", "ops", "ops"]},
                                     "userToPrincipalName": {"alice": "alice@EXAMPLE.TEST"}, "extra": 1})");
  UsersGroupsWithUserPrincipalName got;
  ASSERT_FALSE(UnmarshalJSON(json, &got));
  ASSERT_EQ(got.UsersGroups.UserToGroups.size(), 2u);
  EXPECT_THAT(got.UsersGroups.UserToGroups["alice"].Elements(), UnorderedElementsAre("dbas", "ops"));
  EXPECT_EQ(got.UsersGroups.UserToGroups["bob"].Size(), 0u);
  EXPECT_THAT(got.UsersGroups.Groups.Elements(), UnorderedElementsAre("dbas", "ops"));
  EXPECT_EQ(got.UserToPrincipalName["alice"], "alice@EXAMPLE.TEST");

  UsersGroupsWithUserPrincipalName again;
  // Goes through text and not just the JSON value, so the written form has to parse as well.
  ASSERT_FALSE(UnmarshalJSON(base::core::Json::parse(ToJson(got).dump()), &again));
  EXPECT_THAT(again.UsersGroups.UserToGroups["alice"].Elements(), UnorderedElementsAre("dbas", "ops"));
  EXPECT_EQ(again.UserToPrincipalName, got.UserToPrincipalName);

  // Close does nothing in this provider, so the state must still be served after it.
  LDAPStateProvider provider(got);
  provider.Close();
  auto served = provider.GetUsersGroups();
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->UserToPrincipalName, got.UserToPrincipalName);
}

TEST(LDAPStateTest, RefusesWrongShapes) {
  // Each text breaks a different level: the top value, "usersGroups", one user's groups, the group
  // list and a principal name.
  for (const char* text : {R"([])", R"({"usersGroups": []})", R"({"usersGroups": {"userToGroups": {"a": "g"}}})",
                           R"({"usersGroups": {"groups": "g"}})", R"({"userToPrincipalName": {"a": 1}})"}) {
    UsersGroupsWithUserPrincipalName got;
    EXPECT_TRUE(UnmarshalJSON(base::core::Json::parse(text), &got)) << text;
  }
  UsersGroupsWithUserPrincipalName empty;
  // An empty object is valid, as every key is optional; false means no error.
  EXPECT_FALSE(UnmarshalJSON(base::core::Json::parse("{}"), &empty));
}

}  // namespace
}  // namespace traskel::ops::sync_ldap::state
