#include "ops/sync_ldap/ldap_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/io/io_testing.h"
#include "tests/support/hostile_ldap_server.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/slapd_server.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::sync_ldap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using tests::support::SlapdServer;

constexpr int kBulkUsers = 1200;  // more than the server answers without paging

std::string Person(const std::string& uid, const std::string& ou, int number) {
  return fmt::format("dn: uid={0},ou={1},dc=example,dc=test\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                     "uid: {0}\ncn: {0}\nsn: {0}\nuidNumber: {2}\ngidNumber: 100\nhomeDirectory: /home/{0}\n\n",
                     uid, ou, number);
}

std::string Directory() {
  std::string ldif;
  for (const char* ou : {"people", "groups", "bulk"}) {
    ldif += fmt::format("dn: ou={0},dc=example,dc=test\nobjectClass: organizationalUnit\nou: {0}\n\n", ou);
  }
  ldif += "dn: cn=reader,dc=example,dc=test\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
          "cn: reader\nuserPassword: readerpw\n\n";
  ldif += Person("alice", "people", 1) + Person("bob", "people", 2);
  for (int i = 0; i < kBulkUsers; ++i) ldif += Person(fmt::format("u{:04d}", i), "bulk", 1000 + i);
  ldif += "dn: cn=dbas,ou=groups,dc=example,dc=test\nobjectClass: groupOfNames\ncn: dbas\n"
          "member: uid=alice,ou=people,dc=example,dc=test\nmember: uid=bob,ou=people,dc=example,dc=test\n"
          "member: uid=ghost,ou=outside,dc=example,dc=test\n\n";
  ldif += "dn: cn=ops,ou=groups,dc=example,dc=test\nobjectClass: posixGroup\ncn: ops\ngidNumber: 200\n"
          "memberUid: alice\nmemberUid: u0001\nmemberUid: nobody\n\n";
  return ldif;
}

class LDAPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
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
    s.Schema.value = config::Schema::OpenLDAP;
    s.Client.URIs = {server_->uri()};
    s.Client.Search.Base = SlapdServer::kSuffix;
    if (groupOfNames) {
      s.Client.Search.Detail.GroupObjectClass = "groupOfNames";
      s.Client.Search.Detail.GroupMembersAttribute = "member";
    }
    config::AddDefaults(s);
    return s.Client;
  }
  base::core::Result<state::UsersGroupsWithUserPrincipalName> Read(const config::Client& client) {
    auto reader = NewLDAPClient(base::core::Context::Background(), 4, *streams_.io, *fs_, client);
    if (!reader.ok()) return reader.error();
    auto got = (*reader)->GetUsersGroups();
    (*reader)->Close();
    return got;
  }

  static SlapdServer* server_;
  static std::string* error_;
  base::io::testing::Streams streams_;
  std::unique_ptr<base::fs::Fs> fs_ = base::fs::NewOsFs();
};

SlapdServer* LDAPClientTest::server_ = nullptr;
std::string* LDAPClientTest::error_ = nullptr;

std::vector<std::string> LdapGroupsOf(const state::UsersGroupsWithUserPrincipalName& got, const std::string& user) {
  auto it = got.UsersGroups.UserToGroups.find(user);
  return it == got.UsersGroups.UserToGroups.end() ? std::vector<std::string>{"<absent>"} : it->second.Elements();
}

TEST_F(LDAPClientTest, AnonymousOverTwoURIsWithPagedSearch) {
  config::Client client = Client(false);
  client.URIs.push_back(server_->uri());
  auto got = Read(client);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->UsersGroups.UserToGroups.size(), static_cast<size_t>(kBulkUsers + 2));
  EXPECT_THAT(got->UsersGroups.Groups.Elements(), ElementsAre("ops"));
  EXPECT_THAT(LdapGroupsOf(*got, "alice"), ElementsAre("ops"));
  EXPECT_THAT(LdapGroupsOf(*got, "u0001"), ElementsAre("ops"));
  EXPECT_THAT(LdapGroupsOf(*got, "bob"), ::testing::IsEmpty());
  EXPECT_EQ(got->UserToPrincipalName.count("u1199"), 1u);
  const std::string out = streams_.out->str();
  EXPECT_THAT(out, HasSubstr("WARNING: Bind user and/or credentials are not provided"));
  EXPECT_EQ(out.find("WARNING: Bind user"), out.rfind("WARNING: Bind user")) << "warned more than once";
}

TEST_F(LDAPClientTest, StartTLSWithTheRightCAAndABoundUser) {
  config::Client client = Client(true);
  client.StartTLS = true;
  client.TLSRootCAPaths = {server_->ca_file()};
  client.Bind = {"cn=reader,dc=example,dc=test", "readerpw"};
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
  wrongCA.TLSRootCAPaths = {server_->other_ca_file()};
  auto got = Read(wrongCA);
  ASSERT_FALSE(got.ok());
  // The TLS library's own words say nothing of the cause: the reason the
  // certificate is refused follows them, with the given roots or the
  // system's.
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("LDAP StartTLS: "));
  EXPECT_THAT(got.error().Message(),
              ::testing::EndsWith("; the server's certificate is refused: unable to get local issuer certificate"));
  wrongCA.TLSRootCAPaths.clear();
  got = Read(wrongCA);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(),
              ::testing::EndsWith("; the server's certificate is refused: unable to get local issuer certificate"));
  // The right roots, a certificate for another name.
  SlapdServer elsewhere;
  ASSERT_EQ(elsewhere.Start("", "DNS:elsewhere.test"), "");
  config::Client otherName = Client(false);
  otherName.StartTLS = true;
  otherName.TLSRootCAPaths = {elsewhere.ca_file()};
  otherName.URIs = {elsewhere.uri()};
  got = Read(otherName);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(),
              ::testing::EndsWith("; the server's certificate is refused: it does not name 127.0.0.1"));
  // The right roots and name, a certificate that has expired (in the second
  // it was made). The read comes once the second of its end is over, however
  // long the making took: within that second it is still valid.
  SlapdServer expired;
  ASSERT_EQ(expired.Start("", "IP:127.0.0.1", 0), "");
  std::string end_text;
  ASSERT_EQ(tests::support::RunProgram(
                {"bash", "-c", "date -d \"$(openssl x509 -enddate -noout -in \"$0\" | cut -d= -f2)\" +%s",
                 expired.dir() + "/server.pem"},
                &end_text, 30),
            0)
      << end_text;
  const std::time_t end = std::stoll(end_text);
  while (std::time(nullptr) <= end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  config::Client old = Client(false);
  old.StartTLS = true;
  old.TLSRootCAPaths = {expired.ca_file()};
  old.URIs = {expired.uri()};
  got = Read(old);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(),
              ::testing::EndsWith("; the server's certificate is refused: certificate has expired"));

  config::Client badPassword = Client(false);
  badPassword.Bind = {"cn=reader,dc=example,dc=test", "wrong"};
  got = Read(badPassword);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("Invalid credentials"));
}

// CA paths whose files hold no certificate would leave the system's roots
// trusted: StartTLS is refused before any connection. Every file that is no
// DER certificate logs why at -v, a PEM file too, whose certificates are
// then trusted.
TEST_F(LDAPClientTest, CAFilesWithoutACertificateRefuseStartTLS) {
  tests::support::TempDir dir;
  const std::string text = dir.path() + "/notes.txt", empty = dir.path() + "/empty.pem";
  std::ofstream(text) << "not a certificate\n";
  std::ofstream(empty) << "";
  streams_.io->SetVerbosity(1);
  config::Client client = Client(false);
  client.StartTLS = true;
  client.TLSRootCAPaths = {text, empty};
  auto got = Read(client);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "none of the CA files " + text + ", " + empty +
                                       " holds a certificate: TLS is not started without the roots they were to give");
  EXPECT_THAT(streams_.log->str(), ::testing::Not(HasSubstr("Successfully started TLS")));

  streams_.log->clear();
  client.TLSRootCAPaths = {text, server_->ca_file()};
  got = Read(client);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::string log = streams_.log->str();
  EXPECT_THAT(log, HasSubstr("Parsing the " + text + " certificate failed: x509: "));
  EXPECT_THAT(log, HasSubstr("Parsing the " + server_->ca_file() + " certificate failed: x509: "));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("x509: malformed certificate")));
  EXPECT_THAT(log, HasSubstr("Successfully started TLS"));

  // A CA path that never ends is read up to the bound of such a file.
  client.TLSRootCAPaths = {server_->ca_file(), "/dev/zero"};
  got = Read(client);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "/dev/zero is larger than 16 MiB, more than such a file may hold");
}

// A loopback relay to the directory that passes the server's first
// `limit` bytes and then nothing more: a server that stops answering in the
// middle of a search.
class StallingRelay {
 public:
  StallingRelay(int server_port, size_t limit) : server_port_(server_port), limit_(limit) {
    if (listener_.Port() != 0) thread_ = std::thread([this] { Run(); });
  }
  ~StallingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(listener_.Port()); }
  // Whether the relay has held the server's answer back, waited for as
  // long as `tries` steps of 50 ms.
  bool WaitForTheStall(int tries) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(50) * tries, [&] { return stalled_; });
  }

 private:
  void Run() {
    for (int client; (client = listener_.Accept(stop_)) >= 0;) {
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(server_port_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) Relay(client, server);
      ::close(server);
      ::close(client);
    }
  }

  // One connection at a time, until the relay stops or either side closes.
  void Relay(int client, int server) {
    size_t passed = 0;
    char buffer[4096];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) < 0) return;
      if (p[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0 || ::write(server, buffer, static_cast<size_t>(n)) != n) return;
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(server, buffer, sizeof buffer);
        if (n <= 0) return;
        const size_t pass = std::min(static_cast<size_t>(n), limit_ - std::min(passed, limit_));
        if (pass > 0 && ::write(client, buffer, pass) != static_cast<ssize_t>(pass)) return;
        passed += pass;
        if (pass < static_cast<size_t>(n)) {
          std::lock_guard lock(mu_);
          stalled_ = true;
          cv_.notify_all();
        }
      }
    }
  }

  int server_port_;
  size_t limit_;
  tests::support::LoopbackListener listener_{4};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  std::thread thread_;
};

int PortOf(const std::string& uri) { return std::stoi(uri.substr(uri.rfind(':') + 1)); }

// A directory that stops answering in the middle of a search holds the
// read only until its bound, or until the run is interrupted.
TEST_F(LDAPClientTest, AServerThatStopsAnsweringEndsTheReadAtItsBoundOrAtTheInterrupt) {
  using namespace std::chrono_literals;
  {
    // Not even the bind is answered.
    StallingRelay relay(PortOf(server_->uri()), 0);
    config::Client client = Client(false);
    client.URIs = {relay.uri()};
    auto reader = NewLDAPClient(base::core::Context::Background(), 4, *streams_.io, *fs_, client, {.Operation = 1s});
    ASSERT_FALSE(reader.ok());
    EXPECT_THAT(reader.error().Message(), HasSubstr("LDAP bind: "));
  }
  {
    // The bind's answer passes; the search's entries are cut short.
    StallingRelay relay(PortOf(server_->uri()), 100);
    config::Client client = Client(false);
    client.URIs = {relay.uri()};
    auto reader = NewLDAPClient(base::core::Context::Background(), 4, *streams_.io, *fs_, client, {.Operation = 1s});
    ASSERT_TRUE(reader.ok()) << reader.error().Message();
    auto got = (*reader)->GetUsersGroups();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "LDAP search of " + relay.uri() + ": the server sent no whole answer within 1s");
  }
  StallingRelay relay(PortOf(server_->uri()), 100);
  config::Client client = Client(false);
  client.URIs = {relay.uri()};
  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  auto reader = NewLDAPClient(ctx, 4, *streams_.io, *fs_, client);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  std::thread interrupt([&relay, cancel = cancel] {
    relay.WaitForTheStall(1200);
    cancel();
  });
  auto got = (*reader)->GetUsersGroups();
  interrupt.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::core::ErrCanceled)) << got.error().Message();
}

// A server that accepts StartTLS and then says nothing holds the run only
// until the operation's bound, or until the run is interrupted; the
// certificate's second look at it is not taken then.
TEST_F(LDAPClientTest, AServerSilentAfterStartTLSEndsAtTheBoundOrAtTheInterrupt) {
  using namespace std::chrono_literals;
  {
    tests::support::HostileLDAPServer silent(tests::support::HostileLDAPServer::Mode::kSilentAfterStartTLS, 20s);
    config::Client client = Client(false);
    client.URIs = {silent.uri()};
    client.StartTLS = true;
    auto reader = NewLDAPClient(base::core::Context::Background(), 4, *streams_.io, *fs_, client, {.Operation = 1s});
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().Message(), "LDAP StartTLS: " + silent.uri() + " did not finish starting TLS within 1s");
  }
  tests::support::HostileLDAPServer silent(tests::support::HostileLDAPServer::Mode::kSilentAfterStartTLS, 20s);
  config::Client client = Client(false);
  client.URIs = {silent.uri()};
  client.StartTLS = true;
  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  std::thread interrupt([&silent, cancel = cancel] {
    silent.WaitForStartTLS();
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto reader = NewLDAPClient(ctx, 4, *streams_.io, *fs_, client);
  interrupt.join();
  ASSERT_FALSE(reader.ok());
  EXPECT_TRUE(reader.error().Is(base::core::ErrCanceled)) << reader.error().Message();
}

// A server that sends a paging cookie it sent before would have its pages
// read without end: the search stops at the first one repeated, naming the
// server.
TEST_F(LDAPClientTest, APagingCookieSentAgainEndsTheSearch) {
  tests::support::HostileLDAPServer same(tests::support::HostileLDAPServer::Mode::kSameCookie,
                                         std::chrono::seconds(20));
  config::Client client = Client(false);
  client.URIs = {same.uri()};
  auto got = Read(client);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "LDAP search of " + same.uri() +
                                       ": the server sent a paged-results cookie of an earlier page again (page 2): "
                                       "its pages would never end; the search was ended there");
  EXPECT_EQ(same.searches(), 2);
}

// One message that says it is longer than a quarter of what the whole
// answer may take is refused before it is read.
TEST_F(LDAPClientTest, AnEntryLargerThanTheBoundIsRefused) {
  tests::support::HostileLDAPServer endless(tests::support::HostileLDAPServer::Mode::kEndlessEntry,
                                            std::chrono::seconds(20));
  config::Client client = Client(false);
  client.URIs = {endless.uri()};
  auto got = Read(client);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "LDAP search of " + endless.uri() +
                                       ": the server sent one message larger than 256 MiB, more than a directory sync "
                                       "reads; the search was ended there");
}

// The pages, the entries and references, and the bytes of one search are
// bounded; each bound, passed, ends the search with an error that names the
// server and the bound. Search references (not followed) count as entries.
TEST_F(LDAPClientTest, ASearchEndsAtEachOfItsBounds) {
  SlapdServer referring;
  std::string ldif = Directory();
  for (int i = 0; i < 5; ++i) {
    ldif += fmt::format(
        "dn: cn=ref{0},dc=example,dc=test\nobjectClass: referral\nobjectClass: extensibleObject\n"
        "cn: ref{0}\nref: ldap://127.0.0.1:9/dc=elsewhere\n\n",
        i);
  }
  ASSERT_EQ(referring.Start(ldif), "");
  // The entries the search gives, without the references.
  size_t entries = 0;
  {
    auto conn = DialLDAP(referring.uri());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_FALSE(Bind(**conn, "", ""));
    auto all = (*conn)->SearchWithPaging(base::core::Context::Background(), SlapdServer::kSuffix, "(objectClass=*)",
                                         {"objectClass"}, kSearchPageSize, {});
    ASSERT_TRUE(all.ok()) << all.error().Message();
    entries = all->size();
  }
  struct Case {
    std::string name;
    LDAPSearchBounds bounds;
    std::string error;                       // after "LDAP search of <uri>: "
    std::string filter = "(objectClass=*)";  // every entry, the referrals too
  };
  const std::vector<Case> cases = {
      {"pages", {.Pages = 1}, "the server sent more than 1 pages, more than a directory sync reads"},
      {"entries", {.Entries = 1000}, "the server sent more than 1000 entries and references, more than a directory"},
      {"memory", {.Bytes = 64 << 10}, "the server's answer takes more than 64 KiB of memory, more than a directory"},
      {"one message", {.Bytes = 100}, "the server sent one message larger than 25 bytes", "(uid=alice)"},
      {"references", {.Entries = entries}, fmt::format("the server sent more than {} entries and references", entries)},
      {"within every bound", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Client client = Client(false);
    client.URIs = {referring.uri()};
    client.Search.Filter = c.filter;
    auto reader = NewLDAPClient(base::core::Context::Background(), 4, *streams_.io, *fs_, client, {}, c.bounds);
    ASSERT_TRUE(reader.ok()) << reader.error().Message();
    auto got = (*reader)->GetUsersGroups();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->UsersGroups.UserToGroups.size(), static_cast<size_t>(kBulkUsers + 2));
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(),
                ::testing::AllOf(::testing::StartsWith("LDAP search of " + referring.uri() + ": " + c.error),
                                 ::testing::EndsWith("; the search was ended there")));
  }
}

// The bound in bytes counts what the entries take in memory as they are
// kept, not what the server sent: small entries take many times their
// names and values. A search whose entries take more than the bound fails;
// one with room to spare does not.
TEST_F(LDAPClientTest, TheBoundCountsWhatTheEntriesTakeInMemory) {
  using tests::support::HostileLDAPServer;
  HostileLDAPServer many(HostileLDAPServer::Mode::kFreshCookies, std::chrono::seconds(60),
                         {.pages = 20, .users_per_page = 500});
  constexpr size_t kUsers = 20 * 500;
  // The heap in use, the blocks mapped on their own (the list of entries)
  // too.
  auto heap = [] {
    const struct mallinfo2 now = ::mallinfo2();
    return now.uordblks + now.hblkhd;
  };
  // The search with `bytes` as its bound, and what its result holds of the
  // heap once it returned.
  auto search = [&](size_t bytes, size_t* held) -> base::core::Result<SearchResult> {
    auto conn = DialLDAP(many.uri(), {}, {.Bytes = bytes});
    if (!conn.ok()) return conn.error();
    if (base::core::Error err = Bind(**conn, "", "")) return err;
    const size_t before = heap();
    auto got = (*conn)->SearchWithPaging(base::core::Context::Background(), "dc=x", "(objectClass=*)",
                                         {"objectClass", "uid"}, kSearchPageSize, {});
    if (held != nullptr) *held = heap() - before;
    return got;
  };
  size_t held = 0;
  auto all = search(size_t{1} << 30, &held);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), kUsers);
  all = SearchResult();
  // The names and values of an entry are some 40 bytes; what it takes is
  // several times that.
  ASSERT_GT(held, kUsers * 200);
  auto tight = search(held * 9 / 10, nullptr);
  ASSERT_FALSE(tight.ok()) << "entries that take " << held << " bytes passed a bound of " << held * 9 / 10;
  EXPECT_THAT(tight.error().Message(), HasSubstr("of memory, more than a directory sync holds"));
  auto roomy = search(held * 5 / 4, nullptr);
  EXPECT_TRUE(roomy.ok()) << roomy.error().Message();
}

// A directory that answers each page in time, with no end in sight, holds
// the read only until the search's bound in all; while it waits, the read
// says which directory it reads and how far it got.
TEST_F(LDAPClientTest, ASlowSearchSaysHowFarItGotAndEndsAtItsBoundInAll) {
  using namespace std::chrono_literals;
  using tests::support::HostileLDAPServer;
  HostileLDAPServer slow(HostileLDAPServer::Mode::kFreshCookies, 60s, {.pages = 200, .delay = 100ms});
  config::Client client = Client(false);
  client.URIs = {slow.uri()};
  auto reader = NewLDAPClient(base::core::Context::Background(), 4, *streams_.io, *fs_, client,
                              {.Operation = 30s, .Search = 2s, .Progress = 200ms});
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  auto got = (*reader)->GetUsersGroups();
  ASSERT_FALSE(got.ok()) << "the whole search of 20 s was read";
  const std::string uri = std::regex_replace(slow.uri(), std::regex("[.]"), "[.]");
  EXPECT_THAT(got.error().Message(),
              ::testing::MatchesRegex("LDAP search of " + uri +
                                      ": the search took longer than 2s \\([0-9]+ entries and references in [0-9]+ "
                                      "pages by then\\), more than a directory sync waits; the search was ended there"));
  EXPECT_THAT(streams_.out->str(),
              ::testing::ContainsRegex("Reading the LDAP directory " + uri +
                                       ": [0-9]+ entries in [0-9]+ pages so far, in [0-9]s \\(a search ends at 2s\\)"));
}

// A directory that refers the search elsewhere is not followed: the error
// names the directory asked and where it referred to, quoted as the server
// chose it.
TEST_F(LDAPClientTest, AReferralNamesTheDirectoryAndWhereItReferred) {
  using tests::support::HostileLDAPServer;
  struct Case {
    std::vector<std::string> referrals;
    std::string where;
  };
  const std::vector<Case> cases = {
      {{"ldap://127.0.0.1:9/dc=elsewhere"}, "referred the search to \"ldap://127.0.0.1:9/dc=elsewhere\""},
      {{"ldap://a/\x1b[31m", "ldap://b", "ldap://c", "ldap://d", "ldap://e"},
       "referred the search to \"ldap://a/\\x1b[31m\", \"ldap://b\", \"ldap://c\" and 2 more"},
      {{}, "answered with a referral that names no directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    HostileLDAPServer referring(HostileLDAPServer::Mode::kReferral, std::chrono::seconds(20),
                                {.referrals = c.referrals});
    config::Client client = Client(false);
    client.URIs = {referring.uri()};
    auto got = Read(client);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              "LDAP search of " + referring.uri() + ": the server " + c.where +
                  " (Referral (10)), and referrals are not followed. Consider naming the directory that holds the "
                  "search base with the --uris flag or the 'uris' field within 'ldap_client' in the configuration "
                  "file");
    EXPECT_EQ(referring.searches(), 1);
  }
}

// A CA file larger than any is refused, naming it, before any connection.
TEST_F(LDAPClientTest, ACAFileLargerThanAnyIsRefused) {
  tests::support::TempDir dir;
  const std::string big = dir.path() + "/big.pem";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, kMaxCAFileSize + 1);
  config::Client client = Client(false);
  client.StartTLS = true;
  client.TLSRootCAPaths = {big};
  auto got = Read(client);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), big + " is larger than 16 MiB, more than such a file may hold");
}

}  // namespace
}  // namespace traskel::ops::sync_ldap
