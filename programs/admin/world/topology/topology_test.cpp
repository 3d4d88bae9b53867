// The topology commands parsed and run as plenk-admin runs them, in process
// over the test world's hosts: the simulated cluster checks the membership,
// passwords and addresses that the commands hand to the master's dravikctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ops/report/driver/validate_env.h"
#include "programs/admin/world_testing.h"
#include "tests/support/processes.h"

namespace traskel::programs::admin::world::topology {
namespace {

using namespace ops::set_role::world_testing;

const std::vector<std::string> kHosts = {"h1", "h2", "h3"};

const std::string kMaster = "T1MASTER00000000000000000000000000000001";
const std::string kLeaf = "T2LEAF000000000000000000000000000000000A";
const std::string kSecondLeaf = "T2LEAFTWO0000000000000000000000000000000";
const std::string kThirdLeaf = "T3LEAF000000000000000000000000000000000C";
const std::string kAggregator = "T3AGG0000000000000000000000000000000000B";

std::string Prefix(const std::string& id) { return id.substr(0, 10); }

const std::string kValidationWarning = std::string("WARNING: ") + ops::report::driver::kReportNotFoundWarning;

// DRAVIK_PASSWORD for one scope; the prompt is never reached while it is set.
class PasswordVariable {
 public:
  explicit PasswordVariable(const std::string& value) { ::setenv("DRAVIK_PASSWORD", value.c_str(), 1); }
  ~PasswordVariable() { ::unsetenv("DRAVIK_PASSWORD"); }
};

void MakeNodes(const std::vector<std::tuple<std::string, std::string, int>>& nodes) {
  World admin(tests::support::kSudoUser, kHosts);
  for (const auto& [host, id, port] : nodes) ops::set_role::MakeNode(admin, host, id, port, "pw-" + id.substr(0, 4));
}

void InjectOnce(const std::string& host, const std::string& subcommand) {
  ops::set_role::Sim("inject", host,
                     {R"({"match": {"subcommand": ")" + subcommand +
                      R"("}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})"});
}

// One cluster through its changes, in order: the world is shared by the
// whole program and every step costs real SSH round trips.
TEST(TopologyWorld, AddRemoveAndBootstrap) {
  REQUIRE_SSH_HOSTS();
  // A member of the dravikctl group; the SSH connections stay open across
  // the command lines.
  admin::AdminSession s(kHosts, {.login = tests::support::kDravikGroupUser});
  MakeNodes({{"h1", kMaster, 3306},
             {"h2", kLeaf, 3307},
             {"h2", kSecondLeaf, 3308},
             {"h3", kAggregator, 3309},
             {"h3", kThirdLeaf, 3310}});

  Ran boot = s.Run({"bootstrap-aggregator", "--yes", "--dravik-id", Prefix(kMaster)});
  ASSERT_FALSE(boot.err) << boot.err.Message() << boot.out;
  EXPECT_THAT(boot.out, AllOf(HasSubstr("Traskel will perform the following actions on host h1:\n"
                                        "  · Run 'dravikctl bootstrap-aggregator --host h1 --dravik-id T1MASTER00'"),
                              HasSubstr("✓ Successfully ran 'dravikctl bootstrap-aggregator'")));
  EXPECT_THAT(ops::set_role::Calls("h1"), Contains("bootstrap-aggregator --host h1 --dravik-id T1MASTER00"));

  {  // Non-interactive, user root by default and no password: the leaf's
     // stored root password is read from its host; no validation runs.
    size_t h1_before = ops::set_role::CallCount("h1"), h2_before = ops::set_role::CallCount("h2");
    Ran added = s.Run({"add-leaf", "--yes", "--dravik-id", Prefix(kLeaf), "--availability-group", "2"});
    ASSERT_FALSE(added.err) << added.err.Message() << added.out;
    EXPECT_THAT(added.out,
                AllOf(HasSubstr("Run 'dravikctl add-leaf --host h2 --port 3307 --user root --password ●●●●●● "
                                "--availability-group 2'"),
                      HasSubstr("✓ Successfully ran 'dravikctl add-leaf'"), Not(HasSubstr(kValidationWarning))));
    EXPECT_THAT(ops::set_role::Calls("h2", h2_before),
                Contains(StartsWith("print-secure-node-password --dravik-id T2LEAF0000")));
    EXPECT_THAT(ops::set_role::Calls("h1", h1_before),
                Contains(AllOf(StartsWith("add-leaf --host h2 --port 3307 --user root --secure-password "),
                               HasSubstr("--availability-group 2"))));
  }

  {  // An empty DRAVIK_PASSWORD is a given, empty password: none is read
     // from the node's host nor passed on, and the master refuses the node.
    PasswordVariable empty("");
    size_t h1_before = ops::set_role::CallCount("h1"), h2_before = ops::set_role::CallCount("h2");
    Ran refused = s.Run({"add-leaf", "--yes", "--dravik-id", Prefix(kSecondLeaf)});
    ASSERT_TRUE(refused.err);
    EXPECT_THAT(refused.err.Message(),
                AllOf(HasSubstr("Access denied for user 'root'"),
                      HasSubstr("Failed to add the leaf node to the cluster. Verify network connectivity "
                                "between the node at h2:3308 and the Master Aggregator node.")));
    EXPECT_THAT(ops::set_role::Calls("h2", h2_before), Not(Contains(StartsWith("print-secure-node-password"))));
    EXPECT_THAT(ops::set_role::Calls("h1", h1_before),
                Contains(AllOf(StartsWith("add-leaf --host h2 --port 3308"), Not(HasSubstr("--secure-password")))));
  }

  {  // Interactive: the environment validation runs before the plan, then
     // the question is answered.
    Ran added = s.Run({"add-aggregator", "--dravik-id", Prefix(kAggregator), "-p", "pw-T3AG"}, "y\n");
    ASSERT_FALSE(added.err) << added.err.Message() << added.out;
    size_t warned = added.out.find(kValidationWarning);
    ASSERT_NE(warned, std::string::npos) << added.out;
    EXPECT_LT(warned, added.out.find("Traskel will perform the following actions on host h1:"));
    EXPECT_THAT(added.out, AllOf(HasSubstr("Would you like to continue? [y/N]: "),
                                 HasSubstr("✓ Successfully ran 'dravikctl add-aggregator'")));
    EXPECT_THAT(ops::set_role::Calls("h1"), Contains(StartsWith("add-aggregator --host h3 --port 3309 --user root")));
  }

  {  // No node named: the nodes of no cluster are listed to choose from;
     // --skip-validate-env turns the validation off.
    PasswordVariable password("pw-T2LE");
    Ran chosen = s.Run({"add-leaf", "--skip-validate-env"}, "1\ny\n");
    ASSERT_FALSE(chosen.err) << chosen.err.Message() << chosen.out;
    EXPECT_THAT(chosen.out, AllOf(HasSubstr("Select an option: "), HasSubstr("T2LEAFTWO0"), HasSubstr("T3LEAF0000"),
                                  Not(HasSubstr("T1MASTER00")), Not(HasSubstr("T3AGG00000")),
                                  Not(HasSubstr(kValidationWarning)),
                                  HasSubstr("Run 'dravikctl add-leaf --host h2 --port 3308 --user root")));
  }

  {  // The one node left is taken without asking, and validated.
    PasswordVariable password("pw-T3LE");
    Ran last = s.Run({"add-leaf"}, "y\n");
    ASSERT_FALSE(last.err) << last.err.Message() << last.out;
    EXPECT_THAT(last.out, AllOf(Not(HasSubstr("Select an option")), HasSubstr(kValidationWarning),
                                HasSubstr("Run 'dravikctl add-leaf --host h3 --port 3310 --user root")));
  }

  {  // A refused question leaves the cluster as it was.
    size_t h1_before = ops::set_role::CallCount("h1");
    Ran refused = s.Run({"remove-aggregator", "--dravik-id", Prefix(kAggregator)}, "n\n");
    ASSERT_TRUE(refused.err);
    EXPECT_EQ(refused.err.Message(), "Changes aborted");
    EXPECT_THAT(refused.out, HasSubstr("Traskel will perform the following actions on host h1:\n"
                                       "  · Run 'dravikctl remove-aggregator --host h3 --port 3309'\n"));
    EXPECT_THAT(ops::set_role::Calls("h1", h1_before), Not(Contains(StartsWith("remove-aggregator"))));
  }
  {
    Ran removed = s.Run({"remove-aggregator", "--yes", "--dravik-id", Prefix(kAggregator)});
    ASSERT_FALSE(removed.err) << removed.err.Message() << removed.out;
    EXPECT_THAT(removed.out, HasSubstr("✓ Successfully ran 'dravikctl remove-aggregator --host h3 --port 3309'"));
    EXPECT_THAT(ops::set_role::Calls("h1"), Contains("remove-aggregator --host h3 --port 3309"));
  }

  {  // A host without a port leaves the port to dravikctl, which finds no
     // leaf on its default port.
    size_t h1_before = ops::set_role::CallCount("h1");
    Ran missed = s.Run({"remove-leaf", "--yes", "--host", "h2"});
    ASSERT_TRUE(missed.err);
    EXPECT_THAT(missed.err.Message(),
                AllOf(StartsWith("error running dravikctl: "), HasSubstr("not part of the cluster")));
    EXPECT_THAT(missed.out, AllOf(HasSubstr("  · Run 'dravikctl remove-leaf --host h2'\n"),
                                  HasSubstr("✘ Failed to run 'dravikctl remove-leaf'")));
    EXPECT_THAT(ops::set_role::Calls("h1", h1_before), Contains("remove-leaf --host h2"));
  }

  {  // A failed description names the host only when --host named it.
    InjectOnce("h2", "describe-node");
    Ran own = s.Run({"remove-leaf", "--yes", "--dravik-id", Prefix(kLeaf)});
    ASSERT_TRUE(own.err);
    EXPECT_THAT(own.err.Message(), StartsWith("failed to get properties of id T2LEAF0000: error running dravikctl"));
    Ran named = s.Run({"remove-leaf", "--yes", "--dravik-id", Prefix(kLeaf), "--host", "h3"});
    ASSERT_TRUE(named.err);
    EXPECT_THAT(named.err.Message(), StartsWith("failed to get properties of id T2LEAF0000 from host h3: "));
    EXPECT_THAT(own.out + named.out, Not(HasSubstr("Traskel will perform")));
  }

  {  // By ID, with --force: no rebalance, shown in the plan.
    Ran removed = s.Run({"remove-leaf", "--yes", "--force", "--dravik-id", Prefix(kLeaf)});
    ASSERT_FALSE(removed.err) << removed.err.Message() << removed.out;
    EXPECT_THAT(removed.out, AllOf(HasSubstr("  · Run 'dravikctl remove-leaf --host h2 --port 3307 --force'\n"),
                                   HasSubstr("✓ Successfully ran 'dravikctl remove-leaf'")));
    EXPECT_THAT(ops::set_role::Calls("h1"), Contains("remove-leaf --host h2 --port 3307 --force"));
  }
  {  // By host and port, through a named dravikctl host.
    Ran removed = s.Run({"remove-leaf", "--yes", "--ctl-host", "h1", "--host", "h2", "--port", "3308"});
    ASSERT_FALSE(removed.err) << removed.err.Message() << removed.out;
    EXPECT_THAT(ops::set_role::Calls("h1"), Contains("remove-leaf --host h2 --port 3308"));
    Ran unknown = s.Run({"remove-aggregator", "--yes", "--ctl-host", "h9", "--host", "h3"});
    ASSERT_TRUE(unknown.err);
    EXPECT_THAT(unknown.err.Message(), StartsWith("failed to find host h9"));
  }

  {  // The master's host stops answering while it adds the leaf (its SSH
     // master gives up on it): the addition may have run there, and may
     // still. The outcome is not known, and is said so with the command
     // that shows it; no failure to add is claimed.
    ops::set_role::Sim("inject", "h1", {R"({"match": {"subcommand": "add-leaf"}, "times": 1, "delaySeconds": 30})"});
    admin::AdminSession silent(kHosts);
    Ran added;
    std::thread run([&] { added = silent.Run({"add-leaf", "--yes", "--dravik-id", Prefix(kLeaf)}); });
    const bool adding =
        tests::support::WaitForProcessWith("add-leaf --host h2 --port 3307", true, SshHosts::Get()->HostMounts("h1"));
    int killed = 0;
    if (adding) {
      const std::string sockets = "-oControlPath=" + silent.world().sockets.path() + "/";
      const std::string address = SshHosts::Get()->Host("h1").ipv4;
      killed = tests::support::KillSshMasters([&](const std::vector<std::string>& words) {
        return !words.empty() && words.back() == address &&
               std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.starts_with(sockets); });
      });
    }
    run.join();
    ops::set_role::Sim("clear-inject", "h1", {});
    ASSERT_TRUE(adding) << added.out;
    ASSERT_GE(killed, 1);
    ASSERT_TRUE(added.err) << added.out;
    EXPECT_THAT(added.err.Message(),
                AllOf(HasSubstr("host " + SshHosts::Get()->Host("h1").ipv4 + " stopped answering"),
                      HasSubstr("\nWhether the leaf node at h2:3307 was added to the cluster is not known: the host "
                                "h1 of the master aggregator stopped answering while 'dravikctl add-leaf' ran there, "
                                "and it may still add it. Once the host answers, 'plenk-admin show-leaves' shows "
                                "whether it was added."),
                      Not(HasSubstr("Failed to add the leaf node"))));
    EXPECT_THAT(added.out, AllOf(HasSubstr("✘ No answer from 'dravikctl add-leaf'"),
                                 Not(HasSubstr("Failed to run 'dravikctl add-leaf'"))));
  }

  {  // A second master only by request, after the explanation.
    Ran forced = s.Run({"bootstrap-aggregator", "--yes", "--force", "--dravik-id", Prefix(kAggregator)});
    ASSERT_FALSE(forced.err) << forced.err.Message() << forced.out;
    EXPECT_THAT(forced.out, AllOf(HasSubstr("There is already a master aggregator in this cluster.\n"),
                                  HasSubstr("Proceeding anyway by user request.\n"),
                                  HasSubstr("Run 'dravikctl bootstrap-aggregator --host h3 --dravik-id T3AGG00000'")));
  }
}

}  // namespace
}  // namespace traskel::programs::admin::world::topology

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2", "h3"}); }
