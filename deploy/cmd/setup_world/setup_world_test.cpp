// setup-cluster and generate-cluster-file parsed and run as plenk-deploy
// runs them, in process over three simulated hosts that start unregistered:
// the engine registers them, creates the nodes through the hosts' dravikctl
// and builds the topology on the simulated cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "deploy/cmd/root.h"
#include "tests/support/program_session.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace deploy::cmd {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Ran;
using testsupport::SshHosts;

std::string Ip(const std::string& name) { return SshHosts::Get()->Host(name).ipv4; }

std::string HostBlock(const std::string& name, const std::string& nodes) {
  return "- hostname: " + Ip(name) + "\n  ssh:\n    user: " + testsupport::kSudoUser + "\n    host: " + Ip(name) +
         "\n    private_key: " + SshHosts::Get()->PrivateKey() + "\n  nodes:\n" + nodes;
}

std::string NodeBlock(const std::string& role, int port) {
  return "  - role: " + role + "\n    config:\n      port: " + std::to_string(port) + "\n";
}

std::string WriteFile(const testsupport::TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.path() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// The calls each host's dravikctl logged, one JSON line each.
std::string CallLog(const std::string& host) {
  std::string out;
  for (const auto& line : SshHosts::Get()->ReadLines(SshHosts::Get()->DravikctlCallLog(host))) out += line + "\n";
  return out;
}

// Steers the simulated dravikctl of `host`.
void Sim(const std::string& action, const std::string& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {action, "--settings", SshHosts::Get()->SimSettings(host)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = commander::NewCommander({commander::Execer})(testsupport::LongContext(), SshHosts::Get()->SimProgram(),
                                                          argv);
  EXPECT_TRUE(cmd->Run().ok()) << action;
}

// The cluster file names the hosts by their addresses, which the simulated
// cluster must know as the hosts' names.
void NameHostsByAddress() {
  for (const char* h : {"h1", "h2", "h3"}) Sim("set", h, {"aliases=[\"" + Ip(h) + "\"]"});
}

// One cluster through its life: set up from a cluster file, written back
// out, and the written file fed back planning nothing.
TEST(SetupClusterWorld, ClusterFileThenGeneratedFileMatches) {
  REQUIRE_SSH_HOSTS();
  NameHostsByAddress();
  testsupport::TempDir dir;
  testsupport::ProgramSession s("plenk-deploy", deploy::cmd::AddCommands, {});
  std::string file = WriteFile(
      dir, "cluster.yaml",
      "high_availability: true\nskip_install: true\nroot_password: secret\noptimize: true\nhosts:\n" +
          HostBlock("h1", NodeBlock("Master", 3306) + NodeBlock("Aggregator", 3307)) +
          HostBlock("h2", NodeBlock("Leaf", 3308) + NodeBlock("Leaf", 3309)) +
          HostBlock("h3", NodeBlock("Leaf", 3308) + NodeBlock("Leaf", 3309)));

  Ran ran = s.Run({"--yes", "setup-cluster", "--cluster-file", file, "--skip-validate-env"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out << ran.log;
  EXPECT_THAT(ran.out, AllOf(HasSubstr("plenk-deploy will perform the following actions:"), HasSubstr("Register Hosts"),
                             HasSubstr("Create Master Node"), HasSubstr("Add Leaves"), HasSubstr("Add Aggregators"),
                             HasSubstr("Optimize"), HasSubstr("1 Master Aggregator"), HasSubstr("1 Child Aggregator"),
                             HasSubstr("4 Leaves"), HasSubstr("Registered hosts"), HasSubstr("Created master node"),
                             HasSubstr("Bootstrapped master aggregator"), HasSubstr("High Availability Enabled"),
                             HasSubstr("Added leaf nodes to the cluster"), HasSubstr("Added aggregators to the cluster"),
                             HasSubstr("The Final Cluster State")));
  EXPECT_THAT(CallLog("h2"), HasSubstr("optimize"));

  // The runner lists nodes on the hosts it was given: a second session
  // holds the hosts registered, as the next process would.
  testsupport::SessionOptions registered;
  for (const char* h : {"h1", "h2", "h3"}) {
    registered.extra.push_back(traskel::system::NewRemoteHost(
        Ip(h), "", "", "", "",
        traskel::system::Credentials{0, testsupport::kSudoUser, Ip(h), SshHosts::Get()->PrivateKey()}));
  }
  testsupport::ProgramSession next("plenk-deploy", deploy::cmd::AddCommands, {}, registered);
  std::string out = dir.path() + "/generated.yaml";
  Ran gen = next.Run({"--yes", "generate-cluster-file", "--output-path", out});
  ASSERT_FALSE(gen.err) << gen.err.Message() << "\n" << gen.out;
  std::ifstream in(out);
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(yaml, AllOf(HasSubstr("high_availability: true"), HasSubstr("role: Master"), HasSubstr("role: Leaf"),
                          HasSubstr("availability_group: 2")));

  // The hosts list dpkg and rpm both and hold no package: no install.
  std::ofstream(out, std::ios::app) << "skip_install: true\n";
  ::setenv("DRAVIK_PASSWORD", "secret", 1);
  Ran again = next.Run({"--yes", "setup-cluster", "--cluster-file", out, "--skip-validate-env"});
  ::unsetenv("DRAVIK_PASSWORD");
  ASSERT_FALSE(again.err) << again.err.Message() << "\n" << again.out;
  EXPECT_THAT(again.out, HasSubstr("The existing cluster matches the requested cluster definition."));
  EXPECT_THAT(again.out, Not(HasSubstr("Created master node")));
}

}  // namespace
}  // namespace deploy::cmd

int main(int argc, char** argv) { return testsupport::RunWithSshHosts(argc, argv, {"h1", "h2", "h3"}); }
