#include "ops/sync_ldap/sync.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "db/sql/ctl_querier.h"
#include "model/journal/journal.h"
#include "tests/support/sim_world.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::sync_ldap {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// sync-ldap's plan and action against a simulated master, the directory given
// as a state.
class SyncActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json node = {{"key", "m"}, {"port", 3306}, {"join", "Master"}, {"group", 1}, {"version", "8.1.30"}};
    Json spec = {{"hosts", {{{"name", "h1"}, {"nodes", {node}}}}},
                 {"users", {{{"user", "gone"}}, {{"user", "root"}, {"host", "localhost"}}, {{"user", "x"}, {"host", "h"}}}},
                 {"patch", {{"groups", {{"ldap_users_internal_group", {{"users", {"'gone'@'%'"}}}}}}}}};
    ASSERT_EQ(world_.Start(spec), "");
    sync_.Groups = {"dbas"};
    sync_.SQLClient.User = "root";
    sync_.SQLUser.AuthMethod.value = config::AuthMethod::PAM;
    sync_.SQLUser.PAMAuthService = "login";
    state::UsersGroupsWithUserPrincipalName dir;
    dir.UsersGroups.UserToGroups = {{"alice", base::text::NewStringSet({"dbas"})},
                                    {"bob", base::text::NewStringSet({})}};
    dir.UsersGroups.Groups = base::text::NewStringSet({"dbas"});
    sync_.LDAPState = dir;
  }
  base::core::Error Run(base::io::testing::Streams& streams, SyncRecord record = {}) {
    SyncSides sides{[this]() -> base::core::Result<SQLClient> {
                      return SQLClient(db::sql::NewQuerier(base::core::Context::Background(), 4, world_.Connector("m"),
                                                           "root", std::nullopt));
                    },
                    [this]() -> base::core::Result<std::unique_ptr<state::LDAPClient>> {
                      return std::unique_ptr<state::LDAPClient>(std::make_unique<state::LDAPStateProvider>(*sync_.LDAPState));
                    },
                    record};
    return SyncLDAPAction(*streams.io, base::core::Context::Background(), sync_, sides).CommitAndExecute();
  }
  // The master refuses `sql` once, as a database refuses a user it cannot
  // make; or, with a text that is not the server's, the run of `sql` fails
  // without its answer, as a lost connection ends it.
  void RefuseOnce(const std::string& sql, const std::string& said = "Error 1396: refused\n") {
    ASSERT_EQ(world_.Control(
                  "h1", "inject",
                  {Json{{"match", {{"sql", sql}}}, {"times", 1}, {"exitStatus", 1}, {"stdout", ""}, {"stderr", said}}
                       .dump()}),
              "");
  }
  // The users that the unfinished runs' records of `record` name.
  static std::vector<std::string> RecordedUsers(const SyncRecord& record) {
    auto left = model::journal::FindUnfinished(*record.Fs, record.Dir, record.Cluster);
    EXPECT_TRUE(left.ok()) << left.error().Message();
    std::vector<std::string> written;
    if (!left.ok()) return written;
    for (const auto& run : *left) {
      for (const auto& e : run.Entries) written.push_back(e.Subject);
    }
    return written;
  }
  tests::support::SimWorld world_;
  config::Sync sync_;
};

TEST_F(SyncActionTest, ASecondRunIsAlreadySynced) {
  sync_.DropUnmanagedUsers = true;
  base::io::testing::Streams first("y\n");
  base::core::Error err = Run(first);
  ASSERT_FALSE(err) << err.Message() << "\n" << first.out->str();
  const std::string shown = first.out->str();
  EXPECT_THAT(shown, HasSubstr("Traskel is about to sync 'dbas' by performing the following actions:"));
  EXPECT_THAT(shown, HasSubstr("Create 1 user"));
  EXPECT_THAT(shown, HasSubstr("Drop 2 users"));  // gone, and 'x'@'h'; never root at any host
  EXPECT_THAT(shown, HasSubstr("\n\nTo see the detailed execution plan"));
  auto statements = world_.TakeStatements("h1");
  EXPECT_THAT(statements, ::testing::Contains("CREATE USER 'alice' IDENTIFIED WITH 'authentication_pam' AS 'login'"));
  EXPECT_THAT(statements, ::testing::Contains("DROP USER 'x'@'h'"));
  for (const auto& sql : statements) EXPECT_THAT(sql, Not(HasSubstr("DROP USER 'root'"))) << sql;

  base::io::testing::Streams second;
  err = Run(second);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(second.out->str(), HasSubstr("LDAP users and groups are already synced"));
  EXPECT_THAT(second.out->str(), Not(HasSubstr("Would you like to continue?")));
}

// A group named that the directory's search did not find is named in a
// warning, with the class and the base that searched for it; a group found
// is not.
TEST_F(SyncActionTest, EachNamedGroupTheSearchDidNotFindIsWarnedOf) {
  sync_.Groups = {"dbas", "analysts"};
  sync_.Client.Search.Base = "dc=example,dc=com";
  sync_.Client.Search.Detail.GroupObjectClass = "posixGroup";
  base::io::testing::Streams streams("y\n");
  base::core::Error err = Run(streams);
  ASSERT_FALSE(err) << err.Message() << "\n" << streams.out->str();
  const std::string all = streams.out->str() + streams.log->str();
  EXPECT_THAT(all, HasSubstr("the LDAP search found no group named 'analysts' (group object class 'posixGroup', "
                             "search base 'dc=example,dc=com'): no directory user is synced as its member. Check "
                             "the name, --group-object-class and --search-base"));
  EXPECT_THAT(all, Not(HasSubstr("no group named 'dbas'")));
}

// A run interrupted after it made a user and before its grants wrote the
// user down: the next run makes it a member of the internal group, so that
// it is managed (and dropped once the directory lacks it); then the record
// goes.
TEST_F(SyncActionTest, TheUsersAnInterruptedRunMadeAreManagedByTheNext) {
  tests::support::TempDir dir;
  auto fs = base::fs::NewOsFs();
  const SyncRecord record{fs.get(), dir.path() + "/journal", "cluster"};
  auto querier = db::sql::NewQuerier(base::core::Context::Background(), 4, world_.Connector("m"), "root", std::nullopt);
  ASSERT_TRUE(querier.ExecuteOne("CREATE USER 'alice' IDENTIFIED WITH 'authentication_pam' AS 'login'").ok());
  {
    auto earlier = model::journal::Journal::Open(*fs, record.Dir, "sync-ldap", record.Cluster);
    ASSERT_FALSE(earlier->Record({.Kind = "ldap-user", .Subject = "alice", .Left = "alice"}));
  }
  // Another database's record is not this one's.
  {
    auto other = model::journal::Journal::Open(*fs, record.Dir, "sync-ldap", "other");
    ASSERT_FALSE(other->Record({.Kind = "ldap-user", .Subject = "bob", .Left = "bob"}));
  }
  sync_.ShowDetail = true;
  base::io::testing::Streams streams("y\n");
  base::core::Error err = Run(streams, record);
  ASSERT_FALSE(err) << err.Message() << "\n" << streams.out->str();
  EXPECT_THAT(streams.out->str(), HasSubstr("To user 'alice':"));
  auto statements = world_.TakeStatements("h1");
  EXPECT_THAT(statements, ::testing::Contains("GRANT GROUP 'ldap_users_internal_group' TO 'alice'"));
  EXPECT_THAT(statements, Not(::testing::Contains(HasSubstr("TO 'bob'"))));
  auto left = model::journal::FindUnfinished(*fs, record.Dir, record.Cluster);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  auto others = model::journal::FindUnfinished(*fs, record.Dir, "other");
  ASSERT_TRUE(others.ok());
  EXPECT_EQ(others->size(), 1u);

  // Managed now: gone from the directory, the user is dropped.
  sync_.LDAPState->UsersGroups.UserToGroups.erase("alice");
  base::io::testing::Streams again("y\n");
  err = Run(again, record);
  ASSERT_FALSE(err) << err.Message() << "\n" << again.out->str();
  EXPECT_THAT(world_.TakeStatements("h1"), ::testing::Contains("DROP USER 'alice'"));
}

// A run killed once its last grant was made leaves a record that has
// nothing left to do: the next run finds the cluster synced, says so, and
// the record goes with it.
TEST_F(SyncActionTest, ARecordWithNothingLeftGoesWithARunThatFindsNothingToDo) {
  tests::support::TempDir dir;
  auto fs = base::fs::NewOsFs();
  const SyncRecord record{fs.get(), dir.path() + "/journal", "cluster"};
  base::io::testing::Streams first("y\n");
  base::core::Error err = Run(first, record);
  ASSERT_FALSE(err) << err.Message() << "\n" << first.out->str();
  {
    auto earlier = model::journal::Journal::Open(*fs, record.Dir, "sync-ldap", record.Cluster);
    ASSERT_FALSE(earlier->Record({.Kind = "ldap-user", .Subject = "alice", .Left = "alice"}));
  }
  ASSERT_THAT(RecordedUsers(record), ::testing::ElementsAre("alice"));
  base::io::testing::Streams second;
  err = Run(second, record);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(second.out->str(), HasSubstr("LDAP users and groups are already synced"));
  EXPECT_THAT(RecordedUsers(record), ::testing::IsEmpty());
}

// A run whose CREATE USER failed leaves no record of that user, only of the
// users it made (carol): an account that an administrator makes later under the
// name is the database's own, never given the internal group nor dropped.
TEST_F(SyncActionTest, AUserWhoseCreationFailedIsNotWrittenDown) {
  tests::support::TempDir dir;
  auto fs = base::fs::NewOsFs();
  const SyncRecord record{fs.get(), dir.path() + "/journal", "cluster"};
  const std::string create_alice = "CREATE USER 'alice' IDENTIFIED WITH 'authentication_pam' AS 'login'";
  sync_.LDAPState->UsersGroups.UserToGroups["carol"] = base::text::NewStringSet({"dbas"});
  ASSERT_NO_FATAL_FAILURE(RefuseOnce(create_alice));
  base::io::testing::Streams failed("y\n");
  base::core::Error err = Run(failed, record);
  ASSERT_TRUE(err) << failed.out->str();
  EXPECT_THAT(failed.out->str(), HasSubstr("refused"));
  EXPECT_THAT(RecordedUsers(record), ::testing::ElementsAre("carol"));
  world_.TakeStatements("h1");

  auto querier = db::sql::NewQuerier(base::core::Context::Background(), 4, world_.Connector("m"), "root", std::nullopt);
  ASSERT_TRUE(querier.ExecuteOne(create_alice).ok());
  base::io::testing::Streams second("y\n");
  err = Run(second, record);
  ASSERT_FALSE(err) << err.Message() << "\n" << second.out->str();
  auto statements = world_.TakeStatements("h1");
  EXPECT_THAT(statements, ::testing::Contains("GRANT GROUP 'dbas' TO 'alice'"));
  EXPECT_THAT(statements, Not(::testing::Contains("GRANT GROUP 'ldap_users_internal_group' TO 'alice'")));

  sync_.LDAPState->UsersGroups.UserToGroups.erase("alice");
  base::io::testing::Streams third("y\n");
  err = Run(third, record);
  ASSERT_FALSE(err) << err.Message() << "\n" << third.out->str();
  EXPECT_THAT(world_.TakeStatements("h1"), Not(::testing::Contains(HasSubstr("DROP USER 'alice'"))));
}

// A run whose CREATE USER failed without the server's answer (the
// connection to the master lost) cannot tell whether the user was made: it
// stays written down beside those made (carol). Made it was, so the next
// run makes it a member of the internal group.
TEST_F(SyncActionTest, AUserWhoseCreationGotNoAnswerStaysWrittenDown) {
  tests::support::TempDir dir;
  auto fs = base::fs::NewOsFs();
  const SyncRecord record{fs.get(), dir.path() + "/journal", "cluster"};
  const std::string create_alice = "CREATE USER 'alice' IDENTIFIED WITH 'authentication_pam' AS 'login'";
  sync_.LDAPState->UsersGroups.UserToGroups["carol"] = base::text::NewStringSet({"dbas"});
  ASSERT_NO_FATAL_FAILURE(RefuseOnce(create_alice, "Error: the connection to the master was lost\n"));
  base::io::testing::Streams failed("y\n");
  base::core::Error err = Run(failed, record);
  ASSERT_TRUE(err) << failed.out->str();
  EXPECT_THAT(RecordedUsers(record), ::testing::UnorderedElementsAre("alice", "carol"));

  auto querier = db::sql::NewQuerier(base::core::Context::Background(), 4, world_.Connector("m"), "root", std::nullopt);
  ASSERT_TRUE(querier.ExecuteOne(create_alice).ok());
  world_.TakeStatements("h1");
  base::io::testing::Streams second("y\n");
  err = Run(second, record);
  ASSERT_FALSE(err) << err.Message() << "\n" << second.out->str();
  EXPECT_THAT(world_.TakeStatements("h1"), ::testing::Contains("GRANT GROUP 'ldap_users_internal_group' TO 'alice'"));
  EXPECT_THAT(RecordedUsers(record), ::testing::IsEmpty());
}

// A run takes over the users of earlier records that the database holds,
// and only while it holds them: a user whose CREATE USER never happened
// (ghost) leaves the record, and so does one the run drops (leaver), so
// that accounts made later by hand under their names stay the database's
// own, even after a run that fails and keeps its record.
TEST_F(SyncActionTest, ARunKeepsOnlyTheRecordedUsersTheDatabaseStillHolds) {
  tests::support::TempDir dir;
  auto fs = base::fs::NewOsFs();
  const SyncRecord record{fs.get(), dir.path() + "/journal", "cluster"};
  auto querier = db::sql::NewQuerier(base::core::Context::Background(), 4, world_.Connector("m"), "root", std::nullopt);
  const std::string create_alice = "CREATE USER 'alice' IDENTIFIED WITH 'authentication_pam' AS 'login'";
  ASSERT_TRUE(querier.ExecuteOne(create_alice).ok());
  ASSERT_TRUE(querier.ExecuteOne("CREATE USER 'leaver'").ok());
  {
    auto earlier = model::journal::Journal::Open(*fs, record.Dir, "sync-ldap", record.Cluster);
    for (const char* user : {"alice", "ghost", "leaver"}) {
      ASSERT_FALSE(earlier->Record({.Kind = "ldap-user", .Subject = user, .Left = user}));
    }
  }
  // The run fails (carol cannot be made), and keeps its record.
  sync_.LDAPState->UsersGroups.UserToGroups["carol"] = base::text::NewStringSet({"dbas"});
  const std::string create_carol = "CREATE USER 'carol' IDENTIFIED WITH 'authentication_pam' AS 'login'";
  ASSERT_NO_FATAL_FAILURE(RefuseOnce(create_carol));
  base::io::testing::Streams failed("y\n");
  base::core::Error err = Run(failed, record);
  ASSERT_TRUE(err) << failed.out->str();
  EXPECT_THAT(world_.TakeStatements("h1"), ::testing::Contains("DROP USER 'leaver'"));
  EXPECT_THAT(RecordedUsers(record), ::testing::UnorderedElementsAre("alice"));

  // Made by hand afterwards: neither is the sync's.
  ASSERT_TRUE(querier.ExecuteOne("CREATE USER 'ghost'").ok());
  ASSERT_TRUE(querier.ExecuteOne("CREATE USER 'leaver'").ok());
  world_.TakeStatements("h1");
  base::io::testing::Streams second("y\n");
  err = Run(second, record);
  ASSERT_FALSE(err) << err.Message() << "\n" << second.out->str();
  auto statements = world_.TakeStatements("h1");
  for (const std::string& sql : statements) {
    if (sql.starts_with("SHOW ")) continue;  // the listing of every user
    EXPECT_THAT(sql, AllOf(Not(HasSubstr("'ghost'")), Not(HasSubstr("'leaver'")))) << sql;
  }
  EXPECT_THAT(statements, ::testing::Contains("GRANT GROUP 'ldap_users_internal_group' TO 'carol'"));
}

// A run killed once it had written down the users it took over from an
// earlier record, before it removed that record, leaves both: the next run
// makes the user the database holds (alice) a member of the internal group
// once, leaves the one it does not hold (ghost) alone, and both records go.
TEST_F(SyncActionTest, ARunKilledWhileItTakesOverAnEarlierRecordLeavesOneTheNextRunFinishes) {
  tests::support::TempDir dir;
  auto fs = base::fs::NewOsFs();
  const SyncRecord record{fs.get(), dir.path() + "/journal", "cluster"};
  auto querier = db::sql::NewQuerier(base::core::Context::Background(), 4, world_.Connector("m"), "root", std::nullopt);
  ASSERT_TRUE(querier.ExecuteOne("CREATE USER 'alice' IDENTIFIED WITH 'authentication_pam' AS 'login'").ok());
  for (const std::vector<std::string>& users : {std::vector<std::string>{"alice", "ghost"}, {"alice"}}) {
    auto left = model::journal::Journal::Open(*fs, record.Dir, "sync-ldap", record.Cluster);
    for (const std::string& user : users) {
      ASSERT_FALSE(left->Record({.Kind = "ldap-user", .Subject = user, .Left = user}));
    }
  }
  ASSERT_THAT(RecordedUsers(record), ::testing::UnorderedElementsAre("alice", "ghost", "alice"));
  world_.TakeStatements("h1");
  base::io::testing::Streams next("y\n");
  base::core::Error err = Run(next, record);
  ASSERT_FALSE(err) << err.Message() << "\n" << next.out->str();
  const std::vector<std::string> statements = world_.TakeStatements("h1");
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "GRANT GROUP 'ldap_users_internal_group' TO 'alice'"), 1)
      << ::testing::PrintToString(statements);
  for (const std::string& sql : statements) EXPECT_THAT(sql, Not(HasSubstr("'ghost'"))) << sql;
  EXPECT_THAT(RecordedUsers(record), ::testing::IsEmpty());
}

// With drop-unmanaged, a user bound to a host is another account than the
// host-less user of its name that the sync creates: it is dropped.
TEST_F(SyncActionTest, DropUnmanagedDropsAHostBoundUserWhoseNameItCreates) {
  auto querier = db::sql::NewQuerier(base::core::Context::Background(), 4, world_.Connector("m"), "root", std::nullopt);
  ASSERT_TRUE(querier.ExecuteOne("CREATE USER 'alice'@'localhost'").ok());
  world_.TakeStatements("h1");
  sync_.DropUnmanagedUsers = true;
  base::io::testing::Streams streams("y\n");
  base::core::Error err = Run(streams);
  ASSERT_FALSE(err) << err.Message() << "\n" << streams.out->str();
  auto statements = world_.TakeStatements("h1");
  EXPECT_THAT(statements, ::testing::Contains("CREATE USER 'alice' IDENTIFIED WITH 'authentication_pam' AS 'login'"));
  EXPECT_THAT(statements, ::testing::Contains("DROP USER 'alice'@'localhost'"));
}

// A direct connection without a password is refused before any connection,
// and without the failure line of a preparation that went wrong.
TEST_F(SyncActionTest, AHostWithoutAPasswordIsRefusedWithoutAFailureLine) {
  base::io::testing::Streams streams;
  model::env::Env env;
  env.Io = std::move(streams.io);
  env.Fs = base::fs::NewOsFs();
  env.BackgroundCtx = base::core::Context::Background();
  sync_.SQLClient.Host = "127.0.0.1";
  sync_.SQLClient.Password = std::nullopt;
  base::core::Error err = SyncLDAPActionWithPlanAndIOManager(env, sync_).CommitAndExecute();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "host may be specified only together with the password");
  EXPECT_THAT(streams.out->str(), Not(HasSubstr("Failed to prepare the sync")));
  EXPECT_THAT(world_.TakeStatements("h1"), ::testing::IsEmpty());
}

TEST_F(SyncActionTest, TheDetailedPlanListsNames) {
  sync_.ShowDetail = true;
  base::io::testing::Streams streams("n\n");
  base::core::Error err =
      SyncLDAPAction(
          *streams.io, base::core::Context::Background(), sync_,
          {[this]() -> base::core::Result<SQLClient> {
             return SQLClient(db::sql::NewQuerier(base::core::Context::Background(), 4, world_.Connector("m"), "root",
                                                  std::nullopt));
           },
           [this]() -> base::core::Result<std::unique_ptr<state::LDAPClient>> {
             return std::unique_ptr<state::LDAPClient>(std::make_unique<state::LDAPStateProvider>(*sync_.LDAPState));
           }})
          .CommitAndExecute();
  ASSERT_TRUE(err);  // refused: nothing runs
  EXPECT_THAT(streams.out->str(), HasSubstr("Create the following users:"));
  EXPECT_THAT(streams.out->str(), HasSubstr("To user 'alice':"));
  for (const auto& sql : world_.TakeStatements("h1")) EXPECT_THAT(sql, Not(HasSubstr("CREATE"))) << sql;
}

TEST_F(SyncActionTest, AFailedSideIsAFailedPreparation) {
  base::io::testing::Streams streams;
  base::core::Error err =
      SyncLDAPAction(*streams.io, base::core::Context::Background(), sync_,
                     {[]() -> base::core::Result<SQLClient> { return base::core::MakeError("no master"); }, nullptr})
          .CommitAndExecute();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no master");
  EXPECT_THAT(streams.out->str(), HasSubstr("Failed to prepare the sync"));
}

}  // namespace
}  // namespace traskel::ops::sync_ldap
