// update-config and change-root-password parsed and run as plenk-admin runs
// them, in process over an environment of the test world's hosts: a master
// aggregator on h1 and a node on each of h2 and h3, with the simulated
// dravikctl of each host steered to the versions and failures under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "db/dravikctl/client/client.h"
#include "model/host_selection/connectors.h"
#include "programs/admin/world_testing.h"

namespace traskel::programs::admin::world::node_config {
namespace {

using namespace ops::set_role::world_testing;

const std::vector<std::string> kHosts = {"h1", "h2", "h3"};
const std::string kMaster = "D1MASTER00000000000000000000000000000000";
const std::string kNode2 = "D2NODE0000000000000000000000000000000000";
const std::string kNode3 = "D3NODE0000000000000000000000000000000000";

// The hosts as one process after the other sees them; the SSH masters are
// kept between command lines, only to spare their start-up.
using Session = admin::AdminSession;

void SimSet(const std::string& host, const std::string& assignment) { ops::set_role::Sim("set", host, {assignment}); }
void SimInject(const std::string& host, const std::string& rule) { ops::set_role::Sim("inject", host, {rule}); }

// The master aggregator on h1 and a node on each of h2 and h3 (outside the
// cluster: these commands only need them listed), all running with the root
// password "pw".
void MakeCluster(Session& admin) {
  ops::set_role::MakeNode(admin.world(), "h1", kMaster, 3306, "pw");
  auto master = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), admin.world().env,
                                                              admin.world().Host("h1"), host::privilege::GroupDravik);
  ASSERT_TRUE(master.ok()) << master.error().Message();
  ASSERT_FALSE((*master)->BootstrapAggregator(ops::set_role::Long(), {"h1", kMaster}));
  ops::set_role::MakeNode(admin.world(), "h2", kNode2, 3307, "pw");
  ops::set_role::MakeNode(admin.world(), "h3", kNode3, 3308, "pw");
}

// One session and one cluster for the suite; tests change neither the
// nodes nor the root password that the others rely on ("pw" until
// ChangeRootPassword, which alone checks passwords).
class NodeConfigWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    if (!session_) {
      session_ = std::make_unique<Session>(kHosts);
      ASSERT_NO_FATAL_FAILURE(MakeCluster(*session_));
      made_ = true;
    }
    ASSERT_TRUE(made_) << "the cluster could not be made";
  }
  static void TearDownTestSuite() { session_.reset(); }
  static std::unique_ptr<Session> session_;
  static bool made_;
};
std::unique_ptr<Session> NodeConfigWorld::session_;
bool NodeConfigWorld::made_ = false;

std::vector<std::string> UpdateCalls(const std::string& host, size_t from) {
  std::vector<std::string> updates;
  for (const std::string& call : ops::set_role::Calls(host, from)) {
    if (call.rfind("update-config ", 0) == 0) updates.push_back(call);
  }
  return updates;
}

// The first value of the first row that `sql` gives on the node, through
// its host's dravikctl (as root, no password given).
std::string FirstValue(World& w, const std::string& host, const std::string& id, const std::string& sql) {
  auto ctl = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host(host),
                                                           host::privilege::GroupDravik);
  if (!ctl.ok()) return ctl.error().Message();
  db::dravikctl::client::QueryArgs args;
  args.DravikID = id;
  args.SQL = sql;
  auto result = (*ctl)->Query(ops::set_role::Long(), args);
  if (!result.ok()) return result.error().Message();
  if (result->Rows.empty() || result->Rows[0].empty()) return "(no rows)";
  return result->Rows[0].begin()->second;
}

TEST_F(NodeConfigWorld, UpdateConfig) {
  Session& admin = *session_;
  // h2's release and h3's API version (16) have no per-node results.
  SimSet("h2", "version=\"7.6.45\"");

  // Every node: one call per host with that host's nodes; only h1 is asked
  // for the detailed form, and the change is then sent again plainly.
  size_t h1 = ops::set_role::CallCount("h1"), h2 = ops::set_role::CallCount("h2"), h3 = ops::set_role::CallCount("h3");
  Ran all = admin.Run({"update-config", "--yes", "--all", "--key", "max_connections", "--value", "200"});
  ASSERT_FALSE(all.err) << all.err.Message() << all.out;
  EXPECT_THAT(all.out,
              AllOf(HasSubstr("Traskel is about to run 'dravikctl update-config --key max_connections --value "
                              "200' on the following nodes:\n"),
                    HasSubstr("  · On host h1:\n    - " + kMaster + "\n"),
                    HasSubstr("  · On host h2:\n    - " + kNode2 + "\n"),
                    HasSubstr("  · On host h3:\n    - " + kNode3 + "\n"),
                    HasSubstr("✓ Updated configuration on host h1\n"), HasSubstr("✓ Updated configuration on host h2\n"),
                    HasSubstr("✓ Updated configuration on host h3\n"), HasSubstr("DravikID"),
                    HasSubstr("Updated configuration on host h1"), Not(HasSubstr("Failed to check"))));
  const std::string plain = " --key max_connections --value 200";
  EXPECT_THAT(UpdateCalls("h1", h1), ::testing::ElementsAre("update-config --dravik-id " + kMaster + plain +
                                                                " --detailed-output",
                                                            "update-config --dravik-id " + kMaster + plain));
  EXPECT_THAT(UpdateCalls("h2", h2), ::testing::ElementsAre("update-config --dravik-id " + kNode2 + plain));
  EXPECT_THAT(UpdateCalls("h3", h3), ::testing::ElementsAre("update-config --dravik-id " + kNode3 + plain));

  // No host gave per-node results: the empty success record. The prefix
  // finds the host and reaches dravikctl as typed.
  h2 = ops::set_role::CallCount("h2");
  Ran prefix = admin.Run({"update-config", "--yes", "--json", "--dravik-id", "D2", "--key", "max_connections",
                      "--value", "300"});
  ASSERT_FALSE(prefix.err) << prefix.err.Message() << prefix.out;
  EXPECT_EQ(prefix.out, "{}\n");
  EXPECT_THAT(UpdateCalls("h2", h2),
              ::testing::ElementsAre("update-config --dravik-id D2 --key max_connections --value 300"));

  // A sync variable goes to the master alone (named here by a prefix of its
  // ID), always with --set-global.
  h1 = ops::set_role::CallCount("h1");
  Ran sync = admin.Run({"update-config", "--yes", "--dravik-id", "D1MA", "--key", "redundancy_level", "--value", "2"});
  ASSERT_FALSE(sync.err) << sync.err.Message() << sync.out;
  EXPECT_THAT(sync.out, HasSubstr("Traskel is about to run 'dravikctl update-config --key redundancy_level "
                                  "--value 2 --set-global' on the following nodes:\n  · On host h1:\n    - " +
                                  kMaster + "\n"));
  EXPECT_THAT(UpdateCalls("h1", h1),
              Contains("update-config --dravik-id " + kMaster + " --key redundancy_level --value 2 --set-global"));
  EXPECT_EQ(FirstValue(admin.world(), "h1", kMaster, "SELECT @@redundancy_level"), "2");
  Ran node_id = admin.Run({"update-config", "--yes", "--dravik-id", "D2NODE", "--key", "redundancy_level", "--value", "2"});
  ASSERT_TRUE(node_id.err);
  EXPECT_EQ(node_id.err.Message(), "'redundancy_level' is a sync variable so D2NODE must be the id of the Master Aggregator");

  // A value that needs every node: each host is told --all, the plan names hosts.
  h3 = ops::set_role::CallCount("h3");
  Ran fips = admin.Run({"update-config", "--yes", "--all", "--key", "ssl_fips_mode", "--value", "ON"});
  ASSERT_FALSE(fips.err) << fips.err.Message() << fips.out;
  EXPECT_THAT(fips.out, AllOf(HasSubstr("Traskel is about to run 'dravikctl update-config --key ssl_fips_mode "
                                        "--value ON --all' on the following hosts:\n"),
                              HasSubstr("\n  · h3\n"), Not(HasSubstr("WARNING"))));
  EXPECT_THAT(UpdateCalls("h3", h3), ::testing::ElementsAre("update-config --all --key ssl_fips_mode --value ON"));

  // The sync check fails: said, and the key is taken as an ordinary one.
  SimInject("h1", R"({"match": {"subcommand": "print-sync-vars"}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})");
  Ran unchecked = admin.Run({"update-config", "--yes", "--key", "redundancy_level", "--value", "2"});
  ASSERT_TRUE(unchecked.err);
  EXPECT_EQ(unchecked.err.Message(), "one of --dravik-id or --all is required in order to update non-sync variables");
  EXPECT_THAT(unchecked.out, StartsWith("Failed to check if 'redundancy_level' is a sync var.  Will attempt to "
                                        "update-config assuming that it is not.  Error is error running dravikctl"));
  // A master too old to list sync variables: the same, without a word.
  SimSet("h1", "apiVersion=6");
  Ran old = admin.Run({"update-config", "--yes", "--key", "redundancy_level", "--value", "2"});
  SimSet("h1", "apiVersion=18");
  ASSERT_TRUE(old.err);
  EXPECT_EQ(old.err.Message(), unchecked.err.Message());
  EXPECT_THAT(old.out, IsEmpty());

  // The detailed form fails on h1: the failed entry is shown, nothing more is
  // sent there, and the command fails.
  SimInject("h1", R"({"match": {"subcommand": "update-config", "argvContains": ["--detailed-output"]}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})");
  h1 = ops::set_role::CallCount("h1");
  Ran detailed = admin.Run({"update-config", "--yes", "--dravik-id", "D1", "--key", "max_connections", "--value", "5"});
  ASSERT_TRUE(detailed.err);
  EXPECT_THAT(detailed.err.Message(), StartsWith("Failed to update configuration on host h1: error running dravikctl"));
  EXPECT_THAT(detailed.out, AllOf(HasSubstr("Failed to update configuration on host h1. Error occurred: error running "
                                            "dravikctl"),
                                  HasSubstr("failed")));
  EXPECT_THAT(UpdateCalls("h1", h1), ::testing::SizeIs(1));

  // The plain form fails: the failure line, and the command fails with it.
  SimInject("h2", R"({"match": {"subcommand": "update-config"}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})");
  Ran plain_failed = admin.Run({"update-config", "--yes", "--dravik-id", "D2", "--key", "max_connections", "--value", "6"});
  ASSERT_TRUE(plain_failed.err);
  EXPECT_THAT(plain_failed.err.Message(), HasSubstr("Error: injected"));
  EXPECT_THAT(plain_failed.out, EndsWith("✘ Failed to update configuration on host h2\n"));
}

// The root password that the node's dravikctl accepts for a query.
bool Accepts(World& w, const std::string& host, const std::string& id, const std::string& password) {
  auto ctl = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host(host),
                                                           host::privilege::GroupDravik);
  if (!ctl.ok()) return false;
  db::dravikctl::client::QueryArgs args;
  args.DravikID = id;
  args.SQL = "SELECT @@port";
  args.Password = password;
  return (*ctl)->Query(ops::set_role::Long(), args).ok();
}

std::string SecureKey(World& w, const std::string& host) {
  auto ctl = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host(host),
                                                           host::privilege::GroupDravik);
  if (!ctl.ok()) return "";
  auto key = (*ctl)->PrintSecureKey(ops::set_role::Long());
  return key.ok() ? *key : "";
}

TEST_F(NodeConfigWorld, ChangeRootPassword) {
  Session& admin = *session_;
  unsetenv("DRAVIK_PASSWORD");

  // One node: only the sealed password travels, and the node takes it.
  size_t h1 = ops::set_role::CallCount("h1");
  Ran one = admin.Run({"change-root-password", "--yes", "--dravik-id", "D1MASTER00", "--password", "n3w-pw"});
  ASSERT_FALSE(one.err) << one.err.Message() << one.out;
  EXPECT_THAT(one.out, AllOf(HasSubstr("Traskel is about to run 'dravikctl change-root-password --password ●●●●●●' "
                                       "on the following nodes:\n  · On host h1:\n    - D1MASTER00\n"),
                             HasSubstr("✓ Changed password for nodes on host h1\n"),
                             EndsWith("Operation completed successfully\n"), Not(HasSubstr("n3w-pw"))));
  EXPECT_THAT(ops::set_role::Calls("h1", h1),
              Contains(AllOf(StartsWith("change-root-password --dravik-id D1MASTER00 --secure-password "),
                             Not(HasSubstr("n3w-pw")))));
  {
    World& w = admin.world();
    EXPECT_TRUE(Accepts(w, "h1", kMaster, "n3w-pw"));
    EXPECT_FALSE(Accepts(w, "h1", kMaster, "pw"));
  }

  // Every node, the password from an empty DRAVIK_PASSWORD: each host gets
  // its nodes by full ID in one call.
  setenv("DRAVIK_PASSWORD", "", 1);
  size_t h3 = ops::set_role::CallCount("h3");
  Ran all = admin.Run({"change-root-password", "--yes", "--all"});
  unsetenv("DRAVIK_PASSWORD");
  ASSERT_FALSE(all.err) << all.err.Message() << all.out;
  EXPECT_THAT(all.out, AllOf(HasSubstr("  · On host h3:\n    - " + kNode3 + "\n"),
                             HasSubstr("✓ Changed password for nodes on host h1\n"),
                             HasSubstr("✓ Changed password for nodes on host h2\n"),
                             HasSubstr("✓ Changed password for nodes on host h3\n")));
  EXPECT_THAT(ops::set_role::Calls("h3", h3),
              Contains(StartsWith("change-root-password --dravik-id " + kNode3 + " --secure-password ")));
  {
    World& w = admin.world();
    EXPECT_TRUE(Accepts(w, "h3", kNode3, ""));
    EXPECT_FALSE(Accepts(w, "h3", kNode3, "pw"));
  }

  // No password anywhere and nobody to ask.
  Ran none = admin.Run({"change-root-password", "--yes", "--all"});
  ASSERT_TRUE(none.err);
  EXPECT_THAT(none.err.Message(), StartsWith("change-root-password: must be run with the --password argument"));

  // --ctl-host sends the ID to that host's dravikctl, which has no such node.
  size_t h2 = ops::set_role::CallCount("h2");
  Ran elsewhere = admin.Run({"change-root-password", "--yes", "--ctl-host", "h2", "--dravik-id", "D1MASTER00", "--password", "elsewhere-pw"});
  ASSERT_TRUE(elsewhere.err);
  EXPECT_THAT(elsewhere.out, HasSubstr("✘ Failed to change password for nodes on host h2\n"));
  EXPECT_THAT(ops::set_role::Calls("h2", h2), Contains(StartsWith("change-root-password --dravik-id D1MASTER00")));

  // A new secure key on h2; the stored password still opens the node.
  std::string key_before;
  key_before = SecureKey(admin.world(), "h2");
  ASSERT_FALSE(key_before.empty());
  h2 = ops::set_role::CallCount("h2");
  Ran fix = admin.Run({"change-root-password", "--yes", "--fix-secure-key", "--ctl-host", "h2"});
  ASSERT_FALSE(fix.err) << fix.err.Message() << fix.out;
  EXPECT_THAT(fix.out, AllOf(HasSubstr("Traskel is about to perform the following actions on host h2:\n"
                                       "  · Run 'dravikctl change-root-password --fix-secure-key'\n"),
                             HasSubstr("✓ Fixed secure key on host h2. To restore dravikctl's ability to connect to "
                                       "nodes, run 'plenk-admin change-root-password --password {CURRENT PASSWORD}' "
                                       "for each node on h2.\n")));
  EXPECT_THAT(ops::set_role::Calls("h2", h2), Contains("change-root-password --fix-secure-key"));
  {
    World& w = admin.world();
    EXPECT_NE(SecureKey(w, "h2"), key_before);
    EXPECT_TRUE(Accepts(w, "h2", kNode2, ""));
  }

  // --all beside --fix-secure-key is refused before any host is asked.
  h1 = ops::set_role::CallCount("h1");
  h2 = ops::set_role::CallCount("h2");
  h3 = ops::set_role::CallCount("h3");
  Ran refused = admin.Run({"change-root-password", "--yes", "--fix-secure-key", "--ctl-host", "h1", "--all"});
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(), "change-root-password: --fix-secure-key and --all may not be used together");
  EXPECT_EQ(ops::set_role::CallCount("h1"), h1);
  EXPECT_EQ(ops::set_role::CallCount("h2"), h2);
  EXPECT_EQ(ops::set_role::CallCount("h3"), h3);
}

}  // namespace
}  // namespace traskel::programs::admin::world::node_config

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2", "h3:api=16"});
}
