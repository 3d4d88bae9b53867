#include "host/ssh/ssh_cmd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/run_output.h"
#include "base/proc/sudo.h"
#include "tests/support/processes.h"
#include "tests/support/silent_listener.h"
#include "tests/support/ssh_session.h"
#include "tests/support/within.h"

namespace traskel::host::ssh {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tests::support::SshHosts;
using tests::support::SshSession;

base::core::ContextPtr CmdTimeout(std::chrono::milliseconds d) {
  return base::core::WithTimeout(base::core::Context::Background(), d).first;
}
base::core::ContextPtr Long() { return CmdTimeout(std::chrono::seconds(30)); }

// A remote terminal may turn line feeds into CR LF.
std::string WithoutCR(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

// Records the commands that a commander is asked to make, and makes them
// with a local runner.
TEST(SSHExecerTest, BuildsTheSshCommandLine) {
  std::vector<std::vector<std::string>> made;
  base::proc::Commander recorder = [&](const base::core::ContextPtr& ctx, const std::string& program,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    made.push_back(all);
    return base::proc::Execer(nullptr)(ctx, program, args);
  };
  auto sem = std::make_shared<Semaphore>(8);
  base::proc::Commander remote = Execer({"", "db1", 0, ""}, "/usr/bin/ssh", "/run/s/3.socket", sem)(recorder);
  base::proc::CmdPtr cmd = remote(base::core::Context::Background(), "echo", {"ping", "it's"});
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0],
            (std::vector<std::string>{"/usr/bin/ssh", "-oBatchMode=yes", "-q", "-tt", "-oControlPath=/run/s/3.socket",
                                      "-oControlMaster=no", "-oProxyCommand=false", "db1", "echo", "ping", "it's"}));
  auto* ssh = dynamic_cast<SSHCmd*>(cmd.get());
  ASSERT_NE(ssh, nullptr);
  EXPECT_EQ(ssh->Info().program, "echo");
  EXPECT_EQ(ssh->Info().args, (std::vector<std::string>{"ping", "it's"}));
  // The remote line: the quoted words, beside the watcher that ends them
  // with the session.
  std::vector<std::string> line = ssh->SSHArguments();
  ASSERT_EQ(line.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(line.begin(), line.end() - 1),
            (std::vector<std::string>{"-oBatchMode=yes", "-q", "-tt", "-oControlPath=/run/s/3.socket",
                                      "-oControlMaster=no", "-oProxyCommand=false", "db1"}));
  EXPECT_THAT(line.back(), EndsWith("; exec 'echo' 'ping' 'it'\\''s'"));
  ssh->SetBinaryOutput();
  EXPECT_EQ(ssh->SSHArguments()[2], "-T");

  // Without a control path there is no option for it.
  made.clear();
  Execer({"", "db1", 0, ""}, "ssh", "", nullptr)(recorder)(base::core::Context::Background(), "id", {});
  EXPECT_EQ(made[0], (std::vector<std::string>{"ssh", "-oBatchMode=yes", "-q", "-tt", "db1", "id"}));
}

TEST(SSHExecerTest, HostThatLooksLikeAnOptionNeverRuns) {
  tests::support::LogLines log;
  base::proc::Commander base = base::proc::NewCommander({base::proc::Logger(log.Func()), base::proc::Execer});
  base::proc::Commander remote = Execer({"", "-oProxyCommand=touch /tmp/x", 0, ""}, "ssh", "", nullptr)(base);
  base::proc::RunResult r = remote(base::core::Context::Background(), "true", {})->Run();
  EXPECT_EQ(r.code, -1);
  EXPECT_THAT(r.err.Message(), HasSubstr("must not begin with \"-\""));
  EXPECT_TRUE(log.Lines().empty()) << log.Joined();
}

class SSHCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
  }
};

TEST_F(SSHCmdTest, FailureCarriesTheMergedOutput) {
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  base::proc::RunResult r = s.Remote()(Long(), "sh", {"-c", "echo oops >&2; exit 2"})->Run();
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err.Message(), StartsWith("error running command: `"));
  EXPECT_THAT(WithoutCR(r.err.Message()), EndsWith("exit status 2\nstdout: oops\n\nstderr: "));
  EXPECT_NE(r.err.As<base::proc::ExitError>(), nullptr);

  // Output sent to the caller's own stream: the bare error.
  auto mine = std::make_shared<base::core::StringWriter>();
  base::proc::CmdPtr cmd = s.Remote()(Long(), "sh", {"-c", "echo oops; exit 2"});
  cmd->SetStdout(mine);
  r = cmd->Run();
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err.Message(), EndsWith("exit status 2"));
  EXPECT_EQ(WithoutCR(mine->str()), "oops\n");
}

// The words a user reads when a session is refused with the master alive.
constexpr const char* kHintWords =
    "ssh error occurred, try setting --ssh-max-sessions to match your MaxSessions ssh config "
    "value: error running";

TEST_F(SSHCmdTest, ExitStatus255AddsTheSessionLimitHint) {
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  base::proc::RunResult r = s.Remote()(Long(), "sh", {"-c", "exit 255"})->Run();
  EXPECT_EQ(r.code, 255);
  EXPECT_THAT(r.err.Message(), StartsWith(kHintWords));
  EXPECT_EQ(r.err.As<HostStoppedAnswering>(), nullptr);
}

// A host name that the client's own configuration (the test home's
// ~/.ssh/config) sends to `port` on loopback: where a local ssh that connects
// by itself ends up. The block goes with the object.
class ConfiguredAlias {
 public:
  ConfiguredAlias(const std::string& alias, int port) {
    const std::string home = getpwuid(getuid())->pw_dir;
    mkdir((home + "/.ssh").c_str(), 0700);
    path_ = home + "/.ssh/config";
    std::ifstream in(path_);
    std::stringstream old;
    old << in.rdbuf();
    before_ = old.str();
    had_ = in.good() || !before_.empty();
    std::ofstream out(path_, std::ios::trunc);
    out << "Host " << alias << "\n  HostName 127.0.0.1\n  Port " << port
        << "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n\n"
        << before_;
    out.close();
    chmod(path_.c_str(), 0600);
  }
  ~ConfiguredAlias() {
    if (had_) {
      std::ofstream(path_, std::ios::trunc) << before_;
    } else {
      unlink(path_.c_str());
    }
  }

 private:
  std::string path_, before_;
  bool had_ = false;
};

// A Unix socket bound at `path`, or -1.
int BoundUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A control socket whose master is ending: it still listens, as a killed
// master's socket may while the kernel closes what the master held, but
// every connection to it ends unanswered.
class EndingMaster {
 public:
  explicit EndingMaster(const std::string& path) : listener_(BoundUnixSocket(path)) {
    if (listener_ < 0 || listen(listener_, 16) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no control socket at " << path;
      return;
    }
    dropper_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
        if (int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); conn >= 0) close(conn);
      }
    });
  }
  ~EndingMaster() {
    if (dropper_.joinable()) {
      close(stop_[1]);
      dropper_.join();
      close(stop_[0]);
    }
    close(listener_);
  }

 private:
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread dropper_;
};

// A command whose host's master has gone (its socket removed as a master
// that gave up removes it, left behind by a killed one, or still listening
// while a killed one ends) fails at once, naming the host as one that
// stopped answering; its ssh never connects on its own, with the client's
// own keys, to a host that may never answer.
TEST_F(SSHCmdTest, ACommandWhoseMasterHasGoneNeverConnectsOnItsOwn) {
  tests::support::SilentListener frozen;
  const std::string alias = "traskel-frozen-" + std::to_string(getpid());
  ConfiguredAlias configured(alias, frozen.Port());
  tests::support::TempDir dir;
  enum class Socket { kNone, kOfAKilledMaster, kOfAnEndingMaster };
  for (Socket left : {Socket::kNone, Socket::kOfAKilledMaster, Socket::kOfAnEndingMaster}) {
    SCOPED_TRACE(left == Socket::kNone              ? "no socket"
                 : left == Socket::kOfAKilledMaster ? "socket of a killed master"
                                                    : "socket of a master whose end is under way");
    const std::string socket_path = dir / ("master-" + std::to_string(static_cast<int>(left)) + ".socket");
    if (left == Socket::kOfAKilledMaster) {
      // Bound and closed: the file stays, nobody listens.
      int fd = BoundUnixSocket(socket_path);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    std::optional<EndingMaster> ending;
    if (left == Socket::kOfAnEndingMaster) ending.emplace(socket_path);
    base::proc::Commander remote = Execer({"", alias, 0, ""}, SshSession::SshBinary(), socket_path,
                                          std::make_shared<Semaphore>(8))(base::proc::Execer(nullptr));
    // The bound is for today's fault only: a command that connects by itself
    // waits here until it.
    base::proc::RunResult r = remote(CmdTimeout(std::chrono::seconds(20)), "true", {})->Run();
    EXPECT_FALSE(frozen.Reached()) << "the command connected to the host by itself";
    EXPECT_EQ(r.code, 255);
    const auto* stopped = r.err.As<HostStoppedAnswering>();
    ASSERT_NE(stopped, nullptr) << r.err.Message();
    EXPECT_EQ(stopped->Host(), alias);
    EXPECT_THAT(r.err.Message(), StartsWith("host " + alias + " stopped answering: its SSH connection has ended"));
    EXPECT_THAT(r.err.Message(), Not(HasSubstr("--ssh-max-sessions")));
  }
}

// The same over a real master killed outright: before a command starts and
// while one runs.
TEST_F(SSHCmdTest, AfterTheMasterEndsCommandsSayTheHostStoppedAnswering) {
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  base::proc::CmdPtr running = s.Remote()(Long(), "sleep", {"30"});
  ASSERT_TRUE(running->Start().ok());
  ASSERT_TRUE(s.Master().Master().has_value());
  ASSERT_FALSE(s.Master().Master()->Process().Signal(SIGKILL));
  base::proc::RunResult during = running->Wait();
  base::proc::RunResult after = s.Remote()(Long(), "true", {})->Run();
  for (const base::proc::RunResult* r : {&during, &after}) {
    EXPECT_EQ(r->code, 255);
    EXPECT_THAT(r->err.Message(),
                StartsWith("host " + s.Address() + " stopped answering: its SSH connection has ended"));
    EXPECT_THAT(r->err.Message(), Not(HasSubstr("--ssh-max-sessions")));
    // The remote shell line is the -v log's, not the operator's.
    EXPECT_EQ(r->err.Message(),
              "host " + s.Address() + " stopped answering: its SSH connection has ended: exit status 255");
  }
}

TEST_F(SSHCmdTest, WordsReachTheRemoteProgramUnchanged) {
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  std::string marker = "traskel-pwned-" + std::to_string(getpid());
  std::vector<std::string> words = {"it's", "a b", "$HOME", "$(touch /tmp/" + marker + ")",
                                    "`touch /tmp/" + marker + "`", "; touch /tmp/" + marker,
                                    "-n", "tab\there", "", "\\", "\"q\""};
  std::vector<std::string> args = {"%s|\\n"};
  args.insert(args.end(), words.begin(), words.end());
  auto out = base::proc::OutputOf(Long(), s.Remote(), "printf", args);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  std::string expected;
  for (const auto& w : words) expected += w + "|\n";
  EXPECT_EQ(WithoutCR(*out), expected);
  struct stat st;
  EXPECT_NE(stat((SshHosts::Get()->HostTmp("h1") + "/" + marker).c_str(), &st), 0);
}

TEST_F(SSHCmdTest, BinaryOutputIsByteExactAndKeepsStderrApart) {
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  base::proc::CmdPtr cmd = s.Remote()(Long(), "sh", {"-c", "printf 'a\\nb\\000\\r\\n'; echo err >&2"});
  cmd->SetBinaryOutput();
  base::proc::Output o = base::proc::RunAndGetOutput(*cmd);
  ASSERT_TRUE(o.err.ok()) << o.err.Message();
  EXPECT_EQ(o.out, std::string("a\nb\0\r\n", 6));

  // Standard input reaches the command and ends, which a terminal never
  // passes on.
  base::proc::CmdPtr cat = s.Remote()(Long(), "cat", {});
  cat->SetBinaryOutput();
  cat->SetStdin(std::make_shared<base::core::StringReader>(std::string("x\ny\0", 4)));
  o = base::proc::RunAndGetOutput(*cat);
  ASSERT_TRUE(o.err.ok()) << o.err.Message();
  EXPECT_EQ(o.out, std::string("x\ny\0", 4));
}

TEST_F(SSHCmdTest, LinesGivenOnStandardInputAreHiddenInAttachedOutput) {
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  base::proc::CmdPtr cmd = s.Remote()(Long(), "sh", {"-c", "read line; echo \"got $line\"; exit 1"});
  cmd->SetStdin(std::make_shared<base::core::StringReader>("s3cret-line\n"));
  base::proc::RunResult r = cmd->Run();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err.Message(), Not(HasSubstr("s3cret-line")));
  EXPECT_THAT(r.err.Message(), HasSubstr("*****"));
  EXPECT_THAT(r.err.Message(), HasSubstr("got *****"));
}

TEST_F(SSHCmdTest, SetEnvChangesNothingRemotely) {
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  base::proc::CmdPtr cmd = s.Remote()(Long(), "printenv", {"TRASKEL_TEST_VAR"});
  cmd->SetEnv("TRASKEL_TEST_VAR", "1");
  base::proc::RunResult r = cmd->Run();
  EXPECT_EQ(r.code, 1);
}

// Without a terminal the command runs beside the watcher that ends it with
// its session; its exit status and output come back as they are.
TEST_F(SSHCmdTest, WithoutATerminalTheExitStatusComesBack) {
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  for (bool secret : {false, true}) {
    SCOPED_TRACE(secret ? "secret arguments" : "binary output");
    base::proc::CmdPtr cmd = s.Remote()(Long(), "sh", {"-c", "echo out; exit 7"});
    if (secret) {
      cmd->SetSecretArguments();
    } else {
      cmd->SetBinaryOutput();
    }
    auto out = std::make_shared<base::core::StringWriter>();
    cmd->SetStdout(out);
    base::proc::RunResult r = cmd->Run();
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(out->str(), "out\n");
  }
}

// A remote command ends on the host when its session ends (here the SSH
// master killed outright, as it is when the program is), also one that runs
// without a terminal, whose end sends the host's processes no hang-up: a
// command with byte-exact output, one handed over on standard input, either
// of them through sudo.
TEST_F(SSHCmdTest, RemoteCommandsEndWithTheirSession) {
  struct Case {
    std::string name;
    std::string login;
    bool sudo, binary, secret;
    // The command ignores the hang-up, as a sudo left on a hung-up
    // terminal may.
    bool deaf = false;
  };
  const std::string mounts = SshHosts::Get()->HostMounts("h1");
  int n = 0;
  for (const Case& c :
       {Case{"on a terminal", tests::support::kLoginUser, false, false, false},
        Case{"on a terminal, deaf to the hang-up", tests::support::kLoginUser, false, false, false, true},
        Case{"sudo on a terminal, deaf to the hang-up", tests::support::kSudoUser, true, false, false, true},
        Case{"binary output", tests::support::kLoginUser, false, true, false},
        Case{"secret arguments", tests::support::kLoginUser, false, false, true},
        Case{"sudo, binary output", tests::support::kSudoUser, true, true, false},
        Case{"sudo, secret arguments", tests::support::kSudoUser, true, false, true}}) {
    SCOPED_TRACE(c.name);
    tests::support::SessionOptions opts;
    opts.user = c.login;
    SshSession s("h1", opts);
    ASSERT_TRUE(s.Start().ok());
    // A duration of its own names the command among the host's processes.
    const std::string seconds = std::to_string(600 + n++) + "." + std::to_string(getpid());
    base::proc::Commander run = c.sudo ? base::proc::WithSudo("root", "")(s.Remote()) : s.Remote();
    base::proc::CmdPtr cmd =
        c.deaf ? run(Long(), "sh", {"-c", "trap '' HUP; exec sleep " + seconds}) : run(Long(), "sleep", {seconds});
    if (c.binary) cmd->SetBinaryOutput();
    if (c.secret) cmd->SetSecretArguments();
    ASSERT_TRUE(cmd->Start().ok());
    ASSERT_TRUE(tests::support::WaitForProcessWith(seconds, true, mounts));
    ASSERT_TRUE(s.Master().Master().has_value());
    ASSERT_FALSE(s.Master().Master()->Process().Signal(SIGKILL));
    EXPECT_FALSE(cmd->Wait().ok());
    bool left = true;
    for (int i = 0; i < 100 && left; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = tests::support::AnyProcessWith(seconds, mounts);
    }
    EXPECT_FALSE(left) << "still on the host: sleep " << seconds;
  }
}

// A sudo that goes on after the command it ran has ended, its child a zombie
// it never reaps (as sudo with a terminal of its own has been seen to do on
// a busy host), is ended by its watcher: the command fails with an error
// that names its host, and does not wait without a bound. A sudo whose
// command runs longer than the bound is left alone.
TEST_F(SSHCmdTest, ASudoThatOutlivesItsCommandIsEnded) {
  struct Bound {
    std::chrono::seconds former = SetStuckSudoBoundForTesting(std::chrono::seconds(2));
    ~Bound() { SetStuckSudoBoundForTesting(former); }
  } bound;
  {
    SshSession s("h1");
    ASSERT_TRUE(s.Start().ok());
    // A program named sudo that starts a child and never reaps it.
    base::proc::CmdPtr make = s.Remote()(
        Long(), "sh",
        {"-c",
         "d=$(mktemp -d) && printf '#!/bin/sh\\nrm -r \"${0%%/*}\"\\necho ran\\ntrue &\\nread -r x\\n' >\"$d/sudo\" "
         "&& chmod +x \"$d/sudo\" && printf %s \"$d/sudo\""});
    make->SetBinaryOutput();
    base::proc::Output made = base::proc::RunAndGetOutput(*make);
    ASSERT_FALSE(made.err) << made.err.Message();
    auto out = std::make_shared<base::core::StringWriter>();
    base::proc::CmdPtr cmd = s.Remote()(Long(), made.out, {});
    cmd->SetStdout(out);
    base::proc::RunResult r = cmd->Run();
    EXPECT_EQ(r.code, 255);
    EXPECT_THAT(r.err.Message(), StartsWith("host " + SshHosts::Get()->Host("h1").ipv4 +
                                            ": sudo did not end after the command it ran had ended; its "
                                            "session was ended after 2s: error running command: `"));
    EXPECT_THAT(r.err.Message(), Not(HasSubstr(kHintWords)));
    EXPECT_THAT(WithoutCR(out->str()), StartsWith("ran\n"));
  }
  tests::support::SessionOptions opts;
  opts.user = tests::support::kSudoUser;
  SshSession s("h1", opts);
  ASSERT_TRUE(s.Start().ok());
  auto out = std::make_shared<base::core::StringWriter>();
  base::proc::CmdPtr cmd = base::proc::WithSudo("root", "")(s.Remote())(Long(), "sh", {"-c", "sleep 4; echo done"});
  cmd->SetStdout(out);
  base::proc::RunResult r = cmd->Run();
  EXPECT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(WithoutCR(out->str()), "done\n");
}

// Sudo commands on terminals many at once, each shaped like an escalation's
// probe (sudo's terminal of its own, questions, then a listing bounded by
// `timeout` in a process group of its own), all end with their commands:
// none is taken for a stuck sudo (the bound here 10s, far above one such
// command) or fails. (Over links of a network's latency,
// TRASKEL_WORLD_DELAY_MS, the same loop runs as on a real network.)
TEST_F(SSHCmdTest, ManySudosAtOnceEachEndWithTheirCommand) {
  struct Bound {
    std::chrono::seconds former = SetStuckSudoBoundForTesting(std::chrono::seconds(10));
    ~Bound() { SetStuckSudoBoundForTesting(former); }
  } bound;
  tests::support::SessionOptions opts;
  opts.user = tests::support::kSudoUser;
  SshSession s("h1", opts);
  ASSERT_TRUE(s.Start().ok());
  const base::proc::Commander sudo = base::proc::WithSudo("root", "")(s.Remote());
  constexpr int kAtOnce = 8;  // the master's sessions
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> failures(kAtOnce);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAtOnce; ++i) {
      threads.emplace_back([&, i] {
        auto out = base::proc::OutputOf(Long(), sudo, "sh", {"-c", "id -u; timeout 10 sh -c 'echo listed'; id -G"});
        if (!out.ok()) {
          failures[i] = out.error().Message();
        } else if (WithoutCR(*out).find("0\nlisted\n") == std::string::npos) {
          failures[i] = "output: " + *out;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kAtOnce; ++i) EXPECT_EQ(failures[i], "") << "round " << round << ", command " << i;
  }
}

// The largest number of commands that ran at the same time.
int MaxConcurrent(const base::proc::Commander& remote, int commands, const std::string& seconds,
                  std::vector<base::proc::RunResult>* results = nullptr) {
  std::mutex mu;
  int running = 0, max_running = 0;
  std::vector<std::thread> threads;
  std::vector<base::proc::RunResult> all(commands);
  for (int i = 0; i < commands; ++i) {
    threads.emplace_back([&, i] {
      base::proc::CmdPtr cmd = remote(Long(), "sleep", {seconds});
      auto pid = cmd->Start();
      {
        std::lock_guard lock(mu);
        if (pid.ok()) max_running = std::max(max_running, ++running);
      }
      all[i] = pid.ok() ? cmd->Wait() : base::proc::RunResult{-1, pid.error()};
      std::lock_guard lock(mu);
      if (pid.ok()) --running;
    });
  }
  for (auto& t : threads) t.join();
  if (results) *results = all;
  return max_running;
}

// Starts `commands` remote commands on `s`'s host at once, each waiting for
// a gate file there, and expects `slots` of them to run: once that many have
// started, every slot is held until the gate opens, so the others can only be
// waiting for one. Their contexts end, which each must answer with the
// slot's error; then the gate opens and the running ones end well.
void ExpectSlots(SshSession& s, int commands, int slots) {
  const std::string gate = "traskel-gate-" + std::to_string(getpid()) + "-" + std::to_string(slots);
  base::proc::Commander remote = s.Remote();
  std::vector<std::pair<base::core::ContextPtr, base::core::CancelFunc>> contexts;
  for (int i = 0; i < commands; ++i) contexts.push_back(base::core::WithCancel(base::core::Context::Background()));
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  std::vector<bool> running(commands, false);
  std::vector<base::proc::RunResult> results(commands);
  std::vector<std::thread> threads;
  for (int i = 0; i < commands; ++i) {
    threads.emplace_back([&, i] {
      base::proc::CmdPtr cmd =
          remote(contexts[i].first, "sh", {"-c", "until [ -e /tmp/" + gate + " ]; do sleep 0.1; done"});
      base::core::Result<base::proc::Pid> pid = cmd->Start();
      if (pid.ok()) {
        std::lock_guard lock(mu);
        running[i] = true;
        ++started;
        changed.notify_all();
      }
      results[i] = pid.ok() ? cmd->Wait() : base::proc::RunResult{-1, pid.error()};
    });
  }
  {
    std::unique_lock lock(mu);
    // A bound against a hang only.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return started >= slots; }))
        << started << " of " << slots << " commands started";
    for (int i = 0; i < commands; ++i) {
      if (!running[i]) contexts[i].second();
    }
  }
  const std::string opened = SshHosts::Get()->HostTmp("h1") + "/" + gate;
  std::ofstream(opened).close();
  for (auto& t : threads) t.join();
  unlink(opened.c_str());
  for (auto& [ctx, cancel] : contexts) cancel();
  EXPECT_EQ(started, slots);
  for (int i = 0; i < commands; ++i) {
    if (running[i]) {
      EXPECT_TRUE(results[i].ok()) << results[i].err.Message();
    } else {
      EXPECT_TRUE(results[i].err.Is(base::core::ErrCanceled)) << results[i].err.Message();
      EXPECT_THAT(results[i].err.Message(), StartsWith("failed to acquire semaphore: "));
    }
  }
}

TEST_F(SSHCmdTest, AtMostLimitMinusTwoCommandsRunAtOnce) {
  for (int max_sessions : {3, 10}) {
    SCOPED_TRACE("MaxSSHSessionsPerHost " + std::to_string(max_sessions));
    tests::support::SessionOptions opts;
    opts.max_sessions = max_sessions;
    SshSession s("h1", opts);
    ASSERT_TRUE(s.Start().ok());
    ExpectSlots(s, max_sessions, max_sessions - 2);
  }
}

TEST_F(SSHCmdTest, MoreSessionsThanTheServerAllowsGetTheHint) {
  // h2's sshd allows 3 sessions per connection; the master allows 8.
  SshSession s("h2");
  ASSERT_TRUE(s.Start().ok());
  std::vector<base::proc::RunResult> results;
  MaxConcurrent(s.Remote(), 6, "3", &results);
  int refused = 0;
  for (const auto& r : results) {
    if (r.code == 255) {
      ++refused;
      EXPECT_THAT(r.err.Message(), StartsWith(kHintWords));
    }
  }
  EXPECT_GE(refused, 1);
}

TEST_F(SSHCmdTest, AfterStopNewCommandsWaitForASlotUntilTheirContextEnds) {
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  base::proc::Commander remote = s.Remote();
  ASSERT_TRUE(s.Master().Stop(Long()).ok());
  base::proc::RunResult r =
      tests::support::Within(std::chrono::seconds(30), "a command after the master's stop, with a context of 200ms",
                             [&] { return remote(CmdTimeout(std::chrono::milliseconds(200)), "true", {})->Run(); });
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err.Message(), "failed to acquire semaphore: context deadline exceeded");
}

}  // namespace
}  // namespace traskel::host::ssh
