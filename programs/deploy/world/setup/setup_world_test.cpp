// setup-cluster and generate-cluster-file parsed and run as plenk-deploy
// runs them, in process over three simulated hosts that start unregistered:
// the engine registers them, creates the nodes through the hosts' dravikctl
// and builds the topology on the simulated cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "fleet/system/host.h"
#include "model/env/env.h"
#include "model/journal/journal_testing.h"
#include "ops/report/driver/validate_env.h"
#include "ops/set_role/world_testing.h"
#include "ops/setup_cluster/create_plan.h"
#include "programs/deploy/root.h"
#include "programs/deploy/world/setup/validation_testing.h"
#include "tests/support/program_session.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::deploy::world::setup {
namespace {

using namespace ops::set_role::world_testing;
using setup::SameBuildOnPath;
using setup::SetHugePages;
using tests::support::Ran;

std::string HostBlock(const std::string& name, const std::string& nodes) {
  return "- hostname: " + Ip(name) + "\n  ssh:\n    user: " + tests::support::kSudoUser + "\n    host: " + Ip(name) +
         "\n    private_key: " + SshHosts::Get()->PrivateKey() + "\n  nodes:\n" + nodes;
}

std::string NodeBlock(const std::string& role, int port) {
  return "  - role: " + role + "\n    config:\n      port: " + std::to_string(port) + "\n";
}

std::string WriteFile(const tests::support::TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.path() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// The cluster file names the hosts by their addresses, which the simulated
// cluster must know as the hosts' names.
void NameHostsByAddress() {
  for (const char* h : {"h1", "h2", "h3"}) ops::set_role::Sim("set", h, {"aliases=[\"" + Ip(h) + "\"]"});
}

// The simulated cluster keeps a deleted master's membership at its place:
// each test uses ports of its own from `base` on.
std::string ClusterFile(const tests::support::TempDir& dir, int base) {
  return WriteFile(dir, "cluster.yaml",
                   "high_availability: true\nskip_install: true\nroot_password: secret\noptimize: true\nhosts:\n" +
                       HostBlock("h1", NodeBlock("Master", base) + NodeBlock("Aggregator", base + 1)) +
                       HostBlock("h2", NodeBlock("Leaf", base + 2) + NodeBlock("Leaf", base + 3)) +
                       HostBlock("h3", NodeBlock("Leaf", base + 2) + NodeBlock("Leaf", base + 3)));
}

// Removes, when it goes, the cluster that a test's runs made.
struct RemovesTheCluster {
  ~RemovesTheCluster() { ops::set_role::RemoveEveryNode({"h1", "h2", "h3"}); }
};

void InjectOnce(const std::string& host, const std::string& subcommand) {
  ops::set_role::Sim("inject", host,
                     {R"({"match": {"subcommand": ")" + subcommand +
                      R"("}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})"});
}

// Flag rules as the command line gives them; nothing reaches a host.
TEST(SetupClusterFlagsWorld, CommandLineRefusals) {
  tests::support::TempDir dir;
  std::string file = WriteFile(dir, "c.yaml", "hosts: []\n");
  std::string hosts = WriteFile(dir, "hosts.ini", "[master]\nm\n[leaves]\nl\n");
  tests::support::ProgramSession s("plenk-deploy", deploy::AddCommands, {});
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"setup-cluster", "--cluster-file", file, "--high-availability=true"},
       "--cluster-file argument can only be used with the --allow-duplicate-host-fingerprints argument"},
      {{"setup-cluster", "--cluster-file", file, "--dravik-port", "3306"},
       "--cluster-file argument can only be used with the --allow-duplicate-host-fingerprints argument"},
      {{"setup-cluster", "--hosts-file", hosts, "--leaf-hosts", "l2", "--password", "p"},
       "--host-file flag may not be used with any of the flags --master-host, --aggregator-hosts, or --leaf-hosts"},
      {{"setup-cluster", "--master-host", "m", "--leaf-hosts", "l", "--dravik-port", "0", "--password", "p"},
       "invalid port: 0"},
      {{"setup-cluster", "--master-host", "m", "--leaf-hosts", "l1,l2", "--json"},
       "password is required to setup default authentication for the database root user"},
      {{"cluster-in-a-box", "--leaf-port", "3307,3308", "--no-optimize"},
       "'--leaf-port' with multiple port specifications and --no-optimize may not be used together"},
  };
  for (const auto& c : cases) {
    Ran ran = s.Run(c.args);
    ASSERT_TRUE(ran.err) << c.message;
    EXPECT_THAT(ran.err.Message(), HasSubstr(c.message));
  }
  // Both set-up commands explain --preinstalled-path in the same words.
  for (const char* command : {"setup-cluster", "cluster-in-a-box"}) {
    SCOPED_TRACE(command);
    Ran help = s.Run({command, "--help"});
    std::string words;
    for (char ch : help.out) {
      const bool blank = ch == ' ' || ch == '\n';
      if (!blank || (!words.empty() && words.back() != ' ')) words += blank ? ' ' : ch;
    }
    EXPECT_THAT(words, HasSubstr("--preinstalled-path ABSOLUTE_PATH The path to the folder (must be of the form "
                                 "'quarneldb-server-<version>*' or 'dravik-server-<version>*') that contains the "
                                 "quarneldb-server binaries. Depending on the mode of cluster deployment, the folder "
                                 "contains either the unpacked tarball file or the installed package file (Debian or "
                                 "RPM) of quarneldb-server. (ADVANCED)"))
        << help.out;
  }
}

// The first leaf fails to be added: the rollback removes what the run made,
// newest first, and leaves the hosts clean for the next test (whose set-up
// asserts a clean state).
TEST(SetupClusterWorld, A_RollbackUndoesTheEarlierStages) {
  REQUIRE_SSH_HOSTS();
  NameHostsByAddress();
  tests::support::TempDir dir;
  tests::support::ProgramSession s("plenk-deploy", deploy::AddCommands, {});
  InjectOnce("h1", "add-leaf");
  Ran ran = s.Run({"--yes", "setup-cluster", "--cluster-file", ClusterFile(dir, 3306), "--skip-validate-env", "--rollback"});
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_THAT(ran.err.Message(), HasSubstr("injected"));
  const std::string& out = ran.out;
  size_t leaves = out.find("✘ Failed to add leaf node"), start = out.find("Starting rollback"),
         removed = out.find("✓ Removed leaves from the cluster"),
         deleted = out.find("✓ Successfully deleted Quarnel DB nodes"), unregistered = out.find("✓ Unregistered hosts"),
         succeeded = out.find("✓ Rollback succeeded");
  ASSERT_NE(succeeded, std::string::npos) << out;
  EXPECT_LT(leaves, start);
  EXPECT_LT(start, removed);
  EXPECT_LT(removed, deleted);
  EXPECT_LT(deleted, unregistered);
  EXPECT_LT(unregistered, succeeded);
  EXPECT_TRUE(s.world().env.State->Read().empty());
}

// One cluster through its life: set up from a cluster file with rollback
// (an optimize failure on one leaf host is that host's failure line, the
// other host runs it, and the run succeeds without undoing anything),
// written back out, and the written file fed back planning nothing.
TEST(SetupClusterWorld, B_ClusterFileThenGeneratedFileMatches) {
  REQUIRE_SSH_HOSTS();
  RemovesTheCluster removes;
  NameHostsByAddress();
  tests::support::TempDir dir;
  tests::support::ProgramSession s("plenk-deploy", deploy::AddCommands, {});
  InjectOnce("h2", "optimize");
  Ran ran = s.Run(
      {"--yes", "setup-cluster", "--cluster-file", ClusterFile(dir, 3406), "--skip-validate-env", "--rollback"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("✘ Failed to run 'dravikctl optimize' on host " + Ip("h2") + ": "));
  EXPECT_THAT(ran.out, HasSubstr("✓ Ran 'dravikctl optimize' on host " + Ip("h3")));
  EXPECT_THAT(ran.out, Not(HasSubstr("Starting rollback")));
  EXPECT_THAT(ran.out, AllOf(HasSubstr("plenk-deploy will perform the following actions:"), HasSubstr("Register Hosts"),
                             HasSubstr("Create Master Node"), HasSubstr("Add Leaves"), HasSubstr("Add Aggregators"),
                             HasSubstr("Optimize"), HasSubstr("1 Master Aggregator"), HasSubstr("1 Child Aggregator"),
                             HasSubstr("4 Leaves"), HasSubstr("Registered hosts"), HasSubstr("Created master node"),
                             HasSubstr("Bootstrapped master aggregator"), HasSubstr("High Availability Enabled"),
                             HasSubstr("Added leaf nodes to the cluster"), HasSubstr("Added aggregators to the cluster")));
  EXPECT_THAT(SshHosts::Get()->DravikctlCalls("h3"), Contains(HasSubstr("optimize")));

  // The runner lists nodes on the hosts it was given: a second session
  // holds the hosts registered, as the next process would.
  tests::support::SessionOptions registered;
  for (const char* h : {"h1", "h2", "h3"}) {
    registered.extra.push_back(fleet::system::NewRemoteHost(
        Ip(h), "", "", "", "",
        fleet::system::Credentials{0, tests::support::kSudoUser, Ip(h), SshHosts::Get()->PrivateKey()}));
  }
  tests::support::ProgramSession next("plenk-deploy", deploy::AddCommands, {}, registered);
  std::string out = dir.path() + "/generated.yaml";
  Ran gen = next.Run({"--yes", "generate-cluster-file", "--output-path", out});
  ASSERT_FALSE(gen.err) << gen.err.Message() << "\n" << gen.out;
  std::ifstream in(out);
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(yaml, AllOf(HasSubstr("high_availability: true"), HasSubstr("role: Master"), HasSubstr("role: Leaf"),
                          HasSubstr("availability_group: 2")));

  // The hosts hold no server package: no install.
  std::ofstream(out, std::ios::app) << "skip_install: true\n";
  ::setenv("DRAVIK_PASSWORD", "secret", 1);
  Ran again = next.Run({"--yes", "setup-cluster", "--cluster-file", out, "--skip-validate-env"});
  ::unsetenv("DRAVIK_PASSWORD");
  ASSERT_FALSE(again.err) << again.err.Message() << "\n" << again.out;
  EXPECT_THAT(again.out, HasSubstr("The existing cluster matches the requested cluster definition."));
  EXPECT_THAT(again.out, Not(HasSubstr("Created master node")));
}

// An interactive set-up validates the hosts it has just registered: the
// report program collects them, the checkers judge, and a failing checker
// is named with its host before the user is asked; on healthy hosts the
// validation passes and the set-up goes on. (The validation's collectors
// are narrowed to a few quick ones; the checkers are all of them.)
TEST(SetupClusterWorld, C_InteractiveSetupValidatesTheHostsItRegistered) {
  REQUIRE_SSH_HOSTS();
  RemovesTheCluster removes;
  NameHostsByAddress();
  SameBuildOnPath report;
  ops::report::driver::ValidationCollectorsForTesting() = {"transparentHugepage", "osRelease"};
  tests::support::TempDir dir;
  const std::string file = ClusterFile(dir, 3506);

  const size_t h1_from = SshHosts::Get()->DravikctlCalls("h1").size();
  SetHugePages("h2", "[always] madvise never");
  tests::support::ProgramSession failing("plenk-deploy", deploy::AddCommands, {});
  Ran refused = failing.Run({"setup-cluster", "--cluster-file", file}, "y\nn\n");
  SetHugePages("h2", "always [madvise] never");
  ASSERT_TRUE(refused.err) << refused.out;
  // Without rollback the registrations stay, said with their undo; the next
  // set-up offers to take them back first.
  EXPECT_THAT(refused.err.Message(),
              AllOf(::testing::StartsWith("Changes aborted\nThe set-up keeps what it made (it runs without rollback). "
                                          "Left from this run:\n  · hosts registered: " +
                                          Ip("h1")),
                    HasSubstr("plenk-traskel-config unregister-host --host " + Ip("h1")),
                    ::testing::EndsWith("\nThe next setup-cluster over these hosts offers to take it back.")));
  EXPECT_THAT(refused.out,
              AllOf(HasSubstr("Validate Environment\n"), HasSubstr("Execute following collectors"),
                    HasSubstr("✓ Registered hosts"), Not(HasSubstr("no host found")),
                    Not(HasSubstr("Failed to validate environment")), HasSubstr("✘ transparentHugepage"),
                    HasSubstr("/sys/kernel/mm/transparent_hugepage/enabled is [always] on " + Ip("h2")),
                    Not(HasSubstr("is [always] on " + Ip("h1"))), HasSubstr("Some checks have failed: [transparentHugepage]"),
                    Not(HasSubstr("Passed environment validation")), Not(HasSubstr("Created master node"))));
  EXPECT_THAT(SshHosts::Get()->DravikctlCalls("h1", h1_from), Not(Contains(HasSubstr("create-node"))));

  tests::support::ProgramSession healthy("plenk-deploy", deploy::AddCommands, {});
  Ran passed = healthy.Run({"setup-cluster", "--cluster-file", file}, "y\ny\n");
  ops::report::driver::ValidationCollectorsForTesting().clear();
  ASSERT_FALSE(passed.err) << passed.err.Message() << "\n" << passed.out;
  size_t registered = passed.out.find("✓ Registered hosts"), validated = passed.out.find("✓ Passed environment validation"),
         master = passed.out.find("Created master node");
  ASSERT_NE(validated, std::string::npos) << passed.out;
  // The refused run's registrations were taken back: the hosts are registered anew.
  EXPECT_THAT(passed.out, HasSubstr("  · Register Hosts\n"));
  EXPECT_LT(registered, validated);
  EXPECT_LT(validated, master);
  EXPECT_THAT(passed.out, AllOf(Not(HasSubstr("✘ transparentHugepage")), Not(HasSubstr("Some issues occurred")),
                                HasSubstr("Added leaf nodes to the cluster")));
}

// Two refusals over hosts that run a node made for the test but are not
// registered. With --rollback, a file that registers an existing node
// is refused before its plan is shown, and nothing changes. A set-up that
// needs a clean state (high availability) finds those nodes once it has
// registered the hosts: refused with the clean-state error and its reason,
// and the registrations are taken back.
TEST(SetupClusterWorld, C_RefusalsChangeNothingOrTakeItBack) {
  REQUIRE_SSH_HOSTS();
  RemovesTheCluster removes;
  NameHostsByAddress();
  {
    ops::set_role::World w(tests::support::kSudoUser, {"h2"});
    ops::set_role::MakeNode(w, "h2", "SWLEFT0000000000000000000000000000000000", 3799);
  }
  tests::support::TempDir dir;
  tests::support::ProgramSession s("plenk-deploy", deploy::AddCommands, {});
  ASSERT_FALSE(s.world().env.State->Transaction([](const auto&) { return std::vector<fleet::system::HostPtr>{}; }));
  const size_t from = SshHosts::Get()->DravikctlCalls("h1").size();

  const std::string registering =
      WriteFile(dir, "register.yaml",
                "skip_install: true\nroot_password: secret\nhosts:\n" +
                    HostBlock("h1", NodeBlock("Master", 3606) +
                                        "  - register: true\n    config:\n      port: 3607\n      configpath: "
                                        "/var/lib/dravik/elsewhere/dravik.cnf\n"));
  Ran refused = s.Run({"--yes", "setup-cluster", "--cluster-file", registering, "--skip-validate-env", "--rollback"});
  ASSERT_TRUE(refused.err) << refused.out;
  EXPECT_EQ(refused.err.Message(),
            "cannot setup cluster with rollback as node registration does not have a rollback operation. Run "
            "command without the --rollback flag");
  EXPECT_THAT(refused.out, Not(HasSubstr("will perform the following actions")));
  EXPECT_TRUE(s.world().env.State->Read().empty());

  Ran unclean =
      s.Run({"--yes", "setup-cluster", "--cluster-file", ClusterFile(dir, 3706), "--skip-validate-env", "--rollback"});
  ASSERT_TRUE(unclean.err) << unclean.out;
  EXPECT_EQ(unclean.err.Message(),
            "could not verify Clean State: Quarnel DB nodes already exist on these hosts.\nTo view them, run "
            "'plenk-admin list-nodes'. To remove them, run 'plenk-admin stop-node --all' then 'plenk-admin "
            "delete-node --all'\nClean State is a state of cluster when no hosts are registered and no nodes "
            "exist.\nIt is required because High availability may only be enabled when the cluster is in a clean "
            "state.\nTo enable high availability on an existing cluster, use plenk-admin enable-high-availability.");
  EXPECT_THAT(unclean.out,
              AllOf(HasSubstr("✓ Registered hosts"), HasSubstr("Starting rollback"), HasSubstr("✓ Unregistered hosts"),
                    HasSubstr("✓ Rollback succeeded"), Not(HasSubstr("Created master node"))));
  EXPECT_TRUE(s.world().env.State->Read().empty());
  EXPECT_THAT(SshHosts::Get()->DravikctlCalls("h1", from),
              AllOf(Not(Contains(HasSubstr("create-node"))), Not(Contains(HasSubstr("register-node")))));
}

// A set-up while another run changes these hosts (a set-up of the same file
// that has just registered them) is refused naming that run: its hosts are
// not taken for the leftovers of a cluster that is not clean, whose removal
// would break the run that made them.
TEST(SetupClusterWorld, A_ASetUpWhileAnotherRunsIsRefusedNamingThatRun) {
  REQUIRE_SSH_HOSTS();
  NameHostsByAddress();
  tests::support::TempDir dir;
  tests::support::ProgramSession s("plenk-deploy", deploy::AddCommands, {"h1", "h2", "h3"});
  model::journal::testing::HeldByAnotherRun other(
      s.world().env.JournalDir, "setup-cluster", s.world().env.Paths.StateFilePath,
      {"host", "h1", "", "", "host h1 registered", "plenk-traskel-config unregister-host --host h1"});
  ASSERT_TRUE(other.ok());
  const pid_t child = other.pid();

  Ran refused = s.Run({"--yes", "setup-cluster", "--cluster-file", ClusterFile(dir, 3806), "--skip-validate-env"});
  ASSERT_TRUE(refused.err) << refused.out;
  EXPECT_THAT(refused.err.Message(),
              AllOf(::testing::StartsWith("another run of 'setup-cluster' (process " + std::to_string(child) + ", "),
                    HasSubstr("is changing this cluster: wait until it ends, then run this command again"),
                    Not(HasSubstr("Clean State")), Not(HasSubstr("unregister-host"))));
  EXPECT_THAT(refused.out, Not(HasSubstr("will perform the following actions")));
  EXPECT_EQ(s.world().env.State->Read().size(), 3u);
}

// Planning's host checks against the world's real host keys (the two
// addresses of one host are one machine, as two names of a machine are): a
// repeated name, the three fingerprint refusals with their hint, a
// registered name whose configuration differs, and, with duplicates allowed,
// no key scan at all.
TEST(SetupClusterWorld, D_HostChecksRefuseTwoNamesOfOneMachine) {
  REQUIRE_SSH_HOSTS();
  base::io::testing::Streams streams;
  model::env::Env env;
  env.Io = std::shared_ptr<base::io::Manager>(std::move(streams.io));
  env.Exec = base::proc::NewCommander({base::proc::Execer});
  env.Parallelism = 4;
  const base::core::ContextPtr ctx =
      base::core::WithTimeout(base::core::Context::Background(), std::chrono::minutes(2)).first;
  auto host = [](const std::string& name, const std::string& address, const std::string& tar = "") {
    ops::cluster_config::Host h;
    h.Hostname = name;
    h.SSH.Host = address;
    h.SSH.User = tests::support::kSudoUser;
    h.TarInstallDir = tar;
    return h;
  };
  const std::string v4 = Ip("h1"), v6 = SshHosts::Get()->Host("h1").ipv6, other = Ip("h2");
  const std::string hint =
      " To skip duplicate fingerprints check re-run with --allow-duplicate-host-fingerprints flag or set "
      "allow_duplicate_host_fingerprints to true in cluster file.";
  struct Case {
    std::string name;
    std::vector<ops::cluster_config::Host> existing, requested;
    std::string message;
  };
  const Case cases[] = {
      {"a repeated name",
       {},
       {host(v4, v4), host(other, other), host(v4, v4)},
       "Duplicate host " + v4 + " detected. Only unique hosts are allowed"},
      {"two names of one machine",
       {},
       {host(v4, v4), host(v6, v6)},
       "hosts " + v4 + " and " + v6 + " have duplicate SSH fingerprints. Please ensure that these hosts are unique." +
           hint},
      {"a new name for a registered machine",
       {host(v4, v4)},
       {host(v6, v6)},
       "requested host " + v6 + " matches SSH fingerprint of already existing host " + v4 +
           ". Please ensure that these hosts are unique." + hint},
      {"a registered name on another machine",
       {host(v4, v4)},
       {host(v4, other)},
       "the host with hostname " + v4 +
           " already exists, but its SSH fingerprint does not match the requested host's. If these hosts are "
           "different, they must have different hostnames." +
           hint},
      {"a registered name with another configuration",
       {host(v4, v4, "/opt/a")},
       {host(v4, v4, "/opt/b")},
       "The host with hostname " + v4 + " already exists with a different config\n "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        ops::setup_cluster::getHostsToRegister(ctx, env, c.existing, c.requested, false, base::proc::DefaultResolver());
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.message));
  }
  // The same host as registered is not registered again.
  auto same = ops::setup_cluster::getHostsToRegister(ctx, env, {host(v4, v4)}, {host(v4, v4), host(other, other)},
                                                     false, base::proc::DefaultResolver());
  ASSERT_TRUE(same.ok()) << same.error().Message();
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ((*same)[0].Hostname, other);
  EXPECT_EQ(streams.out->str(), "");

  // Allowed duplicates: no scan, and both names are registered, here with a
  // host that no scan could reach.
  auto allowed = ops::setup_cluster::getHostsToRegister(
      ctx, env, {}, {host(v4, v4), host(v6, v6), host("192.0.2.1", "192.0.2.1")}, true, base::proc::DefaultResolver());
  ASSERT_TRUE(allowed.ok()) << allowed.error().Message();
  EXPECT_EQ(allowed->size(), 3u);
  EXPECT_EQ(streams.out->str(), "");
}

}  // namespace
}  // namespace traskel::programs::deploy::world::setup

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2", "h3"}); }
