/*
 * Runs the client against a simulated one-node cluster and checks both the sets it returns and the
 * statements it sent. Each test starts the world with Start, makes a client on node "m" and then
 * reads the statement log of host "h1". Covered are names that need quoting, users bound to hosts,
 * a database without host-less users, and failures in the listing and in the per-user phase.
 */
#include "ops/sync_ldap/sql_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sql/ctl_querier.h"
#include "tests/support/sim_world.h"

namespace traskel::ops::sync_ldap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Json = nlohmann::json;

Json SimNode() { return {{"key", "m"}, {"port", 3306}, {"join", "Master"}, {"group", 1}, {"version", "8.1.30"}}; }

// Shares one simulated world between the helpers; Start has to run before Client, which asks the
// world for the connector of node "m".
class SQLClientTest : public ::testing::Test {
 protected:
  // Returns the world's error text, so tests compare it with "" for success.
  std::string Start(const Json& users, const Json& groups) {
    Json spec = {{"hosts", {{{"name", "h1"}, {"nodes", {SimNode()}}}}}, {"users", users}, {"patch", {{"groups", groups}}}};
    return world_.Start(spec);
  }
  SQLClient Client(int parallelism = 4) {
    return SQLClient(db::sql::NewQuerier(base::core::Context::Background(), parallelism, world_.Connector("m"), "root",
                                         std::nullopt));
  }
  // The "<absent>" marker tells a user missing from the map apart from one present with no groups;
  // a plain empty list would hide the difference.
  std::vector<std::string> Groups(const state::UsersGroups& side, const std::string& user) {
    auto it = side.UserToGroups.find(user);
    return it == side.UserToGroups.end() ? std::vector<std::string>{"<absent>"} : it->second.Elements();
  }
  tests::support::SimWorld world_;
};

TEST_F(SQLClientTest, ReadsGroupsUsersAndMemberships) {
  // The names hold a quote with a backslash, a line feed and an @, each of which could upset the
  // extraction or the quoting. Two more users are bound to hosts and must stay out of the map.
  ASSERT_EQ(Start({{{"user", "o'b\\"}},
                   {{"user", "new\nline"}},
                   {{"user", "alice@corp.test"}},
                   {{"user", "root"}, {"host", "localhost"}},
                   {{"user", "app"}, {"host", "10.0.%"}}},
                  {{"g'1", {{"users", {"'o'b\\'@'%'", "'alice@corp.test'@'%'"}}}},
                   {"ldap_users_internal_group", {{"users", {"'alice@corp.test'@'%'", "'root'@'localhost'"}}}},
                   {"empty", Json::object()}}),
            "");
  auto got = Client().GetUsersGroups();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(got->UsersGroups.Groups.Elements(), UnorderedElementsAre("g'1", "ldap_users_internal_group", "empty"));
  // Three host-less users come from the specification; the fourth is the world's own root at '%'.
  EXPECT_EQ(got->UsersGroups.UserToGroups.size(), 4u);
  EXPECT_THAT(Groups(got->UsersGroups, "new\nline"), IsEmpty());
  // Membership in ldap_users_internal_group belongs to 'root'@'localhost', so root at '%' must be
  // present with an empty set.
  EXPECT_THAT(Groups(got->UsersGroups, "root"), IsEmpty());
  EXPECT_THAT(Groups(got->UsersGroups, "o'b\\"), ElementsAre("g'1"));
  EXPECT_THAT(Groups(got->UsersGroups, "alice@corp.test"), UnorderedElementsAre("g'1", "ldap_users_internal_group"));
  EXPECT_THAT(got->UsersWithHosts.Elements(), UnorderedElementsAre("'root'@'localhost'", "'app'@'10.0.%'"));
  std::vector<std::string> statements = world_.TakeStatements("h1");
  // Two listings plus one statement for each of the four host-less users make six.
  ASSERT_EQ(statements.size(), 6u);
  EXPECT_EQ(statements[0], "SHOW GROUPS");
  EXPECT_EQ(statements[1], "SHOW USERS");
  EXPECT_THAT(std::vector<std::string>(statements.begin() + 2, statements.end()),
              UnorderedElementsAre("SHOW GROUPS FOR USER 'root'@'%'", "SHOW GROUPS FOR USER 'o''b\\\\'@'%'",
                                   "SHOW GROUPS FOR USER 'new\nline'@'%'",
                                   "SHOW GROUPS FOR USER 'alice@corp.test'@'%'"));
}

// With no name extracted, no work unit is created and the parallel phase must still finish with an
// empty map.
TEST_F(SQLClientTest, OnlyUsersWithHostsSendNoPerUserStatement) {
  ASSERT_EQ(Start(Json::array(), Json::object()), "");
  // The world's own root at '%' goes; one user at another host stays.
  SQLClient client = Client(1);
  // Execute gives an error value, so false means that both statements went through. The log is
  // emptied afterwards, or these two would be counted with the client's own.
  ASSERT_FALSE(client.querier().Execute({"DROP USER 'root'@'%'", "CREATE USER 'x'@'localhost'"}));
  (void)world_.TakeStatements("h1");
  auto got = client.GetUsersGroups();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->UsersGroups.UserToGroups.empty());
  EXPECT_THAT(got->UsersWithHosts.Elements(), ElementsAre("'x'@'localhost'"));
  EXPECT_THAT(world_.TakeStatements("h1"), ElementsAre("SHOW GROUPS", "SHOW USERS"));
}

// A failing SHOW GROUPS ends the read before SHOW USERS; one failing
// per-user statement among many fails the read with its error, whatever the
// others answer.
TEST_F(SQLClientTest, TheFirstFailingStatementEndsTheRead) {
  Json users = Json::array();
  // Twelve users are more than the client's parallelism of 4, so the failure can come while other
  // units are still waiting.
  for (int i = 0; i < 12; ++i) users.push_back({{"user", "u" + std::to_string(i)}});
  ASSERT_EQ(Start(users, {{"g", {{"users", {"'u3'@'%'"}}}}}), "");
  // The injected failure applies once, to the first statement of the read.
  ASSERT_EQ(
      world_.Control("h1", "inject", {R"({"match": {"sql": "SHOW GROUPS"}, "times": 1, "exitStatus": 1, "stdout": "",
                                "stderr": "Error 1045: groups are not yours\n"})"}),
      "");
  auto failed = Client().GetUsersGroups();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), ::testing::HasSubstr("groups are not yours"));
  // SHOW USERS is missing from the log because the first error returns at once.
  EXPECT_THAT(world_.TakeStatements("h1"), ElementsAre("SHOW GROUPS"));

  // Removes the first injection, so that the second read gets past SHOW GROUPS and fails only at
  // u7.
  ASSERT_EQ(world_.Control("h1", "clear-inject"), "");
  ASSERT_EQ(world_.Control("h1", "inject",
                           {R"({"match": {"sql": "SHOW GROUPS FOR USER 'u7'@'%'"}, "exitStatus": 1, "stdout": "",
                                "stderr": "Error 1141: no grants for u7\n"})"}),
            "");
  // Only the error is checked, not the statements sent: how many of the other users were asked
  // before the cancellation depends on timing.
  auto one = Client().GetUsersGroups();
  ASSERT_FALSE(one.ok());
  EXPECT_THAT(one.error().Message(), ::testing::HasSubstr("no grants for u7"));
  ASSERT_EQ(world_.Control("h1", "clear-inject"), "");
}

}  // namespace
}  // namespace traskel::ops::sync_ldap
