// The host checks over a collect-local archive of this machine, compared
// with what the test reads from /proc, /sys and the usual tools itself.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/core/json.h"
#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/checker_testing.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/driver/archive_testing.h"
#include "ops/report/driver/reader.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace testing;
using driver::testing::Shell;

std::string Program() {
  const char* bin = std::getenv("TRASKEL_BINARY_DIR");
  std::filesystem::path build =
      bin ? std::filesystem::path(bin)
          : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
  return (build / "programs" / "plenk-report").string();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint64_t ReadNumber(const std::string& path) { return std::stoull(ReadText(path)); }

class MachineTest : public ::testing::Test {
 protected:
  // The archive of this machine, made once for the suite. Every case fails
  // without it: a collect-local that fails here is a fault of the program.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(Program())) {
      problem_ = "program not built: " + Program();
      return;
    }
    dir_ = new tests::support::TempDir();
    auto ran =
        driver::testing::Shell("cd " + dir_->path() + " && " + Program() +
                               " collect-local --only proc,sysctl,free,df,numactl,transparentHugepage,ps,osRelease "
                               "-o m.tar.gz");
    if (ran.status != 0) {
      problem_ = "collect-local failed (status " + std::to_string(ran.status) + "):\n" + ran.out;
      return;
    }
    fs_ = base::fs::NewOsFs().release();
    if (auto err = driver::UnpackReport(*fs_, dir_->path() + "/m.tar.gz", dir_->path() + "/out")) {
      problem_ = "the archive of collect-local does not unpack: " + err.Message();
      return;
    }
    reader_ = driver::NewReportReader(*fs_, dir_->path() + "/out").Reader.release();
  }
  static void TearDownTestSuite() {
    delete reader_;
    delete fs_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(reader_, nullptr) << "no collect-local archive of this machine: " << problem_; }
  static Want Run(const std::string& id) { return Got(Index().at(id)->Check(*reader_)); }

  static tests::support::TempDir* dir_;
  static base::fs::Fs* fs_;
  static driver::ReportReader* reader_;
  static std::string problem_;
};
tests::support::TempDir* MachineTest::dir_ = nullptr;
base::fs::Fs* MachineTest::fs_ = nullptr;
driver::ReportReader* MachineTest::reader_ = nullptr;
std::string MachineTest::problem_;

TEST_F(MachineTest, KernelSettings) {
  const std::string host = "localhost";
  const std::string vm_doc = Doc("/dravik-report-redir/configure-linux-vm-settings");
  uint64_t map_count = ReadNumber("/proc/sys/vm/max_map_count");
  Want want_map;
  if (map_count < 1000000000) {
    want_map = {{Status::Failure, "vm.max_map_count = " + std::to_string(map_count) + " too low on localhost"},
                {Status::Note, vm_doc}};
  }
  EXPECT_EQ(Run("maxMapCount"), want_map);

  std::smatch m;
  std::string meminfo = ReadText("/proc/meminfo");
  ASSERT_TRUE(std::regex_search(meminfo, m, std::regex(R"(MemTotal:\s+(\d+) kB)")));
  uint64_t minimum = std::min<uint64_t>(std::stoull(m[1]) / 100, 4194304);
  uint64_t min_free = ReadNumber("/proc/sys/vm/min_free_kbytes");
  Want want_free;
  if (min_free < minimum) {
    want_free = {{Status::Failure, "vm.min_free_kbytes = " + std::to_string(min_free) + " is too low on localhost, "
                                   "and must be at least " + std::to_string(minimum)},
                 {Status::Note, vm_doc}};
  }
  EXPECT_EQ(Run("minFreeKbytes"), want_free);

  EXPECT_EQ(Run("vmSwappiness").empty(), ReadNumber("/proc/sys/vm/swappiness") != 0);

  std::string enabled = ReadText("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string defrag = ReadText("/sys/kernel/mm/transparent_hugepage/defrag");
  bool thp_ok = enabled.find("[never]") != std::string::npos ||
                (enabled.find("[madvise]") != std::string::npos &&
                 (defrag.find("[never]") != std::string::npos || defrag.find("[madvise]") != std::string::npos));
  EXPECT_EQ(Run("transparentHugepage").empty(), thp_ok);

  for (const char* name : {"rmem_max", "wmem_max"}) {
    uint64_t v = ReadNumber(std::string("/proc/sys/net/core/") + name);
    Want got = Got(Index().at("networkBuffersMax")->Check(*reader_));
    bool flagged = false;
    for (const auto& [status, msg] : got) flagged |= msg.rfind(name, 0) == 0;
    EXPECT_EQ(flagged, v < 8388606) << name;
  }

  std::string version = ReadText("/proc/version");
  ASSERT_TRUE(std::regex_search(version, m, std::regex(R"(Linux version (\d+\.\d+))")));
  EXPECT_EQ(Run("kernelVersions"), (Want{{Status::Note, m[1].str() + " on all"}}));
}

TEST_F(MachineTest, CPUMemoryAndNUMA) {
  std::string cpuinfo = ReadText("/proc/cpuinfo");
  std::set<std::string> models;
  std::istringstream lines(cpuinfo);
  bool sse = false, avx = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("model name", 0) == 0) models.insert(line.substr(line.find(": ") + 2));
    if (line.rfind("flags", 0) == 0) {
      sse |= line.find("sse4_2") != std::string::npos;
      avx |= line.find("avx2") != std::string::npos;
    }
  }
  if (models.size() == 1) EXPECT_EQ(Run("cpuModel"), (Want{{Status::Note, *models.begin() + " on all"}}));
  Want features = Run("cpuFeatures");
  EXPECT_EQ(!features.empty() && features.front().first == Status::Failure, !sse);
  bool avx_warned = false;
  for (const auto& [status, msg] : features) avx_warned |= msg == "AVX2 CPU extensions unavailable on localhost";
  EXPECT_EQ(avx_warned, !avx);

  // free -m in the C locale: the totals of its memory and swap lines.
  auto free = driver::testing::Shell("LC_ALL=C free -m");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(free.out, m, std::regex(R"(Mem:\s+(\d+)[^\n]*\nSwap:\s+(\d+))")));
  int64_t mem = std::stoll(m[1]), swap = std::stoll(m[2]);
  Want want_swap;
  if (mem * 0.1 > swap) {
    want_swap = {{Status::Failure, "The total swap memory on localhost is less than 10% of the physical memory: [" +
                                       std::to_string(swap) + "/" + std::to_string(mem) + "]"}};
  }
  EXPECT_EQ(Run("swapEnabled"), want_swap);

  int numa = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/node")) {
    numa += std::regex_match(entry.path().filename().string(), std::regex(R"(node\d+)"));
  }
  Want got = Run("numaConfiguration");
  if (numa == 1) {
    EXPECT_EQ(got, (Want{{Status::Note, "host localhost has only 1 numa node"}}));
  } else {
    // Without the nodes collector the host is Unavailable after its NUMA nodes were read.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().first, Status::Unavailable);
  }
}

TEST_F(MachineTest, DiskUsageAndProcesses) {
  // df's own figures of the filesystems it lists, as the check reads them.
  auto df = driver::testing::Shell("LC_ALL=C df -h --output=source,pcent,target | tail -n +2");
  int over_warn = 0;
  std::istringstream rows(df.out);
  for (std::string source, pcent, target; rows >> source >> pcent >> target;) {
    if (source == "tmpfs" || source == "devtmpfs" || std::regex_search(source, std::regex("/dev/loop[0-9]+"))) continue;
    if (pcent == "-") continue;
    over_warn += std::stoi(pcent) > 70;
  }
  EXPECT_EQ(static_cast<int>(Run("diskUsage").size()), over_warn);

  // The fake agent of MachineProcessesTest (under a test directory) may run
  // beside this test, when the archive was collected or now: it may be
  // found, and it alone is never required.
  auto ps = driver::testing::Shell("ps aux");
  const std::regex agents("puppet|chef|ansible", std::regex::icase);
  bool orchestrator = false;
  std::istringstream lines(ps.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/traskel-test-") == std::string::npos && std::regex_search(line, agents)) orchestrator = true;
  }
  Want got = Run("orchestratorProcesses");
  if (orchestrator) {
    EXPECT_FALSE(got.empty());
  } else {
    for (const auto& result : got) EXPECT_EQ(result, (std::pair<Status, std::string>{Status::Note, "ansible found on localhost"}));
  }
  EXPECT_EQ(Run("collectionErrors"), Want{});
}

// A real zombie named dravikd and a running ansible-pull, collected by
// collect-local's ps, give the defunct-process Warning and the orchestrator
// Note.
TEST(MachineProcessesTest, DefunctNodeAndOrchestrator) {
  if (!std::filesystem::exists(Program())) GTEST_SKIP() << "program not built: " << Program();
  tests::support::TempDir dir;
  std::filesystem::copy_file("/bin/true", dir / "dravikd");
  std::filesystem::copy_file("/bin/sleep", dir / "ansible-pull");
  // Both live until the test kills them (however it ends): on a busy
  // machine the wait for the zombie and the collection may take long, and
  // neither may be gone before ps has run.
  struct Killed {
    std::vector<std::string> pids;
    ~Killed() {
      for (const std::string& pid : pids) driver::testing::Shell("kill -9 " + pid);
    }
  } started;
  auto pid = [](std::string text) {
    text.erase(text.find_last_not_of(" \n") + 1);
    return text;
  };
  // The parent starts dravikd and never reaps it, so it stays defunct while
  // the parent waits.
  const std::string zombie_parent =
      pid(driver::testing::Shell("/usr/bin/python3 -c \"import os, sys, signal\n"
                                 "if os.fork() == 0:\n  os.execv(sys.argv[1], [sys.argv[1]])\n"
                                 "while True: signal.pause()\" " +
                                 (dir / "dravikd") + " >/dev/null 2>&1 & echo $!")
              .out);
  ASSERT_FALSE(zombie_parent.empty());
  started.pids.push_back(zombie_parent);
  const std::string agent =
      pid(driver::testing::Shell((dir / "ansible-pull") + " infinity >/dev/null 2>&1 & echo $!").out);
  ASSERT_FALSE(agent.empty());
  started.pids.push_back(agent);
  // Wait until ps shows this parent's child defunct: on a busy machine the
  // interpreter alone may take seconds to start. Its process ID tells it
  // from a defunct dravikd of another test on the machine.
  auto zombie = [&] {
    const std::string line = driver::testing::Shell("ps -o pid=,stat= --ppid " + zombie_parent).out;
    std::istringstream in(line);
    std::string id, stat;
    return in >> id >> stat && stat.find('Z') != std::string::npos ? id : std::string();
  };
  std::string zombie_pid;
  for (int i = 0; i < 1200 && (zombie_pid = zombie()).empty(); ++i) driver::testing::Shell("sleep 0.1");
  ASSERT_FALSE(zombie_pid.empty()) << "the defunct dravikd never showed in ps";
  auto ran = driver::testing::Shell("cd " + dir.path() + " && " + Program() +
                                    " collect-local --only ps -o p.tar.gz 2>/dev/null");
  ASSERT_EQ(ran.status, 0) << ran.out;
  auto fs = base::fs::NewOsFs();
  ASSERT_FALSE(driver::UnpackReport(*fs, dir / "p.tar.gz", dir / "out"));
  auto reader = driver::NewReportReader(*fs, dir / "out").Reader;
  Want defunct = Got(DefunctProcessesCheck(*reader));
  ASSERT_GE(defunct.size(), 2u);
  EXPECT_EQ(defunct[0], (std::pair<Status, std::string>{Status::Warning, "defunct dravik process found on localhost"}));
  // ps aux: the user, then the process ID.
  const std::regex ours("process: \\S+\\s+" + zombie_pid + "\\s.*\\[dravikd\\] <defunct>");
  bool listed = false;
  for (const auto& [status, msg] : defunct) listed |= status == Status::Note && std::regex_search(msg, ours);
  EXPECT_TRUE(listed) << "process " << zombie_pid << " not among " << ::testing::PrintToString(defunct);
  Want agents = Got(OrchestratorProcessesCheck(*reader));
  EXPECT_NE(std::find(agents.begin(), agents.end(), std::pair<Status, std::string>{Status::Note, "ansible found on localhost"}),
            agents.end());
}

// A started node of the node-control double moved into a child memory
// cgroup whose limit is just above what the group uses gives the cgroup
// Warning.
TEST(MachineCGroupTest, NodeNearItsMemoryLimit) {
  if (!std::filesystem::exists(Program())) GTEST_SKIP() << "program not built: " << Program();
  const std::string v1 = "/sys/fs/cgroup/memory";
  tests::support::TempDir dir;
  std::string group = "traskel-check-" + std::to_string(getpid());
  std::string cgroup = v1 + "/" + group;
  if (!std::filesystem::exists(v1 + "/memory.limit_in_bytes") || !std::filesystem::create_directory(cgroup)) {
    GTEST_SKIP() << "no writable memory cgroup (version 1) on this machine";
  }
  std::string sim = std::filesystem::absolute(tests::support::SourceDir() + "/tests/world/dravikctl").string();
  auto made =
      driver::testing::Shell("/usr/bin/python3 -c \"import sys; sys.dont_write_bytecode = True; sys.path.insert(0, '" +
                             sim + "'); from dravik_sim import control; w = '" + dir.path() +
                             "'; control.init_host(w + '/settings.json', w + '/etc/dravikctl.hcl', user='root', "
                             "hostname='h1', clusterDir=w + '/cluster'); control.install(w + '/bin/dravikctl', w + "
                             "'/settings.json'); print(control.add_node(w + '/settings.json', port=3306))\"");
  std::string stop = sim + "/dravik-sim stop-all --settings " + (dir / "settings.json");
  std::string holder;
  auto cleanup = [&] {
    driver::testing::Shell(stop);
    if (!holder.empty()) {
      driver::testing::Shell("kill -9 " + holder + "; for i in $(seq 200); do kill -0 " + holder +
                             " 2>/dev/null || break; sleep 0.05; done");
    }
    driver::testing::Shell("rmdir " + cgroup);
  };
  if (made.status != 0) {
    cleanup();
    FAIL() << made.out;
  }
  std::string id = made.out.substr(0, made.out.find_first_of(" \n"));
  // The node alone uses a few MB, a fifth of it page cache and per-CPU
  // charge reserves that the kernel may take back before the collection
  // reads the group. A process holding 64 MB of written memory in the group
  // keeps its usage near the limit whatever else is reclaimed.
  {
    std::ofstream(dir / "hold.py") << "import sys, time\n"
                                      "held = b'x' * (64 << 20)\n"
                                      "open(sys.argv[1], 'w').write('held')\n"
                                      "time.sleep(600)\n";
  }
  holder = driver::testing::Shell("sh -c 'echo $$ > " + cgroup + "/cgroup.procs && exec /usr/bin/python3 " +
                                  (dir / "hold.py") + " " + (dir / "held") + "' >/dev/null 2>&1 & echo $!")
               .out;
  holder.erase(holder.find_last_not_of(" \n") + 1);
  for (int i = 0; i < 600 && !std::filesystem::exists(dir / "held"); ++i) driver::testing::Shell("sleep 0.1");
  if (!std::filesystem::exists(dir / "held")) {
    cleanup();
    FAIL() << "the process holding memory in " << cgroup << " never started";
  }
  // Started from inside the group, the node's memory is charged to it.
  auto started =
      driver::testing::Shell("sh -c 'echo $$ > " + cgroup + "/cgroup.procs && exec " + (dir / "bin/dravikctl") +
                             " --config " + (dir / "etc/dravikctl.hcl") + " start-node --yes --dravik-id " + id + "'");
  if (started.status != 0) {
    cleanup();
    FAIL() << started.out;
  }
  auto described = driver::testing::Shell(dir / "bin/dravikctl" + " --json --config " + (dir / "etc/dravikctl.hcl") +
                                          " describe-node --dravik-id " + id);
  auto json = base::core::ParseJson(described.out);
  ASSERT_TRUE(json.ok()) << described.out;
  std::string pid = std::to_string((*json)["pid"].get<int64_t>());
  ASSERT_NE(ReadText(cgroup + "/cgroup.procs").find(pid), std::string::npos);
  uint64_t usage = ReadNumber(cgroup + "/memory.usage_in_bytes");
  uint64_t limit = (usage + usage / 10 + 4096 * 4) / 4096 * 4096;
  driver::testing::Shell("echo " + std::to_string(limit) + " > " + cgroup + "/memory.limit_in_bytes");
  auto ran = driver::testing::Shell(
      "cd " + dir.path() + " && " + Program() + " collect-local --only cgroupInfo -o c.tar.gz" + " --dravikctl-path " +
      (dir / "bin/dravikctl") + " --dravikctl-config-path " + (dir / "etc/dravikctl.hcl") + " 2>/dev/null");
  uint64_t limit_now = ReadNumber(cgroup + "/memory.limit_in_bytes");
  cleanup();
  ASSERT_EQ(ran.status, 0) << ran.out;
  if (usage == 0) GTEST_SKIP() << "the memory cgroup counts no usage here";
  auto fs = base::fs::NewOsFs();
  ASSERT_FALSE(driver::UnpackReport(*fs, dir / "c.tar.gz", dir / "out"));
  auto reader = driver::NewReportReader(*fs, dir / "out").Reader;
  Want got = Got(Index().at("cgroupMemoryUsage")->Check(*reader));
  bool warned = false;
  for (const auto& [status, msg] : got) {
    warned |= status == Status::Warning && msg.find("running within the /" + group + " memory cgroup is approaching the " +
                                                    fmt::format("{:.2f}", limit_now / 1048576.0) + " MB limit") !=
                                               std::string::npos;
  }
  EXPECT_TRUE(warned) << ::testing::PrintToString(got);
}

}  // namespace
}  // namespace traskel::ops::report::checkers
