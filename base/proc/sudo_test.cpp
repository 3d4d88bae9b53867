/*
 * Checks the sudo middleware from both ends: the arguments and password line that the wrapped
 * command gets, and the output that is left once everything up to the start token is dropped. Most
 * tests put WithSudo above a FakeCommander, whose canned reply plays sudo's prompt, the token and
 * the command's output. The token can be dropped by a writer inside this process or, with direct
 * output, by a StartTokenSkipper on the reading side, and both ways are covered. The last test
 * runs the real sudo and needs root.
 */
#include "base/proc/sudo.h"

#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"
#include "tests/support/temp_dir.h"

namespace traskel::base::proc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SudoTest, TokenIsARandomVersion4UUID) {
  const std::string& token = SudoOutputStartToken();
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << token;
  // The same address means one string for the whole process, so the token that the script prints
  // is the one the filters look for.
  EXPECT_EQ(&SudoOutputStartToken(), &token);
}

TEST(SudoTest, ArgumentVector) {
  EXPECT_EQ(SudoArgs("root", "T", "id", {"-u"}),
            (std::vector<std::string>{"-S", "-k", "--", "/bin/sh", "-c",
                                      "'printf' 'T' && 'exec' 'id' '-u'"}));
  // A quote inside an argument closes the quoted string, adds an escaped quote and opens a new
  // one: it's becomes 'it'\''s'. Root, above, gets no "-u" pair.
  EXPECT_EQ(SudoArgs("dravik", "T", "echo", {"it's"}),
            (std::vector<std::string>{"-S", "-k", "-u", "dravik", "--", "/bin/sh", "-c",
                                      "'printf' 'T' && 'exec' 'echo' 'it'\\''s'"}));
}

TEST(SudoTest, PasswordLineGoesFirstOnStandardInput) {
  // An empty password still sends its line end, so sudo reads an empty line rather than the
  // command's own input.
  for (std::string password : {"", "pw"}) {
    FakeCommander fake([](const FakeCall&) { return FakeReply{}; });
    Commander sudo = NewCommander({WithSudo("root", password), [&](Commander) { return fake.Get(); }});
    ASSERT_TRUE(sudo(core::Context::Background(), "id", {})->Run().ok());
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
  // The prompt takes 29 bytes and the token the next 36, so writes of 20 bytes cut the token at
  // offsets 40 and 60 and spread it over three writes.
  for (const Case& c : {Case{"one write", 0}, Case{"split token", 20}, Case{"byte by byte", 1}}) {
    SCOPED_TRACE(c.name);
    FakeCommander fake([&](const FakeCall&) {
      // The token appears a second time at the end to show that only its first occurrence is
      // dropped; later ones are ordinary output.
      return FakeReply{"[sudo] password for ann: pw\r\n" + token + "result\nmore " + token, "", 0,
                       c.chunk};
    });
    Commander sudo =
        NewCommander({WithSudo("root", "pw"), [&](Commander) { return fake.Get(); }});
    CmdPtr cmd = sudo(core::Context::Background(), "id", {});
    auto out = std::make_shared<core::StringWriter>();
    cmd->SetStdout(out);
    ASSERT_TRUE(cmd->Run().ok());
    EXPECT_EQ(out->str(), "result\nmore " + token);
  }
}

// The reader's side of the token: whatever the reads' sizes, exactly what
// follows the first token comes out.
TEST(SudoTest, ReaderDropsAllUpToTheFirstToken) {
  const std::string& uuid = SudoOutputStartToken();
  struct Case {
    std::string name, token, input, output;
  };
  // In the overlap case "aab" matches "aaab-c" at offset 1. A matcher that started afresh after
  // the third "a" would miss it, so a failed match has to fall back to the longest prefix that
  // still fits. An empty token is found at once, and everything passes.
  const std::vector<Case> cases = {
      {"prompt first", uuid, "[sudo] password for ann: pw\r\n" + uuid + "result\n" + uuid, "result\n" + uuid},
      {"token at once", uuid, uuid + "x", "x"},
      {"nothing after it", uuid, "pw\n" + uuid, ""},
      {"no token", uuid, "Sorry, try again.\n" + uuid.substr(0, 20), ""},
      {"a false start overlaps the token", "aab", "aaab-c", "-c"},
      {"a one-byte token", "#", "ab#c#", "c#"},
      {"empty token", "", "all of it", "all of it"},
  };
  for (const Case& c : cases) {
    // Read sizes from one byte up to the whole input put a buffer boundary at every position
    // inside the token.
    for (size_t read = 1; read <= c.input.size(); ++read) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(read));
      StartTokenSkipper skipper(c.token);
      std::string out;
      for (size_t i = 0; i < c.input.size(); i += read) {
        std::string buffer = c.input.substr(i, read);
        // Filter works in place: it moves the bytes to keep to the front of the buffer and returns
        // their number, which may be 0.
        out.append(buffer.data(), skipper.Filter(buffer.data(), buffer.size()));
      }
      EXPECT_EQ(out, c.output);
      // Passing turns true once the whole token has been seen, even when nothing follows it.
      EXPECT_EQ(skipper.Passing(), c.input.find(c.token) != std::string::npos);
    }
  }
}

// A writer with a descriptor reaches the command below unwrapped (no copy
// thread between the process and the reader), and the token is the reader's
// to drop; a writer without one, or sudo under sudo, stays filtered here.
TEST(SudoTest, DirectOutputIsTheCallersDescriptor) {
  const std::string& token = SudoOutputStartToken();
  auto reply = [&](const FakeCall&) { return FakeReply{"pw\r\n" + token + "out", "", 0}; };
  struct Case {
    std::string name;
    bool descriptor;
    int sudos;
    bool direct;
  };
  for (const Case& c : {Case{"descriptor", true, 1, true}, Case{"no descriptor", false, 1, false},
                        Case{"sudo under sudo", true, 2, false}}) {
    SCOPED_TRACE(c.name);
    FakeCommander fake(reply);
    // The stack holds one or two sudo layers, and the recording commander goes in last, directly
    // above the fake. It therefore sees the stream that the innermost sudo hands down.
    std::vector<CommanderMiddleware> stack(c.sudos, WithSudo("root", "pw"));
    std::shared_ptr<core::Writer> below;
    stack.push_back([&](Commander) {
      return [&](const core::ContextPtr& ctx, const std::string& p, const std::vector<std::string>& a) {
        // The output stream that the process gets.
        struct Recording final : WrappingCmd {
          Recording(CmdPtr cmd, std::shared_ptr<core::Writer>& seen) : WrappingCmd(std::move(cmd)), seen_(seen) {}
          RunResult Run() override {
            // The stream is noted at Run because the layers above may replace it up to then.
            seen_ = GetStdout();
            return WrappingCmd::Run();
          }
          std::shared_ptr<core::Writer>& seen_;
        };
        return std::make_unique<Recording>(fake.Get()(ctx, p, a), below);
      };
    });
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::shared_ptr<core::Writer> writer;
    auto collected = std::make_shared<core::StringWriter>();
    if (c.descriptor) {
      writer = std::make_shared<core::FdWriter>(p[1]);
    } else {
      writer = collected;
    }
    CmdPtr cmd = NewCommander(stack)(core::Context::Background(), "id", {});
    // With two layers the inner one accepts the descriptor and returns its token. The outer one
    // cannot pass on two tokens to drop, so it falls back to filtering writers and returns an
    // empty string.
    const std::string skip = cmd->SetDirectStdout(writer);
    ASSERT_TRUE(cmd->Run().ok());
    // The writing end has to stay open through Run, which may write to it, and be closed before
    // the read. With two sudos nothing is written, and the read would otherwise wait forever
    // instead of seeing the end of the pipe.
    close(p[1]);
    std::string raw(64, '\0');
    const ssize_t n = c.descriptor ? read(p[0], raw.data(), raw.size()) : 0;
    close(p[0]);
    raw.resize(n > 0 ? n : 0);
    EXPECT_EQ(below == writer, c.direct);
    EXPECT_EQ(skip, c.direct ? token : "");
    if (c.direct) {
      EXPECT_EQ(raw, "pw\r\n" + token + "out");
    } else if (c.descriptor) {
      // Both layers wait for the same process-wide token. The inner filter uses up the only one
      // printed, so the outer filter never opens and nothing arrives.
      EXPECT_EQ(raw, c.sudos == 2 ? "" : "out");  // the fake prints one token
    } else {
      EXPECT_EQ(collected->str(), "out");
    }
  }
}

TEST(SudoTest, OutputThatTheWrappedCommandKeepsForItselfIsFilteredToo) {
  // A command that collects its own output (as an SSH command does for the
  // errors it reports) before the caller sets a stream.
  const std::string& token = SudoOutputStartToken();
  // The writer is attached before WithSudo sees the command, and the test sets no stream itself,
  // so only the wrapping of an already present writer can remove the prompt.
  auto own = std::make_shared<core::StringWriter>();
  FakeCommander fake([&](const FakeCall&) {
    return FakeReply{"pw\r\n[sudo] password: " + token + "failed", "", 3};
  });
  Commander collecting = [&](const core::ContextPtr& ctx, const std::string& p, const std::vector<std::string>& a) {
    CmdPtr cmd = fake.Get()(ctx, p, a);
    cmd->SetStdout(own);
    return cmd;
  };
  Commander sudo = NewCommander({WithSudo("root", "pw"), [&](Commander) { return collecting; }});
  RunResult r = sudo(core::Context::Background(), "false", {})->Run();
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(own->str(), "failed");
}

TEST(SudoTest, LocalSudoAsAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (root's sudo needs no password)";
  ASSERT_EQ(std::system((tests::support::SourceDir() + "/tests/world/setup-users").c_str()), 0);
  Commander sudo = NewCommander({WithSudo("trlogin", "ignored"), Execer});
  CmdPtr cmd = sudo(core::Context::Background(), "sh", {"-c", "id -un; printenv TRASKEL_SUDO_X"});
  cmd->SetEnv("TRASKEL_SUDO_X", "1");  // never passes through sudo
  auto out = std::make_shared<core::StringWriter>();
  cmd->SetStdout(out);
  RunResult r = cmd->Run();
  // The shell exits with the status of its last command, so the 1 from printenv shows that the
  // variable was missing on the far side of sudo.
  EXPECT_EQ(r.code, 1);  // printenv: not set
  EXPECT_EQ(out->str(), "trlogin\n");
  EXPECT_THAT(cmd->Info().args, ::testing::Contains("trlogin"));
  EXPECT_THAT(cmd->Info().program, ::testing::EndsWith("/sudo"));

  // Output straight into a pipe, whose writing end only the process holds
  // (nothing of this process copies into it): the reader's filter leaves
  // exactly the output.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // 300000 bytes are more than a Linux pipe holds by default, so the command can finish only while
  // this test reads. That is why it uses Start, a read loop and then Wait instead of Run.
  CmdPtr direct = sudo(core::Context::Background(), "sh", {"-c", "id -un; head -c 300000 /dev/zero"});
  StartTokenSkipper skipper(direct->SetDirectStdout(std::make_shared<core::FdWriter>(p[1])));
  ASSERT_TRUE(direct->Start().ok());
  // The started process has its own copy of the writing end. While this one stayed open, the read
  // loop below would never see the end of the output.
  close(p[1]);
  std::string got;
  std::string buffer(1 << 16, '\0');
  for (ssize_t n; (n = read(p[0], buffer.data(), buffer.size())) > 0;) {
    got.append(buffer.data(), skipper.Filter(buffer.data(), n));
  }
  close(p[0]);
  EXPECT_TRUE(direct->Wait().ok());
  // Comparing inside EXPECT_TRUE keeps a failure message down to a byte count instead of 300000
  // NUL bytes.
  EXPECT_TRUE(got == "trlogin\n" + std::string(300000, '\0')) << got.size() << " bytes";
}

}  // namespace
}  // namespace traskel::base::proc
