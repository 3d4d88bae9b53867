/*
 * Runs the LDAP client against a real slapd server that is started once for the suite and filled
 * with a generated directory. Each test adjusts a client configuration, reads users and groups
 * through the fixture's Read, then checks the result and the captured output. The directory holds
 * one group of each supported membership style, so the group that turns up shows which schema
 * settings were in effect.
 */
#include "admin/lowlevel/sync_ldap/ldap_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "io/testing.h"
#include "tests/support/slapd_server.h"

namespace sync_ldap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testsupport::SlapdServer;

constexpr int kBulkUsers = 1200;  // more than the server answers without paging

// Returns one LDIF entry, whose closing blank line separates it from the next. The given ou must
// already exist in the directory.
std::string Person(const std::string& uid, const std::string& ou, int number) {
  return fmt::format("dn: uid={0},ou={1},dc=example,dc=test\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                     "uid: {0}\ncn: {0}\nsn: {0}\nuidNumber: {2}\ngidNumber: 100\nhomeDirectory: /home/{0}\n\n",
                     uid, ou, number);
}

std::string Directory() {
  std::string ldif;
  // The units come first because an LDAP entry can only be added below an existing parent.
  for (const char* ou : {"people", "groups", "bulk"}) {
    ldif += fmt::format("dn: ou={0},dc=example,dc=test\nobjectClass: organizationalUnit\nou: {0}\n\n", ou);
  }
  ldif += "dn: cn=reader,dc=example,dc=test\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
          "cn: reader\nuserPassword: readerpw\n\n";
  ldif += Person("alice", "people", 1) + Person("bob", "people", 2);
  // Bulk names are zero-padded, running from u0000 with uidNumber 1000 to u1199 with 2199, clear
  // of alice and bob.
  for (int i = 0; i < kBulkUsers; ++i) ldif += Person(fmt::format("u{:04d}", i), "bulk", 1000 + i);
  // This group lists members by full DN, and ghost points to an entry that doesn't exist.
  ldif += "dn: cn=dbas,ou=groups,dc=example,dc=test\nobjectClass: groupOfNames\ncn: dbas\n"
          "member: uid=alice,ou=people,dc=example,dc=test\nmember: uid=bob,ou=people,dc=example,dc=test\n"
          "member: uid=ghost,ou=outside,dc=example,dc=test\n\n";
  // This group lists members by bare uid, and nobody matches no person in the directory.
  ldif += "dn: cn=ops,ou=groups,dc=example,dc=test\nobjectClass: posixGroup\ncn: ops\ngidNumber: 200\n"
          "memberUid: alice\nmemberUid: u0001\nmemberUid: nobody\n\n";
  return ldif;
}

class LDAPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The start error is kept rather than checked here, so that SetUp can fail each test with its
    // text.
    server_ = new SlapdServer();
    error_ = new std::string(server_->Start(Directory()));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete error_;
  }
  void SetUp() override { ASSERT_EQ(*error_, ""); }

  // An open-ldap preset client, or one for groupOfNames with memberOf.
  config::Client Client(bool groupOfNames) {
    config::Sync s;
    s.Schema.value = schema::Schema::OpenLDAP;
    s.Client.URIs = {server_->uri()};
    s.Client.Search.Base = SlapdServer::kSuffix;
    if (groupOfNames) {
      s.Client.Search.Detail.GroupObjectClass = "groupOfNames";
      s.Client.Search.Detail.GroupMembersAttribute = "member";
    }
    // The defaults are added last, after the schema and the group overrides are in place for them
    // to work from.
    config::AddDefaults(s);
    return s.Client;
  }
  // Opens a client, reads once and closes it. A failure to create the client and a failure to read
  // both come back as the error, so tests can check refused connections in one way.
  util::Result<state::UsersGroupsWithUserPrincipalName> Read(const config::Client& client) {
    auto reader = NewLDAPClient(util::Context::Background(), 4, *streams_.io, *fs_, client);
    if (!reader.ok()) return reader.error();
    auto got = (*reader)->GetUsersGroups();
    (*reader)->Close();
    return got;
  }

  static SlapdServer* server_;
  static std::string* error_;
  // Not static like the server: GoogleTest builds a new fixture per test, so captured output
  // starts empty each time.
  io::testing::Streams streams_;
  std::unique_ptr<util::fs::Fs> fs_ = util::fs::NewOsFs();
};

SlapdServer* LDAPClientTest::server_ = nullptr;
std::string* LDAPClientTest::error_ = nullptr;

// The marker keeps a user missing from the map apart from one who is present but belongs to no
// group.
std::vector<std::string> LdapGroupsOf(const state::UsersGroupsWithUserPrincipalName& got, const std::string& user) {
  auto it = got.UsersGroups.UserToGroups.find(user);
  return it == got.UsersGroups.UserToGroups.end() ? std::vector<std::string>{"<absent>"} : it->second.Elements();
}

TEST_F(LDAPClientTest, AnonymousOverTwoURIsWithPagedSearch) {
  config::Client client = Client(false);
  // The same server is listed twice, which is what makes the single-warning check at the end
  // meaningful.
  client.URIs.push_back(server_->uri());
  auto got = Read(client);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The 1200 bulk users plus alice and bob make 1202, so the unknown member of ops has added no
  // user.
  EXPECT_EQ(got->UsersGroups.UserToGroups.size(), static_cast<size_t>(kBulkUsers + 2));
  EXPECT_THAT(got->UsersGroups.Groups.Elements(), ElementsAre("ops"));
  EXPECT_THAT(LdapGroupsOf(*got, "alice"), ElementsAre("ops"));
  EXPECT_THAT(LdapGroupsOf(*got, "u0001"), ElementsAre("ops"));
  EXPECT_THAT(LdapGroupsOf(*got, "bob"), ::testing::IsEmpty());
  // The last bulk user is present, so reading went on to the end of the paged results.
  EXPECT_EQ(got->UserToPrincipalName.count("u1199"), 1u);
  const std::string out = streams_.out->str();
  EXPECT_THAT(out, HasSubstr("WARNING: Bind user and/or credentials are not provided"));
  // The first and last occurrence coincide only if the warning was printed once.
  EXPECT_EQ(out.find("WARNING: Bind user"), out.rfind("WARNING: Bind user")) << "warned more than once";
}

TEST_F(LDAPClientTest, StartTLSWithTheRightCAAndABoundUser) {
  config::Client client = Client(true);
  client.StartTLS = true;
  client.TLSRootCAPaths = {server_->ca_file()};
  client.Bind = {"cn=reader,dc=example,dc=test", "readerpw"};
  // Raised before the read because the TLS success message is looked for in the log afterwards.
  streams_.io->SetVerbosity(1);
  auto got = Read(client);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(got->UsersGroups.Groups.Elements(), ElementsAre("dbas"));
  EXPECT_THAT(LdapGroupsOf(*got, "alice"), ElementsAre("dbas"));
  EXPECT_THAT(LdapGroupsOf(*got, "bob"), ElementsAre("dbas"));
  EXPECT_THAT(streams_.log->str(), HasSubstr("Successfully started TLS"));
  EXPECT_THAT(streams_.out->str(), ::testing::Not(HasSubstr("WARNING")));
}

// A bind user without credentials, or credentials without a user, binds
// anonymously: the anonymous view of the directory, with the warning.
TEST_F(LDAPClientTest, HalfABindIsAnAnonymousBind) {
  const std::pair<std::string, std::string> binds[] = {{"cn=reader,dc=example,dc=test", ""}, {"", "readerpw"}};
  for (const auto& [user, credentials] : binds) {
    SCOPED_TRACE(user + "/" + credentials);
    // Both rounds share the same streams, so without this the first round's warning could satisfy
    // the second round's check.
    streams_.out->clear();
    config::Client client = Client(false);
    client.Bind = {user, credentials};
    auto got = Read(client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_THAT(got->UsersGroups.Groups.Elements(), ElementsAre("ops"));
    EXPECT_THAT(streams_.out->str(), HasSubstr("WARNING: Bind user and/or credentials are not provided"));
  }
}

TEST_F(LDAPClientTest, ConnectionsThatAreRefused) {
  config::Client wrongCA = Client(false);
  wrongCA.StartTLS = true;
  // The server's certificate isn't signed by this CA, so the connection has to fail during
  // StartTLS.
  wrongCA.TLSRootCAPaths = {server_->other_ca_file()};
  auto got = Read(wrongCA);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("StartTLS"));

  config::Client badPassword = Client(false);
  // With both halves given, a wrong password must give an error and not fall back to an anonymous
  // bind.
  badPassword.Bind = {"cn=reader,dc=example,dc=test", "wrong"};
  got = Read(badPassword);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("Invalid credentials"));
}

}  // namespace
}  // namespace sync_ldap
