#include "host/ssh/control_master.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/run_output.h"
#include "tests/support/ssh_session.h"
#include "tests/support/within.h"

namespace traskel::host::ssh {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::support::SshHosts;
using tests::support::SshSession;

base::core::ContextPtr Timeout(std::chrono::milliseconds d) {
  return base::core::WithTimeout(base::core::Context::Background(), d).first;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The runner's known-hosts file holds only `lines` while this lives (every
// session of the program records its host there); then what it held before.
class KnownHostsHolding {
 public:
  explicit KnownHostsHolding(const std::string& lines) : path_(SshHosts::Get()->KnownHosts()), saved_(ReadFile(path_)) {
    std::ofstream(path_, std::ios::trunc) << lines;
  }
  ~KnownHostsHolding() { std::ofstream(path_, std::ios::trunc) << saved_; }
  KnownHostsHolding(const KnownHostsHolding&) = delete;
  KnownHostsHolding& operator=(const KnownHostsHolding&) = delete;

 private:
  std::string path_, saved_;
};

// A remote terminal may turn line feeds into CR LF.
std::string NoCR(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Whether the process has ended: gone, or a zombie not yet reaped.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || text.compare(paren + 1, 3, " Z ") == 0;
}

// Waits (within a bound) until the process has ended.
bool WaitEnded(pid_t pid) {
  for (int i = 0; i < 3000 && !Ended(pid); ++i) usleep(10000);
  return Ended(pid);
}

// Processor time of this process so far.
double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Whether the process is gone (or only a zombie).
bool Gone(int64_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto paren = line.rfind(')');
    if (paren != std::string::npos && line.substr(paren + 2, 1) == "Z") return true;
    usleep(10000);
  }
  return false;
}

// Whether the process has a handler for `signal` (waits up to 10 s for one).
bool CatchesSignal(int64_t pid, int signal) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) return true;
    }
    usleep(10000);
  }
  return false;
}

struct Fixture {
  tests::support::TempDir dir;
  tests::support::LogLines log;
  tests::support::TestInteractive batch{false};
  base::proc::Commander base = base::proc::NewCommander({base::proc::Logger(log.Func()), base::proc::Execer});

  std::unique_ptr<ControlMaster> Master(SSHHostConfig config, int limit = 10,
                                        std::string ssh = SshSession::SshBinary(),
                                        InteractiveProvider* interactive = nullptr) {
    return std::make_unique<ControlMaster>(interactive ? interactive : &batch, base, ssh,
                                           dir / "1.socket", std::move(config), limit);
  }
};

TEST(ControlMasterTest, RefusalsBeforeAnyProcessStarts) {
  Fixture f;
  {
    std::ofstream(f.dir / "1.socket") << "";
    auto m = f.Master({"", "203.0.113.1", 0, ""});
    base::core::Error err = m->Start(Timeout(std::chrono::seconds(5)));
    EXPECT_EQ(err.Message(),
              "ControlMaster can only be started with a ControlPath which does not already "
              "exist: " + (f.dir / "1.socket"));
    unlink((f.dir / "1.socket").c_str());
  }
  {
    auto m = f.Master({"", "203.0.113.1", 0, ""}, 2);
    EXPECT_EQ(m->Start(Timeout(std::chrono::seconds(5))).Message(),
              "ControlMaster can only be started with MaxSSHSessionsPerHost >= 3, received 2");
  }
  {
    // A host name that ssh would take for an option runs nothing.
    std::string marker = f.dir / "pwned";
    auto m = f.Master({"", "-oProxyCommand=touch " + marker, 0, ""});
    base::core::Error err = m->Start(Timeout(std::chrono::seconds(5)));
    EXPECT_THAT(err.Message(), HasSubstr("must not begin with \"-\""));
    EXPECT_FALSE(Exists(marker));
  }
  EXPECT_TRUE(f.log.Lines().empty()) << f.log.Joined();
}

TEST(ControlMasterTest, MasterThatExitsCleanlyBeforeItsSocketIsAFailedStart) {
  Fixture f;
  auto m = f.Master({"", "db1", 0, ""}, 10, "/bin/true");
  base::core::Error err = m->Start(Timeout(std::chrono::seconds(5)));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("SSH Master process failed to start:\nError: "));
  EXPECT_FALSE(m->Master().has_value());
  EXPECT_TRUE(m->Stop(Timeout(std::chrono::seconds(5))).ok());
}

// What a master writes on its standard error (ssh's own lines, a server's
// banners) is kept up to a bound for its errors, and read to its end past
// it: a master that floods it neither fills the memory nor the error text,
// and is not held up by it. Before its socket exists (a failed start) and
// after (an end before its stop) alike.
TEST(ControlMasterTest, AFloodOnStandardErrorIsKeptWithinItsBound) {
  struct Case {
    const char* name;
    bool socket;  // the stand-in for ssh makes the control socket first
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"before its socket", false, "SSH Master process failed to start:\nError: "},
      {"after its socket", true, "SSH Master process error:\nError: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // 20 MB of one repeated line on standard error, then a failure; with
    // the socket, a mark that it has all been written.
    const std::string fake = f.dir / "ssh", done = f.dir / "flooded";
    std::ofstream(fake) << "#!/bin/sh\n"
                        << (c.socket
                                ? "for a; do case $a in -oControlPath=*) : > \"${a#-oControlPath=}\";; esac; done\n"
                                : "")
                        << "yes 'banner line' | head -c 20000000 >&2\n"
                        << ": > " << done << "\nexit 3\n";
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    auto m = f.Master({"", "db1", 0, ""}, 10, fake);
    base::core::Error err = m->Start(Timeout(std::chrono::seconds(30)));
    if (c.socket) {
      ASSERT_FALSE(err) << err.Message().substr(0, 2000);
      for (int i = 0; i < 3000 && !Exists(done); ++i) usleep(10000);
      ASSERT_TRUE(Exists(done)) << "the master was held up by its standard error";
      // Its own end, before Stop would signal it.
      ASSERT_TRUE(m->Master().has_value());
      ASSERT_TRUE(WaitEnded(static_cast<pid_t>(m->Master()->Value())));
      err = m->Stop(Timeout(std::chrono::seconds(10)));
    }
    ASSERT_TRUE(err);
    const std::string message = err.Message();
    EXPECT_THAT(message, StartsWith(c.expected));
    EXPECT_THAT(message, HasSubstr("banner line\nbanner line\n"));
    EXPECT_THAT(message, HasSubstr("(more than 64 KiB on its standard error; the rest was not kept)"));
    EXPECT_LT(message.size(), size_t{80} << 10);
  }
}

TEST(ControlMasterTest, AProviderThatRunsNothingGetsANonInteractiveStart) {
  // The silent I/O manager never runs the interactive section.
  class Silent : public InteractiveProvider {
   public:
    void WithInteractive(const std::function<void(bool)>&) override {}
  } silent;
  Fixture f;
  auto m = f.Master({"", "db1", 0, ""}, 10, "/bin/true", &silent);
  base::core::Error err = m->Start(Timeout(std::chrono::seconds(5)));
  EXPECT_THAT(err.Message(), StartsWith("SSH Master process failed to start:"));
  EXPECT_THAT(f.log.Joined(), HasSubstr("-oBatchMode=yes"));
}

TEST(ControlMasterTest, MasterArgumentsInOrder) {
  Fixture f;
  auto m = f.Master({"ann", "db1", 2222, "/k/id"});
  EXPECT_EQ(m->MasterArguments(true),
            (std::vector<std::string>{"-oControlMaster=yes", "-oControlPath=" + (f.dir / "1.socket"),
                                      "-N", "-oStrictHostKeyChecking=accept-new",
                                      "-oServerAliveInterval=60", "-oServerAliveCountMax=5",
                                      "-oBatchMode=no", "-oUser=ann", "-oPort=2222",
                                      "-oIdentityFile=/k/id", "db1"}));
  auto bare = f.Master({"", "db1", 0, ""});
  EXPECT_EQ(bare->MasterArguments(false).back(), "db1");
  EXPECT_EQ(bare->MasterArguments(false)[6], "-oBatchMode=yes");
  EXPECT_EQ(bare->MasterArguments(false).size(), 8u);
}

TEST(ControlMasterTest, StartRecordsTheHostKeyAndStopEndsTheMasterCleanly) {
  REQUIRE_SSH_HOSTS();
  SshHosts* hosts = SshHosts::Get();
  KnownHostsHolding unknown("");
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  ASSERT_TRUE(s.Master().Master().has_value());
  int64_t pid = s.Master().Master()->Value();
  EXPECT_TRUE(Exists(s.Master().ControlPath()));

  // First contact: the key went into the user's own known-hosts file.
  std::string key = ReadFile(s.Host().host_key_pub);
  std::string key_field = key.substr(key.find(' ') + 1);
  key_field = key_field.substr(0, key_field.find(' '));
  EXPECT_THAT(ReadFile(hosts->KnownHosts()), HasSubstr(key_field));

  auto out = base::proc::OutputOf(Timeout(std::chrono::seconds(20)), s.Remote(), "echo", {"ping"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(NoCR(*out), "ping\n");

  base::core::Error stopped = s.Master().Stop(Timeout(std::chrono::seconds(20)));
  EXPECT_TRUE(stopped.ok()) << stopped.Message();
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(Exists(s.Master().ControlPath()));
  EXPECT_FALSE(s.Master().Master().has_value());

  // The master's own ssh process was logged like any other command.
  EXPECT_THAT(s.Log().Joined(), HasSubstr("-oControlMaster=yes"));
}

// The terminal's Ctrl-C goes to the program's process group: a master that
// asked nothing is not in it, so that the program's clean-up after the
// interrupt can still use it.
TEST(ControlMasterTest, ABatchMasterIsOutOfReachOfTheTerminalsInterrupt) {
  REQUIRE_SSH_HOSTS();
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  ASSERT_TRUE(s.Master().Master().has_value());
  const pid_t pid = static_cast<pid_t>(s.Master().Master()->Value());
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  EXPECT_EQ(::getsid(pid), pid);
}

TEST(ControlMasterTest, AMasterThatEndedBeforeStopIsAnError) {
  REQUIRE_SSH_HOSTS();
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  const pid_t pid = static_cast<pid_t>(s.Master().Master()->Value());
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitEnded(pid));
  base::core::Error err = s.Master().Stop(Timeout(std::chrono::seconds(10)));
  EXPECT_THAT(err.Message(), StartsWith("SSH Master process error:\nError: "));
  EXPECT_THAT(err.Message(), HasSubstr("signal: killed"));
}

TEST(ControlMasterTest, ChangedHostKeyIsRefused) {
  REQUIRE_SSH_HOSTS();
  SshHosts* hosts = SshHosts::Get();
  // h2's address, recorded with h1's key alone (an earlier session may have
  // recorded h2's own, which ssh would take): the host now shows another key.
  std::string h1_key = ReadFile(hosts->Host("h1").host_key_pub);
  KnownHostsHolding changed(hosts->Host("h2").ipv4 + " " + h1_key.substr(0, h1_key.rfind(' ')) + "\n");
  SshSession s("h2");
  base::core::Error err = s.Start();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("SSH Master process failed to start:"));
  EXPECT_THAT(err.Message(), HasSubstr("REMOTE HOST IDENTIFICATION HAS CHANGED"));
  EXPECT_FALSE(Exists(s.Master().ControlPath()));
}

TEST(ControlMasterTest, RefusedAuthenticationEndsTheStartWithSshsExplanation) {
  REQUIRE_SSH_HOSTS();
  tests::support::SessionOptions opts;
  opts.user = tests::support::kPasswordUser;  // no key accepted, and batch mode
  SshSession s("h1", opts);
  base::core::Error err = s.Start();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("SSH Master process failed to start:\nError: "));
  EXPECT_THAT(err.Message(), HasSubstr("Permission denied"));
  // ssh ends its lines with "\r\n": plain line ends in the message.
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("\r")));
  // What ssh said, for the messages that name the cause, also under a wrap.
  std::string said = SshReason(base::core::Wrap(err, "failed to connect"));
  EXPECT_THAT(said, HasSubstr("Permission denied"));
  EXPECT_THAT(said, ::testing::Not(HasSubstr("SSH Master process")));
  EXPECT_NE(said.back(), '\n');
  EXPECT_EQ(SshReason(base::core::MakeError("Stderr: no")), "");
}

TEST(ControlMasterTest, StartWhoseContextEndsFirstKillsTheMaster) {
  REQUIRE_SSH_HOSTS();
  tests::support::SessionOptions opts;
  opts.user = tests::support::kPasswordUser;
  opts.interactive = true;  // ssh waits on the terminal for a password nobody types
  SshSession s("h1", opts);
  double cpu_before = CpuSeconds();
  base::core::Error err = s.Start(std::chrono::milliseconds(1500));
  // Waiting for the socket does not keep a processor busy.
  EXPECT_LT(CpuSeconds() - cpu_before, 0.5);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("SSH Master process failed to initialize in time"));
  EXPECT_TRUE(err.Is(base::core::ErrDeadlineExceeded));
  ASSERT_TRUE(SshHosts::Get()->Tty());
  EXPECT_TRUE(SshHosts::Get()->Tty()->Expect("password:", std::chrono::seconds(1)));
  // The master was killed: nothing answers on its socket, and no ssh of this
  // test is left.
  EXPECT_FALSE(s.Master().Master().has_value());
  EXPECT_FALSE(Exists(s.Master().ControlPath()));
  EXPECT_TRUE(s.Master().Stop(Timeout(std::chrono::seconds(5))).ok());
}

TEST(ControlMasterTest, AMasterThatOutlivesItsStopDeadlineIsKilledAndReported) {
  REQUIRE_SSH_HOSTS();
  int64_t pid = 0;
  {
    SshSession s("h1");
    ASSERT_TRUE(s.Start().ok());
    pid = s.Master().Master()->Value();
    // A stopped master never acts on the stop's SIGTERM, once it handles
    // the signal: ssh may make its socket before it takes SIGTERM over, and
    // until then the signal's default action ends even a stopped process.
    ASSERT_TRUE(CatchesSignal(pid, SIGTERM));
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    // The deadline and the reap, not the master's good will, end the stop.
    base::core::Error err =
        tests::support::Within(std::chrono::seconds(30), "the stop of a stopped master, with a deadline of 500ms",
                               [&] { return s.Master().Stop(Timeout(std::chrono::milliseconds(500))); });
    EXPECT_THAT(err.Message(), StartsWith("SSH Master process failed to stop in time:\nStdout: "));
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("\n(killed): "));
    EXPECT_TRUE(err.Is(base::core::ErrDeadlineExceeded));
    EXPECT_TRUE(Gone(pid)) << "the master was not killed";
  }
}

// A master that misses the stop's SIGTERM (OpenSSH can, when the signal
// comes while it is busy, and then sleeps in poll until its next keepalive)
// gets it again: the stop ends with the master, long before its deadline.
TEST(ControlMasterTest, AMasterThatMissesTheStopsSignalGetsItAgain) {
  Fixture f;
  const std::string fake = f.dir / "ssh";
  std::ofstream(fake) << "#!/bin/sh\n"
                         "for a; do case $a in -oControlPath=*) sock=${a#-oControlPath=} ;; esac; done\n"
                         "terms=0\n"
                         "trap 'terms=$((terms + 1)); [ $terms -lt 2 ] || { rm -f \"$sock\"; exit 0; }' TERM\n"
                         ": >\"$sock\"\n"
                         "while :; do sleep 0.05; done\n";
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  auto m = f.Master({"", "db1", 0, ""}, 10, fake);
  ASSERT_TRUE(m->Start(Timeout(std::chrono::seconds(5))).ok());
  const int64_t pid = m->Master()->Value();
  // Ended by the second SIGTERM: a stop that waited out its deadline would
  // report it.
  base::core::Error err = m->Stop(Timeout(std::chrono::seconds(20)));
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(Gone(pid));
}

// The child side of the parent-death test: starts a master with h1, reports
// its process ID on the descriptor it was given, and waits to be killed.
TEST(ControlMasterChild, StartAndWait) {
  const char* fd_text = std::getenv("TRASKEL_MASTER_CHILD_FD");
  if (!fd_text) GTEST_SKIP() << "run by ControlMasterTest.AMasterEndsWithTheProgramThatStartedIt";
  SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  std::string line = std::to_string(s.Master().Master()->Value()) + " " +
                     s.Master().ControlPath() + "\n";
  ASSERT_EQ(::write(std::atoi(fd_text), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::this_thread::sleep_for(std::chrono::seconds(60));
  ::_exit(12);
}

TEST(ControlMasterTest, AMasterEndsWithTheProgramThatStartedIt) {
  REQUIRE_SSH_HOSTS();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string fd_env = "TRASKEL_MASTER_CHILD_FD=" + std::to_string(pipe_fds[1]);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(fd_env.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=ControlMasterChild.StartAndWait";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t child;
  ASSERT_EQ(::posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()), 0);
  ::close(pipe_fds[1]);
  std::string line;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(pipe_fds[0]);
  // A program killed outright runs none of its own clean-up.
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(line.empty()) << "the child started no master";
  int64_t master = std::stoll(line.substr(0, line.find(' ')));
  EXPECT_TRUE(Gone(master)) << "the master outlived the program that started it";
}

TEST(ControlMasterTest, PasswordLoginThroughTheTerminal) {
  REQUIRE_SSH_HOSTS();
  SshHosts* hosts = SshHosts::Get();
  ASSERT_TRUE(hosts->Tty());
  std::string password = hosts->Password(tests::support::kPasswordUser);
  tests::support::SessionOptions opts;
  opts.user = tests::support::kPasswordUser;
  opts.interactive = true;
  SshSession s("h1", opts);
  std::thread typist([&] {
    if (hosts->Tty()->Expect("password:", std::chrono::seconds(20))) {
      hosts->Tty()->Type(password + "\n");
    }
  });
  base::core::Error err = s.Start();
  typist.join();
  ASSERT_TRUE(err.ok()) << err.Message();
  auto who = base::proc::OutputOf(Timeout(std::chrono::seconds(20)), s.Remote(), "whoami", {});
  ASSERT_TRUE(who.ok()) << who.error().Message();
  EXPECT_EQ(NoCR(*who), std::string(tests::support::kPasswordUser) + "\n");
  EXPECT_THAT(s.Log().Joined(), ::testing::Not(HasSubstr(password)));
}

TEST(ControlMasterTest, IPv6Target) {
  REQUIRE_SSH_HOSTS();
  tests::support::SessionOptions opts;
  opts.ipv6 = true;
  SshSession s("h1", opts);
  ASSERT_TRUE(s.Start().ok());
  auto out = base::proc::OutputOf(Timeout(std::chrono::seconds(20)), s.Remote(), "sh", {"-c", "echo $SSH_CONNECTION"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_THAT(*out, HasSubstr(s.Host().ipv6));
}

}  // namespace
}  // namespace traskel::host::ssh
