// A real OpenLDAP server for tests.
//
//   tests::support::SlapdServer ldap;
//   ASSERT_EQ(ldap.Start(ldif), "");      // suffix dc=example,dc=test
//   ldap.uri()                            // ldap://127.0.0.1:<port>
//
// Each server has a directory of its own under $TMPDIR, listens on a free
// loopback port (one that another program takes first is chosen again)
// with StartTLS offered (a server certificate for 127.0.0.1
// signed by `ca_file()`; `other_ca_file()` signed nothing the server holds),
// keeps its entries in an mdb database with the memberof overlay (users in a
// groupOfNames get memberOf), and answers at most `kSizeLimit` entries to a
// search that is not paged. `kRootDN`/`kRootPassword` may write; the entries
// are added by Start. The server is killed with the test process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace traskel::tests::support {

class TempDir;

class SlapdServer {
 public:
  static constexpr const char* kSuffix = "dc=example,dc=test";
  static constexpr const char* kRootDN = "cn=admin,dc=example,dc=test";
  static constexpr const char* kRootPassword = "secret";
  static constexpr int kSizeLimit = 500;

  // `first_port`: the port to try first (0: a free one); taken already,
  // another is chosen.
  explicit SlapdServer(int first_port = 0);
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // Starts the server and adds `ldif` (the suffix entry is made first); empty
  // on success, else what failed. `san`: the names of its certificate (the
  // first is its common name too); `days`: how long it is valid (0: it
  // expires in the second it is made).
  std::string Start(const std::string& ldif, const std::string& san = "IP:127.0.0.1,DNS:localhost", int days = 2);
  void Stop();

  std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const;
  std::string other_ca_file() const;
  const std::string& dir() const;

 private:
  std::unique_ptr<TempDir> dir_;
  int first_port_ = 0;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace traskel::tests::support
