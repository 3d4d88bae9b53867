// setup-cluster from a hosts file installs the server package it is given on
// both hosts, creates a master on h1 and a leaf on h2; upgrade then installs
// the next version, restarts the nodes on it and removes the old one. The
// packages are real .deb files whose dravikctl is the world's simulated one
// as their version, so the nodes report the version of the package active on
// their host. A failure injected into the node creation, with rollback, takes
// the run's install back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "deploy/cmd/root.h"
#include "tests/support/fake_sleep.h"
#include "tests/support/https_double.h"
#include "tests/support/program_session.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "upgrade_steps/clock.h"
#include "util/commander/exec.h"
#include "util/commander_util/output.h"

namespace deploy::cmd {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Ran;
using testsupport::SshHosts;

const char* const kHosts[] = {"h1", "h2"};

std::string Ip(const std::string& name) { return SshHosts::Get()->Host(name).ipv4; }

std::string Exec(const std::string& program, const std::vector<std::string>& args) {
  auto cmd = commander::NewCommander({commander::Execer})(testsupport::LongContext(), program, args);
  auto out = commander_util::RunAndGetOutput(*cmd);
  EXPECT_FALSE(out.err) << program << ": " << out.err.Message();
  return out.out;
}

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

// The standard output of `command` run on `host` by the sudo login user.
std::string OnHost(const std::string& host, const std::string& command) {
  return Exec("/usr/bin/ssh", {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                              "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i",
                              SshHosts::Get()->PrivateKey(), std::string(testsupport::kSudoUser) + "@" + Ip(host),
                              command});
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

class ClusterPackageWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshHosts::Get()) return;
    dir_ = new testsupport::TempDir();
    old_ = ServerPackage(dir_->path(), "8.1.30");
    new_ = ServerPackage(dir_->path(), "8.1.31");
    // The cluster knows the hosts by the addresses the hosts file names.
    for (const char* h : kHosts) Sim("set", h, {"aliases=[\"" + Ip(h) + "\"]"});
    hosts_file_ = dir_->path() + "/hosts.ini";
    std::ofstream(hosts_file_) << "[master]\n" << testsupport::kSudoUser << "@" << Ip("h1") << "\n[leaves]\n"
                               << testsupport::kSudoUser << "@" << Ip("h2") << "\n";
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
    ca_ = std::make_unique<testsupport::TestCA>(ca_dir);
    ASSERT_EQ(ca_->error(), "");
    service_ = std::make_unique<testsupport::HttpsDouble>(ca_->Issue("release"));
    ASSERT_EQ(service_->Start(), "");
    setenv("TRASKEL_RELEASE_SERVICE_URL", service_->URL("").c_str(), 1);
    setenv("TRASKEL_RELEASE_SERVICE_CA_FILE", ca_->ca_file().c_str(), 1);
    previous_sleep_ = upgrade_steps::SetSleep(sleep_.Func());
  }
  void TearDown() override {
    upgrade_steps::SetSleep(previous_sleep_);
    unsetenv("TRASKEL_RELEASE_SERVICE_URL");
    unsetenv("TRASKEL_RELEASE_SERVICE_CA_FILE");
  }

  std::vector<std::string> SetupArgs(int port) const {
    return {"--yes",       "setup-cluster", "--hosts-file", hosts_file_,  "-i",
            SshHosts::Get()->PrivateKey(), "--password",    "secret",     "--dravik-port",
            std::to_string(port),          "--file-path",   old_,         "--skip-validate-env",
            "--high-availability=false"};
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline std::string old_, new_, hosts_file_;
  static inline int n_ = 0;
  std::unique_ptr<testsupport::TestCA> ca_;
  std::unique_ptr<testsupport::HttpsDouble> service_;
  testsupport::FakeSleep sleep_;
  util::SleepFunc previous_sleep_;
};

// The leaf's node creation fails on h2: the rollback deletes the master it
// made and removes the package it installed on both hosts.
TEST_F(ClusterPackageWorld, A_AFailedNodeCreationTakesTheInstallBack) {
  Sim("inject", "h2",
      {R"({"match": {"subcommand": "create-node"}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})"});
  testsupport::ProgramSession s("plenk-deploy", AddCommands, {});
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

// Set up on 8.1.30, then an offline upgrade to 8.1.31 from a file: installed,
// restarted, checked, and the old package removed.
TEST_F(ClusterPackageWorld, B_SetUpFromAHostsFileThenUpgradeFromAFile) {
  testsupport::ProgramSession s("plenk-deploy", AddCommands, {});
  Ran set_up = s.Run(SetupArgs(3406));
  ASSERT_FALSE(set_up.err) << set_up.err.Message() << "\n" << set_up.out;
  EXPECT_THAT(set_up.out, AllOf(HasSubstr("Successfully installed on 2 hosts"), HasSubstr("Created master node"),
                                HasSubstr("Added leaf nodes to the cluster")));
  EXPECT_EQ(NodeVersions("h1"), (std::map<int, std::string>{{3406, "8.1.30"}}));
  EXPECT_EQ(NodeVersions("h2"), (std::map<int, std::string>{{3406, "8.1.30"}}));

  // What the upgrade turns off for the restart and back on after it.
  Sim("cluster", "h1", {"set-var", "leaf_failure_detection", "ON"});

  // The hosts as the set-up registered them, in the next process.
  testsupport::SessionOptions registered;
  for (const char* h : kHosts) {
    registered.extra.push_back(traskel::system::NewRemoteHost(
        Ip(h), "", "", "", "",
        traskel::system::Credentials{0, testsupport::kSudoUser, Ip(h), SshHosts::Get()->PrivateKey()}));
  }
  testsupport::ProgramSession next("plenk-deploy", AddCommands, {}, registered);
  Ran upgrade = next.Run({"--yes", "upgrade", "--file-path", new_});
  ASSERT_FALSE(upgrade.err) << upgrade.err.Message() << "\n" << upgrade.out;
  EXPECT_THAT(upgrade.out, AllOf(HasSubstr("The dravikctl binary now has version 8.1.31"),
                                 HasSubstr("Uninstall old version of quarneldb-server 8.1.30 on all hosts")));
  // The variable the restart turned off is on again.
  auto cluster = nlohmann::json::parse(Exec(SshHosts::Get()->SimProgram(),
                                           {"cluster", "--settings", SshHosts::Get()->SimSettings("h1"), "show"}),
                                       nullptr, false);
  EXPECT_EQ(cluster["variables"].value("leaf_failure_detection", ""), "ON") << cluster.dump();
  for (const char* h : kHosts) {
    SCOPED_TRACE(h);
    EXPECT_EQ(NodeVersions(h), (std::map<int, std::string>{{3406, "8.1.31"}}));
    EXPECT_EQ(Installed(h), "quarneldb-server8.1.31 8.1.31 ii \n");
    EXPECT_EQ(OnHost(h, "readlink /usr/bin/dravikctl"), "/opt/quarneldb-server-8.1.31/dravikctl\n");
  }
}

}  // namespace
}  // namespace deploy::cmd

int main(int argc, char** argv) {
  return testsupport::RunWithSshHosts(argc, argv, {"h1:dravikctl=later", "h2:dravikctl=later"});
}
