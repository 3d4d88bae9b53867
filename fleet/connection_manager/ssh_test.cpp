// The connection manager over the SSH test hosts, with the programs running
// as an unprivileged user: masters and sockets, real sudo with and without
// passwords, the simulated dravikctl's users, and Close.
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/io/errors.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "base/proc/logging.h"
#include "base/proc/run_output.h"
#include "base/text/shellquote.h"
#include "fleet/connection_manager/connection_manager.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/ssh_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/within.h"

namespace traskel::fleet::connection_manager {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tests::support::SshHosts;

base::core::ContextPtr Long() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(40)).first;
}

// The manager's deadlines on a clock that the test moves.
class FakeClock {
 public:
  TimeoutFunc Func() {
    return [this](const base::core::ContextPtr& parent, base::core::Clock::duration timeout) {
      auto [ctx, cancel] = base::core::WithCancel(parent);
      std::lock_guard lock(mu_);
      pending_.push_back({ctx, now_ + timeout});
      return std::pair{ctx, cancel};
    };
  }
  // Ends every context whose deadline is now reached.
  void Advance(base::core::Clock::duration d) {
    std::vector<base::core::ContextPtr> ended;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto& p : pending_) {
        if (auto ctx = p.ctx.lock(); ctx && p.deadline <= now_) ended.push_back(ctx);
      }
    }
    for (auto& ctx : ended) ctx->CancelWithCause(base::core::ErrDeadlineExceeded);
  }
  // The contexts given out that are still in use and have not ended: the
  // waits that an Advance may end.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& p : pending_) {
      if (auto ctx = p.ctx.lock(); ctx && !ctx->Done()) ++n;
    }
    return n;
  }

 private:
  struct Pending {
    std::weak_ptr<base::core::Context> ctx;
    base::core::Clock::duration deadline;
  };
  std::mutex mu_;
  base::core::Clock::duration now_{0};
  std::vector<Pending> pending_;
};

// Answers the dialogue's prompts from a list, recording what was shown.
struct Answers {
  std::vector<std::string> answers;
  std::vector<std::string> shown;
  std::function<void()> before_answer;
  PromptFunc Func() {
    return [this](std::string_view text) -> base::core::Result<std::string> {
      shown.emplace_back(text);
      if (before_answer) before_answer();
      if (shown.size() > answers.size()) return base::core::MakeError("no more answers");
      return answers[shown.size() - 1];
    };
  }
};

PromptFunc NoSshPrompt() {
  return [](std::string_view text) -> base::core::Result<std::string> {
    ADD_FAILURE() << "unexpected prompt: " << text;
    return base::core::MakeError("no prompt expected");
  };
}

class ConnectionManagerSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    io_.SetVerbosity(1);
  }
  void TearDown() override {
    for (auto& cm : managers_) cm->Close(Long()).Ignore();
  }

  // A new manager with its sockets in a directory of its own; `cm_` is the
  // latest. Managers are made on the test's thread.
  ConnectionManager& Manager(TimeoutFunc timeout = nullptr) {
    const std::string& dir = dirs_.emplace_back().path();
    cm_ = NewConnectionManager(base::fs::NewOsFs(), base_, io_, tests::support::SshSession::SshBinary(), dir, 10,
                               std::move(timeout));
    managers_.push_back(cm_);
    return *cm_;
  }
  const tests::support::TempDir& LatestDir() const { return dirs_.back(); }

  // Host `name` of the world reached as `user`; its hostname is the world's
  // host name, so that prompts and identities read "h1", "h1:0".
  static system::HostPtr Host(const std::string& name, const std::string& user, int port = 0) {
    const auto& h = SshHosts::Get()->Host(name);
    return system::NewRemoteHost(name, "", "", "", "",
                                 system::Credentials{.Port = port, .Username = user, .Host = h.ipv4,
                                                     .IdentityFile = SshHosts::Get()->PrivateKey()});
  }

  // Who the host's connection runs commands as: "user group".
  std::string RunsAs(const system::HostPtr& host) { return RunsAs(*cm_, host); }
  static std::string RunsAs(ConnectionManager& cm, const system::HostPtr& host) {
    auto conn = cm.Connection(host);
    if (!conn.ok()) return "error: " + conn.error().Message();
    auto out = base::proc::OutputOf(Long(), (*conn)->Commander(), "sh", {"-c", "echo $(id -un) $(id -gn)"});
    if (!out.ok()) return "error: " + out.error().Message();
    return base::proc::TrimSpace(*out);
  }

  // Commands run so far whose line holds `text`.
  int Ran(const std::string& text) const {
    int n = 0;
    for (const auto& line : log_.Lines()) {
      if (line.starts_with("Running command") && line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  FakeClock clock_;  // outlives the managers that use it
  std::list<tests::support::TempDir> dirs_;
  tests::support::LogLines log_;
  base::proc::Commander base_ = base::proc::NewCommander({base::proc::Logger(log_.Func()), base::proc::Execer});
  std::shared_ptr<base::core::StringWriter> out_ = std::make_shared<base::core::StringWriter>();
  std::shared_ptr<base::core::StringWriter> log_text_ = std::make_shared<base::core::StringWriter>();
  base::io::Manager io_{std::make_shared<base::core::StringReader>(""), out_, log_text_};
  std::vector<ConnectionManagerPtr> managers_;
  ConnectionManagerPtr cm_;
};

TEST_F(ConnectionManagerSshTest, LevelsReachTheRightUsers) {
  struct Case {
    std::string user;
    host::privilege::Privilege level;
    std::string want;
  } cases[] = {
      {tests::support::kSudoUser, host::privilege::Unprivileged, "trsudo trsudo"},
      {tests::support::kSudoUser, host::privilege::GroupDravik, "root root"},
      {tests::support::kSudoUser, host::privilege::UserDravik, "root root"},
      {tests::support::kSudoUser, host::privilege::UserExactDravik, "dravik dravik"},
      {tests::support::kSudoUser, host::privilege::Root, "root root"},
      {tests::support::kDravikGroupUser, host::privilege::GroupDravik, "trdravik trdravik"},
  };
  // Each row on a manager of its own, all at once.
  std::vector<ConnectionManager*> managers;
  for (size_t i = 0; i < std::size(cases); ++i) managers.push_back(&Manager());
  std::vector<std::string> got(std::size(cases));
  std::vector<std::thread> rows;
  for (size_t i = 0; i < std::size(cases); ++i) {
    rows.emplace_back([&, i] {
      const Case& c = cases[i];
      auto host = Host("h" + std::to_string(i % 3 + 1), c.user);
      if (base::core::Error err = managers[i]->Connect(Long(), host)) {
        got[i] = "connect: " + err.Message();
      } else if (base::core::Error err = managers[i]->SetPrivilege(Long(), host, c.level, NoSshPrompt())) {
        got[i] = "escalate: " + err.Message();
      } else {
        got[i] = RunsAs(*managers[i], host);
      }
    });
  }
  for (auto& t : rows) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], cases[i].want) << cases[i].user << " level " << cases[i].level;
  }
  // Level 0 runs nothing on the host.
  const size_t before = log_.Lines().size();
  ASSERT_FALSE(managers[0]->SetPrivilege(Long(), Host("h1", tests::support::kSudoUser), host::privilege::Unprivileged,
                                         NoSshPrompt()));
  EXPECT_EQ(log_.Lines().size(), before);
}

TEST_F(ConnectionManagerSshTest, AfterRootOnlyTheExactLevelChangesTheUser) {
  ConnectionManager& cm = Manager();
  auto host = Host("h1", tests::support::kSudoUser);
  ASSERT_FALSE(cm.Connect(Long(), host));
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::Root, NoSshPrompt()));
  for (auto level : {host::privilege::Unprivileged, host::privilege::GroupDravik, host::privilege::UserDravik,
                     host::privilege::Root}) {
    ASSERT_FALSE(cm.SetPrivilege(Long(), host, level, NoSshPrompt()));
    EXPECT_EQ(RunsAs(host), "root root") << "level " << level;
  }
  EXPECT_EQ(Ran("sudo -n -k /bin/sh -c"), 1) << "root needs no further sudo";
  // From root, level 3 names the dravikctl user by its numeric ID. A
  // connection taken before keeps its runner.
  auto early = cm.Connection(host);
  ASSERT_TRUE(early.ok());
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::UserExactDravik, NoSshPrompt()));
  EXPECT_EQ(RunsAs(host), "dravik dravik");
  const passwd* dravik = ::getpwnam(tests::support::kDravikUser);
  ASSERT_NE(dravik, nullptr);
  int probes = 0;
  for (const auto& line : log_.Lines()) {
    if (line.find("sudo -n -k -u") != std::string::npos &&
        line.find("#" + std::to_string(dravik->pw_uid)) != std::string::npos) {
      ++probes;
    }
  }
  EXPECT_EQ(probes, 1) << ::testing::PrintToString(log_.Lines());
  auto who = base::proc::OutputOf(Long(), (*early)->Commander(), "id", {"-un"});
  ASSERT_TRUE(who.ok()) << who.error().Message();
  EXPECT_EQ(base::proc::TrimSpace(*who), "root");
}

TEST_F(ConnectionManagerSshTest, HostWithoutDravikctl) {
  ConnectionManager& cm = Manager();
  auto host = Host("h4", tests::support::kSudoUser);
  ASSERT_FALSE(cm.Connect(Long(), host));
  for (auto level : {host::privilege::GroupDravik, host::privilege::UserDravik, host::privilege::UserExactDravik}) {
    base::core::Error err = cm.SetPrivilege(Long(), host, level, NoSshPrompt());
    ASSERT_TRUE(err) << "level " << level;
    ASSERT_NE(err.As<system::ErrDravikctlNotInstalled>(), nullptr) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr("failed to find dravikctl on host h4:0"));
    EXPECT_EQ(RunsAs(host), "trsudo trsudo") << "a failed escalation records nothing";
  }
  // Root needs no dravikctl.
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::Root, NoSshPrompt()));
  EXPECT_EQ(RunsAs(host), "root root");
}

TEST_F(ConnectionManagerSshTest, RecordedPasswordsServeOtherHosts) {
  ConnectionManager& cm = Manager();
  const std::string password = SshHosts::Get()->Password(tests::support::kSudoPwUser);
  auto h1 = Host("h1", tests::support::kSudoPwUser);
  auto h2 = Host("h2", tests::support::kSudoPwUser);
  auto h3 = Host("h3", tests::support::kSudoPwUser);
  for (const auto& h : {h1, h2, h3}) ASSERT_FALSE(cm.Connect(Long(), h));

  Answers first{{password}};
  base::core::Error err = cm.SetPrivilege(Long(), h1, host::privilege::Root, first.Func());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(first.shown.size(), 1u);
  EXPECT_EQ(first.shown[0],
            "The target user trsudopw on host h1 does not have the privileges to perform this "
            "action.\nPlease enter your password to proceed with sudo. (For details, see " +
                std::string(kSudoDocsURL) + ").\nsudo password for trsudopw@h1");
  EXPECT_EQ(RunsAs(h1), "root root");

  // h2 takes h1's password without a prompt; then h3, with the password
  // recorded twice, tests it once.
  ASSERT_FALSE(cm.SetPrivilege(Long(), h2, host::privilege::Root, NoSshPrompt()));
  EXPECT_EQ(RunsAs(h2), "root root");
  const int tests_before = Ran("sudo -S -k -v");
  ASSERT_FALSE(cm.SetPrivilege(Long(), h3, host::privilege::UserExactDravik, NoSshPrompt()));
  EXPECT_EQ(Ran("sudo -S -k -v") - tests_before, 1);
  EXPECT_EQ(RunsAs(h3), "dravik dravik");

  // The password shows in no log line and no output.
  EXPECT_THAT(log_.Joined(), Not(HasSubstr(password)));
  EXPECT_THAT(log_text_->str() + out_->str(), Not(HasSubstr(password)));
  EXPECT_THAT(log_text_->str(), HasSubstr("Testing SSH configuration for h1"));
}

TEST_F(ConnectionManagerSshTest, DeadlineOfTheDialogue) {
  ConnectionManager& cm = Manager(clock_.Func());
  auto host = Host("h2", tests::support::kSudoPwUser);
  ASSERT_FALSE(cm.Connect(Long(), host));
  const std::string password = SshHosts::Get()->Password(tests::support::kSudoPwUser);
  // The user answers, rightly, after the minute has passed.
  Answers late{{password}};
  late.before_answer = [&] { clock_.Advance(std::chrono::seconds(61)); };
  base::core::Error err = cm.SetPrivilegeForReason(Long(), host, host::privilege::Root, late.Func(),
                                                   host::privilege_reason::kExecutePackageManager);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sudo: password prompt time exceeded: the password for trsudopw@h2 was "
                           "not given within 60s");
  EXPECT_TRUE(err.Is(base::core::ErrDeadlineExceeded));
  EXPECT_TRUE(err.As<SudoPasswordNotGiven>());
  ASSERT_EQ(late.shown.size(), 1u);
  EXPECT_THAT(late.shown[0], StartsWith("Traskel is running as trsudopw on host h2, but must be "
                                        "run as root to execute the package manager. "));
  // Nothing recorded; a later dialogue shows only the short prompt.
  EXPECT_EQ(RunsAs(host), "trsudopw trsudopw");
  Answers again{{password}};
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::Root, again.Func()));
  EXPECT_EQ(again.shown, std::vector<std::string>{"sudo password for trsudopw@h2"});
}

// Under --yes the dialogue cannot take place: the refusal names the host and
// what to change there. An empty answer is no secret: the output keeps its
// line breaks.
TEST_F(ConnectionManagerSshTest, NoAnswerUnderYesAndAnEmptyAnswer) {
  ConnectionManager& cm = Manager();
  auto host = Host("h1", tests::support::kSudoPwUser);
  ASSERT_FALSE(cm.Connect(Long(), host));
  base::core::Error refused = cm.SetPrivilege(Long(), host, host::privilege::Root, [](std::string_view) {
    return base::core::Result<std::string>(base::io::ErrNoPasswordInput);
  });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Is(base::io::ErrNoPasswordInput));
  EXPECT_EQ(refused.Message(),
            "This command cannot be run in non-interactive mode as it requires a password. On host "
            "h1, sudo asks trsudopw for a password: give trsudopw sudo without a password there (a "
            "NOPASSWD rule in its sudoers), or run the command without --yes to type it.");

  const std::string password = SshHosts::Get()->Password(tests::support::kSudoPwUser);
  Answers empty_first{{"\n", password + "\n"}};
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::Root, empty_first.Func()));
  out_->clear();
  ASSERT_FALSE(io_.Println("two\nlines"));
  EXPECT_EQ(out_->str(), "two\nlines\n");
  ASSERT_FALSE(io_.Println("the password " + password + " alone"));
  EXPECT_EQ(out_->str(), "two\nlines\nthe password ***** alone\n");
}

// The prompts on the terminal through the I/O manager's PromptPassword, as
// the programs pass it.
TEST_F(ConnectionManagerSshTest, ThreeWrongAnswersOnTheTerminal) {
  SshHosts* hosts = SshHosts::Get();
  ASSERT_TRUE(hosts->Tty());
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(tty, STDIN_FILENO), STDIN_FILENO);
  base::io::Manager terminal_io(std::make_shared<base::core::FdReader>(STDIN_FILENO),
                                std::make_shared<base::core::FdWriter>(tty), log_text_);
  auto cm = NewConnectionManager(base::fs::NewOsFs(), base_, terminal_io, tests::support::SshSession::SshBinary(),
                                 dirs_.emplace_back().path(), 10);
  auto host = Host("h1", tests::support::kSudoPwUser);
  ASSERT_FALSE(cm->Connect(Long(), host));

  // While a wrong answer is checked, until "Sorry, try again.", echo stays
  // off: an answer typed ahead never shows.
  int echo_on_during_checks = 0;
  std::thread typist([&] {
    for (int i = 0; i < 3; ++i) {
      if (!hosts->Tty()->Expect("sudo password for trsudopw@h1: ", std::chrono::seconds(20))) return;
      hosts->Tty()->Type("wrong-" + std::to_string(i) + "\n");
      if (i == 2) break;
      for (int polls = 0; polls < 2000; ++polls) {
        termios t{};
        if (::tcgetattr(tty, &t) == 0 && (t.c_lflag & ECHO)) ++echo_on_during_checks;
        if (hosts->Tty()->Expect("Sorry, try again.", std::chrono::milliseconds(10))) break;
      }
    }
  });
  base::core::Error err = cm->SetPrivilegeForReason(
      Long(), host, host::privilege::UserDravik,
      [&](std::string_view text) { return terminal_io.PromptPassword(text); },
      host::privilege_reason::kModifyDravikCnf);
  typist.join();
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ASSERT_TRUE(hosts->Tty()->Expect("sudo: 3 incorrect password attempts", std::chrono::seconds(5)));
  ASSERT_FALSE(cm->Close(Long()));
  ::close(tty);

  ASSERT_TRUE(err);
  EXPECT_EQ(echo_on_during_checks, 0);
  EXPECT_THAT(err.Message(), StartsWith("could not achieve desired privilege level: "));
  std::string transcript = hosts->Tty()->Transcript();
  transcript.erase(std::remove(transcript.begin(), transcript.end(), '\r'), transcript.end());
  const std::string prompt = "sudo password for trsudopw@h1: ";
  EXPECT_THAT(transcript,
              HasSubstr("Traskel is running as trsudopw on host h1, but must be run as the $dravik "
                        "user or root to modify the dravik.cnf file. For details, see " +
                        std::string(kSudoDocsURL) + ". Attempting to run the commands via sudo.\n" +
                        prompt + "\nSorry, try again.\n" + prompt + "\nSorry, try again.\n" +
                        prompt + "\nsudo: 3 incorrect password attempts\n"));
  // Every typed answer is a secret from the moment it is known.
  EXPECT_THAT(log_.Joined() + log_text_->str() + err.Message(), Not(HasSubstr("wrong-")));
}

TEST_F(ConnectionManagerSshTest, SocketsAreNumberedByAttempt) {
  ConnectionManager& cm = Manager();
  // Nothing listens on port 1 of the host: the attempt fails and uses 1.socket.
  auto unreachable = Host("h1", tests::support::kLoginUser, 1);
  base::core::Error err = cm.Connect(Long(), unreachable);
  ASSERT_TRUE(err);
  EXPECT_EQ(cm.Connection(unreachable).error().Message(), "no connection available for host h1");

  auto h2 = Host("h2", tests::support::kLoginUser);
  auto h3 = Host("h3", tests::support::kLoginUser);
  ASSERT_FALSE(cm.Connect(Long(), h2));
  ASSERT_FALSE(cm.Connect(Long(), h2)) << "a connected host is not connected again";
  ASSERT_FALSE(cm.Connect(Long(), h3));
  EXPECT_EQ(cm.ControlPath(h2).value_or(""), LatestDir() / "2.socket");
  EXPECT_EQ(cm.ControlPath(h3).value_or(""), LatestDir() / "3.socket");
  EXPECT_EQ(Ran("'echo' 'ping'") + Ran("echo ping"), 2) << "each master is tested once";

  auto conn = cm.Connection(h2);
  ASSERT_TRUE(conn.ok());
  auto* remote = dynamic_cast<host::connection::RemoteConnection*>(conn->get());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Scp().ControlPath, LatestDir() / "2.socket");
  EXPECT_EQ(remote->Scp().Hostname, "h2");
}

// The master's process, asked of the master itself.
std::optional<pid_t> MasterPid(const std::string& socket) {
  base::proc::CmdPtr cmd = base::proc::NewCommander({base::proc::Execer})(
      Long(), tests::support::SshSession::SshBinary(), {"-S", socket, "-O", "check", "x"});
  auto err = std::make_shared<base::core::StringWriter>();
  cmd->SetStderr(err);
  if (!cmd->Run().ok()) return std::nullopt;
  std::string text = err->str();
  size_t at = text.find("pid=");
  if (at == std::string::npos) return std::nullopt;
  return std::stoi(text.substr(at + 4));
}

// Runs `script` on a host as root through a manager of its own (trsudo's sudo
// needs no password).
void AsRootOn(ConnectionManager& cm, const system::HostPtr& host, const std::string& script) {
  ASSERT_FALSE(cm.Connect(Long(), host));
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::Root, NoSshPrompt()));
  auto conn = cm.Connection(host);
  ASSERT_TRUE(conn.ok());
  auto out = base::proc::OutputOf(Long(), (*conn)->Commander(), "sh", {"-c", script});
  ASSERT_TRUE(out.ok()) << out.error().Message();
}

TEST_F(ConnectionManagerSshTest, EightHostsOnlyTwoDialoguesWaitAndEachAnswerReachesItsHost) {
  // h7 and h8 need trsudopw's password, and h8's differs from h7's (each
  // host has its own /etc), so that an answer routed to the wrong host fails.
  const std::string password = SshHosts::Get()->Password(tests::support::kSudoPwUser);
  const std::string h8_password = password + "-h8";
  ConnectionManager& admin = Manager();
  AsRootOn(admin, Host("h8", tests::support::kSudoUser), "echo 'trsudopw:" + h8_password + "' | chpasswd");
  const std::map<std::string, std::string> answers = {{"h7", password}, {"h8", h8_password}};

  ConnectionManager& cm = Manager();
  std::vector<system::HostPtr> quiet;
  for (const char* name : {"h1", "h2", "h3", "h4", "h5", "h6"}) {
    quiet.push_back(Host(name, tests::support::kSudoUser));
  }
  std::vector<system::HostPtr> asking = {Host("h7", tests::support::kSudoPwUser),
                                         Host("h8", tests::support::kSudoPwUser)};

  std::mutex mu;
  std::condition_variable cv;
  int quiet_done = 0;
  int showing = 0;
  bool overlapped = false;
  bool quiet_done_during_first_prompt = false;
  std::vector<std::string> prompted;  // hosts, in the order of their prompts
  PromptFunc prompt = [&](std::string_view text) -> base::core::Result<std::string> {
    std::unique_lock lock(mu);
    if (++showing > 1) overlapped = true;
    std::string host(text.substr(text.rfind('@') + 1));
    prompted.push_back(host);
    if (prompted.size() == 1) {
      // The hosts that need no password finish while this prompt is shown.
      quiet_done_during_first_prompt =
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return quiet_done == 6; });
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the user types
    lock.lock();
    --showing;
    auto it = answers.find(host);
    return it == answers.end() ? std::string("unknown host") : it->second;
  };

  std::vector<std::string> errors(8);
  std::atomic<int> finished = 0;
  std::vector<std::thread> units;
  auto unit = [&](size_t i, const system::HostPtr& host, bool counts) {
    base::core::Error err = cm.Connect(Long(), host);
    if (!err) err = cm.SetPrivilege(Long(), host, host::privilege::Root, prompt);
    if (err) errors[i] = host->Hostname() + ": " + err.Message();
    if (counts) {
      std::lock_guard lock(mu);
      ++quiet_done;
      cv.notify_all();
    }
    ++finished;
  };
  // Key logins start their masters outside the I/O manager's interactive
  // section: the whole run happens while this thread holds it.
  bool all_finished_in_section = false;
  io_.WithInteractive([&](bool) {
    for (size_t i = 0; i < asking.size(); ++i) units.emplace_back(unit, i, asking[i], false);
    for (size_t i = 0; i < quiet.size(); ++i) units.emplace_back(unit, 2 + i, quiet[i], true);
    for (int i = 0; i < 600 && finished < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    all_finished_in_section = finished == 8;
  });
  for (auto& t : units) t.join();

  for (const auto& h : quiet) EXPECT_EQ(RunsAs(h), "root root") << h->Hostname();
  for (const auto& h : asking) EXPECT_EQ(RunsAs(h), "root root") << h->Hostname();
  AsRootOn(admin, Host("h8", tests::support::kSudoUser), "echo 'trsudopw:" + password + "' | chpasswd");
  EXPECT_TRUE(all_finished_in_section);
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_TRUE(quiet_done_during_first_prompt) << "the other hosts waited for the prompt";
  EXPECT_FALSE(overlapped) << "two prompts were shown at once";
  EXPECT_THAT(prompted, ::testing::UnorderedElementsAre("h7", "h8"));
}

TEST_F(ConnectionManagerSshTest, SixteenUnitsAskingForOneHostMakeOneMaster) {
  ConnectionManager& cm = Manager();
  auto host = Host("h1", tests::support::kSudoUser);
  std::vector<std::string> got(16);
  std::vector<std::thread> units;
  for (size_t i = 0; i < got.size(); ++i) {
    units.emplace_back([&, i] {
      base::core::Error err = cm.Connect(Long(), host);
      if (!err) err = cm.SetPrivilege(Long(), host, host::privilege::Root, NoSshPrompt());
      got[i] = err ? err.Message() : RunsAs(host);
    });
  }
  for (auto& t : units) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "root root");
  EXPECT_EQ(Ran("-oControlMaster=yes"), 1);
  EXPECT_EQ(Ran("'echo' 'ping'") + Ran("echo ping"), 1);
  EXPECT_EQ(Ran("sudo -n -k /bin/sh -c"), 1) << "the host is escalated once";
  EXPECT_EQ(cm.ControlPath(host).value_or(""), LatestDir() / "1.socket");
}

// Remote commands run through a host's master so far (the master's own
// start left out).
int RemoteCommands(const tests::support::LogLines& log) {
  int n = 0;
  for (const auto& line : log.Lines()) {
    if (line.starts_with("Running command") && line.find("-oControlPath=") != std::string::npos &&
        line.find("-oControlMaster=yes") == std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST_F(ConnectionManagerSshTest, ALoginsProbesAreOneRemoteCommandAskedOnce) {
  ConnectionManager& cm = Manager();
  auto host = Host("h1", tests::support::kDravikGroupUser);
  ASSERT_FALSE(cm.Connect(Long(), host));
  EXPECT_EQ(RemoteCommands(log_), 1) << ::testing::PrintToString(log_.Lines());
  // The group level needs the login's IDs and groups and dravikctl's record:
  // only the record is a command of its own.
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::GroupDravik, NoSshPrompt()));
  EXPECT_EQ(RemoteCommands(log_), 2) << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(Ran("dravikctl --json --yes env") + Ran("'dravikctl' '--json' '--yes' 'env'"), 1);
  // Asked again, by this or another level the login satisfies: nothing new.
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::GroupDravik, NoSshPrompt()));
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::Unprivileged, NoSshPrompt()));
  EXPECT_EQ(RemoteCommands(log_), 2) << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(RunsAs(host), "trdravik trdravik");
}

// A script asked with the login's probe, or with the test of a sudo that
// asks no password, that floods its output is ended at its bound: the
// connection or the escalation stands, the probe's answers are kept and the
// script's answer is left out, so that its commands are asked alone (and
// fail there for what they print); the flood is never taken for the sudo's.
TEST_F(ConnectionManagerSshTest, AFloodingScriptAskedWithTheProbeIsLeftOut) {
  const std::string flood = "head -c 100000000 /dev/zero";
  ConnectionManager& cm = Manager();
  auto host = Host("h1", tests::support::kDravikGroupUser);
  std::optional<std::string> answer;
  ASSERT_FALSE(cm.ConnectAlso(Long(), host, flood, &answer));
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(RunsAs(host), "trdravik trdravik");

  auto sudo_host = Host("h2", tests::support::kSudoUser);
  ASSERT_FALSE(cm.Connect(Long(), sudo_host));
  std::optional<std::string> raised_answer;
  base::core::Error raised =
      cm.SetPrivilegeAlso(Long(), sudo_host, host::privilege::Root, NoSshPrompt(), {}, flood, &raised_answer);
  EXPECT_FALSE(raised) << raised.Message();
  EXPECT_FALSE(raised_answer.has_value());
  EXPECT_EQ(RunsAs(sudo_host), "root root");
}

// Runs each remote command that goes over a master under strace on the
// host while `on` is set (a command under sudo cannot be traced: ptrace
// drops the privileges of sudo's set-user-ID start): the host's trace file
// then lists every program the command line started.
struct TracedRemoteCommands {
  std::atomic<bool> on{false};
  std::atomic<int> count{0};
  const std::string prefix = "/tmp/traced-" + std::to_string(getpid()) + "-";

  class Cmd final : public base::proc::WrappingCmd {
   public:
    Cmd(base::proc::CmdPtr wrapped, TracedRemoteCommands& traced)
        : base::proc::WrappingCmd(std::move(wrapped)), t_(traced) {}
    void SetInfo(const std::string& program, const std::vector<std::string>& args) override {
      std::vector<std::string> traced = args;
      const bool over_master = std::find(args.begin(), args.end(), "-oControlMaster=no") != args.end();
      if (t_.on && over_master && !args.empty()) {
        traced.back() = "strace -f -qq -e trace=execve -o " + t_.prefix + std::to_string(++t_.count) + " sh -c " +
                        base::text::Shellquote(args.back());
      }
      base::proc::WrappingCmd::SetInfo(program, traced);
    }

   private:
    TracedRemoteCommands& t_;
  };

  base::proc::CommanderMiddleware Middleware() {
    return [this](base::proc::Commander next) -> base::proc::Commander {
      return [this, next](const base::core::ContextPtr& ctx, const std::string& program,
                          const std::vector<std::string>& args) -> base::proc::CmdPtr {
        return std::make_unique<Cmd>(next(ctx, program, args), *this);
      };
    };
  }

  // The programs that the traced commands started on the host, by name and
  // sorted, without the traced shell itself and the watcher's pauses (how
  // many of those come depends on the host's speed); the trace files are
  // removed.
  std::vector<std::string> Started(const base::proc::Commander& host) {
    on = false;
    auto out = base::proc::OutputOf(Long(), host, "sh", {"-c", "cat \"$0\"* && rm -f \"$0\"*", prefix});
    EXPECT_TRUE(out.ok()) << out.error().Message();
    std::vector<std::string> names;
    std::istringstream lines(out.ok() ? *out : "");
    int shells = 0;
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("execve(\"");
      if (at == std::string::npos || line.find(") = 0") == std::string::npos) continue;
      const size_t from = at + 8, to = line.find('"', from);
      std::string path = line.substr(from, to - from);
      std::string name = path.substr(path.rfind('/') + 1);
      if (name == "sleep") continue;
      if (name == "sh" && shells++ < count) continue;  // each traced shell's start
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The login's probe, through the wrapper that ends a remote command with its
// session, starts two programs on the host: the shell of its script and one
// `id` (the look-ups are the shell's own, and the watcher of a command
// without sudo is a subshell).
TEST_F(ConnectionManagerSshTest, ALoginsProbeStartsTwoProgramsOnTheHost) {
  TracedRemoteCommands traced;
  const std::string& dir = dirs_.emplace_back().path();
  auto cm = NewConnectionManager(
      base::fs::NewOsFs(),
      base::proc::NewCommander({base::proc::Logger(log_.Func()), traced.Middleware(), base::proc::Execer}), io_,
      tests::support::SshSession::SshBinary(), dir, 10);
  managers_.push_back(cm);
  auto host = Host("h1", tests::support::kDravikGroupUser);
  traced.on = true;
  ASSERT_FALSE(cm->Connect(Long(), host));
  ASSERT_EQ(traced.count, 1) << ::testing::PrintToString(log_.Lines());
  auto conn = cm->Connection(host);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(traced.Started((*conn)->Commander()), (std::vector<std::string>{"id", "sh"}));
  EXPECT_EQ(RunsAs(*cm, host), "trdravik trdravik");
}

// The user a raise goes to answers the questions asked once of it (its IDs,
// the paths of sudo and dravikctl) in the remote command of the raise's test
// of sudo: once the host runs as root, going on to the dravikctl user takes
// dravikctl's record (as root sees it) and that test.
TEST_F(ConnectionManagerSshTest, AnEscalatedUsersProbesAreOneRemoteCommandToo) {
  ConnectionManager& cm = Manager();
  auto host = Host("h1", tests::support::kSudoUser);
  ASSERT_FALSE(cm.Connect(Long(), host));
  const int at_login = RemoteCommands(log_);
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::Root, NoSshPrompt()));
  EXPECT_EQ(RemoteCommands(log_) - at_login, 1) << ::testing::PrintToString(log_.Lines());
  const int before = RemoteCommands(log_);
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::UserExactDravik, NoSshPrompt()));
  EXPECT_EQ(RemoteCommands(log_) - before, 2) << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(RunsAs(host), "dravik dravik");
  // Asked again, now as the dravikctl user: dravikctl's record as it sees
  // it; then nothing new.
  const int after = RemoteCommands(log_);
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::UserExactDravik, NoSshPrompt()));
  EXPECT_EQ(RemoteCommands(log_), after + 1) << ::testing::PrintToString(log_.Lines());
  ASSERT_FALSE(cm.SetPrivilege(Long(), host, host::privilege::UserExactDravik, NoSshPrompt()));
  EXPECT_EQ(RemoteCommands(log_), after + 1) << ::testing::PrintToString(log_.Lines());
}

TEST_F(ConnectionManagerSshTest, CloseStopsEveryMasterWhenOneFails) {
  ConnectionManager& cm = Manager();
  std::vector<system::HostPtr> hosts = {Host("h1", tests::support::kLoginUser), Host("h2", tests::support::kLoginUser),
                                        Host("h3", tests::support::kLoginUser)};
  std::vector<std::string> sockets;
  for (const auto& h : hosts) {
    ASSERT_FALSE(cm.Connect(Long(), h));
    sockets.push_back(cm.ControlPath(h).value_or(""));
  }
  // h2's master dies under the manager: stopping it fails.
  auto victim = MasterPid(sockets[1]);
  ASSERT_TRUE(victim.has_value());
  ASSERT_EQ(::kill(*victim, SIGKILL), 0);
  for (int i = 0; i < 100 && MasterPid(sockets[1]); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  base::core::Error err = cm.Close(Long());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("h2:0"));
  EXPECT_THAT(err.Message(), Not(HasSubstr("h1:0")));
  for (const std::string& socket : {sockets[0], sockets[2]}) {
    EXPECT_FALSE(MasterPid(socket).has_value()) << socket << " still answers";
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
  for (const auto& h : hosts) {
    EXPECT_THAT(cm.Connection(h).error().Message(), StartsWith("no connection available for host"));
  }
  EXPECT_FALSE(cm.Close(Long())) << "nothing left to stop";
  // A host is usable again after a new Connect, on a new socket.
  ASSERT_FALSE(cm.Connect(Long(), hosts[0]));
  EXPECT_EQ(cm.ControlPath(hosts[0]).value_or(""), LatestDir() / "4.socket");
}

// A host whose master has gone (it stopped answering) is reported as one
// that cannot be reached: its sudo is never taken for one that wants a
// password, and nobody is asked for one.
TEST_F(ConnectionManagerSshTest, AHostThatStoppedAnsweringIsNeverAskedForASudoPassword) {
  ConnectionManager& cm = Manager();
  auto host = Host("h2", tests::support::kSudoUser);
  ASSERT_FALSE(cm.Connect(Long(), host));
  auto victim = MasterPid(cm.ControlPath(host).value_or(""));
  ASSERT_TRUE(victim.has_value());
  ASSERT_EQ(::kill(*victim, SIGKILL), 0);
  for (int i = 0; i < 100 && MasterPid(cm.ControlPath(host).value_or("")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (bool under_yes : {true, false}) {
    SCOPED_TRACE(under_yes ? "under --yes" : "with a terminal");
    PromptFunc prompt =
        under_yes
            ? PromptFunc([](std::string_view) { return base::core::Result<std::string>(base::io::ErrNoPasswordInput); })
            : NoSshPrompt();
    base::core::Error err = cm.SetPrivilege(Long(), host, host::privilege::Root, prompt);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Is(base::io::ErrNoPasswordInput));
    EXPECT_EQ(err.Message(), "host h2 could not be reached to test whether sudo runs there without a password: host " +
                                 SshHosts::Get()->Host("h2").ipv4 +
                                 " stopped answering: its SSH connection has ended: exit status 255");
  }
}

TEST_F(ConnectionManagerSshTest, CloseStopsTheMastersSideBySide) {
  ConnectionManager& cm = Manager(clock_.Func());
  std::vector<system::HostPtr> hosts = {Host("h1", tests::support::kLoginUser), Host("h2", tests::support::kLoginUser),
                                        Host("h3", tests::support::kLoginUser)};
  std::vector<std::string> sockets;
  for (const auto& h : hosts) {
    ASSERT_FALSE(cm.Connect(Long(), h));
    sockets.push_back(cm.ControlPath(h).value_or(""));
  }
  // h2's master is frozen: its stop waits for its deadline, and the masters
  // on either side of it end meanwhile.
  std::vector<pid_t> pids;
  for (const std::string& socket : sockets) {
    auto pid = MasterPid(socket);
    ASSERT_TRUE(pid.has_value()) << socket;
    pids.push_back(*pid);
  }
  ASSERT_EQ(::kill(pids[1], SIGSTOP), 0);
  base::core::Error err;
  std::thread closing([&] { err = cm.Close(Long()); });
  auto gone = [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; };
  bool others_gone = false;
  for (int i = 0; i < 500 && !others_gone; ++i) {
    others_gone = gone(pids[0]) && gone(pids[2]);
    if (!others_gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(others_gone) << "h1 and h3 waited for h2";
  // Once h1's and h3's stops are over, only h2's waits: its deadline passes,
  // and the close ends while its master is still frozen.
  for (int i = 0; i < 500 && clock_.Waiting() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(clock_.Waiting(), 1u) << "the stops still under way";
  clock_.Advance(std::chrono::seconds(61));
  tests::support::Within(std::chrono::seconds(30), "the close once h2's stop passed its deadline",
                         [&] { closing.join(); });
  ::kill(pids[1], SIGCONT);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("failed to stop SSH master of host h2:0"));
  EXPECT_THAT(err.Message(), Not(HasSubstr("h1:0")));
  EXPECT_THAT(err.Message(), Not(HasSubstr("h3:0")));
}

// A listener that accepts TCP connections, holds them and never says a
// word: a host that is up and never answers.
class MuteHost {
 public:
  MuteHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~MuteHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  size_t Accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;
  std::thread accepter_;
};

// A login whose probe answers past its bound (a login script that prints
// without end, say) is not kept: the connection fails naming the host and
// the bound, and the answer is read no further. The host's ssh is a stand-in
// that makes the master's socket and answers every remote command with its
// flood.
TEST(FloodingHosts, AProbePastItsBoundFailsTheConnectionNamingTheHost) {
  struct Case {
    const char* name;
    const char* answer;  // of every remote command
  };
  const std::vector<Case> cases = {
      {"a large answer", "yes ping | head -c 3000000"},
      {"an answer without end", "exec yes ping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::support::TempDir dir;
    const std::string fake = dir / "ssh";
    std::ofstream(fake) << "#!/bin/sh\n"
                        << "for a; do case $a in -oControlMaster=yes) master=1;; "
                        << "-oControlPath=*) path=${a#-oControlPath=};; esac; done\n"
                        << "if [ -n \"$master\" ]; then : > \"$path\"; exec sleep 600; fi\n"
                        << c.answer << "\n";
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    auto out = std::make_shared<base::core::StringWriter>();
    base::io::Manager io(std::make_shared<base::core::StringReader>(""), out, out);
    base::proc::Commander base = base::proc::NewCommander({base::proc::Execer});
    ConnectionManagerPtr cm = NewConnectionManager(base::fs::NewOsFs(), base, io, fake, dir.path(), 10);
    system::HostPtr host = system::NewRemoteHost(
        "flood", "", "", "", "", system::Credentials{.Port = 22, .Username = "nobody", .Host = "127.0.0.1"});
    base::core::Error err = cm->Connect(Long(), host);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Error while testing SSH connection to host flood: the probe printed more than 1 MiB");
    cm->Close(Long()).Ignore();
  }
}

// Hosts that accept the connection and never answer are set up side by
// side, each within its own deadline: three of them cost one deadline, not
// three one after the other, and each fails as not set up in time.
TEST(MuteHosts, SetUpSideBySideEachWithinItsOwnDeadline) {
  const std::string ssh = tests::support::SshSession::SshBinary();
  if (ssh.empty()) GTEST_SKIP() << "no ssh client";
  FakeClock clock;
  tests::support::TempDir dir;
  auto out = std::make_shared<base::core::StringWriter>();
  base::io::Manager io(std::make_shared<base::core::StringReader>(""), out, out);
  base::proc::Commander base = base::proc::NewCommander({base::proc::Execer});
  ConnectionManagerPtr cm = NewConnectionManager(base::fs::NewOsFs(), base, io, ssh, dir.path(), 10, clock.Func());
  std::vector<std::unique_ptr<MuteHost>> mute;
  std::vector<system::HostPtr> hosts;
  for (int i = 1; i <= 3; ++i) {
    mute.push_back(std::make_unique<MuteHost>());
    hosts.push_back(system::NewRemoteHost("mute" + std::to_string(i), "", "", "", "",
                                          system::Credentials{.Port = mute.back()->port(),
                                                              .Username = "nobody",
                                                              .Host = "127.0.0.1",
                                                              .IdentityFile = dir / "no-key"}));
  }
  std::vector<base::core::Error> errs(hosts.size());
  std::vector<std::thread> units;
  for (size_t i = 0; i < hosts.size(); ++i) {
    units.emplace_back([&, i] { errs[i] = cm->Connect(Long(), hosts[i]); });
  }
  auto all_connected = [&] {
    return std::all_of(mute.begin(), mute.end(), [](const auto& m) { return m->Accepted() > 0; });
  };
  for (int i = 0; i < 500 && !all_connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(all_connected()) << "the set-ups waited behind each other";
  clock.Advance(std::chrono::seconds(61));
  tests::support::Within(std::chrono::seconds(30), "the set-ups once their bound has passed", [&] {
    for (auto& t : units) t.join();
    return 0;
  });
  for (size_t i = 0; i < hosts.size(); ++i) {
    ASSERT_TRUE(errs[i]) << hosts[i]->Hostname();
    EXPECT_EQ(errs[i].Message(), "SSH Master process failed to initialize in time: context deadline exceeded");
  }
  cm->Close(Long()).Ignore();
}

}  // namespace
}  // namespace traskel::fleet::connection_manager
