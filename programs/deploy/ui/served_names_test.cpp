// The names the UI server answers under: its addresses, localhost, this
// machine's name and its certificate's names, with any port or none.
#include "programs/deploy/ui/served_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::programs::deploy::ui {
namespace {

// The call is told of one byte less than the zeroed buffer holds, so even a name cut at 255
// characters still ends in a null.
std::string ThisHost() {
  char text[256] = {0};
  gethostname(text, sizeof text - 1);
  return text;
}

// Three fixtures, one table: a single loopback address, every IPv4 address, and loopback with
// certificate names. Neighbouring rows differ in one trait. "*.corp.example" answers
// a.corp.example, but neither a.b.corp.example (two labels) nor corp.example (none).
TEST(ServedNames, OnlyItsOwnNames) {
  const ServedNames loopback{"127.0.0.1", {}};
  const ServedNames all{"0.0.0.0", {}};
  const ServedNames certified{"127.0.0.1", {"ui.example", "*.corp.example", "10.9.8.7"}};
  struct Case {
    // A pointer, so that the rows share the three fixtures above, which outlive the table.
    const ServedNames* names;
    std::string host;
    bool answered;
  };
  const Case cases[] = {
      {&loopback, "127.0.0.1:8081", true},
      {&loopback, "127.0.0.1", true},
      {&loopback, "localhost:8081", true},
      {&loopback, "LocalHost.:8081", true},
      {&loopback, ThisHost() + ":8081", true},
      {&loopback, "127.0.0.1:9000", true},  // a forwarded port
      {&loopback, "127.0.0.2:8081", false},
      {&loopback, "[::1]:8081", false},
      {&loopback, "evil.example:8081", false},
      {&loopback, "localhost.evil.example", false},
      {&loopback, "127.0.0.1:", false},
      {&loopback, "127.0.0.1:80a", false},
      {&loopback, "::1", false},
      {&loopback, "", false},
      {&all, "127.0.0.1:8081", true},
      {&all, "localhost", true},
      {&all, "[::1]:8081", false},  // IPv4 only
      {&all, "192.0.2.1:8081", false},
      {&all, "evil.example", false},
      {&certified, "ui.example:8443", true},
      {&certified, "UI.example", true},
      {&certified, "a.corp.example:8443", true},
      {&certified, "a.b.corp.example", false},
      {&certified, "corp.example", false},
      {&certified, "10.9.8.7:8443", true},
      {&certified, "ui.example:9443", true},
      {&certified, "ui.example.evil", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message names
  // the row by its two inputs.
  for (const Case& c : cases) {
    EXPECT_EQ(NamesThisServer(*c.names, c.host), c.answered) << c.names->ListenHost << " " << c.host;
  }
}

// The address must come back as plain text beside the DNS names, the wildcard unexpanded. Their
// order is left open.
TEST(ServedNames, FromTheCertificate) {
  tests::support::TempDir dir;
  tests::support::TestCA ca(dir.path());
  ASSERT_TRUE(ca.error().empty()) << ca.error();
  tests::support::CertFiles files = ca.Issue("server", "IP:192.0.2.7,DNS:ui.example,DNS:*.corp.example");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Reading names needs no private key, so just the certificate is loaded.
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, files.cert.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_THAT(CertificateNames(ctx), ::testing::UnorderedElementsAre("192.0.2.7", "ui.example", "*.corp.example"));
  SSL_CTX_free(ctx);
  // A null context is a valid argument and yields an empty list.
  EXPECT_THAT(CertificateNames(nullptr), ::testing::IsEmpty());
}

}  // namespace
}  // namespace traskel::programs::deploy::ui
