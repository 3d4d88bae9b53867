/*
 * Checks the sudo middleware mostly against a fake commander that records the program, arguments
 * and input it gets and replies with scripted output. The replies imitate a terminal that shows
 * sudo's prompt and the password before the token, so the tests can see what is filtered out. The
 * last test runs the real sudo and needs root.
 */
#include "util/commander/sudo.h"

#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "util/commander/exec.h"
#include "util/commander/fake.h"

namespace commander {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SudoTest, TokenIsARandomVersion4UUID) {
  const std::string& token = SudoOutputStartToken();
  // The fixed 4 is the UUID's version digit and [89ab] its variant digit.
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << token;
  // Equal addresses show that later calls return the same string instead of making a new token,
  // which the filters depend on.
  EXPECT_EQ(&SudoOutputStartToken(), &token);
}

TEST(SudoTest, ArgumentVector) {
  EXPECT_EQ(SudoArgs("root", "T", "id", {"-u"}),
            (std::vector<std::string>{"-S", "-k", "--", "/bin/sh", "-c",
                                      "'printf' 'T' && 'exec' 'id' '-u'"}));
  // A single quote can't stand inside single quotes, so it's becomes 'it', an escaped quote, then
  // 's'.
  EXPECT_EQ(SudoArgs("dravik", "T", "echo", {"it's"}),
            (std::vector<std::string>{"-S", "-k", "-u", "dravik", "--", "/bin/sh", "-c",
                                      "'printf' 'T' && 'exec' 'echo' 'it'\\''s'"}));
}

TEST(SudoTest, PasswordLineGoesFirstOnStandardInput) {
  // An empty password still sends its line feed, so sudo gets a complete line to read.
  for (std::string password : {"", "pw"}) {
    FakeCommander fake([](const FakeCall&) { return FakeReply{}; });
    // The last middleware ignores the commander it is given and returns the fake, which ends the
    // chain there.
    Commander sudo = NewCommander({WithSudo("root", password), [&](Commander) { return fake.Get(); }});
    ASSERT_TRUE(sudo(util::Context::Background(), "id", {})->Run().ok());
    ASSERT_EQ(fake.Calls().size(), 1u);
    EXPECT_EQ(fake.Calls()[0].program, "sudo");
    EXPECT_EQ(fake.Calls()[0].stdin_data, password + "\n");
  }
}

TEST(SudoTest, OutputStartsAfterTheToken) {
  const std::string& token = SudoOutputStartToken();
  struct Case {
    std::string name;
    size_t chunk;
  };
  // The text before the token is 29 bytes long, so chunks of 20 spread the 36-byte token over
  // three writes and the filter has to match it across them.
  for (const Case& c : {Case{"one write", 0}, Case{"split token", 20}, Case{"byte by byte", 1}}) {
    SCOPED_TRACE(c.name);
    FakeCommander fake([&](const FakeCall&) {
      // The token comes a second time at the end: only its first occurrence is a marker, later
      // ones are ordinary output and must be kept.
      return FakeReply{"[sudo] password for ann: pw\r\n" + token + "result\nmore " + token, "", 0,
                       c.chunk};
    });
    Commander sudo =
        NewCommander({WithSudo("root", "pw"), [&](Commander) { return fake.Get(); }});
    CmdPtr cmd = sudo(util::Context::Background(), "id", {});
    auto out = std::make_shared<util::StringWriter>();
    cmd->SetStdout(out);
    ASSERT_TRUE(cmd->Run().ok());
    EXPECT_EQ(out->str(), "result\nmore " + token);
  }
}

TEST(SudoTest, OutputThatTheWrappedCommandKeepsForItselfIsFilteredToo) {
  // A command that collects its own output (as an SSH command does for the
  // errors it reports) before the caller sets a stream.
  const std::string& token = SudoOutputStartToken();
  auto own = std::make_shared<util::StringWriter>();
  FakeCommander fake([&](const FakeCall&) {
    return FakeReply{"pw\r\n[sudo] password: " + token + "failed", "", 3};
  });
  Commander collecting = [&](const util::ContextPtr& ctx, const std::string& p,
                             const std::vector<std::string>& a) {
    CmdPtr cmd = fake.Get()(ctx, p, a);
    // Set before WithSudo receives the command, so GetStdout is not null there and the middleware
    // has to put its filter in front of this writer.
    cmd->SetStdout(own);
    return cmd;
  };
  Commander sudo = NewCommander({WithSudo("root", "pw"), [&](Commander) { return collecting; }});
  // No stream is set by the caller, so the filtering seen below is the middleware's own work.
  RunResult r = sudo(util::Context::Background(), "false", {})->Run();
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(own->str(), "failed");
}

TEST(SudoTest, LocalSudoAsAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (root's sudo needs no password)";
  ASSERT_EQ(std::system((testsupport::SourceDir() + "/tests/world/setup-users").c_str()), 0);
  Commander sudo = NewCommander({WithSudo("trlogin", "ignored"), Execer});
  // printenv comes last, so its status becomes that of `sh`: 1 when the variable is not set.
  CmdPtr cmd = sudo(util::Context::Background(), "sh", {"-c", "id -un; printenv TRASKEL_SUDO_X"});
  cmd->SetEnv("TRASKEL_SUDO_X", "1");  // never passes through sudo
  auto out = std::make_shared<util::StringWriter>();
  cmd->SetStdout(out);
  RunResult r = cmd->Run();
  EXPECT_EQ(r.code, 1);  // printenv: not set
  EXPECT_EQ(out->str(), "trlogin\n");
  EXPECT_THAT(cmd->Info().args, ::testing::Contains("trlogin"));
  EXPECT_THAT(cmd->Info().program, ::testing::EndsWith("/sudo"));
}

}  // namespace
}  // namespace commander
