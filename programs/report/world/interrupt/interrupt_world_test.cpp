// plenk-report collect as users run it over two simulated hosts, interrupted
// by a real signal while a host's collector is under way, and killed outright
// at random moments. What it leaves is read back: the archive at -o and
// beside it, its temporary files here, the scratch directories in each
// host's /tmp and the collectors still running on the hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/userinfo.h"
#include "base/proc/exec.h"
#include "fleet/system/host.h"
#include "model/config/state.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_testing.h"

namespace traskel::programs::report::world::interrupt {
namespace {

using namespace tests::support::world_testing;

void Sim(const std::string& action, const std::string& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {action, "--settings", SshHosts::Get()->SimSettings(host)};
  argv.insert(argv.end(), args.begin(), args.end());
  Exec(SshHosts::Get()->SimProgram(), argv);
}

// The collectors of these runs on `host`, one line each. The hosts share
// the machine's process table, and other worlds run collectors for hosts of
// the same names: only the processes that see this world's host count.
std::string Collectors(const std::string& host) {
  std::string mine;
  std::istringstream lines(tests::support::ProcessesWith("collect-local", SshHosts::Get()->HostMounts(host)));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("--hostname " + host + " ") != std::string::npos &&
        line.find("plenk-report-scratch-") != std::string::npos)
      mine += line + "\n";
  }
  return mine;
}

// Waits (a bounded while) until the host runs no collector: one that ends
// with its session needs a moment after the session ended.
// (The collectors under test wait far longer on their host's dravikctl.)
std::string CollectorsAfterAWhile(const std::string& host) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string left = Collectors(host);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    left = Collectors(host);
  }
  return left;
}

// The scratch directories and archives that runs left in the host's /tmp.
std::string Scratch(const std::string& host) {
  return OnHost(host, "ls -A /tmp | grep -E '^(plenk-report-scratch-|tmp[.])' || true; "
                      "find /tmp -name report-local.tar.gz 2>/dev/null || true");
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class CollectInterrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    char pattern[] = "/tmp/trepXXXXXX";  // short: the SSH control sockets live below it
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "out");
    std::string data = dir_ / "data/quarneldb-traskel";
    std::filesystem::create_directories(data);
    std::ofstream(data + "/traskel-state.hcl").close();
    std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
    model::config::StateManager state;
    state.LinkToDisk(fs.get(), data + "/traskel-state.hcl", base::fs::UserInfo{::getuid(), ::getgid()});
    std::vector<fleet::system::HostPtr> hosts;
    for (const char* name : {"h1", "h2"}) {
      const tests::support::TestHost& h = SshHosts::Get()->Host(name);
      hosts.push_back(fleet::system::NewRemoteHost(
          name, "", "", h.tar_install_dir, "",
          fleet::system::Credentials{22, tests::support::kSudoUser, h.ipv4, SshHosts::Get()->PrivateKey()}));
    }
    ASSERT_FALSE(state.Transaction([&](const auto&) { return hosts; }));
    for (const char* h : {"h1", "h2"}) Sim("clear-inject", h, {});
  }
  void TearDown() override {
    if (!SshHosts::Get()) return;
    for (const char* h : {"h1", "h2"}) Sim("clear-inject", h, {});
    std::filesystem::remove_all(runtime_);
  }

  std::unique_ptr<tests::support::StartedProgram> Start(const std::vector<std::string>& args) {
    return std::make_unique<tests::support::StartedProgram>(
        tests::support::BinaryDir() + "/programs/plenk-report", args,
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (dir_ / "config"), "XDG_DATA_HOME=" + (dir_ / "data"),
                                 "XDG_CACHE_HOME=" + (dir_ / "cache"), "XDG_RUNTIME_DIR=" + runtime_,
                                 "TMPDIR=" + (dir_ / "tmp")},
        dir_.path());
  }
  std::vector<std::string> Collect() const {
    return {"collect", "--only", "dravikctlInfo,free", "-o", Output()};
  }
  std::string Output() const { return dir_ / "out/r.tar.gz"; }

  // SSH masters of this test's runs (their sockets lie under its runtime
  // directory).
  int Masters() const { return tests::support::SshMastersUnder(runtime_); }

  tests::support::TempDir dir_;
  std::string runtime_;
};

// Interrupted while h1's collector waits on dravikctl, collect stops the
// collectors on the hosts and leaves no archive at -o, none beside it, no
// temporary files here and no scratch on the hosts; the same command then
// runs, and its archive is for the user alone.
TEST_F(CollectInterrupted, AnInterruptLeavesNothing) {
  Sim("inject", "h1", {R"({"match": {"subcommand": "env"}, "times": 1, "delaySeconds": 240})"});
  auto program = Start(Collect());
  ASSERT_TRUE(program->WaitForChildWith("collect-local")) << program->Wait().err;
  for (int i = 0; i < 240 && Collectors("h1").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_NE(Collectors("h1"), "");
  program->Interrupt(/*group=*/true);
  tests::support::Finished r = program->Wait();
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(r.err, "interrupted\n");
  EXPECT_EQ(CollectorsAfterAWhile("h1"), "");
  EXPECT_THAT(Entries(dir_ / "out"), IsEmpty());
  EXPECT_THAT(Entries(dir_ / "tmp"), IsEmpty());
  for (const char* h : {"h1", "h2"}) EXPECT_EQ(Scratch(h), "") << h;

  Sim("clear-inject", "h1", {});
  tests::support::Finished again = Start(Collect())->Wait();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  struct stat st {};
  ASSERT_EQ(::stat(Output().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(Entries(dir_ / "out"), ::testing::ElementsAre("r.tar.gz"));
}

// Killed outright at random moments while the hosts collect (the seed is
// printed), collect leaves what only the next run can take away: that run
// completes, and afterwards no master, no collector, no partial archive, no
// temporary file here and no scratch on the hosts is left.
TEST_F(CollectInterrupted, RunsKilledAtRandomMomentsLeaveNothingAfterTheNextRun) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 1500);
  // h1's collector waits a while on dravikctl in every run.
  Sim("inject", "h1", {R"({"match": {"subcommand": "env"}, "delaySeconds": 3})"});
  for (int i = 0; i < 5; ++i) {
    auto program = Start(Collect());
    ASSERT_TRUE(program->WaitForChildWith("collect-local")) << program->Wait().err;
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    program->Kill();
    program->Wait();
  }
  Sim("clear-inject", "h1", {});
  for (int i = 0; i < 100 && Masters() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Masters(), 0);
  for (const char* h : {"h1", "h2"}) EXPECT_EQ(CollectorsAfterAWhile(h), "") << h;
  std::filesystem::remove(Output());  // a run that finished before its kill

  tests::support::Finished next = Start(Collect())->Wait();
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_THAT(Entries(dir_ / "out"), ::testing::ElementsAre("r.tar.gz"));
  EXPECT_THAT(Entries(dir_ / "tmp"), IsEmpty());
  for (const char* h : {"h1", "h2"}) EXPECT_EQ(Scratch(h), "") << h;
}

}  // namespace
}  // namespace traskel::programs::report::world::interrupt

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2"}); }
