// plenk-deploy upgrade over a cluster of the test world without high
// availability (the master on h1, a leaf on h2), with a server tarball made
// here and the release service on an HTTPS double that knows no release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/crypto/sha256.h"
#include "model/host_selection/connectors.h"
#include "model/queries/schema.h"
#include "ops/set_role/world_testing.h"
#include "ops/upgrade/clock.h"
#include "ops/upgrade/package_adapter.h"
#include "programs/admin/world_testing.h"
#include "programs/deploy/upgrade/upgrade_command.h"
#include "tests/support/fake_sleep.h"
#include "tests/support/https_double.h"
#include "tests/support/program_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::programs::deploy::world::upgrade {
namespace {

using namespace ops::set_role::world_testing;
namespace privilege = host::privilege;

const std::vector<std::string> kHosts = {"h1", "h2"};

std::string ID(const std::string& tag) { return tag + std::string(40 - tag.size(), '0'); }

void AddUpgrade(model::env::Env& env, const cli::Root& root) {
  cli::AddCommand(root, traskel::programs::deploy::upgrade::Upgrade(env, ops::upgrade::NewDeployPackageCommands()));
}

nlohmann::json ClusterState() { return nlohmann::json::parse(ops::set_role::Sim("cluster", "h1", {"show"})); }

// Every statement and command the hosts ran since `from`.
std::string CallsSince(const std::map<std::string, size_t>& from) {
  std::string out;
  for (const auto& host : kHosts) {
    for (const auto& call : ops::set_role::Calls(host, from.at(host))) out += host + ": " + call + "\n";
  }
  return out;
}

std::map<std::string, size_t> Marks() {
  std::map<std::string, size_t> marks;
  for (const auto& host : kHosts) marks[host] = ops::set_role::CallCount(host);
  return marks;
}

// The version a node reports, set on its host as the dravikctl user (the
// node is published again from the host's own files); "null" puts back its
// own.
void SetNodeVersion(const std::string& host, const std::string& id, const std::string& value) {
  tests::support::WorldEnv w(tests::support::kSudoUser, kHosts);
  ASSERT_FALSE(w.env.ConnectionManager->Connect(Long(), w.Host(host)));
  auto conn = w.env.ConnectionManager->Connection(w.Host(host));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto cmd = (*conn)->Commander()(ops::set_role::Long(), "sudo",
                                  {"-n", "-u", "dravik", SshHosts::Get()->SimProgram(), "set-node", "--settings",
                                   SshHosts::Get()->SimSettings(host), "--dravik-id", id, "version=" + value});
  auto err = std::make_shared<base::core::StringWriter>();
  cmd->SetStderr(err);
  auto ran = cmd->Run();
  ASSERT_TRUE(ran.ok()) << err->str() << ran.err.Message();
}

// Runs `argv` on `host` as the sudo login user; whether it exited 0.
bool OnHost(const std::string& host, const std::vector<std::string>& argv) {
  tests::support::WorldEnv w(tests::support::kSudoUser, kHosts);
  if (w.env.ConnectionManager->Connect(Long(), w.Host(host))) return false;
  auto conn = w.env.ConnectionManager->Connection(w.Host(host));
  if (!conn.ok()) return false;
  auto cmd = (*conn)->Commander()(ops::set_role::Long(), argv.front(), {argv.begin() + 1, argv.end()});
  cmd->SetStdout(std::make_shared<base::core::StringWriter>());
  cmd->SetStderr(std::make_shared<base::core::StringWriter>());
  return cmd->Run().ok();
}

class Upgrade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshHosts::Get()) return;
    tests::support::WorldEnv w(tests::support::kSudoUser, kHosts);
    ops::set_role::MakeNode(w, "h1", ID("UPMASTER"), 3306, "pw");
    auto ctl = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host("h1"),
                                                             privilege::UserDravik);
    ASSERT_TRUE(ctl.ok()) << ctl.error().Message();
    ASSERT_FALSE((*ctl)->BootstrapAggregator(Long(), {"h1", ID("UPMASTER")}));
    ops::set_role::MakeNode(w, "h2", ID("UPLEAF"), 3307, "pw");
    ASSERT_FALSE((*ctl)->AddLeaf(Long(), {"h2", 3307, "", "pw", 1}));
    ops::set_role::Sim("cluster", "h1", {"add-database", "app", "--partitions", "2"});
  }

  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    dir_ = std::make_unique<tests::support::TempDir>();
    // A server tarball one patch above what the nodes run.
    const std::string top = "quarneldb-server-8.1.31-4f1e2d3c5b";
    ASSERT_EQ(std::system(fmt::format("mkdir -p {0}/{1} && touch {0}/{1}/dravikctl && tar czf {0}/{1}.tar.gz -C {0} {1}",
                                      dir_->path(), top)
                              .c_str()),
              0);
    tarball_ = dir_->path() + "/" + top + ".tar.gz";
    // The release service knows no release: the production lookups fail at
    // once instead of reaching out.
    ca_ = std::make_unique<tests::support::TestCA>(dir_->path());
    ASSERT_EQ(ca_->error(), "");
    service_ = std::make_unique<tests::support::HttpsDouble>(ca_->Issue("release"));
    ASSERT_EQ(service_->Start(), "");
    setenv("TRASKEL_RELEASE_SERVICE_URL", service_->URL("").c_str(), 1);
    setenv("TRASKEL_RELEASE_SERVICE_CA_FILE", ca_->ca_file().c_str(), 1);
    previous_sleep_ = ops::upgrade::SetSleep(sleep_.Func());
  }
  void TearDown() override {
    ops::upgrade::SetSleep(previous_sleep_);
    unsetenv("TRASKEL_RELEASE_SERVICE_URL");
    unsetenv("TRASKEL_RELEASE_SERVICE_CA_FILE");
  }

  std::unique_ptr<tests::support::TempDir> dir_;
  std::unique_ptr<tests::support::TestCA> ca_;
  std::unique_ptr<tests::support::HttpsDouble> service_;
  std::string tarball_;
  tests::support::FakeSleep sleep_;
  base::core::SleepFunc previous_sleep_;
};

TEST_F(Upgrade, PreChecksOnlyRunTheChecksAndTheirUndo) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string plan;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"offline",
       {"--yes", "upgrade", "--precheck-only", "--file-path", tarball_},
       "",
       "Traskel is about to perform following checks:\n"
       "  · Cluster health checks:\n"
       "    - Check that all nodes are online and healthy\n"
       "    - Check that all partitions are healthy\n"
       "  · Check that there are no pending rebalance operations\n"
       "  · Take snapshots of all databases\n",
       ""},
      // Online on a cluster without high availability: the lock is taken,
      // the check fails, and the undo lifts the lock again.
      {"online",
       {"upgrade", "--online", "--precheck-only", "--file-path", tarball_},
       "y\ny\ny\ny\n",
       "Traskel is about to perform following checks:\n"
       "  · Lockdown most DDL and clustering operations to prepare for online upgrade\n"
       "  · Cluster health checks:\n"
       "    - Check that all nodes are online and healthy\n"
       "    - Check that all availability groups are fully available\n"
       "    - Check that all partitions are healthy\n"
       "  · Check that there are no pending rebalance operations\n"
       "  · Take snapshots of all databases\n",
       "following errors occurred during checks:\n"
       "  · Cluster health checks\n"
       "    - You cannot use the online parameter for a non-high-availability (HA) cluster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Marks();
    tests::support::ProgramSession session("plenk-deploy", AddUpgrade, kHosts);
    auto ran = session.Run(c.args, c.input);
    EXPECT_THAT(ran.out, HasSubstr(c.plan));
    if (c.error.empty()) {
      EXPECT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
      EXPECT_THAT(ran.out, HasSubstr("All checks passed successfully"));
      EXPECT_THAT(ran.out, HasSubstr("Operation completed successfully"));
    } else {
      ASSERT_TRUE(ran.err) << ran.out;
      EXPECT_EQ(ran.err.Message(), c.error);
      EXPECT_THAT(ran.out, HasSubstr("Some of the checks failed"));
      EXPECT_THAT(ran.out, Not(HasSubstr("Operation completed successfully")));
    }
    const std::string calls = CallsSince(before);
    EXPECT_EQ(calls.find("PREPARE FOR UPGRADE") != std::string::npos, c.name == "online") << calls;
    EXPECT_EQ(calls.find("UNLOCK UPGRADE FORCE") != std::string::npos, c.name == "online") << calls;
    EXPECT_FALSE(ClusterState().value("upgradeLocked", false));
    // Nothing was installed or restarted.
    EXPECT_THAT(calls, Not(HasSubstr("stop-node")));
    EXPECT_THAT(calls, Not(HasSubstr("restart-node")));
  }
}

TEST_F(Upgrade, RefusingThePlanChangesNothing) {
  auto before = Marks();
  tests::support::ProgramSession session("plenk-deploy", AddUpgrade, kHosts);
  // The production questions of the target and of the cluster, then the
  // plan.
  auto ran = session.Run({"upgrade", "--file-path", tarball_}, "y\ny\nn\n");
  ASSERT_TRUE(ran.err);
  EXPECT_EQ(ran.err.Message(), "Changes aborted");
  EXPECT_THAT(ran.out, HasSubstr("Traskel is about to perform an offline upgrade, from Quarnel DB 8.1.30 to Quarnel "
                                 "DB 8.1.31-4f1e2d3c5b, composed of the following actions:"));
  EXPECT_THAT(ran.out, HasSubstr("Install quarneldb-server 8.1.31-4f1e2d3c5b on all hosts"));
  EXPECT_THAT(ran.out, HasSubstr("Uninstall old version of quarneldb-server 8.1.30 on all hosts"));
  const std::string calls = CallsSince(before);
  EXPECT_THAT(calls, Not(HasSubstr("update-config")));
  EXPECT_THAT(calls, Not(HasSubstr("stop-node")));
  EXPECT_THAT(calls, Not(HasSubstr("snapshot")));
}

// The nodes are asked their versions side by side: with every query held
// for a second and a half on the hosts, the master's and the leaf's version
// questions overlap in time.
TEST_F(Upgrade, TheNodesAreAskedTheirVersionsSideBySide) {
  struct Latency {
    Latency() {
      for (const auto& host : kHosts) ops::set_role::Sim("set", host, {R"(latencySeconds={"query": 1.5})"});
    }
    ~Latency() {
      for (const auto& host : kHosts) ops::set_role::Sim("set", host, {"latencySeconds={}"});
    }
  };
  std::map<std::string, size_t> lines_before;
  for (const auto& host : kHosts) lines_before[host] = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(host)).size();
  tests::support::ProgramSession session("plenk-deploy", AddUpgrade, kHosts);
  tests::support::Ran ran;
  {
    Latency held;
    ran = session.Run({"--yes", "upgrade", "--precheck-only", "--file-path", tarball_});
  }
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  // Milliseconds of the day of a call log time ("2026-01-02T03:04:05.678Z").
  auto millis = [](const std::string& time) {
    int h = 0, m = 0, s = 0, ms = 0;
    if (time.size() < 11 || std::sscanf(time.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1L;
    return ((h * 60L + m) * 60 + s) * 1000 + ms;
  };
  std::vector<std::pair<long, long>> spans;  // start, end of each version question
  for (const auto& host : kHosts) {
    const auto lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(host));
    for (size_t i = lines_before[host]; i < lines.size(); ++i) {
      auto entry = nlohmann::json::parse(lines[i], nullptr, false);
      if (entry.is_discarded() || lines[i].find("SELECT @@dravik_version as version") == std::string::npos) continue;
      const long end = millis(entry.value("time", ""));
      spans.emplace_back(end - entry.value("durationMs", 0L), end);
    }
  }
  ASSERT_EQ(spans.size(), 2u) << "one version question a node";
  EXPECT_LT(std::max(spans[0].first, spans[1].first), std::min(spans[0].second, spans[1].second))
      << "the nodes were asked one after the other";
}

// The version questions of a host (its dravikctl's API version, then each
// node's version) go in one remote command: its calls share the caller's
// session. A node's failure stays that node's, the first node's wins in
// the order they are listed, with the text the question on its own gives; and the API
// version that the host's answer gives decides the statement's flags.
TEST_F(Upgrade, EachHostAnswersItsVersionQuestionsInOneCommand) {
  const std::string question = "SELECT @@dravik_version as version";
  auto down = [&](const std::string& host) {
    return fmt::format(R"({{"match": {{"subcommand": "query", "sql": "{}"}}, "exitStatus": 1, )"
                       R"("stderr": "Error 2002: {} is down\n"}})",
                       question, host);
  };
  const std::string no_api = R"({"match": {"subcommand": "api-version"}, "exitStatus": 1, "stderr": "Error: no\n"})";
  const std::string offline =
      "Could not check the versions of the nodes in the cluster, at least one node might be offline: error running "
      "dravikctl: ";
  struct Case {
    std::string name;
    std::map<std::string, std::string> inject;  // host: rule
    std::string error;                          // empty: the checks pass
  };
  const std::vector<Case> cases = {
      {"every host answers", {}, ""},
      {"the leaf's host fails",
       {{"h2", down("h2")}},
       offline + "Error 2002: h2 is down (dravikctl query on h2: exit status 1)"},
      // The nodes are listed by their IDs: the leaf's first.
      {"both fail: the failure of the node listed first",
       {{"h1", down("h1")}, {"h2", down("h2")}},
       offline + "Error 2002: h2 is down (dravikctl query on h2: exit status 1)"},
      {"h2 gives no API version: its statement goes without strict mode", {{"h2", no_api}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, size_t> before;
    for (const auto& host : kHosts) before[host] = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(host)).size();
    for (const auto& [host, rule] : c.inject) ops::set_role::Sim("inject", host, {rule});
    tests::support::ProgramSession session("plenk-deploy", AddUpgrade, kHosts);
    auto ran = session.Run({"--yes", "upgrade", "--precheck-only", "--file-path", tarball_});
    for (const auto& [host, rule] : c.inject) ops::set_role::Sim("clear-inject", host, {});
    if (c.error.empty()) {
      EXPECT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
    } else {
      ASSERT_TRUE(ran.err) << ran.out;
      EXPECT_EQ(ran.err.Message(), c.error);
      continue;
    }
    for (const auto& host : kHosts) {
      SCOPED_TRACE(host);
      std::set<long> sessions;
      std::vector<std::vector<std::string>> asked;  // the API version and the version questions
      const auto lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(host));
      for (size_t i = before[host]; i < lines.size(); ++i) {
        auto entry = nlohmann::json::parse(lines[i], nullptr, false);
        if (entry.is_discarded()) continue;
        const auto argv = entry.value("argv", std::vector<std::string>{});
        const bool api = std::find(argv.begin(), argv.end(), "api-version") != argv.end();
        if (!api && std::find(argv.begin(), argv.end(), question) == argv.end()) continue;
        asked.push_back(argv);
        sessions.insert(entry.value("sid", -1L));
      }
      ASSERT_EQ(asked.size(), 2u) << "the API version and one node's version";
      EXPECT_EQ(sessions.size(), 1u) << "the version questions of " << host << " took more than one command";
      const bool strict = std::find(asked[1].begin(), asked[1].end(), "--strict-mode") != asked[1].end();
      EXPECT_EQ(strict, !c.inject.contains(host));
    }
  }
}

// The master's questions of the checks (its aggregators, its leaves, the
// partitions' status, the distributed databases) go to its host in one
// command, and the databases are listed once for the rebalance check and the
// snapshots. A question that fails there is that check's problem, with the
// text the question on its own gives, as each was asked in turn.
TEST_F(Upgrade, TheMastersChecksAskTheirQuestionsInOneCommand) {
  const std::string status = "SHOW CLUSTER STATUS";
  const std::string databases = std::string(model::queries::kDistributedDatabasesSQL);
  auto fails = [](const std::string& match, const std::string& text) {
    return fmt::format(R"({{"match": {}, "exitStatus": 1, "stderr": "{}\n"}})", match, text);
  };
  const std::string checks = "following errors occurred during checks:\n";
  const std::string health = "  · Cluster health checks\n    - error running dravikctl: ";
  struct Case {
    std::string name;
    std::string inject;  // a rule on h1; empty: none
    std::string error;   // empty: the checks pass
  };
  const std::vector<Case> cases = {
      {"every question answers", "", ""},
      {"the aggregators fail", fails(R"({"subcommand": "show-aggregators"})", "no aggregators"),
       checks + health + "no aggregators (dravikctl show-aggregators on h1: exit status 1)"},
      {"the leaves fail", fails(R"({"subcommand": "show-leaves"})", "no leaves"),
       checks + health + "no leaves (dravikctl show-leaves on h1: exit status 1)"},
      {"the partitions' status fails",
       fails(fmt::format(R"({{"subcommand": "query", "sql": "{}"}})", status), "Error 1045: no status"),
       checks + health + "Error 1045: no status (dravikctl query on h1: exit status 1)"},
      // Both checks that list the databases report it.
      {"the databases' listing fails",
       fails(fmt::format(R"({{"subcommand": "query", "sql": "{}"}})", databases), "Error 1045: no list"),
       checks +
           "  · Check that there are no pending rebalance operations\n    - error running dravikctl: Error 1045: no "
           "list (dravikctl query on h1: exit status 1)\n"
           "  · Take snapshots of all databases\n    - error running dravikctl: Error 1045: no list (dravikctl query "
           "on h1: exit status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog("h1")).size();
    if (!c.inject.empty()) ops::set_role::Sim("inject", "h1", {c.inject});
    tests::support::ProgramSession session("plenk-deploy", AddUpgrade, kHosts);
    auto ran = session.Run({"--yes", "upgrade", "--precheck-only", "--file-path", tarball_});
    if (!c.inject.empty()) ops::set_role::Sim("clear-inject", "h1", {});
    if (!c.error.empty()) {
      ASSERT_TRUE(ran.err) << ran.out;
      EXPECT_EQ(ran.err.Message(), c.error) << ran.out;
      continue;
    }
    EXPECT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
    std::map<std::string, int> asked;  // question: times
    std::set<long> first_sessions;     // of each question's first ask
    const auto lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog("h1"));
    for (size_t i = before; i < lines.size(); ++i) {
      auto entry = nlohmann::json::parse(lines[i], nullptr, false);
      if (entry.is_discarded()) continue;
      const auto argv = entry.value("argv", std::vector<std::string>{});
      for (const std::string& question :
           {std::string("show-aggregators"), std::string("show-leaves"), status, databases}) {
        if (std::find(argv.begin(), argv.end(), question) == argv.end()) continue;
        if (asked[question]++ == 0) first_sessions.insert(entry.value("sid", -1L));
      }
    }
    // The snapshots list the databases again, for the list of that moment.
    EXPECT_EQ(asked,
              (std::map<std::string, int>{{"show-aggregators", 1}, {"show-leaves", 1}, {status, 1}, {databases, 2}}));
    EXPECT_EQ(first_sessions.size(), 1u) << "the master's questions took more than one command";
  }
}

// The check of a preinstalled directory on the hosts' own dpkg, stat and
// shell: the problem reported is the first host's, in the hosts' order,
// with the text of the check made host after host.
TEST_F(Upgrade, ThePreinstalledCheckReportsTheFirstHostsProblem) {
  const std::string dir = "/tmp/quarneldb-server-8.1.31";
  const std::string check =
      "following errors occurred during checks:\n  · Check the consistency of preinstalled "
      "package type and current cluster installation.\n    - ";
  const std::string writable =
      " can be changed by users other than its owner (mode 0775); remove the group and "
      "other write permissions with 'chmod go-w ";
  struct Case {
    std::string name;
    std::map<std::string, std::map<std::string, unsigned>> modes;  // host: path under the directory: mode (0: none)
    std::string error;                                             // empty: the checks pass
  };
  const std::vector<Case> cases = {
      {"every host's directory is sound", {}, ""},
      {"h2's dravikd is group-writable",
       {{"h2", {{"dravikd", 0775}}}},
       check + dir + "/dravikd" + writable + dir + "/dravikd'"},
      {"both fail: the first host's problem",
       {{"h1", {{"dravikd_safe", 0}}}, {"h2", {{"", 0775}}}},
       check + "unable to check permissions for " + dir + "/dravikd_safe: "},
      {"h2's directory is group-writable", {{"h2", {{"", 0775}}}}, check + dir + writable + dir + "'"},
  };
  // The hosts' dpkg lists the directory's package (one without files), so
  // the check looks at the directory itself.
  struct Installed {
    explicit Installed(const std::string& dir) {
      ok = std::system(fmt::format("mkdir -p {0}/pkg/DEBIAN && printf 'Package: quarneldb-server8.1.31\\nVersion: "
                                   "8.1.31\\nArchitecture: all\\nMaintainer: test <test@invalid>\\nDescription: "
                                   "stand-in\\n' > {0}/pkg/DEBIAN/control && dpkg-deb --root-owner-group --build "
                                   "{0}/pkg {0}/stand-in.deb >/dev/null",
                                   dir)
                           .c_str()) == 0;
      for (const auto& host : kHosts) {
        if (!ok) return;
        std::filesystem::copy_file(dir + "/stand-in.deb", SshHosts::Get()->HostTmp(host) + "/stand-in.deb",
                                   std::filesystem::copy_options::overwrite_existing);
        ok = OnHost(host, {"sudo", "-n", "dpkg", "--install", "/tmp/stand-in.deb"});
      }
    }
    ~Installed() {
      for (const auto& host : kHosts) OnHost(host, {"sudo", "-n", "dpkg", "--purge", "quarneldb-server8.1.31"});
    }
    bool ok = false;
  };
  Installed installed(dir_->path());
  ASSERT_TRUE(installed.ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& host : kHosts) {
      const std::string local = SshHosts::Get()->HostTmp(host) + "/quarneldb-server-8.1.31";
      std::filesystem::remove_all(local);
      std::filesystem::create_directories(local);
      std::map<std::string, unsigned> modes = {
          {"", 0755}, {"dravikctl", 0755}, {"dravikd", 0755}, {"dravikd_safe", 0755}};
      if (auto it = c.modes.find(host); it != c.modes.end()) {
        for (const auto& [path, mode] : it->second) modes[path] = mode;
      }
      for (const auto& [path, mode] : modes) {
        const std::string file = path.empty() ? local : local + "/" + path;
        if (mode == 0) continue;
        if (!path.empty()) std::ofstream(file) << "#!/bin/sh\n";
        std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
      }
    }
    tests::support::ProgramSession session("plenk-deploy", AddUpgrade, kHosts);
    auto ran = session.Run({"--yes", "upgrade", "--precheck-only", "--preinstalled-path", dir});
    for (const auto& host : kHosts)
      std::filesystem::remove_all(SshHosts::Get()->HostTmp(host) + "/quarneldb-server-8.1.31");
    if (!c.error.empty()) {
      ASSERT_TRUE(ran.err) << ran.out;
      EXPECT_THAT(ran.err.Message(), ::testing::StartsWith(c.error)) << ran.out;
      continue;
    }
    EXPECT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  }
}

// The hosts are package installations: the tarball cannot go onto them, so
// the first main step fails, and only the executed pre-checks are undone.
TEST_F(Upgrade, AFailedInstallStopsTheRunBeforeAnythingRestarts) {
  auto before = Marks();
  tests::support::ProgramSession session("plenk-deploy", AddUpgrade, kHosts);
  auto ran = session.Run({"--yes", "upgrade", "--file-path", tarball_});
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_THAT(ran.err.Message(),
              ::testing::StartsWith("upgrade failed. The cluster might be in an unhealthy state. The last error was: "
                                    "Unable to install tar package quarneldb-server-8.1.31-4f1e2d3c5b on 2/2 hosts "
                                    "because they are missing a \"tar-install-dir\""));
  EXPECT_THAT(ran.out, HasSubstr("All checks passed successfully"));
  EXPECT_THAT(ran.out, Not(HasSubstr("errors occurred while reverting")));
  EXPECT_THAT(ran.out, Not(HasSubstr("proceed with an offline upgrade")));
  const std::string calls = CallsSince(before);
  EXPECT_THAT(calls, Not(HasSubstr("update-config")));
  EXPECT_THAT(calls, Not(HasSubstr("stop-node")));
}

// From a release: the index on the release service names the tarball and
// its digest. The download is asked for and done; refusing the plan then
// removes the downloaded file.
TEST_F(Upgrade, ADownloadedPackageIsRemovedWhenThePlanIsRefused) {
  std::ifstream in(tarball_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json index = {
      {"releaseID", "r1"},
      {"version", "8.1.31"},
      {"commit", "4f1e2d3c5b" + std::string(30, 'a')},
      {"packages",
       {{"quarneldb-server-tar",
         {{"Path", "production/files/server.tar.gz"}, {"Sha256Sum", base::crypto::Sha256Hex(bytes)}}}}}};
  service_->Serve("/production/index/quarneldbserver/8.1.31.json", {.body = index.dump()});
  service_->Serve("/production/files/server.tar.gz", {.body = bytes});
  const std::string downloads = dir_->path() + "/downloads";
  std::filesystem::create_directories(downloads);
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  setenv("TMPDIR", downloads.c_str(), 1);

  tests::support::ProgramSession session("plenk-deploy", AddUpgrade, kHosts);
  // The production question of the cluster, the download, then the plan.
  auto ran = session.Run(
      {"upgrade", "--version", "8.1.31", "--force-package-format", "tar", "--skip-version-check"}, "y\ny\nn\n");
  if (saved.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_EQ(ran.err.Message(), "Changes aborted");
  EXPECT_THAT(ran.out, HasSubstr("Traskel will perform the following actions:\n  · Download quarneldb-server 8.1.31\n"));
  EXPECT_THAT(ran.out, HasSubstr("Downloaded quarneldb-server production:8.1.31"));
  EXPECT_THAT(ran.out, HasSubstr("Install quarneldb-server 8.1.31 on all hosts"));
  bool fetched = false;
  for (const auto& r : service_->Requests()) fetched = fetched || r.path == "/production/files/server.tar.gz";
  EXPECT_TRUE(fetched);
  for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
    EXPECT_EQ(entry.path().filename().string().find("quarneldb-server-tar"), std::string::npos) << entry.path();
  }
}

// What the version rules make of the nodes' versions, the node-control
// program's build and the target: the refusals (a node below the minimum
// and nodes on two versions, whatever the flags, unless the others run the
// target, as an upgrade to it that stopped half-way leaves them; a
// downgrade unless the check is skipped), the questions (a production and a development build;
// a debug build of the tools, asked only interactively) and what the run
// then does (nothing to install, another build of the same version, a
// forced one). The release service knows no production build, so each run
// first asks whether to go on without knowing the target's and then the
// cluster's; the plan is refused at the end.
TEST_F(Upgrade, VersionRulesDecideWhatTheRunDoes) {
  struct Case {
    std::string name;
    std::string target;  // the tarball's version
    std::vector<std::string> flags;
    std::string input;
    std::string leaf_version;  // what the leaf reports; empty: as the master
    std::string commit;        // the node-control program's commit; empty: its own
    std::string tools_version;  // empty: the test build's
    std::vector<std::string> out, not_out;
    std::string error;
  };
  const std::string offline = "Traskel is about to perform an offline upgrade, from Quarnel DB 8.1.30 to Quarnel DB ";
  const std::string restart = "Traskel is about to perform a rolling restart, composed of the following actions:";
  const std::string dev = "WARNING: you are about to perform upgrade between production and dev versions.";
  const std::string debug =
      "You are using debug version of traskel. Are you sure your target quarneldb-server version is debug?";
  const std::string same = "The cluster is already running version 8.1.30";
  auto SetLeafVersion = [](const std::string& value) { SetNodeVersion("h2", ID("UPLEAF"), value); };
  const std::vector<Case> cases = {
      {"a node below the minimum, even with the check skipped", "8.1.31", {"--skip-version-check"}, "y\n", "6.4.9",
       "", "", {}, {},
       "There are nodes running dravik version 6.4.9, the minimum version to use this tool is 6.5.0"},
      {"nodes on two versions, even with the check skipped", "8.1.31", {"--skip-version-check"}, "y\n", "8.1.29", "",
       "", {}, {}, "There are nodes running different Quarnel DB versions: "},
      {"nodes on the old version and the target", "8.1.31", {}, "y\ny\nn\n", "8.1.31", "", "",
       {"Some nodes already run Quarnel DB 8.1.31 (an earlier upgrade did not finish): the upgrade goes on from "
        "8.1.30",
        offline + "8.1.31, composed"},
       {}, "Changes aborted"},
      {"a downgrade", "8.1.29", {}, "y\ny\n", "", "", "", {}, {offline},
       "Cannot perform automatic upgrade from 8.1.30 to 8.1.29. If you want to perform the operation anyway, please "
       "add --skip-version-check flag to your command"},
      {"a downgrade with the check skipped", "8.1.29", {"--skip-version-check"}, "y\ny\nn\n", "", "", "",
       {offline + "8.1.29, composed"}, {}, "Changes aborted"},
      {"the same version, another build", "8.1.30", {}, "y\ny\nn\n", "", "", "",
       {"Upgrade from commit 5a1c0ffee0000000000000000000000000000000 to  on version 8.1.30 will be performed",
        offline + "8.1.30, composed"},
       {same, dev}, "Changes aborted"},
      // An empty commit counts as production while the release service
      // cannot say: the target is no production build.
      {"a production and a development build, refused", "8.1.30", {}, "y\ny\nn\n", "", "\"\"", "", {dev},
       {offline, restart}, "Changes aborted"},
      {"the same build", "8.1.30", {}, "y\ny\ny\nn\n", "", "\"\"", "", {dev, same, restart}, {offline},
       "Changes aborted"},
      {"the same build with the check skipped", "8.1.30", {"--skip-version-check"}, "y\ny\nn\n", "", "\"\"", "",
       {offline + "8.1.30, composed"}, {dev, same}, "Changes aborted"},
      {"a debug build of the tools, refused", "8.1.31", {}, "y\nn\n", "", "", "8.2.0-debug", {debug}, {offline},
       "Error: debug and release versions of traskel and engine cannot be used together in upgrade"},
      {"a debug build of the tools, accepted", "8.1.31", {}, "y\ny\ny\nn\n", "", "", "8.2.0-debug",
       {debug, offline + "8.1.31, composed"}, {}, "Changes aborted"},
      {"a debug build of the tools, not asked under --yes", "8.1.31", {"--yes", "--precheck-only"}, "", "", "",
       "8.2.0-debug", {"All checks passed successfully"}, {debug}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = "quarneldb-server-" + c.target;
    ASSERT_EQ(std::system(fmt::format("mkdir -p {0}/{1} && touch {0}/{1}/dravikctl && tar czf {0}/{1}.tar.gz -C {0} {1}",
                                      dir_->path(), top)
                              .c_str()),
              0);
    if (!c.leaf_version.empty()) ASSERT_NO_FATAL_FAILURE(SetLeafVersion("\"" + c.leaf_version + "\""));
    if (!c.commit.empty()) ops::set_role::Sim("set", "h1", {"commitHash=" + c.commit});
    std::vector<std::string> args;
    std::vector<std::string> flags = c.flags;
    if (!flags.empty() && flags[0] == "--yes") {
      args.push_back("--yes");
      flags.erase(flags.begin());
    }
    args.insert(args.end(), {"upgrade", "--file-path", dir_->path() + "/" + top + ".tar.gz"});
    args.insert(args.end(), flags.begin(), flags.end());
    auto before = Marks();
    tests::support::ProgramSession session("plenk-deploy", AddUpgrade, kHosts);
    if (!c.tools_version.empty()) session.world().env.Version = c.tools_version;
    auto ran = session.Run(args, c.input);
    if (!c.leaf_version.empty()) ASSERT_NO_FATAL_FAILURE(SetLeafVersion("null"));
    if (!c.commit.empty()) ops::set_role::Sim("set", "h1", {"commitHash=\"5a1c0ffee0000000000000000000000000000000\""});
    if (c.error.empty()) {
      EXPECT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
    } else if (c.error.back() == ' ') {
      // The nodes' versions in the order the nodes are listed.
      EXPECT_THAT(ran.err.Message(), AnyOf(c.error + "8.1.30 and 8.1.29", c.error + "8.1.29 and 8.1.30")) << ran.out;
    } else {
      EXPECT_EQ(ran.err.Message(), c.error) << ran.out;
    }
    for (const auto& text : c.out) EXPECT_THAT(ran.out, HasSubstr(text));
    for (const auto& text : c.not_out) EXPECT_THAT(ran.out, Not(HasSubstr(text)));
    // Nothing was installed or changed.
    const std::string calls = CallsSince(before);
    EXPECT_THAT(calls, Not(HasSubstr("update-config")));
    EXPECT_THAT(calls, Not(HasSubstr("stop-node")));
  }
}

// Into the 7.0 line the checks also ask every node's durability setting
// (transaction_buffer: off is "0", anything else on) and the databases'
// cluster IDs (a database replicated from another cluster): a leaf without
// durability beside a master with it, and a replica database, each fail the
// checks with their own problem; a cluster database is never looked at.
TEST_F(Upgrade, TheChecksIntoTheReplicationLogLine) {
  const std::string top = "quarneldb-server-7.1.2";
  ASSERT_EQ(std::system(fmt::format("mkdir -p {0}/{1} && touch {0}/{1}/dravikctl && tar czf {0}/{1}.tar.gz -C {0} {1}",
                                    dir_->path(), top)
                            .c_str()),
            0);
  struct Case {
    std::string name;
    std::string leaf_buffer;                          // empty: the node's own
    std::vector<std::string> databases;               // name=clusterId, added for the case
    std::vector<std::string> problems, not_problems;  // "a|b": either
  };
  const std::string durability = "Check that all nodes have the same transaction_buffer value";
  const std::string dr = "Check that there are no databases replicating across clusters.";
  const std::vector<Case> cases = {
      // The first node listed gives the reference.
      {"a leaf without durability",
       "0",
       {},
       {durability +
        "\n    - found different values '134217728' and '0' for "
        "transaction_buffer|" +
        durability +
        "\n    - found different values "
        "'0' and '134217728' for transaction_buffer"},
       {dr + "\n"}},
      {"two durable sizes are one setting", "64", {}, {}, {durability + "\n"}},
      {"a database replicated from another cluster",
       "",
       {"replica=17", "cluster_app=9", "own=0"},
       {dr + "\n    - database 'replica' is being replicated from another cluster, which is not supported when "
             "upgrading to Quarnel DB 7.0"},
       {durability + "\n", "database 'cluster_app'", "database 'own'"}},
  };
  const nlohmann::json before = ClusterState();
  for (const auto& [host, id] :
       std::vector<std::pair<std::string, std::string>>{{"h1", ID("UPMASTER")}, {"h2", ID("UPLEAF")}}) {
    ASSERT_NO_FATAL_FAILURE(SetNodeVersion(host, id, "\"6.8.20\""));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json node_variables = before["nodeVariables"];
    if (!c.leaf_buffer.empty()) node_variables["h2:3307"]["transaction_buffer"] = c.leaf_buffer;
    ops::set_role::Sim("cluster", "h1", {"patch", nlohmann::json{{"nodeVariables", node_variables}}.dump()});
    for (const auto& db : c.databases) {
      const size_t eq = db.find('=');
      ops::set_role::Sim("cluster", "h1",
                         {"add-database", db.substr(0, eq), "clusterId=\"" + db.substr(eq + 1) + "\""});
    }
    tests::support::ProgramSession session("plenk-deploy", AddUpgrade, kHosts);
    auto ran =
        session.Run({"--yes", "upgrade", "--precheck-only", "--file-path", dir_->path() + "/" + top + ".tar.gz"});
    ops::set_role::Sim(
        "cluster", "h1",
        {"patch",
         nlohmann::json{{"nodeVariables", before["nodeVariables"]}, {"databases", before["databases"]}}.dump()});
    EXPECT_THAT(ran.out, AllOf(HasSubstr("  · " + durability + "\n"), HasSubstr("  · " + dr + "\n")));
    const std::string said = ran.err ? ran.err.Message() : "";
    for (const auto& problem : c.problems) {
      const size_t bar = problem.find('|');
      if (bar == std::string::npos) {
        EXPECT_THAT(said, HasSubstr(problem)) << ran.out;
      } else {
        EXPECT_THAT(said, AnyOf(HasSubstr(problem.substr(0, bar)), HasSubstr(problem.substr(bar + 1)))) << ran.out;
      }
    }
    for (const auto& problem : c.not_problems) EXPECT_THAT(said, Not(HasSubstr(problem))) << ran.out;
  }
  for (const auto& [host, id] :
       std::vector<std::pair<std::string, std::string>>{{"h1", ID("UPMASTER")}, {"h2", ID("UPLEAF")}}) {
    ASSERT_NO_FATAL_FAILURE(SetNodeVersion(host, id, "null"));
  }
}

}  // namespace
}  // namespace traskel::programs::deploy::world::upgrade

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2"}); }
