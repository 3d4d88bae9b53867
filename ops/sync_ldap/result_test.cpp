/*
 * Checks the record built from hand-made actions, in both its text and its JSON form. One test
 * mixes successes, failures and an unlisted action type and reads the record back through the
 * error. The other covers a run without failures and a run with nothing to do. The expected
 * strings pin the order of kinds, the plural forms and the difference between null lists and empty
 * maps.
 */
#include "ops/sync_ldap/result.h"

#include <gtest/gtest.h>

#include "db/dravikctl/outputv1/format_testing.h"

namespace traskel::ops::sync_ldap {
namespace {

using db::dravikctl::outputv1::testing::Text;

// Leaving `err` out gives an empty error, which MakeSyncLDAP counts as success.
sync_action::SyncActionWithResult Action(sync_action::ActionType type, std::string user, std::string group,
                                         base::core::Error err = {}) {
  sync_action::SyncActionWithResult a;
  a.ActionType = type;
  a.User = std::move(user);
  a.Group = std::move(group);
  a.Err = std::move(err);
  return a;
}

// The value 9 matches no case in Record, so its "x" and "y" must show up nowhere in the output,
// and having no error it does not add to the failures either.
TEST(SyncLDAPTest, PartialFailureIsTheRecordAsError) {
  base::core::Result<outputv1::SyncLDAP> got = outputv1::MakeSyncLDAP(
      {Action(sync_action::CreateUser, "ann", ""),
       Action(sync_action::CreateUser, "bob", "", base::core::MakeError("user bob exists")),
       Action(sync_action::GrantGroupToUser, "ann", "dba"), Action(sync_action::GrantGroupToUser, "ann", "ops"),
       Action(sync_action::GrantGroupToUser, "bob", "dba", base::core::MakeError("no such user bob")),
       Action(static_cast<sync_action::ActionType>(9), "x", "y")},
      {"dba", "ops"}, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "some error occurred while executing the command 'plenk-admin sync-ldap'");
  // The concrete error type has to be recovered first, since the formatting interface belongs to
  // SyncLDAPError and not to the generic error.
  const auto* failure = got.error().As<outputv1::SyncLDAPError>();
  ASSERT_NE(failure, nullptr);
  const base::io::output::Formatter& record = *failure;
  // User creation has 1 success and 1 failure, hence "1 user out of 2". Grants have 2 successes
  // and 1 failure, hence "2 groups out of 3". Kinds without attempts have no line.
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(record),
            "Traskel synced 'dba', 'ops' with the following results:\n"
            "  · Created 1 user out of 2\n"
            "  · Granted 2 groups out of 3\n");
  // Compares the whole document, so a changed key order or indentation fails here too. Unused
  // lists are null and unused maps are {}; the errors keep the order of the actions.
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(record, base::io::output::JSONFormat), R"({
  "summary": {
    "success": {
      "createUser": 1,
      "dropUser": 0,
      "createGroup": 0,
      "dropGroup": 0,
      "grantGroupsToUser": 2,
      "revokeGroupsFromUser": 0
    },
    "fail": {
      "createUser": 1,
      "dropUser": 0,
      "createGroup": 0,
      "dropGroup": 0,
      "grantGroupsToUser": 1,
      "revokeGroupsFromUser": 0
    }
  },
  "detail": {
    "success": {
      "createUser": [
        "ann"
      ],
      "dropUser": null,
      "createGroup": null,
      "dropGroup": null,
      "grantGroupsToUser": {
        "ann": [
          "dba",
          "ops"
        ]
      },
      "revokeGroupsFromUser": {}
    },
    "fail": {
      "createUser": [
        "bob"
      ],
      "dropUser": null,
      "createGroup": null,
      "dropGroup": null,
      "grantGroupsToUser": {
        "bob": [
          "dba"
        ]
      },
      "revokeGroupsFromUser": {}
    },
    "errors": [
      "user bob exists",
      "no such user bob"
    ]
  },
  "syncedGroups": [
    "dba",
    "ops"
  ]
}
)");
}

// Without `show_detail` the key "detail" must still be written, with null as its value.
TEST(SyncLDAPTest, SuccessWithoutDetail) {
  base::core::Result<outputv1::SyncLDAP> got = outputv1::MakeSyncLDAP(
      {Action(sync_action::DropGroup, "", "old"), Action(sync_action::RevokeGroupFromUser, "ann", "old")}, {"dba"},
      false);
  // The streamed message is evaluated only when the assertion fails, so error() is not touched on
  // success.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->Detail);
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(*got),
            "Traskel synced 'dba' with the following results:\n"
            "  · Dropped 1 group out of 1\n"
            "  · Revoked 1 group out of 1\n");
  EXPECT_NE(db::dravikctl::outputv1::testing::Text(*got, base::io::output::JSONFormat).find("\"detail\": null,"),
            std::string::npos);

  // With no actions but detail requested, the text ignores the group list and says that all is
  // synced, while the JSON still has a detail object whose "errors" is null.
  base::core::Result<outputv1::SyncLDAP> nothing = outputv1::MakeSyncLDAP({}, {"dba"}, true);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(*nothing), "LDAP users and groups are already synced\n");
  EXPECT_NE(db::dravikctl::outputv1::testing::Text(*nothing, base::io::output::JSONFormat).find("\"errors\": null"),
            std::string::npos);
}

}  // namespace
}  // namespace traskel::ops::sync_ldap
