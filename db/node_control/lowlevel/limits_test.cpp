/*
 * Checks how SetSystemLimits raises limits and which warnings it returns, first against fakes and
 * then against the real kernel. A fake limiter applies the hard-limit rule and records each
 * attempt, while a fake host answers sysctl and vmstat from fields that the tests change between
 * calls. The fixture starts with settings that need no warning, so a test alters just what it is
 * about. The last test forks a child that lowers its own limits, and two pipes keep that child
 * alive until the parent has read its entry under /proc.
 */
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/textcompat.h"
#include "base/proc/fake_commander_testing.h"
#include "db/node_control/lowlevel/stream_query.h"

namespace traskel::db::node_control::lowlevel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t INF = RLIM_INFINITY_VALUE;

// Limits that may be lowered but raised only up to the hard limit, as for
// a process without the right to raise them.
class FakeRlimiter final : public Rlimiter {
 public:
  base::core::Error Getrlimit(int resource, Rlimit* limit) override {
    // Listed resources fail to read but can still be set, which separates the two failure paths in
    // the code under test.
    if (failGet.count(resource)) return base::core::MakeError("getrlimit failed");
    *limit = limits[resource];
    return {};
  }
  base::core::Error Setrlimit(int resource, const Rlimit& limit) override {
    // Recorded before the permission check, so refused steps show up in tried as well.
    tried[resource].push_back(limit.Max);
    Rlimit& cur = limits[resource];
    // Only the hard limit is compared: a value equal to it passes, as 16000 does against 16000.
    if (limit.Max > cur.Max && !privileged) return base::core::MakeError("operation not permitted");
    cur = limit;
    return {};
  }
  std::map<int, Rlimit> limits;
  std::map<int, std::vector<uint64_t>> tried;
  std::set<int> failGet;
  bool privileged = false;
};

// sysctl and vmstat answered from a table; writes recorded.
struct FakeHost {
  // Raw sysctl output by key, line end included where a test wants one. Writes do not change it,
  // so a later call in the same test reads the old value again.
  std::map<std::string, std::string> values;
  bool writable = true;
  // 16 GiB, in the KiB that vmstat prints. An empty string makes vmstat fail.
  std::string memoryKiB = "16777216";
  // The lambda holds this, so field changes take effect at the next command, and the host must not
  // be moved or copied while the runner is in use.
  base::proc::FakeCommander runner{[this](const base::proc::FakeCall& c) -> base::proc::FakeReply {
    if (c.program == "vmstat") {
      if (memoryKiB.empty()) return {"", "no vmstat", 1};
      return {"  " + memoryKiB + " K total memory\n"};
    }
    // Arguments that do not start with -n are treated as a write.
    if (c.args[0] == "-n") {
      auto it = values.find(c.args[1]);
      if (it == values.end()) return {"", "unknown key", 255};
      return {it->second};
    }
    if (!writable) return {"", "permission denied", 1};
    return {};
  }};
};

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Exec = host.runner.Get();
    // Each value meets its minimum: the first exactly, 4096 against 1024, and 200000 against the
    // 167772 that follows from 16 GiB.
    for (auto& [k, v] : std::map<std::string, std::string>{
             {"vm.max_map_count", "1000000000\n"}, {"net.core.somaxconn", "4096"}, {"vm.min_free_kbytes", "200000"}}) {
      host.values[k] = v;
    }
    // With an infinite hard limit the first step, INF, is not below max and is set at once.
    r.limits[6] = {INF, INF};
    r.limits[7] = {INF, INF};
    r.limits[13] = {30, 30};
  }
  // Returns the writes since the fixture was built, not since the last call, in the order they
  // ran. Comparing rfind at position 0 with 0 is a prefix test.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& line : host.runner.CommandLines()) {
      if (line.rfind("sysctl -w", 0) == 0) out.push_back(line);
    }
    return out;
  }
  FakeRlimiter r;
  FakeHost host;
  system::Env env;
  Commands commands;
};

// Walks the process ladder through hard limits above, at and below its smallest step, and checks
// the attempts as well as the warnings.
TEST_F(LimitsTest, Ladders) {
  const std::string nproc = "The maximum number of processes the current process can create should be at least 16000. ";
  const std::string nofile = "The number of allowed open file descriptors should be at least 64000. ";
  struct Case {
    const char* name;
    Rlimit nprocLimit, nofileLimit;
    std::vector<uint64_t> nprocTried;
    Rlimit nprocAfter;
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases = {
      {"infinite", {INF, INF}, {INF, INF}, {INF}, {INF, INF}, {}},
      // 64000 lies below the hard limit: both limits stay as they are.
      {"hard 100000", {1024, 100000}, {INF, INF}, {INF, 512000, 256000, 128000}, {1024, 100000}, {}},
      {"hard 16000", {16000, 16000}, {INF, INF}, {INF, 512000, 256000, 128000, 64000, 32000, 16000}, {16000, 16000}, {}},
      {"hard 10000", {1024, 10000}, {1024, 4096}, {INF, 512000, 256000, 128000, 64000, 32000, 16000}, {1024, 10000},
       {nproc + "This system is currently configured with the limit set to 10000.",
        nofile + "This system is currently configured with the limit set to 4096."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.limits[6] = c.nprocLimit;
    r.limits[7] = c.nofileLimit;
    // The fixture is shared by the cases, so attempts left from the previous one would spoil the
    // comparison.
    r.tried.clear();
    EXPECT_EQ(commands.SetSystemLimits(base::core::Context::Background(), env, r), c.warnings);
    EXPECT_EQ(r.tried[6], c.nprocTried);
    EXPECT_EQ(r.limits[6].Cur, c.nprocAfter.Cur);
    EXPECT_EQ(r.limits[6].Max, c.nprocAfter.Max);
  }
  // Unreadable limits.
  r.limits[6] = {0, 0};
  // Hard limits of 0 refuse every step, and the failing reads then select the wording without a
  // number. The nice limit stays readable, so its warning quotes 10.
  r.limits[7] = {0, 0};
  r.limits[13] = {0, 10};
  r.failGet = {6, 7};
  EXPECT_THAT(
      commands.SetSystemLimits(base::core::Context::Background(), env, r),
      ElementsAre(nproc + "Failed to get this system's current limit.",
                  nofile + "Failed to get this system's current limit.",
                  "The NICE limit should be at least 30. This system is currently configured with the limit set "
                  "to 10."));
}

TEST_F(LimitsTest, KernelSettings) {
  auto ctx = base::core::Context::Background();
  EXPECT_THAT(commands.SetSystemLimits(ctx, env, r), IsEmpty());
  EXPECT_THAT(Writes(), IsEmpty());

  // One below the minimum is enough to cause a write, and the line end in "128\n" has to be
  // trimmed before parsing.
  host.values["vm.max_map_count"] = "999999999";
  host.values["net.core.somaxconn"] = "128\n";
  host.values["vm.min_free_kbytes"] = "1000";
  EXPECT_THAT(commands.SetSystemLimits(ctx, env, r), IsEmpty());
  EXPECT_THAT(Writes(), ElementsAre("sysctl -w vm.max_map_count=1000000000", "sysctl -w net.core.somaxconn=1024",
                                    "sysctl -w vm.min_free_kbytes=167772"));

  // Now the writes fail. The text "many" is no number, so that setting counts as unreadable and no
  // write is tried; one percent of 512 GiB exceeds the cap, so 4194304 is asked for.
  host.writable = false;
  host.memoryKiB = "536870912";  // 512 GiB
  host.values["net.core.somaxconn"] = "many";
  EXPECT_THAT(commands.SetSystemLimits(ctx, env, r),
              ElementsAre("Failed to set vm.max_map_count. To avoid memory errors, vm.max_map_count should be at least "
                          "1000000000. The current value is 999999999.",
                          "To avoid network timeouts, net.core.somaxconn should be at least 1024. Failed to get this "
                          "system's current limit.",
                          "Failed to set vm.min_free_kbytes. To avoid crashes on OOM conditions, vm.min_free_kbytes "
                          "should be at least 4194304. The current value is 1000."));
  // Without a memory total there is no minimum to compare with, and one fixed warning takes the
  // place of the third check.
  host.memoryKiB = "";
  EXPECT_THAT(commands.SetSystemLimits(ctx, env, r),
              ElementsAre(::testing::HasSubstr("vm.max_map_count"), ::testing::HasSubstr("net.core.somaxconn"),
                          "Failed to get system memory information. Skip checking vm.min_free_kbytes"));
}

// The operating system's limits are the process's own, so a child process
// of its own is the subject: it gives up the right to raise limits (as root,
// by becoming nobody), lowers its limits and runs the ladders against the
// kernel's refusals. What it read and was told comes back through a pipe;
// the kernel's own view of the child (/proc/PID/limits) is read while the
// child still runs.
TEST_F(LimitsTest, TheOperatingSystemsLimitsOfARealProcess) {
  // The child sends its findings through report; go carries no data, and its closing by the parent
  // is the signal to exit.
  int report[2], go[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    // Needed for the signal: if the child kept its own copy of the write end, its read from go
    // would never see end of file.
    close(go[1]);
    std::ostringstream out;
    // The user id goes last, because without root the groups could no longer be changed. Setting
    // the real, effective and saved ids leaves no way back to root.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
      out << "could not give up root\n";
    }
    Rlimiter& os = SystemRlimiter();
    for (auto [resource, limit] :
         std::vector<std::pair<int, Rlimit>>{{6, {1024, 10000}}, {7, {1024, 4096}}, {13, {0, 0}}}) {
      if (base::core::Error err = os.Setrlimit(resource, limit))
        out << "lowering " << resource << ": " << err.Message() << "\n";
    }
    for (int resource : {6, 7, 13}) {
      Rlimit got;
      base::core::Error err = os.Getrlimit(resource, &got);
      out << "read " << resource << ": "
          << (err ? err.Message() : std::to_string(got.Cur) + " " + std::to_string(got.Max)) << "\n";
    }
    // The commands in env are still the fake host's, so only the process limits are real here and
    // the kernel settings add no warnings.
    for (const std::string& warning : commands.SetSystemLimits(base::core::Context::Background(), env, os)) {
      out << "warning: " << warning << "\n";
    }
    // Raising the soft limit up to the hard one needs no privilege; going past it does, and the
    // kernel answers EPERM.
    base::core::Error up_to_hard = os.Setrlimit(7, {4096, 4096});
    base::core::Error past_hard = os.Setrlimit(7, {8192, 8192});
    out << "soft to hard: " << (up_to_hard ? up_to_hard.Message() : "ok") << "\n";
    out << "past hard: " << (past_hard ? past_hard.Message() : "ok") << "\n";
    // The marker lets the parent stop reading although the child is still running.
    std::string text = out.str() + "END\n";
    bool written = write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(report[1]);
    char byte;
    (void)!read(go[0], &byte, 1);  // until the parent has looked
    // Leaves without running the test framework's cleanup or flushing buffers copied from the
    // parent.
    _exit(written ? 0 : 1);
  }
  // Once the parent's copy is closed, a child that dies early causes end of file, and the loop
  // below ends without the marker.
  close(report[1]);
  close(go[0]);
  std::string got;
  char buf[4096];
  for (ssize_t n; got.find("END\n") == std::string::npos && (n = read(report[0], buf, sizeof buf)) > 0;)
    got.append(buf, n);
  close(report[0]);
  // Has to be read before go is closed, since the entry describes the child only while it runs.
  std::ifstream proc_limits("/proc/" + std::to_string(child) + "/limits");
  std::map<std::string, std::vector<std::string>> kernel;
  for (std::string line; std::getline(proc_limits, line);) {
    for (const char* name : {"Max processes", "Max open files", "Max nice priority"}) {
      if (line.rfind(name, 0) != 0) continue;
      std::istringstream fields(line.substr(std::string(name).size()));
      for (std::string field; fields >> field;) kernel[name].push_back(field);
    }
  }
  // Must come before waitpid: the child waits for this close, and the two would otherwise wait for
  // each other.
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(got,
            "read 6: 1024 10000\n"
            "read 7: 1024 4096\n"
            "read 13: 0 0\n"
            "warning: The maximum number of processes the current process can create should be at least 16000. This "
            "system is currently configured with the limit set to 10000.\n"
            "warning: The number of allowed open file descriptors should be at least 64000. This system is currently "
            "configured with the limit set to 4096.\n"
            "warning: The NICE limit should be at least 30. This system is currently configured with the limit set to "
            "0.\n"
            "soft to hard: ok\n"
            "past hard: " +
                base::core::ErrnoText(EPERM) +
                "\n"
                "END\n");
  EXPECT_THAT(kernel["Max processes"], ElementsAre("1024", "10000", "processes"));
  // The soft limit is 4096, not 1024, because the child raised it to the hard limit after the
  // ladders had run.
  EXPECT_THAT(kernel["Max open files"], ElementsAre("4096", "4096", "files"));
  // The nice line has no unit column, hence two fields rather than three.
  EXPECT_THAT(kernel["Max nice priority"], ElementsAre("0", "0"));
}

}  // namespace
}  // namespace traskel::db::node_control::lowlevel
