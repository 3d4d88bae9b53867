/*
 * Pins down how server errors are recovered from plain text and how connection strings are built
 * and masked. The error tests build on each other: first the parser of "Error <number>:
 * <message>", then the matcher that applies it to an error's innermost cause, then the error types
 * that print such text. The table tests name the failing row through SCOPED_TRACE or a streamed
 * text.
 */
#include "dravik/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dravik/connection.h"

namespace dravik {
namespace {

// The number needs exactly four digits, a colon and a blank, and the message runs to the end of
// the text. "Error 123:" is too short to count as a second match, so 2273 is accepted, while two
// full matches are an error.
TEST(ExtractMySQLErrorTest, Cases) {
  struct Case {
    std::string text;
    int number;  // -1: fails
    std::string message;
  };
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
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.message);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Number, c.number);
      EXPECT_EQ(got->Message, c.message);
    }
  }
}

// An empty list accepts every message under its number, as for 1735; with a list, as for 1049, a
// listed text has to occur in the message. A number outside the map, such as 1045, gives false and
// not an error.
TEST(MatchDbErrorsTest, Cases) {
  const std::map<uint16_t, std::vector<std::string>> expected = {
      {1735, {}}, {1049, {"Unknown database", "Leaf Error"}}};
  struct Case {
    util::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {util::MakeError("Error 1735: anything at all"), true},
      {util::MakeError("Error 1049: Leaf Error (h:3307): gone"), true},
      {util::MakeError("Error 1049: something else"), false},
      {util::MakeError("Error 1045: Access denied"), false},
      // The innermost cause is read, not the wrapping context.
      {util::Wrap(util::MakeError("Error 1735: Cannot connect"), "failed to attach leaf"), true},
      {util::Wrap(util::MakeError("no server error here"), "Error 1735: only outside"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    auto got = MatchDbErrors(c.err, expected);
    // Text that cannot be parsed is an error, not a plain false. The report quotes the whole
    // wrapped text although just the cause was searched.
    if (c.err.Cause() && c.err.Cause().Message() == "no server error here") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(),
                "could not parse MySQLError from ctl error: could not match MySQLError pattern: "
                "Error 1735: only outside: no server error here");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The SQL state "28000" does not appear in the message. As looks through the added context to find
// the typed error beneath it.
TEST(ServerErrorTest, TextAndKinds) {
  util::Error err = util::Make<MySQLError>(1045, "28000", "Access denied");
  EXPECT_EQ(err.Message(), "Error 1045: Access denied");
  util::Error ca = util::Make<CAVerificationError>(util::MakeError("bad chain"));
  util::Error other = util::Wrap(util::Make<CAVerificationError>(util::MakeError("other")), "attempt");
  EXPECT_EQ(ca.Message(), "bad chain");
  EXPECT_NE(other.As<CAVerificationError>(), nullptr);  // any CAVerificationError matches
  EXPECT_EQ(InnermostCause(other).Message(), "other");
}

// The password runs from the first colon to the last "@" before the address, so "p@ss:w@rd" is
// masked whole. An empty password gets no stars, and text without this form comes back unchanged.
TEST(HidePasswordTest, MasksOnlyThePasswordField) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"u:secret@tcp(h:3306)/information_schema?parseTime=true", "u:*****@tcp(h:3306)/information_schema?parseTime=true"},
      // A password that also stands elsewhere is masked only in its field.
      {"u:t@tcp(h:3306)/information_schema?parseTime=true&tls=x", "u:*****@tcp(h:3306)/information_schema?parseTime=true&tls=x"},
      {"u:@tcp(h:3306)/information_schema", "u:@tcp(h:3306)/information_schema"},
      {"u:p@ss:w@rd@tcp(h:1)/db", "u:*****@tcp(h:1)/db"},
      {"no password here", "no password here"},
  };
  for (const Case& c : cases) EXPECT_EQ(HidePassword(c.in), c.want) << c.in;
}

TEST(ConnectionDescriptorTest, ParametersAndHost) {
  ConnectionInfo info;
  info.Host = "0.0.0.0";
  info.Port = 3306;
  info.User = "root";
  info.Password = "pw";
  info.DisableStrictMode = true;
  // The wildcard host is replaced by the loopback address, and with strict mode disabled nothing
  // follows the timeout.
  EXPECT_EQ(ConnectionDescriptor(info),
            "root:pw@tcp(127.0.0.1:3306)/information_schema?parseTime=true&interpolateParams=true&timeout=10s");
  info.DisableStrictMode = false;
  info.Host = "db1";
  std::string strict = ConnectionDescriptor(info);
  EXPECT_THAT(strict, ::testing::StartsWith("root:pw@tcp(db1:3306)/information_schema?parseTime=true&"
                                            "interpolateParams=true&timeout=10s&"));
  // The order of these parameters is left open; the leading "&" makes sure that each one starts a
  // parameter of its own.
  for (const char* param : {"collation_server=utf8_general_ci", "sql_select_limit=18446744073709551615",
                            "compile_only=false", "enable_auto_profile=false",
                            "sql_mode='STRICT_ALL_TABLES,ONLY_FULL_GROUP_BY'"}) {
    EXPECT_THAT(strict, ::testing::HasSubstr(std::string("&") + param)) << param;
  }
}

TEST(RegisterTLSConfigTest, ReservedNamesRefused) {
  auto config = std::make_shared<TLSConfig>();
  for (const char* name : {"true", "false", "skip-verify", "preferred"}) {
    EXPECT_TRUE(RegisterTLSConfig(name, config)) << name;
  }
  // A false result means that no error came back; the lookup then yields the very same shared
  // object.
  ASSERT_FALSE(RegisterTLSConfig("dravikctl_h_1", config));
  EXPECT_EQ(LookupTLSConfig("dravikctl_h_1"), config);
  EXPECT_EQ(LookupTLSConfig("nothing"), nullptr);
}

}  // namespace
}  // namespace dravik
