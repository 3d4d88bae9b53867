#include "tests/support/mariadb_server.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/raw_answer.h"
#include "tests/support/slapd_server.h"
#include "tests/support/smtp_server.h"

namespace traskel::tests::support {
namespace {

// A server speaking first on the port to try first, as another test's
// server would answer there.
class PortTakenFirst : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(other_.Port(), 0); }
  RawAnswer other_{[](size_t i) { return i == 0 ? std::optional<std::string>("greeting") : std::nullopt; },
                   std::chrono::milliseconds(0), RawAnswer::Speaks::kFirst};
};

// A port that another program took after it was chosen is chosen again,
// and the other program is never taken for the server: it answers what only
// the test's server can.
TEST_F(PortTakenFirst, MariaDBServerChoosesAgain) {
  MariaDBServer::Options options;
  options.tls = false;
  options.first_port = other_.Port();
  MariaDBServer server(options);
  const std::string problem = server.Start();
  if (!problem.empty() && !MariaDBServer::Required()) GTEST_SKIP() << "no MariaDB server: " << problem;
  ASSERT_EQ(problem, "");
  EXPECT_NE(server.port(), other_.Port());
  std::string out;
  EXPECT_TRUE(server.RunSql("SELECT 6 * 7", &out)) << out;
  EXPECT_EQ(out, "42\n");
}

TEST_F(PortTakenFirst, SlapdServerChoosesAgain) {
  SlapdServer server(other_.Port());
  // Start adds the entries through the server it started.
  ASSERT_EQ(server.Start("dn: ou=people," + std::string(SlapdServer::kSuffix) +
                         "\nobjectClass: organizationalUnit\nou: people\n"),
            "");
  EXPECT_NE(server.uri(), "ldap://127.0.0.1:" + std::to_string(other_.Port()));
  std::string out;
  EXPECT_EQ(RunProgram({"ldapsearch", "-x", "-LLL", "-H", server.uri(), "-b", SlapdServer::kSuffix, "ou=people", "ou"},
                       &out, 30),
            0)
      << out;
  EXPECT_NE(out.find("ou: people"), std::string::npos) << out;
}

TEST_F(PortTakenFirst, SmtpServerChoosesAgain) {
  SmtpServer server({.auth = false, .first_port = other_.Port()});
  ASSERT_EQ(server.Start(), "");
  EXPECT_NE(server.port(), other_.Port());
  // The port it says is its own: the server greets there, as the other does
  // not.
  std::string out;
  EXPECT_EQ(RunProgram({"/usr/bin/python3", "-c",
                        "import smtplib, sys\n"
                        "print(smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=30).noop()[0])\n",
                        std::to_string(server.port())},
                       &out, 60),
            0)
      << out;
  EXPECT_EQ(out, "250\n");
}

}  // namespace
}  // namespace traskel::tests::support
