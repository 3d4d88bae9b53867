// setup-cluster from a hosts file installs the server package it is given on
// the hosts, creates a master on h1 and leaves on the others; upgrade then
// installs the next version, restarts the nodes on it and removes the old one:
// from a package file, from a release of the release service, from a
// directory the hosts' own dpkg installed, and online over a cluster with
// high availability. The packages are real .deb files whose dravikctl is the
// world's simulated one as their version, so the nodes report the version of
// the package active on their host when they started. A failure injected into
// the node creation, with rollback, takes the run's install back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/proc/exec.h"
#include "ops/upgrade/clock.h"
#include "programs/deploy/root.h"
#include "tests/support/fake_sleep.h"
#include "tests/support/https_double.h"
#include "tests/support/program_session.h"
#include "tests/support/server_packages.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/world_testing.h"

namespace traskel::programs::deploy::world::cluster_package {
namespace {

using namespace tests::support::world_testing;
using tests::support::Ran;

const char* const kHosts[] = {"h1", "h2"};
const char* const kAllHosts[] = {"h1", "h2", "h3"};

std::string ServerPackage(const std::string& dir, const std::string& version) {
  std::string path = Exec(std::filesystem::path(SshHosts::Get()->SimProgram()).parent_path() / "server-package",
                         {"--format", "deb", "--version", version, "--out", dir});
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

void Sim(const std::string& action, const std::string& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {action, "--settings", SshHosts::Get()->SimSettings(host)};
  argv.insert(argv.end(), args.begin(), args.end());
  Exec(SshHosts::Get()->SimProgram(), argv);
}

// The version each node on `host` reports, by port.
std::map<int, std::string> NodeVersions(const std::string& host) {
  std::map<int, std::string> versions;
  auto json = nlohmann::json::parse(
      OnHost(host, "if command -v dravikctl >/dev/null; then sudo -n -u dravik dravikctl --json --yes list-nodes; "
                   "else echo {}; fi"),
      nullptr, false);
  EXPECT_FALSE(json.is_discarded());
  if (json.is_discarded()) return versions;
  for (const auto& node : json.value("nodes", nlohmann::json::array())) {
    versions[node.value("port", 0)] = node.value("version", "");
  }
  return versions;
}

// Installed server packages of `host`: name → version.
std::string Installed(const std::string& host) {
  return OnHost(host, "dpkg-query --show --showformat '${Package} ${Version} ${db:Status-Abbrev}\\n' "
                      "'quarneldb-server*' 2>/dev/null | grep ' ii' || true");
}

// The hosts `names` as the set-up registered them (by address), for a session
// that stands for the next process.
tests::support::SessionOptions Registered(const std::vector<std::string>& names) {
  tests::support::SessionOptions registered;
  for (const auto& h : names) {
    registered.extra.push_back(fleet::system::NewRemoteHost(
        Ip(h), "", "", "", "",
        fleet::system::Credentials{0, tests::support::kSudoUser, Ip(h), SshHosts::Get()->PrivateKey()}));
  }
  return registered;
}

nlohmann::json ClusterState() {
  auto json = nlohmann::json::parse(
      Exec(SshHosts::Get()->SimProgram(), {"cluster", "--settings", SshHosts::Get()->SimSettings("h1"), "show"}),
      nullptr, false);
  EXPECT_FALSE(json.is_discarded());
  return json;
}

class ClusterPackageWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshHosts::Get()) return;
    dir_ = new tests::support::TempDir();
    old_ = ServerPackage(dir_->path(), "8.1.30");
    new_ = ServerPackage(dir_->path(), "8.1.31");
    // The cluster knows the hosts by the addresses the hosts files name.
    for (const char* h : kAllHosts) Sim("set", h, {"aliases=[\"" + Ip(h) + "\"]"});
    const std::string user = std::string(tests::support::kSudoUser) + "@";
    hosts_file_ = dir_->path() + "/hosts.ini";
    std::ofstream(hosts_file_) << "[master]\n" << user << Ip("h1") << "\n[leaves]\n" << user << Ip("h2") << "\n";
    // A leaf on each of h2 and h3: one per availability group.
    ha_hosts_file_ = dir_->path() + "/ha-hosts.ini";
    std::ofstream(ha_hosts_file_) << "[master]\n" << user << Ip("h1") << "\n[leaves]\n" << user << Ip("h2") << "\n"
                                  << user << Ip("h3") << "\n";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    // The release service knows no release: production lookups fail at once.
    const std::string ca_dir = dir_->path() + "/ca-" + std::to_string(++n_);
    std::filesystem::create_directories(ca_dir);
    ca_ = std::make_unique<tests::support::TestCA>(ca_dir);
    ASSERT_EQ(ca_->error(), "");
    service_ = std::make_unique<tests::support::HttpsDouble>(ca_->Issue("release"));
    ASSERT_EQ(service_->Start(), "");
    setenv("TRASKEL_RELEASE_SERVICE_URL", service_->URL("").c_str(), 1);
    setenv("TRASKEL_RELEASE_SERVICE_CA_FILE", ca_->ca_file().c_str(), 1);
    previous_sleep_ = ops::upgrade::SetSleep(sleep_.Func());
  }
  // Takes away what the test's runs made on the hosts (the nodes, the server
  // packages, the cluster's members and databases), so that the next test
  // finds hosts without a server.
  void TearDown() override {
    if (SshHosts::Get()) {
      for (const char* h : kAllHosts) {
        Sim("clear-inject", h, {});
        OnHost(h, tests::support::RemoveServersCommand());
      }
      Sim("cluster", "h1", {"patch", tests::support::kClusterWithoutMembers});
    }
    ops::upgrade::SetSleep(previous_sleep_);
    unsetenv("TRASKEL_RELEASE_SERVICE_URL");
    unsetenv("TRASKEL_RELEASE_SERVICE_CA_FILE");
  }

  std::vector<std::string> SetupArgs(int port, bool high_availability = false, std::string package = "") const {
    return {"--yes",
            "setup-cluster",
            "--hosts-file",
            high_availability ? ha_hosts_file_ : hosts_file_,
            "-i",
            SshHosts::Get()->PrivateKey(),
            "--password",
            "secret",
            "--dravik-port",
            std::to_string(port),
            "--file-path",
            package.empty() ? old_ : package,
            "--skip-validate-env",
            high_availability ? "--high-availability=true" : "--high-availability=false"};
  }

  static inline tests::support::TempDir* dir_ = nullptr;
  static inline std::string old_, new_, hosts_file_, ha_hosts_file_;
  static inline int n_ = 0;
  std::unique_ptr<tests::support::TestCA> ca_;
  std::unique_ptr<tests::support::HttpsDouble> service_;
  tests::support::FakeSleep sleep_;
  base::core::SleepFunc previous_sleep_;
};

// The leaf's node creation fails on h2: the rollback deletes the master it
// made and removes the package it installed on both hosts.
TEST_F(ClusterPackageWorld, A_AFailedNodeCreationTakesTheInstallBack) {
  Sim("inject", "h2",
      {R"({"match": {"subcommand": "create-node"}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})"});
  tests::support::ProgramSession s("plenk-deploy", AddCommands, {});
  // From a hosts file, a failed run is always rolled back.
  Ran ran = s.Run(SetupArgs(3306));
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_THAT(ran.err.Message(), HasSubstr("injected"));
  EXPECT_THAT(ran.out, AllOf(HasSubstr("Installed quarneldb-server8.1.30 on host"), HasSubstr("Starting rollback"),
                             HasSubstr("Rollback succeeded")))
      << ran.out;
  for (const char* h : kHosts) {
    EXPECT_EQ(Installed(h), "") << h;
    EXPECT_TRUE(NodeVersions(h).empty()) << h;
  }
}

// A release whose package cannot be downloaded, or is not the file the
// release names, stops the set-up while it plans: the version is named, the
// error says which file could not be had, and no host gets anything.
TEST_F(ClusterPackageWorld, A_AFailedDownloadStopsThePlan) {
  std::ifstream in(new_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  service_->Serve("/production/files/server.deb", {.body = bytes});
  struct Case {
    const char* name;
    std::string path, digest, cause;
  };
  const std::string other = base::crypto::Sha256Hex("another file");
  for (const Case& c : std::vector<Case>{
           {"not there", "production/files/missing.deb", base::crypto::Sha256Hex(bytes),
            "A network error occurred while downloading " + service_->URL("/production/files/missing.deb")},
           {"another digest", "production/files/server.deb", other, "failed checksum validation: expected " + other},
       }) {
    SCOPED_TRACE(c.name);
    nlohmann::json index = {{"releaseID", "r1"},
                            {"version", "8.1.31"},
                            {"commit", "5a1c0ffee0000000000000000000000000000000"},
                            {"packages", {{"quarneldb-server-deb", {{"Path", c.path}, {"Sha256Sum", c.digest}}}}}};
    service_->Serve("/production/index/quarneldbserver/8.1.31.json", {.body = index.dump()});
    std::vector<std::string> args = SetupArgs(3506);
    auto file = std::find(args.begin(), args.end(), "--file-path");
    ASSERT_NE(file, args.end());
    *file = "--version";
    *std::next(file) = "8.1.31";
    tests::support::ProgramSession s("plenk-deploy", AddCommands, {});
    Ran ran = s.Run(args);
    ASSERT_TRUE(ran.err) << ran.out;
    EXPECT_THAT(ran.err.Message(), ::testing::StartsWith("unable to get quarneldb-server file: " + c.cause));
    EXPECT_THAT(ran.out, AllOf(HasSubstr("✘ Failed to download quarneldb-server 8.1.31\n"),
                               Not(HasSubstr("Would you like to continue?"))));
    for (const char* h : kHosts) {
      EXPECT_EQ(Installed(h), "") << h;
      EXPECT_TRUE(NodeVersions(h).empty()) << h;
    }
  }
}

// Set up on 8.1.30, then an offline upgrade to 8.1.31 from a file: installed,
// restarted, checked, and the old package removed.
TEST_F(ClusterPackageWorld, B_SetUpFromAHostsFileThenUpgradeFromAFile) {
  tests::support::ProgramSession s("plenk-deploy", AddCommands, {});
  Ran set_up = s.Run(SetupArgs(3406));
  ASSERT_FALSE(set_up.err) << set_up.err.Message() << "\n" << set_up.out;
  EXPECT_THAT(set_up.out, AllOf(HasSubstr("Successfully installed on 2 hosts"), HasSubstr("Created master node"),
                                HasSubstr("Added leaf nodes to the cluster")));
  EXPECT_EQ(NodeVersions("h1"), (std::map<int, std::string>{{3406, "8.1.30"}}));
  EXPECT_EQ(NodeVersions("h2"), (std::map<int, std::string>{{3406, "8.1.30"}}));

  // What the upgrade turns off for the restart and back on after it.
  Sim("cluster", "h1", {"set-var", "leaf_failure_detection", "ON"});

  tests::support::ProgramSession next("plenk-deploy", AddCommands, {}, Registered({"h1", "h2"}));
  Ran upgrade = next.Run({"--yes", "upgrade", "--file-path", new_});
  ASSERT_FALSE(upgrade.err) << upgrade.err.Message() << "\n" << upgrade.out;
  EXPECT_THAT(upgrade.out, AllOf(HasSubstr("The dravikctl binary now has version 8.1.31"),
                                 HasSubstr("Uninstall old version of quarneldb-server 8.1.30 on all hosts")));
  // The variable the restart turned off is on again.
  auto cluster = ClusterState();
  EXPECT_EQ(cluster["variables"].value("leaf_failure_detection", ""), "ON") << cluster.dump();
  for (const char* h : kHosts) {
    SCOPED_TRACE(h);
    EXPECT_EQ(NodeVersions(h), (std::map<int, std::string>{{3406, "8.1.31"}}));
    EXPECT_EQ(Installed(h), "quarneldb-server8.1.31 8.1.31 ii \n");
    EXPECT_EQ(OnHost(h, "readlink /usr/bin/dravikctl"), "/opt/quarneldb-server-8.1.31/dravikctl\n");
  }

  // The release service now names 8.1.31 as the production build the
  // cluster runs (its commit is the node-control program's), as a .deb.
  std::ifstream in(new_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json index = {
      {"releaseID", "r1"},
      {"version", "8.1.31"},
      {"commit", "5a1c0ffee0000000000000000000000000000000"},
      {"packages",
       {{"quarneldb-server-deb",
         {{"Path", "production/files/server.deb"}, {"Sha256Sum", base::crypto::Sha256Hex(bytes)}}}}}};
  service_->Serve("/production/index/quarneldbserver/8.1.31.json", {.body = index.dump()});
  service_->Serve("/production/files/server.deb", {.body = bytes});
  // Asked for the version it runs, the run finds it installed and active
  // everywhere: nothing is downloaded, and what is left is a restart.
  Ran again = next.Run({"upgrade", "--version", "8.1.31"}, "n\n");
  EXPECT_EQ(again.err.Message(), "Changes aborted") << again.out;
  EXPECT_THAT(again.out, AllOf(HasSubstr("The cluster is already running version 8.1.31"),
                               HasSubstr("The selected version is already installed and active on all hosts."),
                               HasSubstr("Traskel is about to perform a rolling restart")));
  EXPECT_THAT(again.out, AllOf(Not(HasSubstr("Download quarneldb-server")), Not(HasSubstr("production and dev"))));
  // The tarball of that release is asked for when the format is forced,
  // and the release has none.
  Ran forced = next.Run({"upgrade", "--version", "8.1.31", "--force-package-format", "tar"}, "n\n");
  ASSERT_TRUE(forced.err) << forced.out;
  EXPECT_THAT(forced.err.Message(), ::testing::StartsWith("could not resolve version production:8.1.31: "));
  EXPECT_THAT(forced.err.Message(), HasSubstr("has no release for package manager Tar"));
  for (const auto& r : service_->Requests()) EXPECT_NE(r.path, "/production/files/server.deb");
}

// The calls of the hosts' dravikctl from `from` on, as "host: call", in the
// order of their times.
std::vector<std::string> CallsSince(const std::map<std::string, size_t>& from) {
  std::vector<std::pair<std::string, std::string>> timed;
  for (const auto& [host, mark] : from) {
    const std::vector<std::string> lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(host));
    const std::vector<std::string> texts = SshHosts::Get()->DravikctlCalls(host, mark);
    for (size_t i = 0; i < texts.size() && mark + i < lines.size(); ++i) {
      auto entry = nlohmann::json::parse(lines[mark + i], nullptr, false);
      timed.emplace_back(entry.is_discarded() ? "" : entry.value("time", ""), host + ": " + texts[i]);
    }
  }
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& entry : timed) out.push_back(std::move(entry.second));
  return out;
}

std::map<std::string, size_t> Marks(const std::vector<std::string>& hosts) {
  std::map<std::string, size_t> marks;
  for (const auto& h : hosts) marks[h] = SshHosts::Get()->DravikctlCalls(h).size();
  return marks;
}

// The first call at or after `start` holding every piece; -1 when none does.
int IndexOf(const std::vector<std::string>& calls, const std::vector<std::string>& pieces, int start = 0) {
  for (size_t i = static_cast<size_t>(std::max(start, 0)); i < calls.size(); ++i) {
    bool all = true;
    for (const auto& piece : pieces) all = all && calls[i].find(piece) != std::string::npos;
    if (all) return static_cast<int>(i);
  }
  return -1;
}

// A cluster on 8.1.30 goes to 8.1.31 from a release of the release service,
// or to 8.1.32 from the directory the hosts' own dpkg put it in (each in a
// world of its own). Each run must end with every node on the new version
// and the old package gone.
class UpgradeWays : public ClusterPackageWorld {
 protected:
  void SetUpCluster() {
    tests::support::ProgramSession s("plenk-deploy", AddCommands, {});
    Ran set_up = s.Run(SetupArgs(3306));
    ASSERT_FALSE(set_up.err) << set_up.err.Message() << "\n" << set_up.out;
    // What the upgrade turns off for the restart and back on after it.
    Sim("cluster", "h1", {"set-var", "leaf_failure_detection", "ON"});
  }
};

TEST_F(UpgradeWays, FromAReleaseVersion) {
  ASSERT_NO_FATAL_FAILURE(SetUpCluster());

  // The release service names the 8.1.31 package and its digest.
  std::ifstream in(new_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json index = {
      {"releaseID", "r1"},
      {"version", "8.1.31"},
      {"commit", std::string(40, 'c')},
      {"packages",
       {{"quarneldb-server-deb",
         {{"Path", "production/files/server.deb"}, {"Sha256Sum", base::crypto::Sha256Hex(bytes)}}}}}};
  service_->Serve("/production/index/quarneldbserver/8.1.31.json", {.body = index.dump()});
  service_->Serve("/production/files/server.deb", {.body = bytes});
  const std::string downloads = dir_->path() + "/downloads";
  std::filesystem::create_directories(downloads);
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  setenv("TMPDIR", downloads.c_str(), 1);
  tests::support::ProgramSession next("plenk-deploy", AddCommands, {}, Registered({"h1", "h2"}));
  Ran upgrade = next.Run({"--yes", "upgrade", "--version", "8.1.31"});
  if (saved.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
  ASSERT_FALSE(upgrade.err) << upgrade.err.Message() << "\n" << upgrade.out;
  EXPECT_THAT(upgrade.out, AllOf(HasSubstr("Downloaded quarneldb-server production:8.1.31"),
                                 HasSubstr("Traskel is about to perform an offline upgrade, from Quarnel DB 8.1.30 to "
                                           "Quarnel DB 8.1.31"),
                                 HasSubstr("The dravikctl binary now has version 8.1.31"),
                                 HasSubstr("Cluster is online and all databases are recovered")));
  for (const char* h : kHosts) {
    SCOPED_TRACE(h);
    EXPECT_EQ(NodeVersions(h), (std::map<int, std::string>{{3306, "8.1.31"}}));
    EXPECT_EQ(Installed(h), "quarneldb-server8.1.31 8.1.31 ii \n");
  }
  // The downloaded package is gone again.
  for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("quarneldb-server-deb"))) << entry.path();
  }
}

TEST_F(UpgradeWays, FromAPreinstalledDirectory) {
  ASSERT_NO_FATAL_FAILURE(SetUpCluster());
  const std::string next_version = ServerPackage(dir_->path(), "8.1.32");
  const std::string file = std::filesystem::path(next_version).filename();
  for (const char* h : kHosts) {
    const std::string copy = SshHosts::Get()->HostTmp(h) + "/" + file;
    std::filesystem::copy_file(next_version, copy);
    OnHost(h, "sudo -n dpkg --install /tmp/" + file + " >/dev/null");
    std::filesystem::remove(copy);
    ASSERT_THAT(Installed(h), HasSubstr("quarneldb-server8.1.32 8.1.32 ii")) << h;
  }
  // The nodes still run the version they started with.
  ASSERT_EQ(NodeVersions("h1"), (std::map<int, std::string>{{3306, "8.1.30"}}));

  tests::support::ProgramSession s("plenk-deploy", AddCommands, {}, Registered({"h1", "h2"}));
  Ran upgrade = s.Run({"--yes", "upgrade", "--preinstalled-path", "/opt/quarneldb-server-8.1.32"});
  ASSERT_FALSE(upgrade.err) << upgrade.err.Message() << "\n" << upgrade.out;
  EXPECT_THAT(upgrade.out, AllOf(HasSubstr("from Quarnel DB 8.1.30 to Quarnel DB 8.1.32"),
                                 HasSubstr("The dravikctl binary now has version 8.1.32"),
                                 HasSubstr("Uninstall old version of quarneldb-server 8.1.30 on all hosts")));
  for (const char* h : kHosts) {
    SCOPED_TRACE(h);
    EXPECT_EQ(NodeVersions(h), (std::map<int, std::string>{{3306, "8.1.32"}}));
    EXPECT_EQ(Installed(h), "quarneldb-server8.1.32 8.1.32 ii \n");
  }
  // The registered hosts now name the preinstalled dravikctl.
  for (const auto& host : s.world().env.State->Read()) {
    EXPECT_EQ(host->DravikctlPath(), "/opt/quarneldb-server-8.1.32/dravikctl") << host->Hostname();
  }
}

// A cluster with high availability (the master on h1, one leaf in each
// availability group on h2 and h3) goes to 8.1.31 online: the lockdown, each
// group's leaves detached, restarted and attached in turn, then the master,
// every question answered; the lock and the variables the run changed end as
// they were.
class OnlineUpgrade : public ClusterPackageWorld {};

TEST_F(OnlineUpgrade, GroupByGroupThenTheMaster) {
  tests::support::ProgramSession s("plenk-deploy", AddCommands, {});
  Ran set_up = s.Run(SetupArgs(3306, true));
  ASSERT_FALSE(set_up.err) << set_up.err.Message() << "\n" << set_up.out;
  // The variables an online run changes for the restarts and puts back, as
  // an operator left them.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"leaf_failure_detection", "ON"},
           {"auto_attach", "ON"},
           {"attach_rebalance_delay_seconds", "120"},
           {"distributed_connect_timeout", "10"}}) {
    Sim("cluster", "h1", {"set-var", name, value});
  }
  const nlohmann::json variables = ClusterState()["variables"];

  const std::vector<std::string> hosts = {"h1", "h2", "h3"};
  auto before = Marks(hosts);
  tests::support::ProgramSession next("plenk-deploy", AddCommands, {}, Registered(hosts));
  // The two production questions, the plan, then one restart question per
  // group of leaves and one for the master.
  Ran upgrade = next.Run({"upgrade", "--online", "--file-path", new_}, "y\ny\ny\ny\ny\ny\n");
  ASSERT_FALSE(upgrade.err) << upgrade.err.Message() << "\n" << upgrade.out;
  const std::string leaf2 = "'" + Ip("h2") + "':3306", leaf3 = "'" + Ip("h3") + "':3306",
                    master = "'" + Ip("h1") + "':3306";
  EXPECT_THAT(upgrade.out,
              HasSubstr("Traskel is about to perform an online upgrade, from Quarnel DB 8.1.30 to Quarnel DB 8.1.31. "
                        "Online upgrade will ask for user confirmation before restarting nodes to allow proper "
                        "reconfiguration of the running applications, but cannot be safely aborted. The following "
                        "actions will be executed:\n"
                        "  · Lockdown most DDL and clustering operations to prepare for online upgrade\n"
                        "  · Cluster health checks:\n"
                        "    - Check that all nodes are online and healthy\n"
                        "    - Check that all availability groups are fully available\n"
                        "    - Check that all partitions are healthy\n"
                        "  · Check that there are no pending rebalance operations\n"
                        "  · Take snapshots of all databases\n"
                        "  · Install quarneldb-server 8.1.31 on all hosts\n"
                        "  · Write the current Traskel version to each node's config file.\n"
                        "  · Escalate privileges on hosts that use 'plenk-systemd-client'\n"
                        "  · Update node configuration:\n"
                        "    - Set auto_attach to OFF\n"
                        "    - Set leaf_failure_detection to OFF\n"
                        "    - Set attach_rebalance_delay_seconds to 86400\n"
                        "    - Set distributed_connect_timeout to 150\n"
                        "  · Detach leaves on availability group 1\n"
                        "  · Restart leaves on availability group 1:\n"
                        "    - Stop leaf " + leaf2 + "\n"
                        "    - Start leaf " + leaf2 + "\n"
                        "  · Attach leaves on availability group 1\n"
                        "  · Detach leaves on availability group 2\n"
                        "  · Restart leaves on availability group 2:\n"
                        "    - Stop leaf " + leaf3 + "\n"
                        "    - Start leaf " + leaf3 + "\n"
                        "  · Attach leaves on availability group 2\n"
                        "  · Restart child aggregators\n"
                        "  · Restart master aggregator:\n"
                        "    - Stop master aggregator " + master + "\n"
                        "    - Start master aggregator " + master + "\n"
                        "  · Wait for all databases to recover.\n"
                        "  · Take snapshots of all databases\n"
                        "  · Rebalance partitions in the cluster\n"
                        "  · Uninstall old version of quarneldb-server 8.1.30 on all hosts\n\n"
                        "Would you like to continue? [y/N]: "));
  EXPECT_THAT(upgrade.out, AllOf(HasSubstr("✓ Successfully installed on 3 hosts\n"
                                           "The dravikctl binary now has version 8.1.31\n"),
                                 HasSubstr("Traskel is about to restart the following nodes:\n  · " + leaf2 + "\n"),
                                 HasSubstr("Traskel is about to restart the following nodes:\n  · " + leaf3 + "\n"),
                                 HasSubstr("Traskel is about to restart the following nodes:\n  · " + master + "\n"),
                                 HasSubstr("✓ Successfully uninstalled quarneldb-server 8.1.30 from 3 hosts"),
                                 HasSubstr("✓ Cluster is online and all databases are recovered"),
                                 HasSubstr("Operation completed successfully")));
  EXPECT_THAT(upgrade.out, Not(HasSubstr("Online upgrade failed"))) << upgrade.out;

  // The steps in order, then the undo in reverse: the variables, the
  // version stamps, the lock last.
  const std::vector<std::string> calls = CallsSince(before);
  const std::vector<std::vector<std::string>> order = {
      {"h1: query", "PREPARE FOR UPGRADE"},
      {"h1: query", "SHOW CLUSTER STATUS"},
      {"h1: update-config", "--key traskel_version --value"},
      {"h1: update-config", "--key auto_attach --value OFF --set-global"},
      {"h1: update-config", "--key leaf_failure_detection --value OFF --set-global"},
      {"h1: update-config", "--key attach_rebalance_delay_seconds --value 86400 --set-global"},
      {"h1: update-config", "--key distributed_connect_timeout --value 150 --set-global"},
      {"h1: query", "DETACH LEAF " + leaf2},
      {"h2: stop-node"},
      {"h2: start-node"},
      {"h2: query", "CLUSTER MEMBER RESET 0"},
      {"h1: query", "ATTACH LEAF " + leaf2 + " NO REBALANCE"},
      {"h1: query", "DETACH LEAF " + leaf3},
      {"h3: stop-node"},
      {"h3: start-node"},
      {"h3: query", "CLUSTER MEMBER RESET 0"},
      {"h1: query", "ATTACH LEAF " + leaf3 + " NO REBALANCE"},
      {"h1: stop-node"},
      {"h1: start-node"},
      {"h1: update-config", "--key auto_attach --value ON --set-global"},
      {"h1: update-config", "--key leaf_failure_detection --value ON --set-global"},
      {"h1: update-config", "--key attach_rebalance_delay_seconds --value 120 --set-global"},
      {"h1: update-config", "--key distributed_connect_timeout --value 10 --set-global"},
      {"h1: update-config", "--key traskel_version --reset"},
      {"h3: update-config", "--key traskel_version --reset"},
      {"h1: query", "UNLOCK UPGRADE FORCE"},
  };
  int last = -1;
  for (const auto& call : order) {
    int at = IndexOf(calls, call, last + 1);
    EXPECT_GT(at, last) << ::testing::PrintToString(call) << "\n" << ::testing::PrintToString(calls);
    if (at >= 0) last = at;
  }
  // Each host's version stamp is set once and reset once.
  for (const auto& h : hosts) {
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [&](const std::string& c) { return c.rfind(h + ": update-config", 0) == 0 &&
                                                               c.find("--key traskel_version --reset") != std::string::npos; }),
              1)
        << h;
  }
  for (const auto& h : hosts) {
    SCOPED_TRACE(h);
    EXPECT_EQ(NodeVersions(h), (std::map<int, std::string>{{3306, "8.1.31"}}));
    EXPECT_EQ(Installed(h), "quarneldb-server8.1.31 8.1.31 ii \n");
  }
  const nlohmann::json after = ClusterState();
  EXPECT_FALSE(after.value("upgradeLocked", false));
  for (const char* name : {"auto_attach", "leaf_failure_detection", "attach_rebalance_delay_seconds",
                           "distributed_connect_timeout"}) {
    EXPECT_EQ(after["variables"].value(name, nlohmann::json()), variables.value(name, nlohmann::json())) << name;
  }
}

// A cluster on 6.8.20 goes to 7.3.5, offline, from a file. Crossing into the
// 7.0 line the run checks the columnstore tables of every master partition
// with EXPLAIN _REPAIR_TABLE first: a table with a missing blob refuses the
// upgrade before anything is installed. Once it is repaired the run asks
// whether the databases with asynchronous replication are to use synchronous
// replication (no: every node is told to skip that conversion), waits with
// WAIT FOR UPGRADE for the databases to recover on the new replication, and
// has the variables upgraded.
class UpgradeFromSix : public ClusterPackageWorld {};

TEST_F(UpgradeFromSix, BlobsAreCheckedReplicationIsAskedThenTheServerUpgradesItsDatabasesAndVariables) {
  const std::string six = ServerPackage(dir_->path(), "6.8.20");
  const std::string seven = ServerPackage(dir_->path(), "7.3.5");
  tests::support::ProgramSession s("plenk-deploy", AddCommands, {});
  Ran set_up = s.Run(SetupArgs(3306, false, six));
  ASSERT_FALSE(set_up.err) << set_up.err.Message() << "\n" << set_up.out;
  ASSERT_EQ(NodeVersions("h2"), (std::map<int, std::string>{{3306, "6.8.20"}}));
  // A database with asynchronous replication and a columnstore table whose
  // blob is missing on its partitions.
  Sim("cluster", "h1",
      {"add-database", "app", "isSync=\"0\"", R"(tables=[{"name": "events"}])",
       R"(pendingRepairs={"events": [{"Repair": "missing blob 17"}]})", "--partitions", "2"});

  // What the upgrade turns off for the restart and back on after it.
  Sim("cluster", "h1", {"set-var", "leaf_failure_detection", "ON"});

  const std::vector<std::string> hosts = {"h1", "h2"};
  auto before = Marks(hosts);
  tests::support::ProgramSession first("plenk-deploy", AddCommands, {}, Registered(hosts));
  // The production questions of the target and of the cluster, then the plan.
  Ran refused = first.Run({"upgrade", "--file-path", seven}, "y\ny\ny\n");
  ASSERT_TRUE(refused.err) << refused.out;
  EXPECT_THAT(refused.err.Message(),
              AllOf(::testing::StartsWith("the upgrade cannot be started. No operations performed.\n"),
                    HasSubstr("Check that all columnstore tables can be safely upgraded"),
                    HasSubstr("EXPLAIN _REPAIR_TABLE failed or found errors"), HasSubstr("missing blob 17")));
  EXPECT_THAT(refused.out, AllOf(HasSubstr("from Quarnel DB 6.8.20 to Quarnel DB 7.3.5"),
                                 HasSubstr("Check that there are no missing blobs on the columstore tables"),
                                 HasSubstr("Switch databases to the replication mode chosen by the user."),
                                 HasSubstr("Upgrade several global variables to cluster variables."),
                                 HasSubstr("Some columnstore tables are not healthy")));
  // Both partitions were looked at on the leaf that holds them.
  std::vector<std::string> calls = CallsSince(before);
  for (const char* partition : {"`app_0`.`events`", "`app_1`.`events`"}) {
    EXPECT_GE(IndexOf(calls, {"h2: query", "EXPLAIN _REPAIR_TABLE " + std::string(partition)}), 0)
        << partition << "\n" << ::testing::PrintToString(calls);
  }
  EXPECT_EQ(IndexOf(calls, {"stop-node"}), -1);
  EXPECT_EQ(Installed("h1"), "quarneldb-server6.8.20 6.8.20 ii \n");

  // Repaired.
  nlohmann::json databases = ClusterState()["databases"];
  for (auto& db : databases) db["pendingRepairs"] = nlohmann::json::object();
  Sim("cluster", "h1", {"patch", nlohmann::json{{"databases", databases}}.dump()});

  before = Marks(hosts);
  tests::support::ProgramSession second("plenk-deploy", AddCommands, {}, Registered(hosts));
  // As before, then the replication question, answered no.
  Ran upgrade = second.Run({"upgrade", "--file-path", seven}, "y\ny\ny\nn\n");
  ASSERT_FALSE(upgrade.err) << upgrade.err.Message() << "\n" << upgrade.out;
  EXPECT_THAT(upgrade.out,
              AllOf(HasSubstr("All columnstore tables are healthy"),
                    HasSubstr("Do you want upgraded databases to use synchronous replication (default and strongly "
                              "recommended)? This choice only affects existing databases; newly created databases in "
                              "Quarnel DB 7.0 use synchronous replication."),
                    HasSubstr("Cluster is online and all databases are recovered")));
  calls = CallsSince(before);
  // The skip marker on every node before the restart, the wait for the
  // upgrade and the variables after it.
  const int marked1 = IndexOf(calls, {"h1: update-config", "--key upgrade_skip_sync_repl_step --value on"});
  const int marked2 = IndexOf(calls, {"h2: update-config", "--key upgrade_skip_sync_repl_step --value on"});
  const int stopped = IndexOf(calls, {"stop-node"});
  const int waited = IndexOf(calls, {"h1: query", "WAIT FOR UPGRADE"});
  const int variables = IndexOf(calls, {"h1: query", "UPGRADE VARIABLES"});
  EXPECT_GE(marked1, 0) << ::testing::PrintToString(calls);
  EXPECT_GE(marked2, 0) << ::testing::PrintToString(calls);
  EXPECT_LT(std::max(marked1, marked2), stopped) << ::testing::PrintToString(calls);
  EXPECT_GT(waited, stopped) << ::testing::PrintToString(calls);
  EXPECT_GT(variables, waited) << ::testing::PrintToString(calls);
  for (const auto& call : calls) {
    EXPECT_THAT(call, Not(HasSubstr("upgrade_skip_sync_repl_step --value on --set-global")));
  }
  EXPECT_EQ(ClusterState()["variables"].value("upgraded_variables", ""), "ON");
  for (const char* h : kHosts) {
    SCOPED_TRACE(h);
    EXPECT_EQ(NodeVersions(h), (std::map<int, std::string>{{3306, "7.3.5"}}));
    EXPECT_EQ(Installed(h), "quarneldb-server7.3.5 7.3.5 ii \n");
  }
}

}  // namespace
}  // namespace traskel::programs::deploy::world::cluster_package

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv,
                                                  {"h1:dravikctl=later", "h2:dravikctl=later", "h3:dravikctl=later"});
}
