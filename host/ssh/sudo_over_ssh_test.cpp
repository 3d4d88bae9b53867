// The sudo middleware on top of SSH commands, against real sudo (Debian's
// default sudoers, with use_pty) on the test hosts.
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io/log_func.h"
#include "base/io/manager.h"
#include "base/proc/host_queries.h"
#include "base/proc/sudo.h"
#include "tests/support/ssh_session.h"

namespace ssh {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::SshHosts;
using testsupport::SshSession;

util::ContextPtr LongSudoContext() {
  return util::WithTimeout(util::Context::Background(), std::chrono::seconds(30)).first;
}

std::string SudoOutputWithoutCR(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

class SudoOverSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
  }

  static commander::Commander Sudo(const SshSession& s, const std::string& user,
                                   const std::string& password) {
    return commander::WithSudo(user, password)(s.Remote());
  }
};

TEST_F(SudoOverSshTest, WithoutPassword) {
  testsupport::SessionOptions opts;
  opts.user = testsupport::kSudoUser;
  SshSession s("h1", opts);
  ASSERT_TRUE(s.Start().ok());
  auto out = commander::OutputOf(LongSudoContext(), Sudo(s, "root", ""), "id", {"-u"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(SudoOutputWithoutCR(*out), "0\n");
  // sudo tells who invoked it.
  auto who = commander::Whoami(LongSudoContext(), Sudo(s, "root", ""));
  ASSERT_TRUE(who.ok()) << who.error().Message();
  EXPECT_EQ(*who, testsupport::kSudoUser);
}

TEST_F(SudoOverSshTest, WithPasswordNothingButTheOutputAndNoPasswordAnywhere) {
  testsupport::SessionOptions opts;
  opts.user = testsupport::kSudoPwUser;
  SshSession s("h1", opts);
  ASSERT_TRUE(s.Start().ok());
  std::string password = SshHosts::Get()->Password(testsupport::kSudoPwUser);

  auto out = commander::OutputOf(LongSudoContext(), Sudo(s, "root", password), "id", {"-un"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(SudoOutputWithoutCR(*out), "root\n");

  // A failing command whose caller takes no output: the error shows the
  // command's own output, none of sudo's prompt and not the password.
  commander::RunResult r =
      Sudo(s, "root", password)(LongSudoContext(), "sh", {"-c", "echo out; echo err >&2; exit 3"})->Run();
  EXPECT_EQ(r.code, 3);
  EXPECT_THAT(SudoOutputWithoutCR(r.err.Message()), HasSubstr("\nstdout: out\nerr\n"));
  EXPECT_THAT(r.err.Message(), Not(HasSubstr("[sudo]")));
  EXPECT_THAT(r.err.Message(), Not(HasSubstr(password)));

  // A wrong password: sudo asks again on the remote terminal, which never
  // ends its input; the command's context ends it.
  auto [short_ctx, cancel] =
      util::WithTimeout(util::Context::Background(), std::chrono::seconds(3));
  commander::RunResult wrong = Sudo(s, "root", password + "x")(short_ctx, "id", {})->Run();
  cancel();
  EXPECT_NE(wrong.code, 0);
  EXPECT_THAT(wrong.err.Message(), Not(HasSubstr(password)));

  // A password test: sudo validates a password, with no start token. Without
  // a terminal its input ends, so a wrong password fails at once (sudo, now
  // running as root, outlives the user's `timeout`).
  for (const auto& [pw, ok] : {std::pair{password, true}, std::pair{password + "y", false}}) {
    commander::CmdPtr test =
        s.Remote()(LongSudoContext(), "timeout", {"--foreground", "5", "sudo", "-S", "-k", "-v"});
    test->SetBinaryOutput();
    test->SetStdin(std::make_shared<util::StringReader>(pw + "\n"));
    commander::RunResult v = test->Run();
    EXPECT_EQ(v.ok(), ok) << v.err.Message();
    EXPECT_THAT(v.err.Message(), Not(HasSubstr(password)));
  }
  EXPECT_THAT(s.Log().Joined(), Not(HasSubstr(password)));
}

// Everything a run prints at -vvv through the I/O manager, with no secret
// registered for masking: the password shows nowhere.
TEST_F(SudoOverSshTest, NoPasswordInLogsOrErrorsAtTheHighestVerbosity) {
  auto out = std::make_shared<util::StringWriter>();
  auto log = std::make_shared<util::StringWriter>();
  io::Manager io(std::make_shared<util::StringReader>(""), out, log);
  io.SetVerbosity(3);
  auto provider = InteractiveFrom(io);
  commander::Commander base =
      commander::NewCommander({commander::Logger(io::LogfTo(io)), commander::Execer});
  testsupport::TempDir dir;
  SshHosts* hosts = SshHosts::Get();
  SSHHostConfig config{testsupport::kSudoPwUser, hosts->Host("h1").ipv4, 0, hosts->PrivateKey()};
  ControlMaster master(provider.get(), base, SshSession::SshBinary(), dir / "1.socket", config, 10);
  ASSERT_TRUE(master.Start(LongSudoContext()).ok());
  std::string password = hosts->Password(testsupport::kSudoPwUser);
  commander::Commander sudo = commander::WithSudo("root", password)(master.Execer()(base));

  std::vector<std::string> errors;
  auto ok = commander::OutputOf(LongSudoContext(), sudo, "id", {"-u"});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  errors.push_back(sudo(LongSudoContext(), "sh", {"-c", "cat /etc/shadow; exit 4"})->Run().err.Message());
  auto [short_ctx, cancel] =
      util::WithTimeout(util::Context::Background(), std::chrono::seconds(3));
  errors.push_back(commander::WithSudo("root", password + "-wrong")(master.Execer()(base))(
                       short_ctx, "id", {})
                       ->Run()
                       .err.Message());
  cancel();
  commander::CmdPtr test =
      master.Execer()(base)(LongSudoContext(), "timeout", {"--foreground", "5", "sudo", "-S", "-k", "-v"});
  test->SetStdin(std::make_shared<util::StringReader>(password + "x\n"));
  test->SetBinaryOutput();
  errors.push_back(test->Run().err.Message());
  ASSERT_TRUE(master.Stop(LongSudoContext()).ok());

  EXPECT_THAT(log->str(), HasSubstr("Running command #"));
  EXPECT_THAT(log->str(), Not(HasSubstr(password)));
  EXPECT_EQ(out->str(), "");
  for (const auto& e : errors) {
    EXPECT_FALSE(e.empty());
    EXPECT_THAT(e, Not(HasSubstr(password)));
  }
}

TEST_F(SudoOverSshTest, AsAnotherUserThanRoot) {
  testsupport::SessionOptions opts;
  opts.user = testsupport::kSudoUser;
  SshSession s("h1", opts);
  ASSERT_TRUE(s.Start().ok());
  commander::CmdPtr cmd = Sudo(s, testsupport::kLoginUser, "")(LongSudoContext(), "id", {"-un"});
  EXPECT_THAT(cmd->Info().args, ::testing::IsSupersetOf({"-u", testsupport::kLoginUser}));
  auto out = commander::RunAndGetOutput(*cmd);
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  EXPECT_EQ(SudoOutputWithoutCR(out.out), std::string(testsupport::kLoginUser) + "\n");
}

TEST_F(SudoOverSshTest, BinaryOutputThroughSudosOwnTerminal) {
  testsupport::SessionOptions opts;
  opts.user = testsupport::kSudoPwUser;
  SshSession s("h1", opts);
  ASSERT_TRUE(s.Start().ok());
  std::string password = SshHosts::Get()->Password(testsupport::kSudoPwUser);
  commander::CmdPtr cmd =
      Sudo(s, "root", password)(LongSudoContext(), "printf", {"a\\nb\\r\\n\\000\\377"});
  cmd->SetBinaryOutput();
  auto out = commander::RunAndGetOutput(*cmd);
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  EXPECT_EQ(out.out, std::string("a\nb\r\n\0\xff", 7));
}


// Input that holds back until opened, so that a command is seen while it
// runs.
class GateReader final : public util::Reader {
 public:
  explicit GateReader(std::string data) : data_(std::move(data)) {}
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  util::Result<size_t> Read(char* buffer, size_t size) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    size_t n = std::min(size, data_.size() - pos_);
    data_.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::string data_;
  size_t pos_ = 0;
};

std::string CmdlineOf(commander::Pid pid) {
  std::ifstream in("/proc/" + pid.String() + "/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A command whose arguments hold a secret hands it to ssh (and to sudo) on
// standard input: the local ssh's arguments never show it, every word
// arrives unchanged (a line feed, quotes, a word longer than a terminal's
// line) and the command's own input follows.
TEST_F(SudoOverSshTest, SecretArgumentsTravelOnStandardInputOnly) {
  const std::string secret = "S3cr3t-" + std::to_string(getpid());
  const std::vector<std::string> words = {secret,           "it's \"q\" $(id)", "two\nlines\n",
                                          std::string(6000, 'x') + secret, "", "-n"};
  std::string expected;
  for (const auto& w : words) expected += w + "|";
  expected += "input line\n";
  struct Case {
    std::string name;
    std::string login;
    bool sudo;
  };
  for (const Case& c : {Case{"ssh", testsupport::kLoginUser, false},
                        Case{"sudo without password", testsupport::kSudoUser, true},
                        Case{"sudo with password", testsupport::kSudoPwUser, true}}) {
    SCOPED_TRACE(c.name);
    testsupport::SessionOptions opts;
    opts.user = c.login;
    SshSession s("h1", opts);
    ASSERT_TRUE(s.Start().ok());
    std::string password = c.login == testsupport::kSudoPwUser ? SshHosts::Get()->Password(c.login) : "";
    commander::Commander run = c.sudo ? Sudo(s, "dravik", password) : s.Remote();
    std::vector<std::string> args = {"-c", "printf '%s|' \"$@\"; cat", "sh"};
    args.insert(args.end(), words.begin(), words.end());
    commander::CmdPtr cmd = run(LongSudoContext(), "sh", args);
    cmd->SetSecretArguments();
    auto out = std::make_shared<util::StringWriter>();
    auto err = std::make_shared<util::StringWriter>();
    cmd->SetStdout(out);
    cmd->SetStderr(err);
    auto input = std::make_shared<GateReader>("input line\n");
    cmd->SetStdin(input);
    util::Result<commander::Pid> pid = cmd->Start();
    ASSERT_TRUE(pid.ok()) << pid.error().Message();
    // Until the child has executed ssh, its command line is the test's own
    // (or empty, in the middle of the exec); under load that takes a while.
    auto program = [](const std::string& cmdline) {
      std::string first = cmdline.substr(0, cmdline.find('\0'));
      return first.substr(first.rfind('/') + 1);
    };
    std::string cmdline = CmdlineOf(*pid);
    for (int i = 0; i < 500 && program(cmdline) != "ssh"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cmdline = CmdlineOf(*pid);
    }
    EXPECT_EQ(program(cmdline), "ssh") << cmdline;
    EXPECT_THAT(cmdline, Not(HasSubstr(secret)));
    input->Open();
    commander::RunResult r = cmd->Wait();
    ASSERT_TRUE(r.ok()) << r.err.Message() << err->str();
    EXPECT_EQ(out->str(), expected);
  }
}

}  // namespace
}  // namespace ssh
