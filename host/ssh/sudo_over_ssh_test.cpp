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

namespace traskel::host::ssh {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tests::support::SshHosts;
using tests::support::SshSession;

base::core::ContextPtr LongSudoContext() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(30)).first;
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

  static base::proc::Commander Sudo(const SshSession& s, const std::string& user, const std::string& password) {
    return base::proc::WithSudo(user, password)(s.Remote());
  }
};

TEST_F(SudoOverSshTest, WithoutPassword) {
  tests::support::SessionOptions opts;
  opts.user = tests::support::kSudoUser;
  SshSession s("h1", opts);
  ASSERT_TRUE(s.Start().ok());
  auto out = base::proc::OutputOf(LongSudoContext(), Sudo(s, "root", ""), "id", {"-u"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(SudoOutputWithoutCR(*out), "0\n");
  // sudo tells who invoked it.
  auto who = base::proc::Whoami(LongSudoContext(), Sudo(s, "root", ""));
  ASSERT_TRUE(who.ok()) << who.error().Message();
  EXPECT_EQ(*who, tests::support::kSudoUser);
}

TEST_F(SudoOverSshTest, WithPasswordNothingButTheOutputAndNoPasswordAnywhere) {
  tests::support::SessionOptions opts;
  opts.user = tests::support::kSudoPwUser;
  SshSession s("h1", opts);
  ASSERT_TRUE(s.Start().ok());
  std::string password = SshHosts::Get()->Password(tests::support::kSudoPwUser);

  auto out = base::proc::OutputOf(LongSudoContext(), Sudo(s, "root", password), "id", {"-un"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(SudoOutputWithoutCR(*out), "root\n");

  // A failing command whose caller takes no output: the error shows the
  // command's own output, none of sudo's prompt and not the password.
  base::proc::RunResult r =
      Sudo(s, "root", password)(LongSudoContext(), "sh", {"-c", "echo out; echo err >&2; exit 3"})->Run();
  EXPECT_EQ(r.code, 3);
  EXPECT_THAT(SudoOutputWithoutCR(r.err.Message()), HasSubstr("\nstdout: out\n    err\n"));
  EXPECT_THAT(r.err.Message(), Not(HasSubstr("[sudo]")));
  EXPECT_THAT(r.err.Message(), Not(HasSubstr(password)));

  // A wrong password: sudo asks again on the remote terminal, which never
  // ends its input; the command's context ends it.
  auto [short_ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(3));
  base::proc::RunResult wrong = Sudo(s, "root", password + "x")(short_ctx, "id", {})->Run();
  cancel();
  EXPECT_NE(wrong.code, 0);
  EXPECT_THAT(wrong.err.Message(), Not(HasSubstr(password)));

  // A password test: sudo validates a password, with no start token. Without
  // a terminal its input ends, so a wrong password fails at once (sudo, now
  // running as root, outlives the user's `timeout`).
  for (const auto& [pw, ok] : {std::pair{password, true}, std::pair{password + "y", false}}) {
    base::proc::CmdPtr test = s.Remote()(LongSudoContext(), "timeout", {"--foreground", "5", "sudo", "-S", "-k", "-v"});
    test->SetBinaryOutput();
    test->SetStdin(std::make_shared<base::core::StringReader>(pw + "\n"));
    base::proc::RunResult v = test->Run();
    EXPECT_EQ(v.ok(), ok) << v.err.Message();
    EXPECT_THAT(v.err.Message(), Not(HasSubstr(password)));
  }
  EXPECT_THAT(s.Log().Joined(), Not(HasSubstr(password)));
}

// Everything a run prints at -vvv through the I/O manager, with no secret
// registered for masking: the password shows nowhere.
TEST_F(SudoOverSshTest, NoPasswordInLogsOrErrorsAtTheHighestVerbosity) {
  auto out = std::make_shared<base::core::StringWriter>();
  auto log = std::make_shared<base::core::StringWriter>();
  base::io::Manager io(std::make_shared<base::core::StringReader>(""), out, log);
  io.SetVerbosity(3);
  auto provider = InteractiveFrom(io);
  base::proc::Commander base = base::proc::NewCommander({base::proc::Logger(base::io::LogfTo(io)), base::proc::Execer});
  tests::support::TempDir dir;
  SshHosts* hosts = SshHosts::Get();
  SSHHostConfig config{tests::support::kSudoPwUser, hosts->Host("h1").ipv4, 0, hosts->PrivateKey()};
  ControlMaster master(provider.get(), base, SshSession::SshBinary(), dir / "1.socket", config, 10);
  ASSERT_TRUE(master.Start(LongSudoContext()).ok());
  std::string password = hosts->Password(tests::support::kSudoPwUser);
  base::proc::Commander sudo = base::proc::WithSudo("root", password)(master.Execer()(base));

  std::vector<std::string> errors;
  auto ok = base::proc::OutputOf(LongSudoContext(), sudo, "id", {"-u"});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  errors.push_back(sudo(LongSudoContext(), "sh", {"-c", "cat /etc/shadow; exit 4"})->Run().err.Message());
  auto [short_ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(3));
  errors.push_back(base::proc::WithSudo("root", password + "-wrong")(master.Execer()(base))(short_ctx, "id", {})
                       ->Run()
                       .err.Message());
  cancel();
  base::proc::CmdPtr test =
      master.Execer()(base)(LongSudoContext(), "timeout", {"--foreground", "5", "sudo", "-S", "-k", "-v"});
  test->SetStdin(std::make_shared<base::core::StringReader>(password + "x\n"));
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
  tests::support::SessionOptions opts;
  opts.user = tests::support::kSudoUser;
  SshSession s("h1", opts);
  ASSERT_TRUE(s.Start().ok());
  base::proc::CmdPtr cmd = Sudo(s, tests::support::kLoginUser, "")(LongSudoContext(), "id", {"-un"});
  EXPECT_THAT(cmd->Info().args, ::testing::IsSupersetOf({"-u", tests::support::kLoginUser}));
  auto out = base::proc::RunAndGetOutput(*cmd);
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  EXPECT_EQ(SudoOutputWithoutCR(out.out), std::string(tests::support::kLoginUser) + "\n");
}

TEST_F(SudoOverSshTest, BinaryOutputThroughSudosOwnTerminal) {
  tests::support::SessionOptions opts;
  opts.user = tests::support::kSudoPwUser;
  SshSession s("h1", opts);
  ASSERT_TRUE(s.Start().ok());
  std::string password = SshHosts::Get()->Password(tests::support::kSudoPwUser);
  base::proc::CmdPtr cmd = Sudo(s, "root", password)(LongSudoContext(), "printf", {"a\\nb\\r\\n\\000\\377"});
  cmd->SetBinaryOutput();
  auto out = base::proc::RunAndGetOutput(*cmd);
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  EXPECT_EQ(out.out, std::string("a\nb\r\n\0\xff", 7));
}


// Input that holds back until opened, so that a command is seen while it
// runs.
class GateReader final : public base::core::Reader {
 public:
  explicit GateReader(std::string data) : data_(std::move(data)) {}
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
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

std::string CmdlineOf(base::proc::Pid pid) {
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
  for (const Case& c :
       {Case{"ssh", tests::support::kLoginUser, false}, Case{"sudo without password", tests::support::kSudoUser, true},
        Case{"sudo with password", tests::support::kSudoPwUser, true}}) {
    SCOPED_TRACE(c.name);
    tests::support::SessionOptions opts;
    opts.user = c.login;
    SshSession s("h1", opts);
    ASSERT_TRUE(s.Start().ok());
    std::string password = c.login == tests::support::kSudoPwUser ? SshHosts::Get()->Password(c.login) : "";
    base::proc::Commander run = c.sudo ? Sudo(s, "dravik", password) : s.Remote();
    std::vector<std::string> args = {"-c", "printf '%s|' \"$@\"; cat", "sh"};
    args.insert(args.end(), words.begin(), words.end());
    base::proc::CmdPtr cmd = run(LongSudoContext(), "sh", args);
    cmd->SetSecretArguments();
    auto out = std::make_shared<base::core::StringWriter>();
    auto err = std::make_shared<base::core::StringWriter>();
    cmd->SetStdout(out);
    cmd->SetStderr(err);
    auto input = std::make_shared<GateReader>("input line\n");
    cmd->SetStdin(input);
    base::core::Result<base::proc::Pid> pid = cmd->Start();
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
    base::proc::RunResult r = cmd->Wait();
    ASSERT_TRUE(r.ok()) << r.err.Message() << err->str();
    EXPECT_EQ(out->str(), expected);
  }
}

}  // namespace
}  // namespace traskel::host::ssh
