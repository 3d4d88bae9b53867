// plenk-deploy setup-cluster as users run it, interrupted by a real signal to
// its process group (as Ctrl-C sends it) at points of its run: in the middle
// of its changes, and again during its undo. What the hosts hold afterwards
// (registered hosts, server packages, nodes in the simulated dravikctl's
// state, uploads in each host's /tmp) is read back from the hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/exec.h"
#include "tests/support/processes.h"
#include "tests/support/signal_loop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_testing.h"

namespace traskel::programs::deploy::world::interrupt {
namespace {

using namespace tests::support::world_testing;

void Sim(const std::string& action, const std::string& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {action, "--settings", SshHosts::Get()->SimSettings(host)};
  argv.insert(argv.end(), args.begin(), args.end());
  Exec(SshHosts::Get()->SimProgram(), argv);
}

// The IDs of the nodes on `host`, as its dravikctl lists them.
std::vector<std::string> Nodes(const std::string& host) {
  std::vector<std::string> ids;
  auto json = nlohmann::json::parse(
      OnHost(host, "if command -v dravikctl >/dev/null; then sudo -n -u dravik dravikctl --json --yes list-nodes; "
                   "else echo {}; fi"),
      nullptr, false);
  EXPECT_FALSE(json.is_discarded());
  if (json.is_discarded()) return ids;
  for (const auto& node : json.value("nodes", nlohmann::json::array())) ids.push_back(node.value("dravikId", ""));
  return ids;
}

// Server packages on `host`, installed or half installed (neither absent
// nor removed).
std::string Packages(const std::string& host) {
  return OnHost(host, "dpkg-query --show --showformat '${Package} ${db:Status-Abbrev}\\n' 'quarneldb-server*' "
                      "2>/dev/null | awk '$2 !~ /^.[nc]/' || true");
}

// The length of `host`'s dravikctl call log: what it has run so far.
size_t CallsSoFar(const std::string& host) {
  return SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(host)).size();
}

// Waits (a bounded while) until `host` runs a master aggregator: the set-up
// has bootstrapped it and goes on to the other nodes. The host's call log,
// read here, shows the bootstrap once it has ended (its calls after `from`);
// the host is asked once then, not again and again while the set-up runs.
bool WaitForMaster(const std::string& host, size_t from) {
  auto bootstrapped = [&] {
    std::vector<std::string> lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(host));
    for (size_t i = from; i < lines.size(); ++i) {
      auto call = nlohmann::json::parse(lines[i], nullptr, false);
      if (call.is_discarded() || call.value("exitStatus", -1) != 0) continue;
      for (const auto& arg : call.value("argv", nlohmann::json::array())) {
        if (arg == "bootstrap-aggregator") return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 600 && !bootstrapped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto json = nlohmann::json::parse(
      OnHost(host, "if command -v dravikctl >/dev/null; then sudo -n -u dravik dravikctl --json --yes list-nodes; "
                   "else echo {}; fi"),
      nullptr, false);
  if (json.is_discarded()) return false;
  for (const auto& node : json.value("nodes", nlohmann::json::array())) {
    if (node.dump().find("\"Master\"") != std::string::npos) return true;
  }
  return false;
}

// What set-up runs uploaded into the host's /tmp.
std::string Uploads(const std::string& host) {
  return OnHost(host, "ls -A /tmp | grep '^traskel-upload-' || true");
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether `host`'s node file holds a node: read on this machine, as a
// removed package hides its nodes from dravikctl.
bool NodeFileHoldsANode(const std::string& host) {
  return OnHost(host, "sudo -n cat /var/lib/dravik/nodes.hcl 2>/dev/null || true").find("node {") != std::string::npos;
}

// The node processes running on `host`.
std::string NodeProcesses(const std::string& host) {
  return tests::support::ProcessesWith("dravikd --", SshHosts::Get()->HostMounts(host));
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  return names;
}

class SetupClusterInterrupted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshHosts::Get()) return;
    packages_ = new tests::support::TempDir();
    package_ = Exec(std::filesystem::path(SshHosts::Get()->SimProgram()).parent_path() / "server-package",
                    {"--format", "deb", "--version", "8.1.30", "--out", packages_->path()});
    while (!package_.empty() && package_.back() == '\n') package_.pop_back();
    // The cluster knows the hosts by the addresses the files name.
    for (const char* h : {"h1", "h2", "h3"}) Sim("set", h, {"aliases=[\"" + Ip(h) + "\"]"});
  }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    char pattern[] = "/tmp/tdepXXXXXX";  // short: the SSH control sockets live below it
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    for (const char* h : {"h1", "h2", "h3"}) Sim("clear-inject", h, {});
  }
  void TearDown() override {
    for (const char* h : {"h1", "h2", "h3"}) Sim("clear-inject", h, {});
    std::filesystem::remove_all(runtime_);
  }

  std::vector<std::string> Env() const {
    return {"XDG_CONFIG_HOME=" + (dir_ / "config"), "XDG_DATA_HOME=" + (dir_ / "data"),
            "XDG_CACHE_HOME=" + (dir_ / "cache"), "XDG_RUNTIME_DIR=" + runtime_};
  }
  std::unique_ptr<tests::support::StartedProgram> Start(const std::string& program,
                                                        const std::vector<std::string>& args) {
    return std::make_unique<tests::support::StartedProgram>(tests::support::BinaryDir() + "/programs/" + program, args,
                                                            Env(), dir_.path());
  }
  tests::support::Finished Run(const std::string& program, const std::vector<std::string>& args) {
    return Start(program, args)->Wait();
  }

  // A hosts file: the master on h1, a leaf on h2.
  std::vector<std::string> FromHostsFile(int port) {
    std::string file = dir_ / "hosts.ini";
    const std::string user = std::string(tests::support::kSudoUser) + "@";
    std::ofstream(file) << "[master]\n" << user << Ip("h1") << "\n[leaves]\n" << user << Ip("h2") << "\n";
    return {"setup-cluster", "--hosts-file", file, "-i", SshHosts::Get()->PrivateKey(), "--password", "secret",
            "--dravik-port", std::to_string(port), "--file-path", package_, "--skip-validate-env",
            "--high-availability=false", "--yes"};
  }
  // A cluster file over h3, whose server is installed: a master and a leaf.
  std::vector<std::string> FromClusterFile(int port) {
    std::string file = dir_ / "cluster.yaml";
    std::ofstream(file) << "high_availability: false\nskip_install: true\nroot_password: secret\nhosts:\n- hostname: "
                        << Ip("h3") << "\n  ssh:\n    user: " << tests::support::kSudoUser << "\n    host: " << Ip("h3")
                        << "\n    private_key: " << SshHosts::Get()->PrivateKey() << "\n  nodes:\n"
                        << "  - role: Master\n    config:\n      port: " << port << "\n"
                        << "  - role: Leaf\n    config:\n      port: " << port + 1 << "\n";
    return {"setup-cluster", "--cluster-file", file, "--skip-validate-env", "--yes"};
  }

  // A cluster file that installs the server package: the master on h1, a
  // leaf on h2.
  std::vector<std::string> InstallingClusterFile(int port) {
    std::string file = dir_ / "installing.yaml";
    std::ofstream out(file);
    out << "high_availability: false\nroot_password: secret\ndravik_server_file_path: " << package_ << "\nhosts:\n";
    for (const auto& [host, role] : {std::pair{"h1", "Master"}, std::pair{"h2", "Leaf"}}) {
      out << "- hostname: " << Ip(host) << "\n  ssh:\n    user: " << tests::support::kSudoUser
          << "\n    host: " << Ip(host) << "\n    private_key: " << SshHosts::Get()->PrivateKey()
          << "\n  nodes:\n  - role: " << role << "\n    config:\n      port: " << port << "\n";
    }
    return {"setup-cluster", "--cluster-file", file, "--skip-validate-env", "--yes"};
  }

  // The registered hosts as the state file names them.
  std::string StateFile() const {
    std::ifstream in(dir_ / "data/quarneldb-traskel/traskel-state.hcl");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // SSH masters of these runs, known by their control sockets under this
  // test's runtime directory; a bounded wait for those of a killed run.
  int Masters() const {
    auto count = [&] { return tests::support::SshMastersUnder(runtime_); };
    for (int i = 0; i < 100 && count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return count();
  }

  static inline tests::support::TempDir* packages_ = nullptr;
  static inline std::string package_;
  tests::support::TempDir dir_;
  std::string runtime_;
};

std::string Delay(const std::string& subcommand) {
  return R"({"match": {"subcommand": ")" + subcommand + R"("}, "times": 1, "delaySeconds": 90})";
}

// Interrupted in the middle of its changes (a node's creation hangs until
// the interrupt), a set-up takes back everything it did, registrations
// included, from a hosts file and from a cluster file (which without
// --rollback keeps what a failure left, but not what an interrupt left), and
// says so only because every step did.
TEST_F(SetupClusterInterrupted, InTheMiddleItTakesItsChangesBack) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string hangs_on;  // the host whose create-node waits for the interrupt
    std::vector<std::string> hosts;
    std::string master;  // made before the hanging creation
  };
  const Case cases[] = {
      {"hosts file, at the leaf's creation", FromHostsFile(3306), "h2", {"h1", "h2"}, "h1"},
      {"cluster file, at the master's creation", FromClusterFile(3406), "h3", {"h3"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim("inject", c.hangs_on, {Delay("create-node")});
    const size_t calls = c.master.empty() ? 0 : CallsSoFar(c.master);
    auto program = Start("plenk-deploy", c.args);
    if (!c.master.empty()) ASSERT_TRUE(WaitForMaster(c.master, calls)) << program->Wait().out;
    ASSERT_TRUE(program->WaitForChildWith("create-node")) << program->Wait().out;
    program->Interrupt(/*group=*/true);
    tests::support::Finished r = program->Wait();
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_EQ(r.err, "interrupted\n") << r.out;
    if (!c.master.empty()) EXPECT_THAT(r.out, HasSubstr("Bootstrapped master aggregator"));
    EXPECT_THAT(r.out, AllOf(HasSubstr("Starting rollback"), HasSubstr("✓ Rollback succeeded")));
    EXPECT_THAT(StateFile(), Not(HasSubstr("\"" + Ip(c.hosts[0]) + "\"")));
    for (const auto& h : c.hosts) {
      EXPECT_THAT(Nodes(h), IsEmpty()) << h;
      if (c.hangs_on != "h3") EXPECT_EQ(Packages(h), "") << h;
      EXPECT_EQ(Uploads(h), "") << h;
    }
    Sim("clear-inject", c.hangs_on, {});
  }
}

// Interrupted again during its undo (the master's deletion hangs), the
// set-up abandons the undo, never says it succeeded, keeps the hosts
// registered (so that the tools still see their nodes) and names what is
// left with the commands that take it back; those commands work.
TEST_F(SetupClusterInterrupted, DuringItsUndoItSaysWhatIsLeft) {
  Sim("inject", "h2", {Delay("create-node")});
  Sim("inject", "h1", {Delay("delete-node")});
  const size_t calls = CallsSoFar("h1");
  auto program = Start("plenk-deploy", FromHostsFile(3506));
  ASSERT_TRUE(WaitForMaster("h1", calls)) << program->Wait().out;
  ASSERT_TRUE(program->WaitForChildWith("create-node")) << program->Wait().out;
  program->Interrupt(/*group=*/true);
  ASSERT_TRUE(program->WaitForChildWith("delete-node")) << program->Wait().out;
  program->Interrupt(/*group=*/true);
  tests::support::Finished r = program->Wait();
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_THAT(r.out, AllOf(HasSubstr("Starting rollback"), Not(HasSubstr("Rollback succeeded"))));
  std::vector<std::string> master = Nodes("h1");
  ASSERT_EQ(master.size(), 1u);
  EXPECT_THAT(r.err, AllOf(HasSubstr("The rollback did not finish. Left from this run:"),
                           HasSubstr("nodes created: " + master[0] + " on " + Ip("h1")),
                           HasSubstr("plenk-admin delete-node --dravik-id " + master[0] + " --stop"),
                           HasSubstr("quarneldb-server8.1.30 8.1.30 installed"),
                           HasSubstr("plenk-deploy uninstall --host " + Ip("h1") + " --host " + Ip("h2")),
                           HasSubstr("hosts registered: " + Ip("h1") + ", " + Ip("h2")),
                           HasSubstr("plenk-traskel-config unregister-host --host " + Ip("h1")),
                           EndsWith("\ninterrupted\n")));
  EXPECT_THAT(StateFile(), AllOf(HasSubstr(Ip("h1")), HasSubstr(Ip("h2"))));
  EXPECT_THAT(Packages("h1"), HasSubstr("quarneldb-server8.1.30 ii"));

  // The hosts are still registered: the tools see what was left and take it away.
  Sim("clear-inject", "h1", {});
  tests::support::Finished destroyed = Run("plenk-deploy", {"destroy-cluster", "--yes"});
  EXPECT_EQ(destroyed.status, 0) << destroyed.out << destroyed.err;
  for (const char* h : {"h1", "h2"}) {
    EXPECT_THAT(Nodes(h), IsEmpty()) << h;
    EXPECT_EQ(Packages(h), "") << h;
    EXPECT_EQ(Uploads(h), "") << h;
  }
}

// Killed outright at random moments (the seed is printed), a set-up leaves
// its journal; the same command run again says what the killed run left,
// takes it back and sets up the cluster. Afterwards no journal, no upload on
// the hosts and no master of these runs is left.
TEST_F(SetupClusterInterrupted, KilledRunsAreTakenBackByTheNextRun) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // The kills come within the time a whole set-up takes here.
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(Run("plenk-deploy", FromHostsFile(3596)).status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  ASSERT_EQ(Run("plenk-deploy", {"destroy-cluster", "--yes"}).status, 0);
  SCOPED_TRACE(::testing::Message() << "a whole set-up took " << whole.count() << " ms");
  std::uniform_int_distribution<int> moment_ms(static_cast<int>(whole.count() / 10),
                                               static_cast<int>(whole.count() * 9 / 10));
  const std::string journals = dir_ / "data/quarneldb-traskel/journal";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(::testing::Message() << "round " << i);
    const std::vector<std::string> args = FromHostsFile(3606 + 10 * i);
    auto killed = Start("plenk-deploy", args);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    killed->Kill();
    const tests::support::Finished was = killed->Wait();
    const bool left = !Entries(journals).empty();
    // The set-up can end before its kill on a quiet machine, or be killed
    // after its last step, which drops its journal: either way that run set
    // up the cluster, which goes before the next round.
    if (was.status == 0 || (!left && StateFile().find("\"" + Ip("h1") + "\"") != std::string::npos)) {
      std::cout << "round " << i << ": the set-up finished before its kill (status " << was.status << ")"
                << std::endl;
      EXPECT_EQ(Nodes("h1").size(), 1u) << was.out;
      EXPECT_EQ(Nodes("h2").size(), 1u) << was.out;
      ASSERT_EQ(Run("plenk-deploy", {"destroy-cluster", "--yes"}).status, 0);
      continue;
    }

    tests::support::Finished next = Run("plenk-deploy", args);
    ASSERT_EQ(next.status, 0) << next.out << next.err << "\nThe killed run (status " << was.status << "):\n"
                              << was.out << was.err;
    if (left) EXPECT_THAT(next.out, HasSubstr("An earlier run of 'setup-cluster'")) << next.out;
    EXPECT_THAT(Entries(journals), IsEmpty());
    EXPECT_EQ(Nodes("h1").size(), 1u);
    EXPECT_EQ(Nodes("h2").size(), 1u);
    for (const char* h : {"h1", "h2"}) EXPECT_EQ(Uploads(h), "") << h;
    EXPECT_EQ(Masters(), 0);

    tests::support::Finished destroyed = Run("plenk-deploy", {"destroy-cluster", "--yes"});
    ASSERT_EQ(destroyed.status, 0) << destroyed.out << destroyed.err;
  }
}

// Killed while the master adds the leaf, a set-up has written the leaf down
// but the cluster never had it: the next run's undo takes that as done,
// finishes, and sets up the cluster.
TEST_F(SetupClusterInterrupted, ALeafAdditionKilledHalfWayIsFinishedByTheNextRun) {
  const std::vector<std::string> args = FromHostsFile(3706);
  Sim("inject", "h1", {Delay("add-leaf")});
  auto killed = Start("plenk-deploy", args);
  ASSERT_TRUE(SshHosts::Get()->WaitForInjectionTaken("h1")) << killed->Wait().out;
  killed->Kill();
  killed->Wait();
  Sim("clear-inject", "h1", {});

  tests::support::Finished next = Run("plenk-deploy", args);
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_THAT(next.out, HasSubstr("An earlier run of 'setup-cluster'"));
  EXPECT_THAT(Entries(dir_ / "data/quarneldb-traskel/journal"), IsEmpty());
  EXPECT_EQ(Nodes("h2").size(), 1u);
  ASSERT_EQ(Run("plenk-deploy", {"destroy-cluster", "--yes"}).status, 0);
}

// Interrupted when a leaf's create-node has made the node on its host but
// its answer has not come back (the node's ID never reached the set-up), the
// undo still deletes that node: the journal wrote its creation down, and the
// undo looks at the host. "Rollback succeeded" then holds: no node in the
// host's node file, no node process, no package, no registration, no journal.
TEST_F(SetupClusterInterrupted, ANodeMadeWhoseAnswerWasLostIsTakenBackToo) {
  Sim("inject", "h2", {R"({"match": {"subcommand": "create-node"}, "times": 1, "delayAfterSeconds": 90})"});
  auto program = Start("plenk-deploy", FromHostsFile(3906));
  for (int i = 0; i < 300 && !NodeFileHoldsANode("h2"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(NodeFileHoldsANode("h2")) << program->Wait().out;
  program->Interrupt(/*group=*/true);
  tests::support::Finished r = program->Wait();
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("✓ Rollback succeeded")) << r.err;
  for (const char* h : {"h1", "h2"}) {
    EXPECT_FALSE(NodeFileHoldsANode(h)) << h;
    EXPECT_EQ(NodeProcesses(h), "") << h;
    EXPECT_EQ(Packages(h), "") << h;
    EXPECT_EQ(Uploads(h), "") << h;
  }
  EXPECT_THAT(StateFile(), Not(HasSubstr("\"" + Ip("h1") + "\"")));
  EXPECT_THAT(Entries(dir_ / "data/quarneldb-traskel/journal"), IsEmpty());
}

// A set-up killed while its create-node waited on a port where the host
// already ran a node of the operator's: the next run's undo of the killed
// run keeps that node (it was there before the killed run), data and all.
// That run then fails on the taken port and keeps, and says, what it made;
// with the port free again the run after it takes that back and sets up.
TEST_F(SetupClusterInterrupted, TheUndoOfAKilledRunDeletesNoNodeItDidNotMake) {
  const int port = 3806;
  auto made = nlohmann::json::parse(
      OnHost("h3", "sudo -n -u dravik dravikctl --json --yes create-node --no-start --port " + std::to_string(port)),
      nullptr, false);
  ASSERT_FALSE(made.is_discarded());
  const std::string theirs = made.value("dravikId", "");
  ASSERT_FALSE(theirs.empty());
  Sim("inject", "h3", {Delay("create-node")});
  const std::vector<std::string> args = FromClusterFile(port);
  auto killed = Start("plenk-deploy", args);
  ASSERT_TRUE(killed->WaitForChildWith("create-node")) << killed->Wait().out;
  killed->Kill();
  killed->Wait();
  Sim("clear-inject", "h3", {});

  tests::support::Finished next = Run("plenk-deploy", args);
  EXPECT_THAT(next.out, HasSubstr("An earlier run of 'setup-cluster'"));
  EXPECT_EQ(next.status, 1) << next.out << next.err;
  EXPECT_THAT(Nodes("h3"), ::testing::ElementsAre(theirs)) << next.out << next.err;
  EXPECT_THAT(next.err, AllOf(HasSubstr("The set-up keeps what it made (it runs without rollback). Left from this "
                                        "run:\n  · hosts registered: " +
                                        Ip("h3")),
                              HasSubstr("plenk-traskel-config unregister-host --host " + Ip("h3")),
                              HasSubstr("The next setup-cluster over these hosts offers to take it back.")));

  OnHost("h3", "sudo -n -u dravik dravikctl --json --yes delete-node --stop --dravik-id " + theirs);
  tests::support::Finished again = Run("plenk-deploy", args);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("An earlier run of 'setup-cluster'"));
  EXPECT_EQ(Nodes("h3").size(), 2u);
  EXPECT_THAT(Entries(dir_ / "data/quarneldb-traskel/journal"), IsEmpty());
  ASSERT_EQ(Run("plenk-deploy", {"destroy-cluster", "--yes"}).status, 0);
}

// A set-up from a cluster file (no rollback) that fails half-way keeps what
// it made, and says what that is with the commands that undo it; its journal
// stays, so that the same command run again takes it back and sets up.
TEST_F(SetupClusterInterrupted, AFailedSetUpSaysWhatItKeptAndTheNextRunTakesItBack) {
  const int port = 4006;
  Sim("inject", "h3",
      {R"({"match": {"subcommand": "create-node", "argvContains": [")" + std::to_string(port + 1) +
       R"("]}, "times": 1, "exitStatus": 1, "stderr": "Error: injected failure\n"})"});
  const std::vector<std::string> args = FromClusterFile(port);
  tests::support::Finished failed = Run("plenk-deploy", args);
  Sim("clear-inject", "h3", {});
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  std::vector<std::string> master = Nodes("h3");
  ASSERT_EQ(master.size(), 1u) << failed.out << failed.err;
  EXPECT_THAT(failed.out, HasSubstr("✘ Failed to create nodes"));
  EXPECT_THAT(failed.err,
              AllOf(HasSubstr("injected failure"),
                    HasSubstr("The set-up keeps what it made (it runs without rollback). Left from this run:"),
                    HasSubstr("nodes created: " + master[0] + " on " + Ip("h3")),
                    HasSubstr("plenk-admin delete-node --dravik-id " + master[0] + " --stop"),
                    HasSubstr("hosts registered: " + Ip("h3")),
                    HasSubstr("a node being created on " + Ip("h3") + ":" + std::to_string(port + 1)),
                    HasSubstr("The next setup-cluster over these hosts offers to take it back.")));
  EXPECT_THAT(StateFile(), HasSubstr(Ip("h3")));
  EXPECT_THAT(Entries(dir_ / "data/quarneldb-traskel/journal"), Not(IsEmpty()));

  tests::support::Finished next = Run("plenk-deploy", args);
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_THAT(next.out, HasSubstr("An earlier run of 'setup-cluster'"));
  std::vector<std::string> now = Nodes("h3");
  EXPECT_EQ(now.size(), 2u);
  EXPECT_THAT(now, Not(::testing::Contains(master[0])));
  EXPECT_THAT(Entries(dir_ / "data/quarneldb-traskel/journal"), IsEmpty());
  ASSERT_EQ(Run("plenk-deploy", {"destroy-cluster", "--yes"}).status, 0);
}

// An install that fails on a host before it changed it (the host has no
// dpkg) is no change of this run: the failed set-up names only the package
// it installed on the other host, and the package the operator then
// installs there by hand stays through the next run's undo.
TEST_F(SetupClusterInterrupted, AnInstallThatChangedNothingIsNotTakenBack) {
  const std::vector<std::string> args = InstallingClusterFile(4406);
  OnHost("h2", "sudo -n mv /usr/bin/dpkg /usr/bin/dpkg.hidden");
  tests::support::Finished failed = Run("plenk-deploy", args);
  OnHost("h2", "sudo -n mv /usr/bin/dpkg.hidden /usr/bin/dpkg");
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_THAT(failed.err,
              AllOf(HasSubstr("dpkg is not installed on " + Ip("h2")),
                    HasSubstr("The set-up keeps what it made (it runs without rollback). Left from this run:"),
                    HasSubstr("quarneldb-server8.1.30 8.1.30 installed (or its installation under way) on " + Ip("h1") +
                              "\n      plenk-deploy uninstall --host " + Ip("h1") + " --version 8.1.30\n")));
  EXPECT_THAT(Packages("h2"), "");

  tests::support::Finished by_hand =
      Run("plenk-deploy", {"install", "--host", Ip("h2"), "--file-path", package_, "--yes"});
  ASSERT_EQ(by_hand.status, 0) << by_hand.out << by_hand.err;
  tests::support::Finished next = Run("plenk-deploy", args);
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_THAT(next.out, AllOf(HasSubstr("An earlier run of 'setup-cluster'"),
                              HasSubstr("installed on " + Ip("h1") + ": plenk-deploy uninstall --host " + Ip("h1")),
                              Not(HasSubstr("installed on " + Ip("h2")))));
  EXPECT_THAT(Packages("h2"), HasSubstr("quarneldb-server8.1.30 ii"));
  EXPECT_EQ(Nodes("h2").size(), 1u);
  EXPECT_THAT(Entries(dir_ / "data/quarneldb-traskel/journal"), IsEmpty());
  ASSERT_EQ(Run("plenk-deploy", {"destroy-cluster", "--yes"}).status, 0);
}

// The undo of a leaf it wrote down takes the leaf for removed only when the
// master answers that the cluster does not have it: a master whose
// dravikctl cannot be run ("command not found") leaves the undo unfinished,
// never said to have succeeded, and the next run finishes it.
TEST_F(SetupClusterInterrupted, AnUndoThatCouldNotAskTheMasterNeverSaysItRolledBack) {
  const int port = 4506;
  std::vector<std::string> args = FromClusterFile(port);
  args.push_back("--rollback");
  Sim("inject", "h3",
      {R"({"match": {"subcommand": "add-leaf"}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})"});
  Sim("inject", "h3",
      {R"({"match": {"subcommand": "remove-leaf"}, "times": 1, "exitStatus": 127, )"
       R"("stderr": "sh: 1: dravikctl: command not found\n"})"});
  tests::support::Finished failed = Run("plenk-deploy", args);
  Sim("clear-inject", "h3", {});
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_THAT(failed.out, AllOf(HasSubstr("Starting rollback"),
                                HasSubstr("Failed to undo: leaf " + Ip("h3") + ":" + std::to_string(port + 1)),
                                Not(HasSubstr("Rollback succeeded"))));
  EXPECT_THAT(failed.err, AllOf(HasSubstr("command not found"), HasSubstr("The rollback did not finish.")));
  EXPECT_THAT(Entries(dir_ / "data/quarneldb-traskel/journal"), Not(IsEmpty()));

  args.pop_back();
  tests::support::Finished next = Run("plenk-deploy", args);
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_THAT(next.out, HasSubstr("An earlier run of 'setup-cluster'"));
  EXPECT_EQ(Nodes("h3").size(), 2u);
  EXPECT_THAT(Entries(dir_ / "data/quarneldb-traskel/journal"), IsEmpty());
  ASSERT_EQ(Run("plenk-deploy", {"destroy-cluster", "--yes"}).status, 0);
}

// Closing the terminal sends hang-ups (the kernel's, then the shell's):
// one interrupt. The first ends the run; those during the undo (held a few
// seconds on the master's deletion) never abandon it: it runs to its end.
TEST_F(SetupClusterInterrupted, HangUpsDuringItsUndoNeverAbandonIt) {
  Sim("inject", "h2", {Delay("create-node")});
  Sim("inject", "h1", {R"({"match": {"subcommand": "delete-node"}, "times": 1, "delaySeconds": 3})"});
  const size_t calls = CallsSoFar("h1");
  auto program = Start("plenk-deploy", FromHostsFile(4106));
  ASSERT_TRUE(WaitForMaster("h1", calls)) << program->Wait().out;
  ASSERT_TRUE(program->WaitForChildWith("create-node")) << program->Wait().out;
  program->Signal(SIGHUP, /*group=*/true);
  ASSERT_TRUE(program->WaitForChildWith("delete-node")) << program->Wait().out;
  program->Signal(SIGHUP, /*group=*/true);
  program->Signal(SIGHUP, /*group=*/false);
  tests::support::Finished r = program->Wait();
  EXPECT_THAT(r.out, HasSubstr("✓ Rollback succeeded")) << r.err;
  for (const char* h : {"h1", "h2"}) {
    EXPECT_FALSE(NodeFileHoldsANode(h)) << h;
    EXPECT_EQ(Packages(h), "") << h;
  }
  EXPECT_THAT(StateFile(), Not(HasSubstr("\"" + Ip("h1") + "\"")));
  EXPECT_THAT(Entries(dir_ / "data/quarneldb-traskel/journal"), IsEmpty());
}

// Stopped (SIGTERM to the program only) while dpkg configures the package
// on a host (held until the undo tries to remove it): the undo finds the
// package that no listing shows, half installed, waits for the dpkg under way
// and removes what it left. "Rollback succeeded" then holds: no package in
// any state on the hosts.
TEST_F(SetupClusterInterrupted, APackageHalfInstalledIsTakenBackToo) {
  const std::string held = SshHosts::Get()->HostTmp("h1") + "/server-package-held";
  const std::string release = "sudo -n rm -f /tmp/server-package-hold /tmp/server-package-held";
  OnHost("h1", release + " && touch /tmp/server-package-hold");
  auto program = Start("plenk-deploy", FromHostsFile(4306));
  for (int i = 0; i < 600 && !std::filesystem::exists(held); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool holding = std::filesystem::exists(held);
  if (holding) {
    program->Signal(SIGTERM, /*group=*/false);
    // Each try of the removal on h1 lives a moment: looked for often, a
    // bounded while.
    auto removing = [&] {
      for (const std::string& line : SplitLines(tests::support::ProcessesWith(runtime_))) {
        if (line.find(" " + Ip("h1") + " ") != std::string::npos && line.find("--remove") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    for (int i = 0; i < 1500 && !removing(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  OnHost("h1", release);
  tests::support::Finished r = program->Wait();
  ASSERT_TRUE(holding) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("✓ Rollback succeeded")) << r.err;
  // The configuration let go: what it would have finished is gone too.
  for (int i = 0; i < 100 && tests::support::AnyProcessWith("server-package-hold", SshHosts::Get()->HostMounts("h1"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const char* h : {"h1", "h2"}) {
    EXPECT_EQ(Packages(h), "") << h << r.out << r.err;
    EXPECT_EQ(Uploads(h), "") << h;
  }
  EXPECT_THAT(StateFile(), Not(HasSubstr("\"" + Ip("h1") + "\"")));
  EXPECT_THAT(Entries(dir_ / "data/quarneldb-traskel/journal"), IsEmpty());
}

// Signals at random moments of a set-up (the seed is printed): Ctrl-C to
// the process group, a stop request, a lost terminal, a kill. A run that
// says "Rollback succeeded" left nothing on the hosts or here; any other
// run's leftovers are taken back by the next run of the same command.
TEST_F(SetupClusterInterrupted, RandomSignalsNeverLeaveWhatARollbackSaysItTookBack) {
  tests::support::SignalLoop loop;
  SCOPED_TRACE(::testing::Message() << "seed " << loop.seed());
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(Run("plenk-deploy", FromHostsFile(4206)).status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  ASSERT_EQ(Run("plenk-deploy", {"destroy-cluster", "--yes"}).status, 0);
  const std::string journals = dir_ / "data/quarneldb-traskel/journal";
  for (int i = 0; i < 6; ++i) {
    const tests::support::LoopSignal& sig = loop.NextSignal();
    const int after = loop.NextMoment(static_cast<int>(whole.count() / 10), static_cast<int>(whole.count() * 9 / 10));
    SCOPED_TRACE(::testing::Message() << "round " << i << ": " << sig.name << " after " << after << " ms");
    const std::vector<std::string> args = FromHostsFile(4216 + 10 * i);
    auto program = Start("plenk-deploy", args);
    // This run's uploads: a run killed before it may leave its own (its ssh
    // children outlive it), which the next run that installs there removes.
    const std::string mine = "-" + std::to_string(program->Pid()) + ".";
    const tests::support::Finished r = tests::support::SignalLoop::SignalAt(*program, sig, after);
    std::string outcome;
    // Killed after its last step, which drops the journal, a run has set up
    // the cluster as one that finished first has.
    const bool set_up =
        r.status == 0 || (Entries(journals).empty() && StateFile().find("\"" + Ip("h1") + "\"") != std::string::npos &&
                          r.out.find("Starting rollback") == std::string::npos);
    if (set_up) {
      outcome = "set up the cluster first";
    } else if (r.out.find("Rollback succeeded") != std::string::npos) {
      outcome = "rolled back";
      for (const char* h : {"h1", "h2"}) {
        EXPECT_FALSE(NodeFileHoldsANode(h)) << h << r.out << r.err;
        EXPECT_EQ(NodeProcesses(h), "") << h;
        EXPECT_EQ(Packages(h), "") << h << r.out << r.err;
        EXPECT_THAT(Uploads(h), Not(HasSubstr(mine))) << h;
      }
      EXPECT_THAT(StateFile(), Not(HasSubstr("\"" + Ip("h1") + "\"")));
      EXPECT_THAT(Entries(journals), IsEmpty()) << r.out << r.err;
    } else {
      outcome = Entries(journals).empty() ? "ended with nothing to take back" : "left its journal";
    }
    loop.Count(i, sig, after, outcome);
    // Whatever it left, the same command takes back and sets up; then the
    // cluster goes for the next round.
    if (!set_up) {
      const tests::support::Finished next = Run("plenk-deploy", args);
      ASSERT_EQ(next.status, 0) << next.out << next.err << "\nThe signalled run:\n" << r.out << r.err;
      EXPECT_EQ(Nodes("h1").size(), 1u);
      EXPECT_EQ(Nodes("h2").size(), 1u);
    }
    ASSERT_EQ(Run("plenk-deploy", {"destroy-cluster", "--yes"}).status, 0);
    EXPECT_THAT(Entries(journals), IsEmpty());
  }
  loop.PrintCounts();
}

}  // namespace
}  // namespace traskel::programs::deploy::world::interrupt

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1:dravikctl=later", "h2:dravikctl=later", "h3"});
}
