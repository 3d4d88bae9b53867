/*
 * Tests the statement builders first as plain text, then against a MariaDB server. The text tests
 * compare exact strings for quoting, for splitting listed users and for CREATE USER with its
 * optional clauses. The server tests send awkward names through the quoting functions and read
 * them back, as values, as column names and as accounts, so they show that the server understands
 * the text as meant and not just that it has the expected shape.
 */
#include "db/sql/user_statements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "db/sql/querier.h"
#include "ops/node_admin/monitoring.h"
#include "tests/support/mariadb_server.h"

namespace traskel::db::sql {
namespace {

using tests::support::MariaDBServer;

// Names that break a statement when written carelessly.
const std::vector<std::string> kHostileNames = {
    "o'brien", "back\\slash", "trailing\\", "tick`name", "dash--dash", "semi;colon", "line\nfeed",
    "at@sign", "'@'", "\\'", "double\"quote", "plain",
};

TEST(QuoteLiteralTest, DoublesQuotesAndBackslashes) {
  EXPECT_EQ(QuoteLiteral(""), "''");
  EXPECT_EQ(QuoteLiteral("o'b\\c"), "'o''b\\\\c'");
  // Backquotes, dashes, semicolons and newlines have no special meaning inside single quotes, so
  // they must come through unchanged.
  EXPECT_EQ(QuoteLiteral("`--;\n@"), "'`--;\n@'");
  EXPECT_EQ(QuoteIdentifier("a`b'c"), "`a``b'c`");
}

TEST(SplitListedUserTest, Cases) {
  struct Case {
    std::string entry;
    ListedUser want;
  };
  // The first four entries have the listed form, down to the shortest one with both parts empty.
  // The others lack a quote or the separator, so the whole entry, its quotes included, becomes the
  // name.
  const std::vector<Case> cases = {
      {"'alice'@'%'", {"alice", "%", true}},
      {"'o'brien'@'localhost'", {"o'brien", "localhost", true}},
      {"'a'@'b'@'c'", {"a'@'b", "c", true}},  // the name may hold "'@'"; the host holds no quote
      {"''@''", {"", "", true}},
      {"root", {"root", "", false}},
      {"'alice'", {"'alice'", "", false}},
      {"'alice'@'%", {"'alice'@'%", "", false}},
      {"alice@%", {"alice@%", "", false}},
      {"", {"", "", false}},
  };
  for (const Case& c : cases) {
    ListedUser got = SplitListedUser(c.entry);
    EXPECT_EQ(got.name, c.want.name) << c.entry;
    EXPECT_EQ(got.host, c.want.host) << c.entry;
    EXPECT_EQ(got.has_host, c.want.has_host) << c.entry;
  }
  // The host's dots and percent sign stay as they are; the quote in the name is doubled only after
  // the split has taken the outer quotes away.
  EXPECT_EQ(QuoteListedUser("'o'brien'@'10.0.%'"), "'o''brien'@'10.0.%'");
  EXPECT_EQ(QuoteListedUser("root"), "'root'");
}

TEST(UserStatementsTest, Shapes) {
  EXPECT_EQ(GetDropUserDefinition("o'b"), "DROP USER 'o''b'");
  EXPECT_EQ(GetDropUserWithHostDefinition("'o'b'@'localhost'"), "DROP USER 'o''b'@'localhost'");
  EXPECT_EQ(GetCreateGroupDefinition("g\\1"), "CREATE GROUP 'g\\\\1'");
  EXPECT_EQ(GetDropGroupDefinition("g'1"), "DROP GROUP 'g''1'");
  EXPECT_EQ(GetGrantGroupDefinition("dbas", "alice"), "GRANT GROUP 'dbas' TO 'alice'");
  EXPECT_EQ(GetRevokeGroupDefinition("dbas", "alice"), "REVOKE GROUP 'dbas' FROM 'alice'@'%'");
}

TEST(UserCreatorTest, Shapes) {
  // The builders return copies, so every case can start from this one value without seeing the
  // clauses of another.
  const UserCreator base = UserCreator().WithName("alice");
  struct Case {
    std::string name;
    UserCreator creator;
    std::string want;
  };
  // The double space in some expected texts is the empty authentication part, joined with a space
  // on either side. In "name only" the same part leaves a trailing space, which Show trims.
  const std::vector<Case> cases = {
      {"name only", base, "CREATE USER 'alice'"},
      {"no name", UserCreator().WithResourcePool("p").PAM("svc"), ""},
      {"empty name", UserCreator().WithName(""), ""},
      {"pam, pool and both lock settings",
       base.PAM("login").WithResourcePool("pool1").WithLoginAttemptsLimit(3).WithPassLockTime(60),
       "CREATE USER 'alice' IDENTIFIED WITH 'authentication_pam' AS 'login' WITH DEFAULT RESOURCE POOL = `pool1` "
       "FAILED_LOGIN_ATTEMPTS = 3 PASSWORD_LOCK_TIME = 60"},
      {"both lock settings alone keep the empty authentication part",
       base.WithLoginAttemptsLimit(3).WithPassLockTime(60),
       "CREATE USER 'alice'  WITH FAILED_LOGIN_ATTEMPTS = 3 PASSWORD_LOCK_TIME = 60"},
      {"one lock setting is left out", base.WithLoginAttemptsLimit(3), "CREATE USER 'alice'"},
      {"the other one too", base.WithPassLockTime(60).WithResourcePool("p"),
       "CREATE USER 'alice'  WITH DEFAULT RESOURCE POOL = `p`"},
      {"zero and negative settings are unset", base.WithLoginAttemptsLimit(0).WithPassLockTime(-1),
       "CREATE USER 'alice'"},
      {"the pool is backquoted with inner backquotes doubled", base.WithResourcePool("p`1; DROP"),
       "CREATE USER 'alice'  WITH DEFAULT RESOURCE POOL = `p``1; DROP`"},
      {"kerberos", base.Kerberos("alice@EXAMPLE.TEST"),
       "CREATE USER 'alice' IDENTIFIED WITH 'authentication_gss' AS 'alice@EXAMPLE.TEST'"},
      {"kerberos without principal", base.Kerberos(""), "CREATE USER 'alice'"},
      {"pam without service", base.PAM(""), "CREATE USER 'alice'"},
      {"saml", base.SAML(), "CREATE USER 'alice' IDENTIFIED WITH authentication_saml"},
      {"jwt", base.JWT(), "CREATE USER 'alice' IDENTIFIED WITH authentication_jwt"},
      {"a quote in the name", UserCreator().WithName("o'b\\"), "CREATE USER 'o''b\\\\'"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.creator.Show(), c.want) << c.name;

  // The result of the next call is dropped on purpose: if the builder wrote to its own object, the
  // pool would turn up in the text of `named`.
  UserCreator named = UserCreator().WithName("bob");
  (void)named.WithResourcePool("p");
  EXPECT_EQ(named.Show(), "CREATE USER 'bob'") << "a builder changed the copy it was called on";
}

// Gives each test one querier over its own node, connected in SetUp, and a helper that reads a
// single value as text.
class HostileNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MARIADB_SERVER(db_);
    dravik::ConnectionInfo info{"127.0.0.1", db_->port(), MariaDBServer::kUser, MariaDBServer::kPassword};
    info.DisableStrictMode = true;
    node_ = std::make_unique<dravik::ConnectableNode>(info, nullptr);
    auto q = NewDirectQuerier(base::core::Context::Background(), 1, *node_);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    // Held by pointer because Querier has no default constructor and the fixture exists before
    // there is a connection to build it from.
    querier_ = std::make_unique<Querier>(std::move(*q));
  }
  // The only value of the only row of `sql`.
  std::string One(const std::string& sql) {
    // Failures come back as text, so a caller's EXPECT_EQ prints the server's error beside the
    // value it wanted.
    auto got = querier_->ExecuteOne(sql);
    if (!got.ok()) return "error: " + got.error().Message();
    if (got->Rows.size() != 1 || got->Columns.size() != 1) return "not one value";
    return got->Rows[0].at(got->Columns[0]);
  }
  MariaDBServer* db_ = nullptr;
  // Declared before `querier_`, so it is destroyed after it: the querier works over this node's
  // pool.
  std::unique_ptr<dravik::ConnectableNode> node_;
  std::unique_ptr<Querier> querier_;
};

TEST_F(HostileNamesTest, TheServerReadsEachLiteralAndIdentifierAsTheName) {
  for (const std::string& name : kHostileNames) {
    // The server parses the literal and sends its value back, so a wrong escape shows as a changed
    // name or a syntax error.
    EXPECT_EQ(One("SELECT " + QuoteLiteral(name)), name);
    EXPECT_EQ(One("SELECT \"" + ops::node_admin::EscapeDoubleQuoted(name) + "\""), name);
    // An identifier cannot be selected as a value, so it is used as a column alias and read back
    // from the result's column names.
    auto got = querier_->ExecuteOne("SELECT 1 AS " + QuoteIdentifier(name));
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().Message();
    EXPECT_THAT(got->Columns, ::testing::ElementsAre(name));
  }
}

TEST_F(HostileNamesTest, AListedUserIsDroppedByItsOwnName) {
  for (const std::string& name : kHostileNames) {
    // Puts the name between the quotes unescaped, as the server lists it. For the name '@' this
    // gives ''@''@'localhost', which splits correctly only at the last separator.
    const std::string entry = "'" + name + "'@'localhost'";
    // Looks the account up with the raw name, not by way of SplitListedUser, so a wrong split
    // cannot hide by being wrong in the same way on both sides.
    const std::string count =
        "SELECT COUNT(*) FROM mysql.user WHERE User = " + QuoteLiteral(name) + " AND Host = 'localhost'";
    ASSERT_FALSE(querier_->Execute({"CREATE USER " + QuoteListedUser(entry)})) << name;
    // Without this count, the 0 after the drop would prove little: an account created under a
    // different name would give it too.
    EXPECT_EQ(One(count), "1") << name;
    EXPECT_FALSE(querier_->Execute({GetDropUserWithHostDefinition(entry)})) << name;
    EXPECT_EQ(One(count), "0") << name;
  }
}

}  // namespace
}  // namespace traskel::db::sql
