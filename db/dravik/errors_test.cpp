/*
 * Tests the reading of server errors out of text, the matching against expected errors, the
 * messages and cause chains of the error types, and the connection line meant for the log. Most
 * tests run a table of cases in a loop, with `SCOPED_TRACE` naming the failing row. The connection
 * test first compares whole lines with strict mode disabled, then checks a strict line piece by
 * piece.
 */
#include "db/dravik/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/dravik/connection.h"

namespace traskel::db::dravik {
namespace {

TEST(ExtractMySQLErrorTest, Cases) {
  struct Case {
    std::string text;
    int number;  // -1: fails
    // The text after the prefix when the number is read, otherwise the message of the failure.
    std::string message;
  };
  // The rows probe the edges of the pattern: text before it, three or five digits, a missing
  // blank, lower case, empty input, two matches, and a doubled "Error " where the search must go
  // on from the first word to find 1049.
  const std::vector<Case> cases = {
      {"Error 1045: Access denied for user 'u'@'h'", 1045, "Access denied for user 'u'@'h'"},
      {"dravikctl failed: Error 1735: Cannot connect to node", 1735, "Cannot connect to node"},
      {"Error 2273: x: Error 123: short numbers do not count", 2273, "x: Error 123: short numbers do not count"},
      {"Error 12345: five digits", -1, "could not match MySQLError pattern"},
      {"Error 1045:missing blank", -1, "could not match MySQLError pattern"},
      {"error 1045: lower case", -1, "could not match MySQLError pattern"},
      {"", -1, "could not match MySQLError pattern"},
      {"Error 1045: a; Error 1046: b", -1, "MySQLError pattern matched multiple times"},
      {"Error Error 1049: Unknown database", 1049, "Unknown database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ExtractMySQLError(c.text);
    if (c.number < 0) {
      // `ASSERT` rather than `EXPECT`, because the next line reads the error and needs the result
      // to have failed.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.message);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Number, c.number);
      EXPECT_EQ(got->Message, c.message);
    }
  }
}

TEST(MatchDbErrorsTest, Cases) {
  // 1735 has an empty list and so accepts any message, while 1049 needs one of its two texts
  // somewhere in the message.
  const std::map<uint16_t, std::vector<std::string>> expected = {
      {1735, {}}, {1049, {"Unknown database", "Leaf Error"}}};
  struct Case {
    base::core::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {base::core::MakeError("Error 1735: anything at all"), true},
      {base::core::MakeError("Error 1049: Leaf Error (h:3307): gone"), true},
      {base::core::MakeError("Error 1049: something else"), false},
      {base::core::MakeError("Error 1045: Access denied"), false},
      // The innermost cause is read, not the wrapping context.
      {base::core::Wrap(base::core::MakeError("Error 1735: Cannot connect"), "failed to attach leaf"), true},
      {base::core::Wrap(base::core::MakeError("no server error here"), "Error 1735: only outside"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    auto got = MatchDbErrors(c.err, expected);
    // A bool cannot express "fails", so the unreadable row is recognised by its cause's message,
    // and its `want` is not looked at.
    if (c.err.Cause() && c.err.Cause().Message() == "no server error here") {
      ASSERT_FALSE(got.ok());
      // Three parts are joined here: the context with the reason for the parse failure, the
      // wrapping text of the original error, and its cause. The outer "Error 1735: " does not
      // count as a match, since the innermost message alone is read.
      EXPECT_EQ(got.error().Message(),
                "could not parse MySQLError from ctl error: could not match MySQLError pattern: "
                "Error 1735: only outside: no server error here");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ServerErrorTest, TextAndKinds) {
  base::core::Error err = base::core::Make<MySQLError>(1045, "28000", "Access denied");
  EXPECT_EQ(err.Message(), "Error 1045: Access denied");
  base::core::Error ca = base::core::Make<CAVerificationError>(base::core::MakeError("bad chain"));
  base::core::Error other =
      base::core::Wrap(base::core::Make<CAVerificationError>(base::core::MakeError("other")), "attempt");
  EXPECT_EQ(ca.Message(), "bad chain");
  EXPECT_NE(other.As<CAVerificationError>(), nullptr);  // any CAVerificationError matches
  // The walk passes through both the "attempt" wrapping and the `CAVerificationError`, which holds
  // the error it was built from as its cause.
  EXPECT_EQ(InnermostCause(other).Message(), "other");
}

// The attempt's line of the log names everything about the connection but
// the password.
TEST(LoggedConnectionTest, EverythingButThePassword) {
  // The part that every expected line shares, so the rows differ just in user, password mask,
  // address and TLS suffix.
  const std::string kParams = "/information_schema?parseTime=true&interpolateParams=true&timeout=10s";
  struct Case {
    const char* name;
    // An empty `tls` means that no "&tls=" is expected at the end of the line.
    std::string host, user, password, tls;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "db1", "u", "secret", "", "u:*****@tcp(db1:3306)" + kParams},
      {"an empty password stays empty", "db1", "u", "", "", "u:@tcp(db1:3306)" + kParams},
      {"the password's own signs", "db1", "u", "p@ss:w@rd", "", "u:*****@tcp(db1:3306)" + kParams},
      {"a password that is also a word of the line", "db1", "u", "tcp", "x", "u:*****@tcp(db1:3306)" + kParams + "&tls=x"},
      {"any address becomes loopback", "0.0.0.0", "root", "pw", "", "root:*****@tcp(127.0.0.1:3306)" + kParams},
      {"TLS names its settings", "h", "u", "p", "dravikctl_h_3306", "u:*****@tcp(h:3306)" + kParams + "&tls=dravikctl_h_3306"},
      {"TLS without the check", "h", "u", "p", "skip-verify", "u:*****@tcp(h:3306)" + kParams + "&tls=skip-verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionInfo info;
    info.Host = c.host;
    info.Port = 3306;
    info.User = c.user;
    info.Password = c.password;
    // Keeps the strict-mode parameters out, so that `kParams` and the TLS suffix make up the whole
    // query part.
    info.DisableStrictMode = true;
    EXPECT_EQ(LoggedConnection(info, c.tls), c.want);
  }

  // Here `DisableStrictMode` keeps its default, and the extra parameters are expected between the
  // common ones and "&tls=".
  ConnectionInfo info;
  info.Host = "db1";
  info.Port = 3306;
  info.User = "root";
  info.Password = "pw";
  std::string strict = LoggedConnection(info, "t");
  EXPECT_THAT(strict, ::testing::StartsWith("root:*****@tcp(db1:3306)" + kParams + "&"));
  EXPECT_THAT(strict, ::testing::EndsWith("&tls=t"));
  for (const char* param : {"collation_server=utf8_general_ci", "sql_select_limit=18446744073709551615",
                            "compile_only=false", "enable_auto_profile=false",
                            "sql_mode='STRICT_ALL_TABLES,ONLY_FULL_GROUP_BY'"}) {
    // Looks for each parameter on its own, so their order may change without breaking the test.
    // The leading "&" makes sure that the match begins at the start of a parameter.
    EXPECT_THAT(strict, ::testing::HasSubstr(std::string("&") + param)) << param;
  }
}

}  // namespace
}  // namespace traskel::db::dravik
