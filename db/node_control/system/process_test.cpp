/*
 * Checks the process layer against real files, real child processes and the fake server program.
 * The file tests share a fixture that lays out a .cnf with a data directory beside it. The signal
 * and status tests fork sleeping python children, whose command lines carry the words to be looked
 * for, and must reap them with waitpid. The version and validation test steers the fake server by
 * rewriting its fake.json or .cnf between calls. The polling test uses connect functions that
 * fail, once by transport and once by a refused login.
 */
#include "db/node_control/system/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/proc/exec.h"
#include "db/dravik/connection.h"
#include "db/dravik/errors.h"
#include "tests/support/fake_dravikd.h"
#include "tests/support/temp_dir.h"

namespace traskel::db::node_control::system {
namespace {

using dravik::ProcessState;
using ::testing::HasSubstr;
using tests::support::FakeDravikdHost;

class NodeFileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `datadir` is relative, and the tests expect it to resolve against the .cnf's directory. The
    // extra slash before the pidfile path must vanish too, as IDAndPidFiles compares with the
    // plain path.
    FakeDravikdHost::WriteFile(cnfPath, "[server]\ndatadir = d\npid_file = /" + dir.path() + "/srv.pid\n");
    std::filesystem::create_directories(dir.path() + "/d");
  }
  // Declared before cnfPath, whose initializer calls dir.path(); members are initialized in order
  // of declaration.
  tests::support::TempDir dir;
  std::string cnfPath = dir.path() + "/dravik.cnf";
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
};

TEST_F(NodeFileReadTest, Roles) {
  struct Case {
    const char* content;
    std::optional<dravik::Role> role;
    // Compared only when `role` is empty.
    const char* error;
  };
  std::vector<Case> cases = {
      {"LEAF", dravik::Role::Leaf, ""},
      {" MASTER_AGGREGATOR\n", dravik::Role::Master, ""},
      {"AGGREGATOR", dravik::Role::Aggregator, ""},
      {"UNKNOWN", dravik::Role::Unknown, ""},
      {"leaf", std::nullopt, "Unrecognized role leaf string in dravik_role file"},
  };
  for (const Case& c : cases) {
    FakeDravikdHost::WriteFile(dir.path() + "/d/dravik_role", c.content);
    auto role = DravikRole(*fs, cnfPath);
    if (c.role) {
      EXPECT_EQ(*role, *c.role) << c.content;
    } else {
      EXPECT_EQ(role.error().Message(), c.error);
    }
  }
  // A missing role file is an error as well, not Role::Unknown.
  std::filesystem::remove(dir.path() + "/d/dravik_role");
  EXPECT_FALSE(DravikRole(*fs, cnfPath).ok());
}

TEST_F(NodeFileReadTest, IDAndPidFiles) {
  // Runs before the ID file is written, to get the message for a missing one.
  EXPECT_EQ(DravikID(*fs, cnfPath).error().Message(), "dravik_id file not found at " + dir.path() + "/d/dravik_id");
  FakeDravikdHost::WriteFile(dir.path() + "/d/dravik_id", "  ABC123\n");
  EXPECT_EQ(*DravikID(*fs, cnfPath), "ABC123");
  EXPECT_EQ(*GetDravikPidfilePath(*fs, cnfPath), dir.path() + "/srv.pid");
  FakeDravikdHost::WriteFile(dir.path() + "/srv.pid", "1234 \n");
  EXPECT_EQ(*LoadDravikPidfile(*fs, cnfPath), 1234);
  // Trailing blanks are accepted above, but trailing letters must fail the whole number, not yield
  // 12.
  FakeDravikdHost::WriteFile(dir.path() + "/srv.pid", "12a");
  EXPECT_FALSE(LoadDravikPidfile(*fs, cnfPath).ok());
}

// A child that runs `python3 -c <sleep> <args>` until killed.
pid_t Sleeper(std::vector<std::string> args) {
  // Python hands the words after the script to the script, which ignores them. They still show in
  // /proc/<pid>/cmdline, and the script's own text supplies the "time.sleep" that Status looks
  // for.
  std::vector<std::string> argv{"/usr/bin/python3", "-c", "import time; time.sleep(60)"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> c;
    // These pointers go into argv's strings, so argv must not change before execv.
    for (auto& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    execv("/usr/bin/python3", c.data());
    // _exit skips the exit handlers and buffers copied from the test process, which exit() would
    // run and flush a second time.
    _exit(127);
  }
  // Wait until exec has replaced the forked copy.
  for (int i = 0; i < 200; ++i) {
    // Until exec, the child still shows the test program's command line, which lacks "time.sleep".
    // The wait lasts about two seconds at most (200 times 10 ms), and the pid is returned either
    // way.
    if (Status(pid, "time.sleep") == ProcessState::Running) break;
    usleep(10000);
  }
  return pid;
}

TEST(ProcessTest, StatusAndAutoRestart) {
  pid_t pid = Sleeper({"--user", "1000", "--auto-restart", "stagedenable"});
  EXPECT_EQ(Status(pid, "time.sleep"), ProcessState::Running);
  EXPECT_EQ(Status(pid, "dravikd_safe"), ProcessState::Stopped);
  EXPECT_EQ(*AutoRestartFlag(pid), dravik::AutoRestart::StagedEnable);
  pid_t plain = Sleeper({"--user", "1000"});
  EXPECT_EQ(*AutoRestartFlag(plain), dravik::AutoRestart::Unspecified);
  // Covers the "=" spelling and, with it, a value that the flag parser rejects.
  pid_t bad = Sleeper({"--auto-restart=sometimes"});
  EXPECT_FALSE(AutoRestartFlag(bad).ok());
  for (pid_t p : {plain, bad}) {
    EXPECT_FALSE(Kill(p));
    waitpid(p, nullptr, 0);
  }

  // A zombie is not running (once the signal has ended the process, which
  // is not reaped yet); neither is a pid that names a thread.
  ASSERT_FALSE(Stop(pid));
  // SIGTERM takes effect some time after Stop returns, so the state is polled, for about ten
  // seconds at most.
  for (int i = 0; i < 1000 && Status(pid, "time.sleep") != ProcessState::Stopped; ++i) usleep(10000);
  EXPECT_EQ(Status(pid, "time.sleep"), ProcessState::Stopped);
  waitpid(pid, nullptr, 0);
  // The child is reaped by now, so its /proc entry is gone; an empty substring would match it if
  // it were still alive.
  EXPECT_EQ(Status(pid, ""), ProcessState::Stopped);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    // Publishes the kernel's thread ID; the main thread waits until it is no longer 0.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) usleep(1000);
  });
  while (tid == 0) usleep(1000);
  EXPECT_EQ(Status(getpid(), ""), ProcessState::Running);
  // With an empty substring the command line cannot be the reason for Stopped, so this rests on
  // the Tgid check. The thread has to stay alive until then, which is why `done` is set only
  // afterwards.
  EXPECT_EQ(Status(tid, ""), ProcessState::Stopped);
  done = true;
  t.join();
  // The pid was reaped above, so kill() finds no process and reports ESRCH.
  EXPECT_EQ(Kill(pid).Message(), "os: process already finished");
}

TEST(ProcessTest, StopOfAnotherUsersProcessNamesItsUids) {
  int64_t uid = 0, gid = 0;
  if (!FakeDravikdHost::DravikUser(&uid, &gid)) GTEST_SKIP() << "needs root and the dravik user";
  pid_t target = Sleeper({});
  // Asked by the dravik user, SIGTERM to root's process is refused.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // Giving up root cannot be undone, so a child does it and the test process keeps its rights for
  // the final Kill.
  pid_t asker = fork();
  if (asker == 0) {
    close(pipefd[0]);
    // The group goes first: once the uid is no longer root's, setgid would be refused.
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    // The message travels back through the pipe, since the child's memory is its own and an
    // expectation failing there would not reach the parent.
    std::string msg = Stop(target).Message();
    (void)!write(pipefd[1], msg.data(), msg.size());
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or read() would never report the end of the
  // data.
  close(pipefd[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) msg.append(buf, n);
  close(pipefd[0]);
  waitpid(asker, nullptr, 0);
  EXPECT_THAT(msg, HasSubstr("failed to signal process (real uid=0, effective uid=0, saved uid=0, fs uid=0), we are uid=" +
                             std::to_string(uid) + "(dravik)"));
  EXPECT_THAT(msg, HasSubstr("operation not permitted"));
  EXPECT_FALSE(Kill(target));
  waitpid(target, nullptr, 0);
}

TEST(ProcessTest, VersionAndValidation) {
  FakeDravikdHost host;
  auto fs = base::fs::NewOsFs();
  auto exec = base::proc::NewCommander({base::proc::Execer});
  std::string base = host.Dir() + "/n";
  std::filesystem::create_directories(base + "/data");
  // Names no datadir, so the default must be "data" beside the .cnf, where fake.json is put and
  // dravik_id is looked for.
  FakeDravikdHost::WriteFile(base + "/dravik.cnf", "[server]\nport = 1\n");
  base::fs::UserInfo me = base::fs::GetCurrentUserInfo();
  auto ctx = base::core::Context::Background();
  struct Case {
    const char* version;
    const char* want;
  };
  for (Case c : {Case{"7.3.2", "7.3.2"}, Case{"7.3.2-rc1", "7.3.2-rc1"}}) {
    FakeDravikdHost::WriteFile(base + "/data/fake.json", std::string(R"({"version": ")") + c.version + "\"}");
    EXPECT_EQ(*Version(ctx, exec, &me, host.Root() + "/dravikd", base + "/dravik.cnf"), c.want);
  }
  // Asking for the version has a side effect: the server program writes the node ID file.
  EXPECT_TRUE(fs->Stat(base + "/data/dravik_id").ok());
  FakeDravikdHost::WriteFile(base + "/data/fake.json", R"({"version": "seven"})");
  EXPECT_THAT(Version(ctx, exec, &me, host.Root() + "/dravikd", base + "/dravik.cnf").error().Message(),
              HasSubstr("Cannot identify version in output string: dravikd Ver seven compatible with"));
  FakeDravikdHost::WriteFile(base + "/data/fake.json", R"({"version_fail": true})");
  EXPECT_THAT(Version(ctx, exec, &me, host.Root() + "/dravikd", base + "/dravik.cnf").error().Message(),
              HasSubstr("dravikd --version failed: cannot read the version"));
  EXPECT_EQ(Version(ctx, exec, nullptr, host.Root() + "/dravikd", base + "/dravik.cnf").error().Message(),
            "Violated invariant: user must not be nil");

  std::vector<std::string> args{"--defaults-file", base + "/dravik.cnf"};
  EXPECT_FALSE(ValidateConfig(ctx, exec, host.Root() + "/dravikd", args));
  // ValidateConfig adds "--help" to its own copy, so the caller's two words remain two.
  EXPECT_EQ(args.size(), 2u);
  FakeDravikdHost::WriteFile(base + "/dravik.cnf", "[server]\nmax_connections = invalid-value\n");
  EXPECT_THAT(ValidateConfig(ctx, exec, host.Root() + "/dravikd", args).Message(),
              HasSubstr("config values failed to validate: unknown value 'invalid-value' for variable 'max_connections'"));
}

TEST(ProcessTest, PollForConnection) {
  int port = FakeDravikdHost::FreePort();
  // Nothing is expected to listen on the free port, so each attempt fails in transport and the
  // poll carries on.
  dravik::ConnectableNode nothing({.Host = "127.0.0.1", .Port = port, .User = "root"}, nullptr);
  int attempts = 0;
  auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), std::chrono::milliseconds(400));
  auto conn = PollForConnection(
      ctx, nullptr,
      [&](const base::core::ContextPtr& c) {
        ++attempts;
        return nothing.Connect(c);
      },
      std::chrono::milliseconds(50));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "context deadline exceeded");
  // 400 ms at 50 ms intervals leaves room for about seven attempts; asking for three allows for a
  // slow machine.
  EXPECT_GE(attempts, 3);
  cancel();

  // A refused login ends the poll at once.
  attempts = 0;
  auto refuse = [&](const base::core::ContextPtr&) -> base::core::Result<std::shared_ptr<dravik::Queryable>> {
    ++attempts;
    return base::core::Make<dravik::MySQLError>(1045, "28000", "Access denied");
  };
  // The background context sets no deadline, so only the refused login can end this poll.
  conn = PollForConnection(base::core::Context::Background(), nullptr, refuse, std::chrono::milliseconds(10));
  EXPECT_EQ(conn.error().Message(), "Error 1045: Access denied");
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace traskel::db::node_control::system
