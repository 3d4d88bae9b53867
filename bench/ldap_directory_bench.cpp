// sync-ldap's directory read of 10,000 users in 1,000 groups (open-ldap
// preset: posixAccount users, posixGroup groups of ten memberUid each) from
// a real slapd on loopback, bound as a reader over StartTLS with the test
// CA, against the named baseline:
//
//   DirectoryRead    connect, StartTLS, bind, the paged search (1000 a page)
//                    and the join into users and groups (NewLDAPClient,
//                    GetUsersGroups, Close), in process
//   Ldapsearch       `ldapsearch -ZZ -E pr=1000/noprompt` of the same filter
//                    and attributes as the same reader, its LDIF discarded
//                    (a process of its own: its start-up is in its time)
//
// The server answers at most 500 entries to a search that is not paged, so
// both sides must page. Target: DirectoryRead within 1.3x Ldapsearch.
//
// RelWithDebInfo tree (-O2), 8 cores shared with other builds:
//   load 7-9, one run each:      Ldapsearch 156 ms, DirectoryRead 181 ms (1.16x)
//   load 6-8, 3 repetitions:     Ldapsearch 189 ms, DirectoryRead 159 ms (0.84x)
// DirectoryRead's own processor time is about 20-25 ms of it; the rest is
// slapd's work, which both sides wait for alike.
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "ops/sync_ldap/ldap_client.h"
#include "tests/support/slapd_server.h"

namespace traskel::bench {
namespace {

using tests::support::SlapdServer;

constexpr int kUsers = 10000;
constexpr int kGroups = 1000;
constexpr const char* kReader = "cn=reader,dc=example,dc=test";
constexpr const char* kReaderPassword = "reader-pw";

std::string Directory() {
  std::string ldif;
  for (const char* ou : {"people", "groups"}) {
    ldif += fmt::format("dn: ou={0},dc=example,dc=test\nobjectClass: organizationalUnit\nou: {0}\n\n", ou);
  }
  ldif += fmt::format("dn: {}\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\ncn: reader\n"
                      "userPassword: {}\n\n",
                      kReader, kReaderPassword);
  for (int i = 0; i < kUsers; ++i) {
    ldif += fmt::format("dn: uid=user{0:05d},ou=people,dc=example,dc=test\nobjectClass: inetOrgPerson\n"
                        "objectClass: posixAccount\nuid: user{0:05d}\ncn: user{0:05d}\nsn: user{0:05d}\n"
                        "uidNumber: {1}\ngidNumber: 100\nhomeDirectory: /home/user{0:05d}\n\n",
                        i, 10000 + i);
  }
  const int perGroup = kUsers / kGroups;
  for (int g = 0; g < kGroups; ++g) {
    ldif += fmt::format("dn: cn=group{0:04d},ou=groups,dc=example,dc=test\nobjectClass: posixGroup\ncn: group{0:04d}\n"
                        "gidNumber: {1}\n",
                        g, 20000 + g);
    for (int m = 0; m < perGroup; ++m) ldif += fmt::format("memberUid: user{:05d}\n", g * perGroup + m);
    ldif += "\n";
  }
  return ldif;
}

// The server, filled once per process.
struct Server {
  Server() { error = slapd.Start(Directory()); }
  SlapdServer slapd;
  std::string error;
};

Server& TheServer() {
  static Server* server = new Server();  // lives until the process ends
  return *server;
}

ops::sync_ldap::config::Client Client() {
  ops::sync_ldap::config::Sync s;
  s.Schema.value = ops::sync_ldap::config::Schema::OpenLDAP;
  s.Client.URIs = {TheServer().slapd.uri()};
  s.Client.Search.Base = SlapdServer::kSuffix;
  s.Client.StartTLS = true;
  s.Client.TLSRootCAPaths = {TheServer().slapd.ca_file()};
  s.Client.Bind = {kReader, kReaderPassword};
  ops::sync_ldap::config::AddDefaults(s);
  return s.Client;
}

void BM_DirectoryRead(benchmark::State& state) {
  if (!TheServer().error.empty()) {
    state.SkipWithError(TheServer().error.c_str());
    return;
  }
  const ops::sync_ldap::config::Client client = Client();
  base::io::testing::Streams streams;
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
  size_t users = 0, groups = 0;
  for (auto _ : state) {
    auto reader = ops::sync_ldap::NewLDAPClient(base::core::Context::Background(), 4, *streams.io, *fs, client);
    if (!reader.ok()) {
      state.SkipWithError(reader.error().Message().c_str());
      return;
    }
    auto got = (*reader)->GetUsersGroups();
    (*reader)->Close();
    if (!got.ok()) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    users = got->UsersGroups.UserToGroups.size();
    groups = got->UsersGroups.Groups.Size();
  }
  if (users != kUsers || groups != kGroups) {
    state.SkipWithError(fmt::format("read {} users and {} groups", users, groups).c_str());
  }
  state.counters["users"] = static_cast<double>(users);
  state.counters["groups"] = static_cast<double>(groups);
}

// The same search as the reader: the preset's filter and the six attributes
// GetUsersGroups asks for.
std::string Ldapsearch() {
  const ops::sync_ldap::config::Client client = Client();
  const ops::sync_ldap::config::Detail& d = client.Search.Detail;
  std::string command = fmt::format(
      "LDAPTLS_CACERT='{}' LDAPTLS_REQCERT=demand ldapsearch -LLL -x -ZZ -E pr={}/noprompt -H '{}' -D '{}' -w '{}' "
      "-b '{}' '{}'",
      TheServer().slapd.ca_file(), ops::sync_ldap::kSearchPageSize, client.URIs.front(), kReader, kReaderPassword,
      client.Search.Base, client.Search.Filter);
  for (const std::string& a : {std::string("objectClass"), d.UserAttribute, d.GroupAttribute, d.UserMemberOfAttribute,
                               d.GroupMembersAttribute, d.UserPrincipalNameAttribute}) {
    command += " '" + a + "'";
  }
  return command;
}

void BM_Ldapsearch(benchmark::State& state) {
  if (!TheServer().error.empty()) {
    state.SkipWithError(TheServer().error.c_str());
    return;
  }
  const std::string command = Ldapsearch();
  // It must find every entry (the paging passes the size limit).
  const std::string count = command + " | grep -c '^dn:' | grep -qx " + std::to_string(kUsers + kGroups);
  if (std::system(count.c_str()) != 0) {
    state.SkipWithError(("ldapsearch did not find every entry: " + command).c_str());
    return;
  }
  const std::string quiet = command + " >/dev/null";
  for (auto _ : state) {
    if (std::system(quiet.c_str()) != 0) {
      state.SkipWithError("ldapsearch failed");
      return;
    }
  }
}

BENCHMARK(BM_Ldapsearch)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_DirectoryRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
}  // namespace traskel::bench
