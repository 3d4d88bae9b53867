#include "base/proc/exec.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/stream.h"
#include "tests/support/temp_dir.h"
#include "tests/support/within.h"

namespace traskel::base::proc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

core::ContextPtr Bg() { return core::Context::Background(); }

struct Collected {
  RunResult result;
  std::string out;
  std::string err;
};

// Runs `program args` with both streams collected.
Collected RunCollect(Cmd& cmd) {
  auto out = std::make_shared<core::StringWriter>();
  auto err = std::make_shared<core::StringWriter>();
  cmd.SetStdout(out);
  cmd.SetStderr(err);
  RunResult r = cmd.Run();
  return Collected{r, out->str(), err->str()};
}

Collected Sh(const std::string& script) {
  ExecCmd cmd(Bg(), "sh", {"-c", script});
  return RunCollect(cmd);
}

TEST(ExecCmdTest, ExitCodesAndErrors) {
  struct Case {
    std::string script;
    ExitCode code;
    std::string error_start;
    std::string error_end;
  };
  const Case cases[] = {
      {"exit 0", 0, "", ""},
      {"exit 3", 3, "error running command: `", "exit status 3"},
      {"kill -TERM $$", -1, "error running command: `", "signal: terminated"},
      {"kill -KILL $$", -1, "error running command: `", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Collected o = Sh(c.script);
    EXPECT_EQ(o.result.code, c.code);
    if (c.error_start.empty()) {
      EXPECT_TRUE(o.result.ok()) << o.result.err.Message();
      continue;
    }
    ASSERT_FALSE(o.result.ok());
    EXPECT_THAT(o.result.err.Message(), StartsWith(c.error_start));
    EXPECT_THAT(o.result.err.Message(), ::testing::EndsWith(c.error_end));
    const ExitError* exit = o.result.err.As<ExitError>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->ExitStatus(), c.code);
  }
}

TEST(ExecCmdTest, StartFailures) {
  {
    ExecCmd cmd(Bg(), "traskel-no-such-program", {"x"});
    RunResult r = cmd.Run();
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.err.Message(),
              "failed to start command: `traskel-no-such-program x`: exec: "
              "\"traskel-no-such-program\": executable file not found in $PATH");
    EXPECT_EQ(cmd.Info().program, "traskel-no-such-program");
  }
  {
    ExecCmd cmd(Bg(), "/no/such/program", {});
    RunResult r = cmd.Run();
    EXPECT_EQ(r.code, -1);
    EXPECT_THAT(r.err.Message(), StartsWith("failed to start command: `/no/such/program"));
    EXPECT_THAT(r.err.Message(), HasSubstr("fork/exec /no/such/program: no such file or directory"));
  }
  {
    ExecCmd cmd(Bg(), "true", {});
    RunResult r = cmd.Wait();
    EXPECT_EQ(r.code, -1);
    EXPECT_THAT(r.err.Message(), HasSubstr("not started"));
  }
}

TEST(ExecCmdTest, InfoReportsTheLookedUpPath) {
  ExecCmd cmd(Bg(), "sh", {"-c", "x"});
  CmdInfo info = cmd.Info();
  EXPECT_EQ(info.program.front(), '/');
  EXPECT_THAT(info.program, ::testing::EndsWith("/sh"));
  EXPECT_EQ(info.args, (std::vector<std::string>{"-c", "x"}));
}

// A command given another program afterwards (sudo put in front of it)
// finds that program on PATH as a new command does, and runs it; a name
// that PATH lacks fails at the start, naming it.
TEST(ExecCmdTest, AProgramSetAfterwardsIsLookedUpOnPath) {
  ExecCmd cmd(Bg(), "/bin/false", {});
  cmd.SetInfo("sh", {"-c", "exit 3"});
  EXPECT_THAT(cmd.Info().program, ::testing::EndsWith("/sh"));
  EXPECT_EQ(cmd.Info().args, (std::vector<std::string>{"-c", "exit 3"}));
  RunResult r = cmd.Run();
  EXPECT_EQ(r.code, 3) << r.err.Message();

  ExecCmd missing(Bg(), "sh", {});
  missing.SetInfo("traskel-no-such-program", {});
  RunResult failed = missing.Run();
  EXPECT_THAT(failed.err.Message(), HasSubstr("traskel-no-such-program"));
  EXPECT_NE(failed.code, 0);
}

TEST(ExecCmdTest, AddedEnvironmentWinsOverInherited) {
  setenv("TRASKEL_TEST_A", "0", 1);
  ExecCmd cmd(Bg(), "sh", {"-c", "printf %s \"$TRASKEL_TEST_A/$TRASKEL_TEST_B\""});
  cmd.SetEnv("TRASKEL_TEST_A", "1");
  cmd.SetEnv("TRASKEL_TEST_B", "x=y");
  Collected o = RunCollect(cmd);
  unsetenv("TRASKEL_TEST_A");
  ASSERT_TRUE(o.result.ok()) << o.result.err.Message();
  EXPECT_EQ(o.out, "1/x=y");
  EXPECT_EQ(cmd.Env(), (std::vector<std::string>{"TRASKEL_TEST_A=1", "TRASKEL_TEST_B=x=y"}));
}

// Every secret the programs read from their environment stays out of the
// children (a ps of the child's environment, a program that logs it): only
// one added on purpose, or the printenv through which the program reads
// that one variable, sees it. Other variables are inherited as they are.
TEST(ExecCmdTest, NoSecretVariableIsInherited) {
  const std::vector<std::string> secrets = {
      "DRAVIK_PASSWORD",   "EXPORTER_PASSWORD",     "LDAP_BIND_CREDENTIALS",
      "AZURE_STORAGE_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY",
      "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN",    "AWS_CONTAINER_AUTHORIZATION_TOKEN"};
  for (const std::string& name : secrets) setenv(name.c_str(), ("v-" + name).c_str(), 1);
  setenv("AWS_PROFILE", "kept", 1);
  ExecCmd env(Bg(), "env", {});
  Collected all = RunCollect(env);
  ExecCmd reader(Bg(), "printenv", {"LDAP_BIND_CREDENTIALS"});
  Collected read = RunCollect(reader);
  ExecCmd other_reader(Bg(), "printenv", {"AZURE_STORAGE_KEY", "LDAP_BIND_CREDENTIALS"});
  Collected other = RunCollect(other_reader);
  for (const std::string& name : secrets) unsetenv(name.c_str());
  unsetenv("AWS_PROFILE");
  ASSERT_TRUE(all.result.ok()) << all.result.err.Message();
  for (const std::string& name : secrets) {
    EXPECT_THAT(all.out, Not(HasSubstr("v-" + name))) << name;
    EXPECT_TRUE(IsSecretVariable(name)) << name;
  }
  EXPECT_THAT(all.out, HasSubstr("AWS_PROFILE=kept\n"));
  EXPECT_FALSE(IsSecretVariable("AWS_PROFILE"));
  EXPECT_EQ(read.out, "v-LDAP_BIND_CREDENTIALS\n");
  EXPECT_EQ(other.out, "") << "a printenv of several names reads no secret";
}

TEST(ExecCmdTest, ThePasswordVariableIsNotInherited) {
  setenv("DRAVIK_PASSWORD", "s3cret", 1);
  ExecCmd inherited(Bg(), "sh", {"-c", "printf %s \"${DRAVIK_PASSWORD-unset}\""});
  Collected o = RunCollect(inherited);
  ExecCmd added(Bg(), "sh", {"-c", "printf %s \"${DRAVIK_PASSWORD-unset}\""});
  added.SetEnv("DRAVIK_PASSWORD", "sent");
  Collected sent = RunCollect(added);
  unsetenv("DRAVIK_PASSWORD");
  EXPECT_EQ(o.out, "unset");
  EXPECT_EQ(sent.out, "sent") << "a command that sends it on purpose still can";
}

TEST(ExecCmdTest, StreamsAreByteExact) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  ExecCmd cmd(Bg(), "cat", {});
  cmd.SetStdin(std::make_shared<core::StringReader>(data));
  Collected o = RunCollect(cmd);
  ASSERT_TRUE(o.result.ok()) << o.result.err.Message();
  EXPECT_TRUE(o.out == data) << "sizes " << o.out.size() << " " << data.size();
  EXPECT_EQ(o.err, "");
}

TEST(ExecCmdTest, ChildThatStopsReadingItsInputLeavesTheProgramAlone) {
  // Writing into a pipe nobody reads raises SIGPIPE, which would end the
  // program.
  ExecCmd cmd(Bg(), "sh", {"-c", "exit 0"});
  cmd.SetStdin(std::make_shared<core::StringReader>(std::string(8 << 20, 'x')));
  RunResult r = cmd.Run();
  EXPECT_TRUE(r.ok()) << r.err.Message();
}

TEST(ExecCmdTest, SameWriterForBothStreamsMergesThem) {
  ExecCmd cmd(Bg(), "sh", {"-c", "echo out; echo err >&2; echo out2"});
  auto both = std::make_shared<core::StringWriter>();
  cmd.SetStdout(both);
  cmd.SetStderr(both);
  RunResult r = cmd.Run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(both->str(), "out\nerr\nout2\n");
}

TEST(ExecCmdTest, UnsetStreamsAreTheNullDevice) {
  ExecCmd cmd(Bg(), "sh", {"-c", "cat; echo gone; echo gone >&2"});
  RunResult r = cmd.Run();  // stdin empty, output dropped
  EXPECT_TRUE(r.ok()) << r.err.Message();
}

TEST(ExecCmdTest, FailingWriterDoesNotBlockTheChild) {
  class FailingWriter : public core::Writer {
   public:
    core::Error Write(std::string_view) override { return core::MakeError("disk full"); }
  };
  ExecCmd cmd(Bg(), "head", {"-c", "5000000", "/dev/zero"});
  cmd.SetStdout(std::make_shared<FailingWriter>());
  RunResult r = cmd.Run();
  EXPECT_EQ(r.code, -1);
  EXPECT_THAT(r.err.Message(), HasSubstr("disk full"));
}

TEST(ExecCmdTest, ContextEndKillsTheProcess) {
  auto [ctx, cancel] = core::WithTimeout(Bg(), std::chrono::milliseconds(150));
  ExecCmd cmd(ctx, "sleep", {"30"});
  // Unkilled, the command would run its 30s.
  RunResult r = tests::support::Within(std::chrono::seconds(20), "a `sleep 30` whose context ends after 150ms",
                                       [&] { return cmd.Run(); });
  EXPECT_EQ(r.code, -1);
  EXPECT_THAT(r.err.Message(), HasSubstr("signal: killed"));
  cancel();

  // A context that has ended already starts nothing.
  ExecCmd late(ctx, "true", {});
  RunResult r2 = late.Run();
  EXPECT_EQ(r2.code, -1);
  EXPECT_THAT(r2.err.Message(), StartsWith("failed to start command: `"));
  EXPECT_THAT(r2.err.Message(), ::testing::EndsWith("context deadline exceeded"));
}

TEST(ExecCmdTest, CancelledCommandWithGrandchildHoldingThePipeEnds) {
  auto [ctx, cancel] = core::WithTimeout(Bg(), std::chrono::milliseconds(150));
  // The grandchild outlives the test's bound: a run that waited for the
  // end of its output would not end within it.
  ExecCmd cmd(ctx, "sh", {"-c", "sleep 30 2>/dev/null & sleep 30"});
  auto out = std::make_shared<core::StringWriter>();
  cmd.SetStdout(out);
  RunResult r = tests::support::Within(
      std::chrono::seconds(20), "a cancelled command whose grandchild holds its output", [&] { return cmd.Run(); });
  EXPECT_EQ(r.code, -1);
  cancel();
}

// A command that ends by itself but leaves a process holding its output
// (a daemon that kept standard output) is not waited for with it: what the
// command wrote is kept and the run fails with a clear error.
TEST(ExecCmdTest, EndedCommandWithAProcessStillHoldingItsOutputEnds) {
  ExecCmd cmd(Bg(), "sh", {"-c", "echo started; sleep 30 &"});
  auto out = std::make_shared<core::StringWriter>();
  cmd.SetStdout(out);
  RunResult r = tests::support::Within(
      std::chrono::seconds(20), "a command that ended, its child still holding its output", [&] { return cmd.Run(); });
  EXPECT_EQ(out->str(), "started\n");
  EXPECT_EQ(r.code, -1);
  EXPECT_THAT(r.err.Message(), ::testing::EndsWith("the command ended, but a process it started still "
                                                   "held its output open after 3s; what came later "
                                                   "was not read"));
}

// A writer that holds up its first write until the process writing it has
// ended and been reaped, and a moment more: the copy is then still busy
// when the grace after the end of the process (made short here) is over.
class WriterBehindTheGrace final : public core::Writer {
 public:
  void Follow(pid_t pid) { pid_ = pid; }
  core::Error Write(std::string_view data) override {
    if (!held_) {
      held_ = true;
      for (int i = 0; i < 3000 && !(kill(pid_, 0) < 0 && errno == ESRCH); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return all_.Write(data);
  }
  std::string str() const { return all_.str(); }

 private:
  std::atomic<pid_t> pid_{0};
  bool held_ = false;
  core::StringWriter all_;
};

class ShortOutputGrace {
 public:
  ShortOutputGrace() : former_(SetExitedOutputGraceForTesting(std::chrono::milliseconds(0))) {}
  ~ShortOutputGrace() { SetExitedOutputGraceForTesting(former_); }

 private:
  std::chrono::milliseconds former_;
};

// A copy that has not caught up when the grace is over (a busy machine, a
// slow writer) is waited for while its pipe is at its end or has data in it:
// only a pipe held open in silence by a process left running is cut, and
// then after all that was in it has been read.
TEST(ExecCmdTest, OutputIsCutOnlyWhenAProcessLeftRunningHoldsThePipeInSilence) {
  ShortOutputGrace short_grace;
  struct Case {
    std::string script;
    size_t out_size;
    bool cut;
  };
  const Case cases[] = {
      {"echo ended", 6, false},
      // Nearly a pipe's worth, still in the pipe when the grace is over.
      {"head -c 60000 /dev/zero", 60000, false},
      {"head -c 60000 /dev/zero; exec >/dev/null 2>&1; sleep 30 &", 60000, false},
      {"head -c 60000 /dev/zero; sleep 30 &", 60000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ExecCmd cmd(Bg(), "sh", {"-c", c.script});
    auto out = std::make_shared<WriterBehindTheGrace>();
    cmd.SetStdout(out);
    core::Result<Pid> pid = cmd.Start();
    ASSERT_TRUE(pid.ok()) << pid.error().Message();
    out->Follow(static_cast<pid_t>(pid->Value()));
    RunResult r = cmd.Wait();
    EXPECT_EQ(out->str().size(), c.out_size);
    if (c.cut) {
      EXPECT_EQ(r.code, -1);
      EXPECT_THAT(r.err.Message(), ::testing::EndsWith("the command ended, but a process it started "
                                                       "still held its output open after 0s; what "
                                                       "came later was not read"));
    } else {
      EXPECT_TRUE(r.ok()) << r.err.Message();
    }
  }
}

TEST(ExecCmdTest, ExtraFilesBecomeDescriptorsThreeAndUp) {
  int p1[2], p2[2];
  ASSERT_EQ(pipe(p1), 0);
  ASSERT_EQ(pipe(p2), 0);
  ExecCmd cmd(Bg(), "sh", {"-c", "echo three >&3; echo four >&4"});
  cmd.SetExtraFiles({p1[1], p2[1]});
  RunResult r = cmd.Run();
  close(p1[1]);
  close(p2[1]);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  char buf[32];
  ssize_t n = read(p1[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "three\n");
  n = read(p2[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "four\n");
  close(p1[0]);
  close(p2[0]);
}

TEST(ExecCmdTest, OtherDescriptorsDoNotLeakIntoTheChild) {
  int null_fd = open("/dev/null", O_RDONLY);
  int fd = fcntl(null_fd, F_DUPFD, 100);  // inheritable on purpose
  close(null_fd);
  ASSERT_GE(fd, 100);
  Collected o = Sh("ls /proc/self/fd");
  close(fd);
  ASSERT_TRUE(o.result.ok());
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr(std::to_string(fd) + "\n")));
}

TEST(ExecCmdTest, DaemonizeStartsANewSession) {
  ExecCmd cmd(Bg(), "sh", {"-c", "echo $$; cut -d' ' -f6 /proc/$$/stat"});
  cmd.SetDaemonize();
  Collected o = RunCollect(cmd);
  ASSERT_TRUE(o.result.ok());
  auto nl = o.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(o.out.substr(0, nl + 1), o.out.substr(nl + 1));  // session ID = own PID
}

TEST(ExecCmdTest, DeathSignalIsSetAndSurvivesTheStartingThread) {
  ExecCmd probe(Bg(), "/usr/bin/python3",
                {"-c",
                 "import ctypes; s=ctypes.c_int(); "
                 "ctypes.CDLL(None).prctl(2, ctypes.byref(s)); print(s.value)"});
  probe.SetDeathSignal(SIGTERM);
  Collected o = RunCollect(probe);
  ASSERT_TRUE(o.result.ok()) << o.result.err.Message() << o.err;
  EXPECT_EQ(o.out, std::to_string(SIGTERM) + "\n");

  // The signal belongs to the process's life, not to the thread that
  // started the child.
  std::unique_ptr<ExecCmd> sleeper;
  pid_t pid = -1;
  std::thread([&] {
    sleeper = std::make_unique<ExecCmd>(Bg(), "sleep", std::vector<std::string>{"30"});
    sleeper->SetDeathSignal(SIGKILL);
    auto started = sleeper->Start();
    ASSERT_TRUE(started.ok());
    pid = static_cast<pid_t>(started->Value());
  }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the child was killed with its thread";
  kill(pid, SIGKILL);
  RunResult r = sleeper->Wait();
  EXPECT_EQ(r.code, -1);
}

TEST(ExecCmdTest, CredentialsAsRootGiveTheTargetUsersOwnGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(std::system((tests::support::SourceDir() + "/tests/world/setup-users").c_str()), 0);
  passwd* pw = getpwnam("trlogin");
  ASSERT_NE(pw, nullptr);
  group* g1 = getgrnam("trgroup1");
  group* g2 = getgrnam("trgroup2");
  ASSERT_NE(g1, nullptr);
  ASSERT_NE(g2, nullptr);

  ExecCmd cmd(Bg(), "sh", {"-c", "id -u; id -g; id -G"});
  cmd.SetCredential(pw->pw_uid, pw->pw_gid);
  Collected o = RunCollect(cmd);
  ASSERT_TRUE(o.result.ok()) << o.result.err.Message() << o.err;
  std::vector<std::string> lines;
  std::string line;
  for (char c : o.out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  ASSERT_EQ(lines.size(), 3u) << o.out;
  EXPECT_EQ(lines[0], std::to_string(pw->pw_uid));
  EXPECT_EQ(lines[1], std::to_string(pw->pw_gid));
  EXPECT_THAT(lines[2], HasSubstr(std::to_string(g1->gr_gid)));
  EXPECT_THAT(lines[2], HasSubstr(std::to_string(g2->gr_gid)));
  // None of root's groups stay with the child.
  EXPECT_THAT(" " + lines[2] + " ", ::testing::Not(HasSubstr(" 0 ")));

  // A user ID without an account gets just the group ID given.
  ExecCmd anon(Bg(), "id", {"-G"});
  anon.SetCredential(4000123, 4000123);
  Collected a = RunCollect(anon);
  ASSERT_TRUE(a.result.ok()) << a.result.err.Message();
  EXPECT_EQ(a.out, "4000123\n");
}

}  // namespace
}  // namespace traskel::base::proc
