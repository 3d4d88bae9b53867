// plenk-report collect-local run as a user runs it, on this machine; the
// readers read its archive and are compared with independent reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/core/json.h"
#include "base/proc/exec.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/helpers/shell.h"
#include "ops/report/collectors/host.h"
#include "ops/report/driver/archive_testing.h"
#include "ops/report/driver/local.h"
#include "ops/report/driver/reader.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::report {
namespace {

using ops::report::driver::testing::Ran;
using ops::report::driver::testing::Shell;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes the build tree from TRASKEL_BINARY_DIR or, without it, from this test binary's own path,
// dropping the file name and two directories.
std::string ReportProgram() {
  const char* bin = std::getenv("TRASKEL_BINARY_DIR");
  std::filesystem::path build =
      bin ? std::filesystem::path(bin)
          : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
  return (build / "programs" / "plenk-report").string();
}

// Gives an empty string for a file that cannot be opened, so callers compare the content instead
// of checking for an error.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own temporary directory, which is the program's working directory, so
// relative archive names of different tests cannot collide.
class CollectLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ReportProgram())) GTEST_SKIP() << "program not built: " << ReportProgram();
  }
  // Runs the program in the temporary directory; standard error joins the output.
  Ran Run(const std::string& args, const std::string& prefix = "") {
    // The prefix stands directly before the program, after the cd. It can be variable assignments,
    // which apply to the program alone, or shell commands that end in a semicolon.
    return ops::report::driver::testing::Shell("cd " + dir_.path() + " && " + prefix + ReportProgram() +
                                               " collect-local " + args);
  }
  // Drops standard error, so the output can be parsed as JSON or compared to its last line.
  Ran RunOut(const std::string& args, const std::string& prefix = "") {
    return ops::report::driver::testing::Shell("cd " + dir_.path() + " && " + prefix + ReportProgram() +
                                               " collect-local " + args + " 2>/dev/null");
  }
  // The counter gives each archive a directory of its own. The file system is kept in the fixture
  // so that it is still there while the reader is in use; the next call replaces it.
  std::unique_ptr<ops::report::driver::ReportReader> Unpack(const std::string& archive) {
    fs_ = base::fs::NewOsFs();
    std::string out = dir_ / ("unpacked" + std::to_string(++unpacked_));
    EXPECT_FALSE(ops::report::driver::UnpackReport(*fs_, archive, out));
    return std::move(ops::report::driver::NewReportReader(*fs_, out).Reader);
  }
  tests::support::TempDir dir_;
  std::unique_ptr<base::fs::Fs> fs_;
  int unpacked_ = 0;
};

TEST_F(CollectLocalTest, DefaultSelectionStoredUnderLocalhost) {
  Ran text = RunOut("-o r.tar.gz");
  ASSERT_EQ(text.status, 0) << text.out;
  // The last line; status lines come before it.
  EXPECT_THAT(text.out, ::testing::EndsWith("\nReport written to " + (dir_ / "r.tar.gz") + "\n"));
  auto reader = Unpack(dir_ / "r.tar.gz");
  ASSERT_EQ(reader->Index().Hosts.size(), 1u);
  const ops::report::driver::ReportIndexHost& host = reader->Index().Hosts.at("localhost");
  std::vector<std::string> got = host.Collectors.Elements();
  std::vector<std::string> want = ops::report::collectors::Registry()->Selected().Elements();
  // Both sides are sorted because the test is about which collectors ran and not about their
  // order.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The catalogue's options travel with the command line.
  EXPECT_THAT(host.GeneratedBy, StartsWith("collect-local --opt "));
  // The host name is recorded though it was left at its default, and the relative -o r.tar.gz is
  // recorded as an absolute path.
  EXPECT_THAT(host.GeneratedBy, ::testing::HasSubstr(" --hostname localhost --output-path " + (dir_ / "r.tar.gz")));

  Ran json = RunOut("--json --only uptime --hostname h9 -o j.tar.gz");
  ASSERT_EQ(json.status, 0) << json.out;
  // The whole standard output must parse as one JSON value, so a status line printed there under
  // --json would fail the test.
  auto record = base::core::ParseJson(json.out);
  ASSERT_TRUE(record.ok()) << json.out;
  EXPECT_EQ((*record)["path"], dir_ / "j.tar.gz");
  EXPECT_TRUE(Unpack(dir_ / "j.tar.gz")->Index().Hosts.count("h9"));

  // Without --output-path: the timestamped name in the working directory.
  Ran unnamed = RunOut("--only uptime");
  ASSERT_EQ(unnamed.status, 0) << unnamed.out;
  // The last occurrence is taken because status lines come before the result.
  size_t at = unnamed.out.rfind("Report written to ");
  ASSERT_NE(at, std::string::npos) << unnamed.out;
  std::string name = unnamed.out.substr(at + std::string("Report written to ").size());
  EXPECT_THAT(name, StartsWith("report-"));
  // Drops the newline, leaving just the file name.
  name.pop_back();
  // The time differs from run to run, so only the length is compared: 7 characters for "report-",
  // 17 for the time and 7 for ".tar.gz", 31 in all.
  EXPECT_EQ(name.size(), std::string("report-2021-03-04T050607.tar.gz").size());
  EXPECT_TRUE(std::filesystem::exists(dir_ / name));
}

TEST_F(CollectLocalTest, RefusedCommandLines) {
  std::ofstream(dir_ / "taken.tar.gz") << "x";
  std::string exclude_all;
  auto registry = ops::report::collectors::Registry();
  // Builds one --exclude for each collector that is neither Kubernetes metadata nor global, so
  // that the second case is left with an empty selection although each flag in it is valid.
  for (const auto& [id, c] : ops::report::collectors::Index()) {
    if (!c->KubeMetadata && !c->Global) exclude_all += " --exclude " + id;
  }
  // Each case pairs a command line with a text that must appear in its output.
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"-o " + (dir_ / "taken.tar.gz"), "--output-path must not already exist"},
      {"--validate-env" + exclude_all + " -o " + (dir_ / "none.tar.gz"), "no collectors selected"},
      {"extra -o " + (dir_ / "p.tar.gz"), "extra"},
      {"--only nosuch", "collector \"nosuch\" specified with --only flag doesn't exist"},
      {"--no-such-flag", "no-such-flag"},
  };
  for (const Case& c : cases) {
    Ran ran = Run(c.args);
    EXPECT_EQ(ran.status, 1) << c.args << ": " << ran.out;
    EXPECT_THAT(ran.out, HasSubstr(c.message)) << c.args;
    EXPECT_THAT(ran.out, ::testing::Not(HasSubstr("Report written"))) << c.args;
  }
  // A refused run must leave the existing file as it was and must not create a new one, which
  // holds because the checks come before the archive is opened.
  EXPECT_EQ(ReadWholeFile(dir_ / "taken.tar.gz"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.tar.gz"));
}

// A disk that fills up while the archive is written: the command fails and
// prints no path.
TEST_F(CollectLocalTest, AFullDiskFailsTheCommand) {
  // A small archive reaches the disk only when it is closed; a larger one
  // while the collectors are written.
  struct Case {
    std::string only, blocks;
  } cases[] = {{"uptime", "0"}, {"proc", "8"}};
  for (const Case& c : cases) {
    const std::string& blocks = c.blocks;
    // ulimit -f caps the size of files the program may write, which stands in for a full disk.
    // Going over the cap normally kills the process with SIGXFSZ; with the signal ignored, which
    // the program inherits, the write fails with an error that it has to report.
    Ran ran = Run("--only " + c.only + " -o " + (dir_ / ("full" + blocks + ".tar.gz")),
                  "trap '' XFSZ; ulimit -f " + blocks + "; ");
    EXPECT_NE(ran.status, 0) << ran.out;
    EXPECT_THAT(ran.out, ::testing::Not(HasSubstr("Report written"))) << blocks;
    // The system's text for the failed write must reach the user, so the cause can be told from
    // the output.
    EXPECT_THAT(ran.out, HasSubstr("file too large")) << blocks;
  }
}

// The readers over the archive of this machine agree with what the machine
// itself says, also when the user's locale is not C (the commands' labels
// and numbers would be translated).
TEST_F(CollectLocalTest, ReadersAgreeWithThisMachine) {
  // A German locale is used if this machine has one. Without it the prefix is empty, and the test
  // runs in the locale of its environment.
  std::string locale = ops::report::driver::testing::Shell("locale -a").out.find("de_DE.utf8") != std::string::npos
                           ? "LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 "
                           : "";
  Ran ran = RunOut("--only free,df,mount,numactl,lsblk,sysctl,psutil -o m.tar.gz", locale);
  ASSERT_EQ(ran.status, 0) << ran.out;
  auto reader = Unpack(dir_ / "m.tar.gz");
  const std::string host = "localhost";

  // The first line of /proc/meminfo is the total memory, as in "MemTotal: 16384256 kB", so reading
  // one word and one number is enough.
  std::ifstream meminfo("/proc/meminfo");
  std::string label;
  uint64_t total_kb = 0;
  meminfo >> label >> total_kb;
  auto free = ops::report::collectors::FreeReader(*reader, host);
  ASSERT_TRUE(free.ok()) << free.error().Message();
  // The reader gives whole MiB and the division rounds down in the same way: 16384256 kB gives
  // 16000.
  EXPECT_EQ(free->Memory.Total, static_cast<int64_t>(total_kb / 1024));

  auto psutil = reader->Collector(host, "psutil");
  ASSERT_TRUE(psutil.ok());
  base::core::Json data;
  // The callback copies the document out, so it can be examined after Unmarshal has returned.
  ASSERT_FALSE((*psutil)->Unmarshal([&](const base::core::Json& j) {
    data = j;
    return base::core::Error{};
  }));
  // psutil counts in bytes, so the same 16384256 kB must read as 16777478144 here.
  EXPECT_EQ(data["virtualMemory"]["total"].get<uint64_t>(), total_kb * 1024);

  auto df = ops::report::collectors::DFReader(ops::report::collectors::DF, *reader, host);
  ASSERT_TRUE(df.ok()) << df.error().Message();
  auto mounts = ops::report::collectors::MountReader(*reader, host);
  ASSERT_TRUE(mounts.ok()) << mounts.error().Message();
  // The file system of the working directory, by mount and by df.
  std::string point = mounts->FindForPath(dir_.path()).MountedOn;
  ASSERT_FALSE(point.empty());
  struct statvfs vfs;
  ASSERT_EQ(statvfs(point.c_str(), &vfs), 0);
  // statvfs counts blocks in units of f_frsize, so the product is the size in bytes.
  double size = static_cast<double>(vfs.f_blocks) * vfs.f_frsize;
  bool found = false;
  for (const ops::report::collectors::DfInfo& d : *df) {
    if (d.MountedOn != point) continue;
    found = true;
    // df -h rounds up to one decimal of its unit (or to whole units from 10 on).
    EXPECT_NEAR(d.Size, size, size * 0.06 + 1024 * 1024) << point;
  }
  // A tmpfs may be absent from the df list. In that case /proc/mounts must show the mount point
  // with that type; the spaces around the name keep a longer path from matching.
  EXPECT_TRUE(found || ReadWholeFile("/proc/mounts").find(" " + point + " tmpfs ") != std::string::npos) << point;

  auto nodes = ops::report::collectors::NumactlNodesReader(*reader, host);
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  size_t sys_nodes = 0;
  size_t sys_cpus = 0;
  for (const auto& e : std::filesystem::directory_iterator("/sys/devices/system/node")) {
    std::string n = e.path().filename();
    // The directory also holds files such as "online", so only names made of "node" and a digit
    // count. For the bare name "node", n[4] is the terminating null character, which is no digit.
    if (n.rfind("node", 0) != 0 || !std::isdigit(static_cast<unsigned char>(n[4]))) continue;
    ++sys_nodes;
    // The number after the prefix is the node's key, so node12 is looked up as 12.
    sys_cpus += (*nodes)[std::stoi(n.substr(4))].Cpus.size();
  }
  EXPECT_EQ(nodes->size(), sys_nodes);
  // Each online processor belongs to one node, so the sum over the nodes has to equal the system's
  // own count.
  EXPECT_EQ(sys_cpus, static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)));

  auto lsblk = ops::report::collectors::LsBlkReader(*reader, host);
  ASSERT_TRUE(lsblk.ok()) << lsblk.error().Message();
  for (const auto& e : std::filesystem::directory_iterator("/sys/block")) {
    std::string n = e.path().filename();
    // Loop and RAM devices are not expected in the output; any other block device the kernel lists
    // must be named there.
    if (n.rfind("loop", 0) == 0 || n.rfind("ram", 0) == 0) continue;
    EXPECT_THAT(lsblk->Stdout, HasSubstr(n));
  }

  for (const char* setting : {"vm.swappiness", "kernel.pid_max", "net.core.somaxconn"}) {
    std::string path = "/proc/sys/" + std::string(setting);
    // The first 10 characters, "/proc/sys/", are left alone, and the dots after them become
    // slashes: vm.swappiness is read from /proc/sys/vm/swappiness.
    std::replace(path.begin() + 10, path.end(), '.', '/');
    uint64_t expected = std::stoull(ReadWholeFile(path));
    auto value = ops::report::collectors::SysctlReader(*reader, host, setting);
    ASSERT_TRUE(value.ok()) << value.error().Message();
    EXPECT_EQ(*value, expected) << setting;
  }
}

// Every host row of the catalogue on this machine, performance collectors
// included (about two minutes): the sar rows read as tables of one row, the
// disk benchmark gives three speeds from the real stress-ng, the memory
// latency checker's absence is recorded; the one global row runs as the
// driver's global unit.
TEST_F(CollectLocalTest, SlowEveryHostRow) {
  Ran ran = RunOut("--include-performance --include cgroupInfo,chronydStatus,partitionsStart -o all.tar.gz");
  ASSERT_EQ(ran.status, 0) << ran.out;
  auto reader = Unpack(dir_ / "all.tar.gz");
  std::set<std::string> got;
  for (const std::string& id : reader->Index().Hosts.at("localhost").Collectors.Elements()) got.insert(id);
  // Must name the same collectors as the --include flag above, as the expected set is worked out
  // from it.
  const std::set<std::string> included = {"cgroupInfo", "chronydStatus", "partitionsStart"};
  size_t want = 0;
  for (const auto& [id, c] : ops::report::collectors::Index()) {
    // Passes over rows that a plain host run does not take: metadata, global rows, and rows
    // excluded by default that were not asked for.
    if (c->KubeMetadata || c->Global || (c->ExcludedByDefault && !included.count(id))) continue;
    ++want;
    EXPECT_TRUE(got.count(id)) << id;
  }
  // Each wanted id was found above, so equal sizes mean that nothing else was collected.
  EXPECT_EQ(got.size(), want);
  for (const ops::report::schema::Collector* sar :
       {&ops::report::collectors::CPUUtilization, &ops::report::collectors::MajorPageFaults,
        &ops::report::collectors::MemoryCommitted, &ops::report::collectors::SwapUsage}) {
    auto table = ops::report::collectors::helpers::MakeShellOutputTableReader(*sar, *reader, "localhost");
    ASSERT_TRUE(table.ok()) << sar->ID << ": " << table.error().Message();
    // One sample was taken, so the table must have one row; more would mean that headers or
    // averages were read as data.
    EXPECT_EQ(table->Rows.size(), 1u) << sar->ID;
  }
  auto disk = ops::report::collectors::DiskBandwidthReader(*reader, "localhost");
  ASSERT_TRUE(disk.Record) << disk.Err.Message();
  EXPECT_EQ(disk.Record->Err, "");
  EXPECT_GT(disk.Record->ReadSpeed, 0);
  EXPECT_GT(disk.Record->WriteSpeed, 0);
  EXPECT_GT(disk.Record->SyncReadSpeed, 0);
  auto mlc = ops::report::collectors::CPUMemoryBandwidthReader(*reader, "localhost");
  // The record exists even though the tool is not installed: the failure is kept as data with its
  // reason, and the collector itself does not fail.
  ASSERT_TRUE(mlc.Record);
  EXPECT_EQ(mlc.Record->Err, "Impossible to collect cpu-memory bandwidth info due to mlc unavailable");

  // An environment built by hand, with its input and output in memory but with the real file
  // system and real commands, so the driver's global unit can be called without the program.
  model::env::Env tool;
  tool.Io =
      base::io::NewManager(std::make_shared<base::core::StringReader>(""), std::make_shared<base::core::StringWriter>(),
                           std::make_shared<base::core::StringWriter>());
  tool.Fs = base::fs::NewOsFs();
  tool.Exec = base::proc::NewCommander({base::proc::Execer});
  auto global = ops::report::driver::CollectGlobal(base::core::Context::Background(), tool,
                                                   *ops::report::collectors::Registry(), dir_.path());
  ASSERT_TRUE(global.ok()) << global.error().Message();
  auto fs = base::fs::NewOsFs();
  auto unpacked = ops::report::driver::UnpackDataFromReport(*fs, *global, "", "", dir_ / "global", true);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "global/vistrelVersion.files.json"));
}

}  // namespace
}  // namespace traskel::programs::report

namespace traskel::programs::report {
namespace {

// A host of the node-control double installed in a temporary directory,
// with started nodes: real sleeping processes named dravikd.
class StartedNodesTest : public CollectLocalTest {
 protected:
  void SetUp() override {
    // A skip in the base class returns from that function alone, so it has to be checked here
    // before any node is started.
    CollectLocalTest::SetUp();
    if (IsSkipped()) return;
    std::string sim = std::filesystem::absolute(tests::support::SourceDir() + "/tests/world/dravikctl").string();
    // Sets up the host through the double's own Python module. Each add_node prints the id of its
    // node, so the output is three ids in order: two started nodes, on ports 3306 and 3307, and
    // one on 3308 that is not started.
    Ran ran = ops::report::driver::testing::Shell(
        "/usr/bin/python3 -c \"import sys; sys.dont_write_bytecode = True; sys.path.insert(0, '" + sim +
        "'); from dravik_sim import control; w = '" + dir_.path() +
        "'; control.init_host(w + '/settings.json', w + '/etc/dravikctl.hcl', user='root', "
        "hostname='h1', clusterDir=w + '/cluster'); control.install(w + '/bin/dravikctl', w + "
        "'/settings.json'); print(control.add_node(w + '/settings.json', port=3306, start=True)); "
        "print(control.add_node(w + '/settings.json', port=3307, start=True)); "
        "print(control.add_node(w + '/settings.json', port=3308))\"");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::istringstream ids(ran.out);
    std::string id;
    while (ids >> id) ids_.push_back(id);
    // The last id belongs to the node without processes and moves to stopped_, which leaves the
    // two started ones in ids_.
    ASSERT_EQ(ids_.size(), 3u) << ran.out;
    stopped_ = ids_.back();
    ids_.pop_back();
    // Set once the nodes exist, so TearDown has a command to run exactly when there is something
    // to stop.
    stop_ = sim + "/dravik-sim stop-all --settings " + (dir_ / "settings.json");
  }
  void TearDown() override {
    // The nodes are real processes and would outlive the test. A skipped test has no command here
    // and stops nothing.
    if (!stop_.empty()) ops::report::driver::testing::Shell(stop_);
  }
  // Begins with a space so that it can be appended directly to a list of arguments.
  std::string CtlFlags() {
    return " --dravikctl-path " + (dir_ / "bin/dravikctl") + " --dravikctl-config-path " + (dir_ / "etc/dravikctl.hcl");
  }
  // The process of each node, from the double's own answer.
  std::vector<std::string> Pids() {
    // The order follows ids_, and the control group check relies on it by pairing pids[i] with
    // ids_[i]. A node whose answer cannot be parsed is left out, so callers have to check the
    // count first.
    std::vector<std::string> pids;
    for (const std::string& id : ids_) {
      Ran ran = ops::report::driver::testing::Shell(dir_ / "bin/dravikctl" + " --json --config " +
                                                    (dir_ / "etc/dravikctl.hcl") + " describe-node --dravik-id " + id);
      auto json = base::core::ParseJson(ran.out);
      EXPECT_TRUE(json.ok()) << ran.out;
      if (json.ok()) pids.push_back(std::to_string((*json)["dpid"].get<int64_t>()));
    }
    return pids;
  }
  std::vector<std::string> ids_;  // the started nodes
  std::string stopped_;           // a node that was never started
  // The command that stops the nodes; empty as long as there are none.
  std::string stop_;
};

TEST_F(StartedNodesTest, ProcessFilesLimitsAndControlGroups) {
  // The three collectors run separately, so each archive holds one of them and can be checked
  // alone.
  Ran ran = RunOut("--only processFiles -o p.tar.gz" + CtlFlags());
  ASSERT_EQ(ran.status, 0) << ran.out;
  Ran limits_run = RunOut("--only securityLimits -o s.tar.gz" + CtlFlags());
  ASSERT_EQ(limits_run.status, 0) << limits_run.out;
  Ran groups_run = RunOut("--only cgroupInfo -o c.tar.gz" + CtlFlags());
  ASSERT_EQ(groups_run.status, 0) << groups_run.out;
  std::vector<std::string> pids = Pids();
  // The pids index the checks below, so the test cannot go on without both.
  ASSERT_EQ(pids.size(), 2u);

  auto processes = Unpack(dir_ / "p.tar.gz");
  auto files = (*processes->Collector("localhost", "processFiles"))->Files();
  ASSERT_TRUE(files.ok());
  std::set<std::string> paths;
  for (const auto& f : *files) paths.insert(f.Path);
  for (const std::string& pid : pids) {
    EXPECT_TRUE(paths.count(pid + "/status")) << pid;
    EXPECT_TRUE(paths.count(pid + "/limits")) << pid;
    // Secrets and what cannot be read as a file stay out of the report.
    for (const char* never : {"/environ", "/mem", "/exe", "/pagemap"}) EXPECT_FALSE(paths.count(pid + never)) << never;
  }
  for (const auto& f : *files) {
    // The name in the status file shows that the pid recorded is really that of the node's
    // process.
    if (f.Path == pids[0] + "/status")
      EXPECT_THAT(*ops::report::collectors::helpers::ReadBody(f.Body), HasSubstr("Name:\tdravikd"));
  }

  auto limits = Unpack(dir_ / "s.tar.gz");
  auto limit_files = (*limits->Collector("localhost", "securityLimits"))->Files();
  ASSERT_TRUE(limit_files.ok());
  std::set<std::string> limit_paths;
  for (const auto& f : *limit_files) limit_paths.insert(f.Path);
  EXPECT_TRUE(limit_paths.count("limits.conf"));
  // Here the files keep their place below proc, unlike those of processFiles, whose paths start at
  // the pid.
  for (const std::string& pid : pids) EXPECT_TRUE(limit_paths.count("proc/" + pid + "/limits")) << pid;

  // The recorded groups are the process's own cgroup lines.
  auto groups = Unpack(dir_ / "c.tar.gz");
  auto status = ops::report::collectors::CGroupInfoStatusReader(*groups, "localhost");
  ASSERT_TRUE(status.Record) << status.Err.Message();
  for (size_t i = 0; i < ids_.size(); ++i) {
    const auto& recorded = status.Record->Nodes.at(ids_[i]).at("dravikd_safe").CGroups;
    // Read while the nodes still run, so these are the groups of the very processes the report
    // describes.
    std::ifstream lines("/proc/" + pids[i] + "/cgroup");
    std::string line;
    size_t expected = 0;
    while (std::getline(lines, line)) {
      // A line has the form number:controllers:path. "4:memory:/b" gives the name memory and the
      // path /b, while "0::/a" has no controllers and gives cgroupv2 and /a.
      std::vector<std::string> parts;
      std::stringstream split(line);
      for (std::string part; std::getline(split, part, ':');) parts.push_back(part);
      // getline yields no last part when the line ends in a colon, so an empty path is added to
      // keep parts[2] valid.
      if (parts.size() == 2) parts.push_back("");
      // The systemd hierarchy is not recorded, so it counts neither as expected nor as found.
      if (parts[1] == "name=systemd" || parts[1] == "systemd") continue;
      std::string name = parts[0] == "0" ? "cgroupv2" : parts[1];
      ++expected;
      ASSERT_TRUE(recorded.count(name)) << name;
      EXPECT_EQ(recorded.at(name), parts[2]) << name;
    }
    // Each expected group was found above; equal counts show that none was recorded beyond them.
    EXPECT_EQ(recorded.size(), expected);
  }
  EXPECT_FALSE(status.Files.empty());
  // The node without processes is kept, with no groups, and the error names
  // the list it could not read.
  EXPECT_TRUE(status.Record->Nodes.at(stopped_).empty());
  EXPECT_THAT(status.Record->Err, HasSubstr("Cannot open cgroup file for node " + stopped_ +
                                            " for process dravikd_safe on path /proc/0/cgroup"));
}

// The exporter password, set as a cluster variable and in a node's
// configuration file, reaches no entry of the archive; its name does.
TEST_F(StartedNodesTest, SecretVariablesAndSettingsStayOutOfTheArchive) {
  std::string sim = std::filesystem::absolute(tests::support::SourceDir() + "/tests/world/dravikctl").string();
  // The first of the two places for the password: a cluster variable, changed in the double's
  // settings. Its value differs from the one used below, so a leak shows where it came from.
  Ran set = ops::report::driver::testing::Shell(
      "/usr/bin/python3 -c \"import sys; sys.dont_write_bytecode = True; sys.path.insert(0, '" + sim +
      "'); from dravik_sim import control; control.set_variable('" + (dir_ / "settings.json") +
      "', 'exporter_password', 'var-pw-63')\"");
  ASSERT_EQ(set.status, 0) << set.out;
  // The double is asked where the node keeps its configuration file, so the test does not depend
  // on the layout of the cluster directory.
  Ran described =
      ops::report::driver::testing::Shell(dir_ / "bin/dravikctl" + " --json --config " + (dir_ / "etc/dravikctl.hcl") +
                                          " describe-node --dravik-id " + ids_[0]);
  auto node = base::core::ParseJson(described.out);
  ASSERT_TRUE(node.ok()) << described.out;
  // Appends, so the node's other settings stay in place. The stream is a temporary and closes with
  // the statement, which puts the line on disk before the program reads it.
  std::ofstream((*node)["dravikConfig"].get<std::string>(), std::ios::app) << "exporter_password = cnf-pw-27\n";

  Ran ran = RunOut("--only showVariables,syncVariables,nodes,dravikConfig -o v.tar.gz" + CtlFlags());
  ASSERT_EQ(ran.status, 0) << ran.out;
  // The shell's status is that of the grep, so 0 means the variable's name was found. This also
  // shows that the unpacked files are plain text that the searches below can match.
  Ran unpacked = ops::report::driver::testing::Shell(
      "cd " + dir_.path() + " && mkdir v && tar -xzf v.tar.gz -C v && grep -r -c exporter_password v");
  ASSERT_EQ(unpacked.status, 0) << unpacked.out;
  for (const char* secret : {"var-pw-63", "cnf-pw-27"}) {
    Ran found = ops::report::driver::testing::Shell("grep -r -l " + std::string(secret) + " " + (dir_ / "v"));
    // grep exits with 1 for no match and with 2 for an error, so a directory that cannot be read
    // does not pass as one without the password.
    EXPECT_EQ(found.status, 1) << secret << " in " << found.out;
  }
}

}  // namespace
}  // namespace traskel::programs::report

namespace traskel::programs::report {
namespace {

// Nodes of the dravik user, collected by another member of its group: the
// files of /proc/<pid> that only the owner may read become entry errors and
// the collector still succeeds.
TEST_F(CollectLocalTest, AnotherUsersProcessFilesBecomeEntryErrors) {
  // Needs two accounts: dravik, which owns the nodes, and trdravik, which collects from them.
  if (ops::report::driver::testing::Shell("id -u trdravik && id -u dravik").status != 0)
    GTEST_SKIP() << "the world's users are not set up";
  // Opens the temporary directory to other users, as the collecting account has to pass through it
  // to reach the program's inputs and the output directory.
  chmod(dir_.path().c_str(), 0755);
  std::string sim = std::filesystem::absolute(tests::support::SourceDir() + "/tests/world/dravikctl").string();
  std::string uid = ops::report::driver::testing::Shell("id -u dravik").out,
              gid = ops::report::driver::testing::Shell("id -g dravik").out;
  // id ends its answer with a newline, which would otherwise break up the Python call below.
  uid.pop_back();
  gid.pop_back();
  // The node runs under the uid and gid of dravik. Afterwards a+rX lets everyone read the tree,
  // with execute added to directories and to files that already had it, and the output directory
  // is made writable for all because the collecting user creates the archive there.
  Ran made = ops::report::driver::testing::Shell(
      "/usr/bin/python3 -c \"import sys; sys.dont_write_bytecode = True; sys.path.insert(0, '" + sim +
      "'); from dravik_sim import control; w = '" + dir_.path() +
      "'; control.init_host(w + '/settings.json', w + '/etc/dravikctl.hcl', hostname='h1', "
      "clusterDir=w + '/cluster', userUid=" +
      uid + ", userGid=" + gid +
      "); control.install(w + '/bin/dravikctl', w + '/settings.json'); "
      "print(control.add_node(w + '/settings.json', port=3306, start=True))\" && chmod -R a+rX " +
      dir_.path() + " && mkdir -m 777 " + (dir_ / "out"));
  std::string stop = sim + "/dravik-sim stop-all --settings " + (dir_ / "settings.json");
  ASSERT_EQ(made.status, 0) << made.out;
  // Switches to trdravik before the program starts. --init-groups gives it the supplementary
  // groups of that account, and HOME points to a directory it may write to.
  Ran ran = ops::report::driver::testing::Shell(
      "cd " + (dir_ / "out") +
      " && setpriv --reuid=trdravik --regid=trdravik --init-groups env HOME=" + (dir_ / "out") + " " + ReportProgram() +
      " collect-local --only processFiles --dravikctl-path " + (dir_ / "bin/dravikctl") + " --dravikctl-config-path " +
      (dir_ / "etc/dravikctl.hcl") + " -o " + (dir_ / "out/n.tar.gz"));
  // Runs before the status is asserted: a failed assertion leaves the test at once, and this
  // fixture has no teardown that would stop the node.
  ops::report::driver::testing::Shell(stop);
  ASSERT_EQ(ran.status, 0) << ran.out;
  auto reader = Unpack(dir_ / "out/n.tar.gz");
  // The counter still names the directory of the latest Unpack. An error of the collector as a
  // whole would be stored as processFiles.error; the unreadable files must not cause one.
  ASSERT_FALSE(std::filesystem::exists(dir_ / ("unpacked" + std::to_string(unpacked_) + "/localhost/processFiles.error")));
  auto files = (*reader->Collector("localhost", "processFiles"))->Files();
  ASSERT_TRUE(files.ok());
  bool denied = false, status_read = false;
  for (const auto& f : *files) {
    // The size check keeps the subtraction from wrapping. For 4711/auxv the last five characters
    // are "/auxv", a file that the kernel lets only the owner read.
    if (f.Path.size() > 5 && f.Path.substr(f.Path.size() - 5) == "/auxv") {
      EXPECT_THAT(f.Err, HasSubstr("permission denied"));
      denied = true;
    }
    // /status may be read by other users, so within the same report it has to arrive without an
    // error while /auxv is denied.
    if (f.Path.size() > 7 && f.Path.substr(f.Path.size() - 7) == "/status") status_read = f.Err.empty();
  }
  EXPECT_TRUE(denied);
  EXPECT_TRUE(status_read);
}

}  // namespace
}  // namespace traskel::programs::report
