// Collect functions run on this machine: their commands and files are real;
// what cannot exist here (the memory latency checker, a booted systemd) is
// a double, and its absence is tested for real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/proc/exec.h"
#include "base/proc/run_output.h"
#include "fleet/system/host.h"
#include "model/config/state.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/helpers/helpers_testing.h"
#include "ops/report/collectors/helpers/shell.h"
#include "ops/report/collectors/host.h"
#include "ops/report/collectors/hoststat.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::collectors {
namespace {

using ::testing::HasSubstr;

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  // The old value is copied into a string before setenv replaces it, so PATH must be set when this
  // runs. The change is process-wide and reaches the programs that collectors start. Nested
  // objects restore in reverse order of construction, which ends with the outermost value back in
  // place.
  explicit ScopedPath(const std::string& path) : old_(std::getenv("PATH")) { setenv("PATH", path.c_str(), 1); }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Gives a test a collector environment over the real filesystem and real process execution. A
// fresh fixture is built for each test, so one that swaps env_.Fs or sets env_.State needs no
// cleanup of those fields.
class HostCollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = base::fs::NewOsFs();
    env_.Exec = base::proc::NewCommander({base::proc::Execer});
    // The environment borrows the filesystem, and fs_ owns it and must stay alive while collectors
    // run.
    env_.Fs = fs_.get();
  }
  // Separates two kinds of failure: a collector that fails outright trips the expectation on Err
  // here, while a problem it merely records comes back in the "error" field of the data for the
  // test to compare. A result without data yields a default Json, so the caller's own expectations
  // then fail.
  base::core::Json Data(const schema::CollectFn& fn) {
    schema::CollectResult r = fn(base::core::Context::Background(), env_, {});
    EXPECT_FALSE(r.Err) << r.Err.Message();
    return r.Output && r.Output->Data ? *r.Output->Data : base::core::Json();
  }
  // A bin directory holding links to these programs of this machine.
  std::string BinWith(const std::vector<std::string>& programs) {
    std::string bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    for (const std::string& p : programs) {
      for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        // The first directory holding the program wins. Without the break, a program reachable
        // through two of these directories would be linked twice, and create_symlink throws when
        // the link exists. For the same reason a program may not be asked for again while its link
        // is in place. A program found nowhere is left out silently.
        if (std::filesystem::exists(d + p)) {
          std::filesystem::create_symlink(d + p, bin + "/" + p);
          break;
        }
      }
    }
    return bin;
  }
  // Counts configured processors, which includes those taken offline.
  int64_t Nproc() { return static_cast<int64_t>(sysconf(_SC_NPROCESSORS_CONF)); }

  tests::support::TempDir dir_;
  std::unique_ptr<base::fs::Fs> fs_;
  schema::CollectorEnv env_;
};

TEST_F(HostCollectTest, MemoryBandwidthWithoutAndWithTheChecker) {
  // Runs on the PATH the test was started with, so it needs a machine without mlc there. The
  // absence is recorded in the data, with a zero latency, and is not a collector failure.
  base::core::Json absent = Data(CollectCPUMemoryBandwidth);
  EXPECT_EQ(absent["error"], "Impossible to collect cpu-memory bandwidth info due to mlc unavailable");
  EXPECT_EQ(absent["LatencyNS"], 0.0);

  // The double's directory goes in front of the old PATH, so mlc is found there while other
  // programs still resolve. The argument is built before the constructor changes PATH, so getenv
  // still gives the old value.
  ScopedPath path(std::filesystem::absolute(tests::support::SourceDir() + "/tests/world/mlc").string() + ":" +
                  std::getenv("PATH"));
  base::core::Json measured = Data(CollectCPUMemoryBandwidth);
  EXPECT_EQ(measured["error"], "");
  // Single precision, as the checker prints it.
  EXPECT_EQ(measured["LatencyNS"].get<double>(), static_cast<double>(95.36f));
  // The bandwidth is the checker's total divided by the processor count: on 4 processors 95137.1
  // becomes 23784.275.
  EXPECT_DOUBLE_EQ(measured["bandwidthMPS"].get<double>(), 95137.1 / static_cast<double>(Nproc()));

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // double reads it.
  std::ofstream(dir_ / "short") << "no tabs here\n";
  setenv("MLC_DOUBLE_OUTPUT", (dir_ / "short").c_str(), 1);
  base::core::Json unparsed = Data(CollectCPUMemoryBandwidth);
  // Unset before the expectation, so that later tests in this process get the double's normal
  // output again. The variable travels to the double through the inherited environment.
  unsetenv("MLC_DOUBLE_OUTPUT");
  EXPECT_EQ(unparsed["error"], "Cannot parse mlc output: no tabs here\n");
}

TEST_F(HostCollectTest, ThreadingAndFrequencyFromThisMachine) {
  base::core::Json threading = Data(CollectCPUThreadingInfo);
  EXPECT_EQ(threading["error"], "");
  int siblings = 0;
  std::ifstream cpuinfo("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list");
  std::string list;
  cpuinfo >> list;
  // The 2 means "more than one" and is not a real count. A list of "0" gives 1, while "0,4" or
  // "0-1" gives 2. A missing file leaves the list empty and counts as 1, so hyper-threading is
  // then expected to be off.
  siblings = list.find_first_of(",-") == std::string::npos ? 1 : 2;
  EXPECT_EQ(threading["hyperThreadingEnabled"], siblings > 1);

  base::core::Json freq = Data(CollectCPUFreqInfo);
  bool has_cpufreq = std::filesystem::exists("/sys/devices/system/cpu/cpufreq");
  // A machine without the cpufreq directory, as many virtual machines are, must report its power
  // saving as unrecognized. The powerSave field must still be an array, with one entry per
  // configured processor only required when the directory exists.
  EXPECT_EQ(freq["powerSaveUnrecognized"], !has_cpufreq);
  if (has_cpufreq) {
    EXPECT_EQ(freq["powerSave"].size(), static_cast<size_t>(Nproc()));
  }
  EXPECT_TRUE(freq["powerSave"].is_array());
}

// Writes a `systemctl` on PATH that runs the test world's double over a
// state directory whose rules answer is-active of chronyd and chrony.
std::string SystemctlDouble(const tests::support::TempDir& dir, int chronyd, int chrony) {
  std::string state = dir / "systemd";
  std::filesystem::create_directories(state);
  nlohmann::json rules = nlohmann::json::array();
  rules.push_back({{"match", {{"command", "is-active"}, {"unit", "chronyd"}}}, {"exitStatus", chronyd}});
  rules.push_back({{"match", {{"command", "is-active"}, {"unit", "chrony"}}}, {"exitStatus", chrony}});
  std::ofstream(state + "/settings.json") << nlohmann::json{{"rules", rules}}.dump();
  std::string bin = dir / "double";
  std::filesystem::create_directories(bin);
  // The script finds the double through an absolute path to the source tree, so it works from
  // whatever directory the collector runs it in. The state directory is written into the script
  // because the collector passes no such argument.
  std::ofstream(bin + "/systemctl") << "#!/usr/bin/python3\nimport sys\nsys.path.insert(0, '"
                                    << std::filesystem::absolute(tests::support::SourceDir()).string()
                                    << "/tests/world/systemctl')\n"
                                    << "import systemctl_double\nsys.exit(systemctl_double.main_systemctl(sys.argv, '"
                                    << state << "'))\n";
  // Without the execute bit a PATH lookup would not run this file as systemctl.
  chmod((bin + "/systemctl").c_str(), 0755);
  return bin;
}

TEST_F(HostCollectTest, ChronydIsEnabledOnlyWhenAProbeSucceeds) {
  // This machine's systemctl runs without a booted systemd: exit 1.
  if (std::filesystem::exists("/usr/bin/systemctl") && !std::filesystem::exists("/run/systemd/system")) {
    base::core::Json unbooted = Data(CollectChronydStatus);
    EXPECT_EQ(unbooted["enabled"], false);
    EXPECT_THAT(unbooted["error"].get<std::string>(), HasSubstr("exit status 1"));
  }
  // The statuses are what the two is-active probes return. A 0 means enabled, a 3 means not
  // enabled and no error, and a 4 is reported as an error. The last row, 3 then 4, shows that
  // chrony is still probed after chronyd answered 3, and that its failure is not lost.
  struct Case {
    int chronyd, chrony;
    bool enabled;
    std::string err;
  } cases[] = {{0, 3, true, ""}, {3, 3, false, ""}, {4, 3, false, "exit status 4"}, {3, 4, false, "exit status 4"}};
  for (const Case& c : cases) {
    // Declared before the ScopedPath, so PATH is restored before the directory holding the double
    // goes away.
    tests::support::TempDir dir;
    ScopedPath path(SystemctlDouble(dir, c.chronyd, c.chrony) + ":" + std::getenv("PATH"));
    base::core::Json got = Data(CollectChronydStatus);
    EXPECT_EQ(got["enabled"], c.enabled) << c.chronyd << " " << c.chrony;
    if (c.err.empty()) {
      EXPECT_EQ(got["error"], "") << c.chronyd << " " << c.chrony;
    } else {
      EXPECT_THAT(got["error"].get<std::string>(), HasSubstr(c.err)) << c.chronyd << " " << c.chrony;
    }
  }
}

TEST_F(HostCollectTest, ChronydFoundAmongProcessesWithoutSystemctl) {
  // With this directory as the whole PATH, systemctl cannot be found, and the collector has to
  // look for chronyd in the process list.
  std::string bin = BinWith({"sh", "which"});
  {
    // The machine may run a chronyd of its own, or another test's: first a
    // ps that finds none, as ps says so (nothing, status 1).
    const std::string ps = bin + "/ps";
    std::ofstream(ps) << "#!/bin/sh\nexit 1\n";
    chmod(ps.c_str(), 0755);
    ScopedPath path(bin);
    base::core::Json none = Data(CollectChronydStatus);
    EXPECT_EQ(none["enabled"], false);
    EXPECT_EQ(none["error"], "");
    std::filesystem::remove(ps);
  }
  BinWith({"ps"});
  if (!std::filesystem::exists("/usr/sbin/chronyd")) GTEST_SKIP() << "chronyd not installed";
  // The pid file is kept in the test's directory, and port 0 and cmdport 0 stop the daemon from
  // opening its NTP and command ports, so it does not collide with a chronyd already running here.
  std::ofstream(dir_ / "chrony.conf") << "pidfile " << (dir_ / "chronyd.pid") << "\ncmdport 0\nport 0\n";
  pid_t pid = fork();
  if (pid == 0) {
    // The -x option keeps chronyd from adjusting the system clock. The -d option keeps it in the
    // foreground, so the forked pid is the daemon itself and can be polled, killed and waited for
    // below.
    execl("/usr/sbin/chronyd", "chronyd", "-x", "-d", "-f", (dir_ / "chrony.conf").c_str(), nullptr);
    // Reached only if execl fails. Leaving through _exit keeps the child from running the rest of
    // the tests or the parent's exit handlers.
    _exit(127);
  }
  bool seen = false;
  // Until execl takes effect, comm still holds the test program's name, so the collector must not
  // run before the name changes. The wait is bounded at 100 rounds of 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    comm >> name;
    seen = name == "chronyd";
  }
  base::core::Json running;
  {
    ScopedPath path(bin);
    running = Data(CollectChronydStatus);
  }
  // The daemon is stopped and reaped before the first assertion, because a failing ASSERT_TRUE
  // returns from the test at once and would leave it running.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(running["enabled"], true);
  EXPECT_EQ(running["error"], "");
}

TEST_F(HostCollectTest, HostStatisticsAgreeWithProc) {
  auto memory = hoststat::VirtualMemory(*fs_);
  ASSERT_TRUE(memory.ok());
  std::ifstream meminfo("/proc/meminfo");
  std::string label;
  uint64_t total_kb = 0;
  // The first line of /proc/meminfo is MemTotal, so one label and one number are enough. The
  // number is in kB, hence the factor of 1024 in the comparisons.
  meminfo >> label >> total_kb;
  EXPECT_EQ((*memory)["total"].get<uint64_t>(), total_kb * 1024);
  // The key set is fixed: a field this kernel does not report is present as 0, so the count does
  // not depend on the machine.
  EXPECT_EQ(memory->size(), 34u);
  EXPECT_EQ(*hoststat::LogicalCpus(*fs_), Nproc());
  auto interfaces = hoststat::NetInterfaces(*fs_);
  ASSERT_TRUE(interfaces.ok());
  EXPECT_NE(std::find(interfaces->begin(), interfaces->end(), "lo"), interfaces->end());

  base::core::Json psutil = Data(CollectPsutil);
  EXPECT_EQ(psutil["virtualMemory"]["total"].get<uint64_t>(), total_kb * 1024);
  EXPECT_EQ(psutil["numLogicalCpus"], Nproc());
  // Disk counters change from moment to moment, so only the shape of the two samples is checked.
  EXPECT_TRUE(psutil["diskIOCounter0"].is_object());
  EXPECT_TRUE(psutil["diskIOCounter1"].is_object());
}

TEST_F(HostCollectTest, FileCollectorsRecordMissingFilesAsEntryErrors) {
  schema::CollectResult proc = CollectProc(base::core::Context::Background(), env_, {});
  // The number of entries and the first and last paths are pinned, so adding, dropping or
  // reordering a collected file at either end shows up here.
  ASSERT_EQ(proc.Output->Files.size(), 19u);
  EXPECT_EQ(proc.Output->Files[0].Path, "cmdline");
  EXPECT_EQ(proc.Output->Files.back().Path, "sys/net/core/rmem_max");
  // An empty in-memory filesystem makes the files missing whatever this machine has. It is a local
  // object that env_ borrows, so the collectors must run before the test returns.
  auto mem = base::fs::NewMemFs();
  env_.Fs = mem.get();
  schema::CollectResult release = CollectOSRelease(base::core::Context::Background(), env_, {});
  ASSERT_EQ(release.Output->Files.size(), 2u);
  EXPECT_THAT(release.Output->Files[1].Err, HasSubstr("/etc/os-release"));
  // Without limits.d the walk's failure fails the collector.
  schema::CollectResult limits = CollectSecurityLimits(base::core::Context::Background(), env_, {});
  EXPECT_TRUE(limits.Err);
}

// Direct writes fail in every worker whose share of the measuring file is
// not whole blocks, as with stress-ng's own file size on 3 or 15 CPUs: each
// count runs for real, with the count in place of "one per online CPU".
TEST_F(HostCollectTest, DiskStressRunsForWorkerCountsThatSplitItsDefaultFileUnevenly) {
  for (int64_t workers : {3, 15}) {
    for (const char* options : {"direct,rd-rnd", "direct,wr-rnd"}) {
      std::vector<std::string> args = DiskStressArgs(options, workers);
      // The positions are checked before they are overwritten: index 1 holds the worker count,
      // where "0" means one per online CPU, and index 5 holds the run time, cut from 20 seconds to
      // 1. The file size computed for this worker count stays as it is, which is what the run puts
      // to the test.
      ASSERT_EQ(args[0], "--hdd");
      ASSERT_EQ(args[4], "-t");
      args[1] = std::to_string(workers);
      args[5] = "1";
      args.insert(args.end(), {"--temp-path", dir_.path()});
      std::string stderr_content;
      auto ran = helpers::ExecCmd(base::core::Context::Background(), env_.Exec, stderr_content, "stress-ng", args);
      ASSERT_FALSE(ran.Err) << workers << " " << options << ": " << ran.Err.Message() << "\n" << stderr_content;
      // The rate is parsed from what stress-ng wrote to standard error, so a successful exit alone
      // does not pass the test.
      auto rate = BandwidthFromResult(stderr_content);
      ASSERT_TRUE(rate.ok()) << rate.error().Message();
      EXPECT_GT(*rate, 0) << workers << " " << options;
    }
  }
  // About stress-ng's own 1 GiB, in whole MiB per worker.
  struct Case {
    int64_t workers;
    std::string bytes;
  };
  // The sizes follow 1024 divided by the workers, rounded down, times the workers. For 15 workers
  // that is 68 MiB each, 1020 in total; for 48 it is 21 each, 1008 in total. With 2048 workers the
  // share would round to 0, and the expected 2048m gives each worker 1 MiB.
  for (const Case& c :
       std::vector<Case>{{1, "1024m"}, {3, "1023m"}, {8, "1024m"}, {15, "1020m"}, {48, "1008m"}, {2048, "2048m"}}) {
    std::vector<std::string> args = DiskStressArgs("direct,rd-rnd", c.workers);
    EXPECT_EQ(args, (std::vector<std::string>{"--hdd", "0", "--hdd-opts", "direct,rd-rnd", "-t", "20",
                                              "--hdd-write-size", "1m", "--hdd-bytes", c.bytes, "--metrics-brief"}))
        << c.workers;
  }
}

TEST_F(HostCollectTest, MissingProgramsAreRecordedNotFatal) {
  // Neither stress-ng nor ethtool is linked, so a PATH lookup of them fails. The cat linked here
  // is used again by the flooding script at the end.
  ScopedPath path(BinWith({"sh", "which", "ls", "cat"}));
  base::core::Json disk = Data(CollectDiskBandwidth);
  EXPECT_EQ(disk["error"], "Cannot collect disk bandwidth info because stress-ng is unavailable");
  EXPECT_EQ(disk["readSpeed"], 0.0);
  bool sbin_ethtool = false;
  // The collector may still find ethtool in these directories although PATH lacks it, so the
  // expected outcome for lo depends on whether one of them has it.
  for (const std::string& dir : helpers::SbinDirs()) sbin_ethtool |= access((dir + "/ethtool").c_str(), X_OK) == 0;
  schema::CollectResult ethtool = CollectEthtool(base::core::Context::Background(), env_, {});
  ASSERT_FALSE(ethtool.Err);
  bool saw_lo = false;
  // The files come in pairs per interface, standard output first and standard error second, hence
  // the step of 2. The bound i + 1 keeps the second access inside the vector.
  for (size_t i = 0; i + 1 < ethtool.Output->Files.size(); i += 2) {
    const schema::FileInfo& out = ethtool.Output->Files[i];
    const schema::FileInfo& err = ethtool.Output->Files[i + 1];
    if (out.Path != "lo_stdout") continue;
    saw_lo = true;
    EXPECT_EQ(err.Path, "lo_stderr");
    if (sbin_ethtool) {
      // Off PATH, but where a plain user's PATH often does not reach.
      EXPECT_NE(out.Body, nullptr);
      continue;
    }
    EXPECT_EQ(out.Body, nullptr);
    EXPECT_EQ(err.Body, nullptr);
    EXPECT_THAT(err.Err, HasSubstr("ethtool"));
  }
  EXPECT_TRUE(saw_lo);

  // An ethtool that prints without end is stopped at the bound of an
  // interface's answer: its head is kept, the interface's error names the
  // bound.
  const std::string flooding = dir_ / "flood";
  std::filesystem::create_directories(flooding);
  // Through exec, cat takes the place of the shell, so the process the collector stops is the one
  // that is writing.
  std::ofstream(flooding + "/ethtool") << "#!/bin/sh\nexec cat /dev/zero\n";
  std::filesystem::permissions(flooding + "/ethtool", std::filesystem::perms::owner_all);
  // The flooding directory comes first so that its ethtool is found, and the bin directory follows
  // because the script looks up cat on PATH.
  ScopedPath flood_path(flooding + ":" + dir_ / "bin");
  schema::CollectResult flood = CollectEthtool(base::core::Context::Background(), env_, {});
  ASSERT_FALSE(flood.Err);
  ASSERT_GE(flood.Output->Files.size(), 2u);
  // The kept head is exactly 1048576 bytes, the 1 MiB named in the error of the paired entry.
  EXPECT_EQ(helpers::Body(flood.Output->Files[0]).size(), size_t{1} << 20);
  EXPECT_THAT(flood.Output->Files[1].Err,
              HasSubstr("printed more than 1 MiB on its standard output, more than a collector keeps; it was stopped "
                        "there"));
}

// iostat prints a report per interval, each ending with blank lines (two in
// sysstat 12.6, one in older releases) and holding a line per device: the
// collection keeps the header and every device of the last report.
TEST_F(HostCollectTest, DiskLatencyKeepsTheLastIostatReport) {
  std::ifstream in(std::string(TRASKEL_TEST_SOURCE_DIR) + "/testdata/iostat-xdm-two-devices.txt");
  std::stringstream two_devices;
  two_devices << in.rdbuf();
  // The two reports differ in r_await (4.00, then 0.75) and w_await (5.00, then 12.50), so the
  // expected 0.75 and 12.5 can only come from the last one.
  std::string one_device_older =
      "Linux 4.18.0 (db2) \t03/04/2024 \t_x86_64_\t(4 CPU)\n\n"
      "Device            r/s     w/s     rMB/s     wMB/s   rrqm/s   wrqm/s  %rrqm  %wrqm r_await w_await aqu-sz "
      "rareq-sz wareq-sz  svctm  %util\n"
      "sda              1.00    2.00      0.01      0.02     0.00     0.00   0.00   0.00    4.00    5.00   0.01 "
      "8.00     8.00   0.50   0.10\n\n"
      "Device            r/s     w/s     rMB/s     wMB/s   rrqm/s   wrqm/s  %rrqm  %wrqm r_await w_await aqu-sz "
      "rareq-sz wareq-sz  svctm  %util\n"
      "sda              3.00    4.00      0.01      0.02     0.00     0.00   0.00   0.00    0.75   12.50   0.01 "
      "8.00     8.00   0.50   0.10\n\n";
  struct Case {
    std::string name, output;
    std::vector<std::string> devices;
    // Expected values for the first device's row. They are exact in binary, so they can be
    // compared with EXPECT_EQ after parsing.
    double r_await, w_await;
  } cases[] = {
      {"two devices, two blank lines", two_devices.str(), {"vda", "vdb"}, 1.5, 3.25},
      {"one device, one blank line", one_device_older, {"sda"}, 0.75, 12.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device count keeps the directories of the cases apart. Another case with the same count
    // would reuse the directory and overwrite its files.
    std::string bin = dir_ / ("iostat-" + std::to_string(c.devices.size()));
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/out.txt") << c.output;
    // The report is printed from a file, so its tabs and newlines need no quoting in the script.
    std::ofstream(bin + "/iostat") << "#!/bin/sh\nexec cat " << bin << "/out.txt\n";
    chmod((bin + "/iostat").c_str(), 0755);
    schema::CollectResult result;
    {
      ScopedPath path(bin + ":" + std::getenv("PATH"));
      result = DiskLatency.Collect(base::core::Context::Background(), env_, {});
    }
    ASSERT_FALSE(result.Err) << result.Err.Message();
    // The result goes through a report and the table reader, so the test covers the collected text
    // and its parsing together. Err is checked first because the result is moved away here.
    helpers::TestReport report;
    report.Add(DiskLatency.ID, std::move(result));
    auto table = helpers::MakeShellOutputTableReader(DiskLatency, report.Reader(), helpers::kHost);
    ASSERT_TRUE(table.ok()) << table.error().Message();
    ASSERT_EQ(table->Rows.size(), c.devices.size());
    for (size_t i = 0; i < c.devices.size(); ++i) EXPECT_EQ(table->Rows[i][0], c.devices[i]);
    EXPECT_EQ(*table->GetFloat("r_await", 0), c.r_await);
    EXPECT_EQ(*table->GetFloat("w_await", 0), c.w_await);
  }
}

TEST_F(HostCollectTest, PartitionStartsAgreeWithSysBlock) {
  base::core::Json data = Data(CollectPartitionsStart);
  EXPECT_EQ(data["error"], "");
  ASSERT_TRUE(data["discs"].is_array());
  for (const base::core::Json& disk : data["discs"]) {
    std::string name = disk["name"];
    EXPECT_TRUE(std::filesystem::exists("/sys/block/" + name)) << name;
    for (const base::core::Json& part : disk["partitions"]) {
      std::ifstream start("/sys/block/" + name + "/" + part["name"].get<std::string>() + "/start");
      // If the start file cannot be opened, the value stays -1, which no real partition start
      // equals, so an invented partition name fails the comparison.
      int64_t expected = -1;
      start >> expected;
      EXPECT_EQ(part["start"].get<int64_t>(), expected) << part;
    }
  }
}

// The registered hosts as the host state gives them.
class FixedHosts final : public model::config::HostState {
 public:
  std::vector<fleet::system::HostPtr> Read() const override {
    // The local host carries a dravikctl path and no credentials, the remote one an install
    // directory and credentials, so the test can see which keys each kind produces.
    return {fleet::system::NewLocalHost("local", "/usr/bin/dravikctl", "/etc/d.hcl", "", ""),
            fleet::system::NewRemoteHost("h2", "", "", "/opt/t", "",
                                         fleet::system::Credentials{22, "u", "10.0.0.2", "/k"})};
  }
  // Reload and Transaction report success without doing anything, and the change passed to
  // Transaction is not run.
  base::core::Error Reload() override { return {}; }
  base::core::Error Transaction(const Change&) override { return {}; }
};

TEST_F(HostCollectTest, HostsListTheRegisteredHosts) {
  FixedHosts state;
  // The environment only borrows the state, which therefore has to outlive the collector call
  // below.
  env_.State = &state;
  base::core::Json hosts = Data(CollectHosts);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0]["host"], "local");
  EXPECT_EQ(hosts[0]["localHost"], true);
  EXPECT_FALSE(hosts[0].contains("credentials"));
  EXPECT_EQ(hosts[0]["dravikCtlPath"], "/usr/bin/dravikctl");
  // Comparing the dumped text pins the order of the keys as well as their names and values.
  EXPECT_EQ(hosts[1]["credentials"].dump(),
            R"({"Port":22,"Username":"u","Host":"10.0.0.2","IdentityFile":"/k"})");
  EXPECT_EQ(hosts[1]["tarInstallDir"], "/opt/t");
  // The host was created with the install directory only; the state file's path is derived from it
  // by appending packages.hcl.
  EXPECT_EQ(hosts[1]["tarInstallState"], "/opt/t/packages.hcl");
}

}  // namespace
}  // namespace traskel::ops::report::collectors
