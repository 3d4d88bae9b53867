// enable-high-availability parsed and run as plenk-admin runs it, in process
// over an environment of the test world's hosts: a master aggregator on h1
// and leaves on h2 and h3, joined through the simulated dravikctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "model/host_selection/connectors.h"
#include "ops/set_role/world_testing.h"
#include "programs/admin/world_testing.h"

namespace traskel::programs::admin::world::high_availability {
namespace {

using namespace ops::set_role::world_testing;
namespace privilege = host::privilege;

const std::vector<std::string> kHosts = {"h1", "h2", "h3"};
const std::string kMaster = "HAMASTER00000000000000000000000000000000";

// A 40-character node ID from a tag.
std::string ID(const std::string& tag) { return tag + std::string(40 - tag.size(), '0'); }

// One command line against a fresh environment whose registered hosts are
// the world's.
Ran Admin(const std::vector<std::string>& args) { return admin::Admin(kHosts, args); }

std::shared_ptr<db::dravikctl::client::Client> Ctl(World& w, const std::string& host) {
  auto client =
      model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host(host), privilege::UserDravik);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return client.ok() ? *client : nullptr;
}

struct LeafSpec {
  std::string host;
  int port;
  std::string password;
};

// The world's cluster, built through the simulated dravikctl: a master
// aggregator on h1:3306 and the leaves joined through it. Each test makes
// its own cluster and leaves the world as it found it: no node, no member,
// no database, the cluster's variables and the hosts' settings as before.
class HighAvailabilityWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    w_ = std::make_unique<World>(tests::support::kSudoUser, kHosts);
    cluster_ = nlohmann::json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
  }
  void TearDown() override {
    if (w_) {
      for (const std::string& host : kHosts) {
        ops::set_role::Sim("clear-inject", host, {});
        db::dravikctl::client::DeleteNodeArgs all;
        all.All = true;
        all.Stop = true;
        if (auto client = Ctl(*w_, host)) client->DeleteNode(ops::set_role::Long(), all).Ignore();
      }
      ops::set_role::Sim("set", "h1", {"version=\"8.1.30\""});
      nlohmann::json patch = {{"members", nlohmann::json::array()},
                              {"databases", nlohmann::json::array()},
                              {"variables", cluster_["variables"]}};
      ops::set_role::Sim("cluster", "h1", {"patch", patch.dump()});
    }
    w_.reset();
  }

  void MakeCluster(const std::vector<LeafSpec>& leaves) {
    World& w = *w_;
    ops::set_role::MakeNode(w, "h1", kMaster, 3306, "pw-master");
    auto master = Ctl(w, "h1");
    ASSERT_TRUE(master);
    ASSERT_FALSE(master->BootstrapAggregator(Long(), {"h1", kMaster}));
    for (const LeafSpec& leaf : leaves) {
      std::string id = ID("HA" + leaf.host + std::to_string(leaf.port));
      ops::set_role::MakeNode(w, leaf.host, id, leaf.port, leaf.password);
      ids_[leaf.host + ":" + std::to_string(leaf.port)] = id;
      base::core::Error err = master->AddLeaf(ops::set_role::Long(), {leaf.host, leaf.port, "", leaf.password, 0});
      ASSERT_FALSE(err) << err.Message();
    }
  }

  // Back to redundancy 1 with every leaf in availability group 1.
  void ResetRedundancy() {
    nlohmann::json cluster = nlohmann::json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
    for (auto& member : cluster["members"]) {
      if (member["role"] == "LEAF") member["availabilityGroup"] = 1;
    }
    cluster["variables"]["redundancy_level"] = "1";
    nlohmann::json patch = {{"members", cluster["members"]}, {"variables", cluster["variables"]}};
    ops::set_role::Sim("cluster", "h1", {"patch", patch.dump()});
  }

  // host:port -> availability group, as the master reports its leaves.
  std::map<std::string, std::string> Groups() {
    std::map<std::string, std::string> groups;
    auto leaves = Ctl(*w_, "h1")->ShowLeaves(ops::set_role::Long());
    EXPECT_TRUE(leaves.ok());
    if (!leaves.ok()) return groups;
    for (const auto& leaf : *leaves) groups[leaf.Host + ":" + leaf.Port] = leaf.AvailabilityGroup;
    return groups;
  }

  std::unique_ptr<World> w_;
  std::map<std::string, std::string> ids_;
  nlohmann::json cluster_;  // the cluster as the test found it
};

TEST_F(HighAvailabilityWorld, PairedThenLoadBalanced) {
  // Every leaf has its own root password: re-adding works only with the one
  // read back from the leaf's own host.
  MakeCluster({{"h2", 3310, "pw-a"}, {"h2", 3311, "pw-b"}, {"h3", 3310, "pw-c"}, {"h3", 3311, "pw-d"}});
  ops::set_role::Sim("cluster", "h1", {"add-database", "db1", "--partitions", "4"});

  // ---- paired mode, four leaves on two hosts
  Ran pre = Admin({"enable-high-availability", "--precheck-only", "--json"});
  ASSERT_FALSE(pre.err) << pre.err.Message() << pre.out;
  EXPECT_EQ(pre.out, "{\n  \"status\": \"PASS\",\n  \"detailedInfo\": \"You can safely enable HA\"\n}\n");

  // A leaf whose root password cannot be read back stops the run before
  // anything changes: no leaf is removed that could not be added again.
  size_t h1_before = ops::set_role::CallCount("h1");
  ops::set_role::Sim("inject", "h3", {R"({"match": {"subcommand": "print-secure-node-password"}, "times": 1,
                           "exitStatus": 1, "stderr": "Error: injected\n"})"});
  Ran unreadable = Admin({"enable-high-availability", "--yes"});
  ops::set_role::Sim("clear-inject", "h3", {});
  ASSERT_TRUE(unreadable.err) << unreadable.out;
  EXPECT_THAT(unreadable.out, HasSubstr("✘ Failed to get password for leaf h3:3310\n"));
  EXPECT_THAT(unreadable.out, Not(HasSubstr("redundancy level")));
  EXPECT_THAT(ops::set_role::Calls("h1", h1_before),
              Not(Contains(AnyOf(StartsWith("update-config"), StartsWith("remove-leaf")))));
  EXPECT_EQ(Groups(), (std::map<std::string, std::string>{
                          {"h2:3310", "1"}, {"h2:3311", "1"}, {"h3:3310", "1"}, {"h3:3311", "1"}}));

  h1_before = ops::set_role::CallCount("h1");
  Ran ran = Admin({"enable-high-availability", "--yes"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  // Sorted by node ID (the order in which they joined), the leaves pair
  // across the hosts, h2:3310 with h3:3310 and h2:3311 with h3:3311; the
  // later leaf of each pair moves.
  EXPECT_THAT(ran.out,
              HasSubstr("Traskel will perform the following actions to upgrade the cluster to redundancy 2\n"
                        "  · Configure the cluster to enable redundancy\n\n"
                        "  · Remove leaf nodes that need to be re-assigned to availability group 2\n"
                        "    - remove leaf node h3:3310\n    - remove leaf node h3:3311\n\n"
                        "  · Add back existing leaf nodes and reassign them to availability group 2\n"
                        "    - add leaf node h3:3310 into availability group 2\n"
                        "    - add leaf node h3:3311 into availability group 2\n\n"
                        "  · Restore redundancy on each database\n"
                        "    - Restore redundancy on database \"db1\"\n"));
  EXPECT_THAT(ran.out, HasSubstr("✓ Set cluster redundancy level to 2\n"
                                 "✓ Removed leaf h3:3310 from cluster\n"
                                 "✓ Removed leaf h3:3311 from cluster\n"
                                 "✓ Re-added leaf h3:3310 to cluster\n"
                                 "✓ Re-added leaf h3:3311 to cluster\n"
                                 "✓ Executed `RESTORE REDUNDANCY ON \"db1\"`\n"
                                 "Operation completed successfully\n"));
  EXPECT_THAT(ran.out, Not(HasSubstr("leaf_failover_fanout='load_balanced'")));

  // The changes on the master's host, in order (encrypted passwords cut off).
  std::vector<std::string> changes;
  for (const std::string& call : ops::set_role::Calls("h1", h1_before)) {
    bool change = call.rfind("update-config", 0) == 0 || call.rfind("remove-leaf", 0) == 0 ||
                  call.rfind("add-leaf", 0) == 0 ||
                  (call.rfind("query", 0) == 0 && call.find("RESTORE") != std::string::npos);
    if (change) changes.push_back(call.substr(0, call.find(" --secure-password")));
  }
  EXPECT_THAT(changes, ElementsAre("update-config --key redundancy_level --value 2 --set-global",
                                   "remove-leaf --host h3 --port 3310 --force",
                                   "remove-leaf --host h3 --port 3311 --force", "add-leaf --host h3 --port 3310",
                                   "add-leaf --host h3 --port 3311", StartsWith("query --dravik-id " + kMaster)));
  if (!changes.empty()) {
    EXPECT_THAT(changes.back(), HasSubstr("RESTORE REDUNDANCY on `db1`"));
  }
  // No user is named: each leaf's root password was read on its own host.
  EXPECT_THAT(ops::set_role::Calls("h3"),
              Contains(StartsWith("print-secure-node-password --dravik-id " + ids_["h3:3310"])));
  EXPECT_EQ(Groups(), (std::map<std::string, std::string>{
                          {"h2:3310", "1"}, {"h2:3311", "1"}, {"h3:3310", "2"}, {"h3:3311", "2"}}));

  // ---- the same cluster back at redundancy 1, with h3:3311 stopped
  ResetRedundancy();
  ASSERT_FALSE(Ctl(*w_, "h3")->StopNode(Long(), {{ids_["h3:3311"]}, db::dravik::Role::Unspecified, false}));
  const std::string question =
      "The following leaves are not online:\n  · h3:3311\nWould you like to enable high availability using the "
      "remaining leaf nodes?";

  // Paired mode (the cluster's fan-out is "paired"): three online leaves are
  // refused before anything changes.
  h1_before = ops::set_role::CallCount("h1");
  Ran odd = Admin({"enable-high-availability", "--yes"});
  ASSERT_TRUE(odd.err);
  EXPECT_EQ(odd.err.Message(),
            "High Availability requires an even number of online leaf nodes. Number of leaf nodes in the cluster: 3");
  EXPECT_THAT(odd.out, HasSubstr(question));
  EXPECT_THAT(ops::set_role::Calls("h1", h1_before),
              Not(Contains(AnyOf(StartsWith("update-config"), StartsWith("remove-leaf")))));

  // The precheck goes on: the parity note and one failed check (h2 runs two
  // of the three online leaves) warn.
  Ran warn = Admin({"enable-high-availability", "--precheck-only", "--yes", "--json"});
  ASSERT_FALSE(warn.err) << warn.err.Message();
  EXPECT_THAT(warn.out,
              AllOf(HasSubstr("\"status\": \"WARN\""),
                    HasSubstr("\"detailedInfo\": \"As the cluster has an odd number of leaves, High Availability "
                              "cannot be enabled in paired mode. load_balanced mode can be used instead.\\nHost h2 "
                              "has more than half of the total number of leaves")));

  // ---- load-balanced: the cluster's fan-out says so, without
  // --load-balanced; an odd count is fine and co-location is not checked.
  // h2's dravikctl is too old to read stored passwords, so the given user
  // and DRAVIK_PASSWORD re-add.
  ops::set_role::Sim("cluster", "h1", {"set-var", "leaf_failover_fanout", "load_balanced"});
  ops::set_role::Sim("set", "h2", {"apiVersion=7"});
  setenv("DRAVIK_PASSWORD", "pw-c", 1);
  h1_before = ops::set_role::CallCount("h1");
  Ran lb = Admin({"enable-high-availability", "--yes", "--user", "root"});
  unsetenv("DRAVIK_PASSWORD");
  ops::set_role::Sim("set", "h2", {"apiVersion=18"});
  ASSERT_FALSE(lb.err) << lb.err.Message() << lb.out;
  // Bounds 1 to 1 of three leaves: h3, with one online leaf, moves whole.
  EXPECT_THAT(lb.out, AllOf(HasSubstr("    - remove leaf node h3:3310\n"), Not(HasSubstr("remove leaf node h2")),
                            HasSubstr("✓ Re-added leaf h3:3310 to cluster\n"),
                            HasSubstr("✓ Executed `SET GLOBAL leaf_failover_fanout='load_balanced'`\n"
                                      "Operation completed successfully\n")));
  EXPECT_THAT(ops::set_role::Calls("h1", h1_before),
              AllOf(Contains(StartsWith("add-leaf --host h3 --port 3310 --user root --secure-password")),
                    Not(Contains(HasSubstr("--port 3311")))));
  std::map<std::string, std::string> groups = Groups();
  EXPECT_EQ(groups["h3:3310"], "2");
  EXPECT_EQ(groups["h2:3310"], "1");
  EXPECT_EQ(groups["h3:3311"], "1");  // the stopped leaf stays where it was
}

// A failing stage ends the run where it is: what was done stays done, and
// no later stage starts. A cluster without distributed databases plans no
// restores. The version on the master's host decides whether the fan-out
// may choose load-balanced mode.
TEST_F(HighAvailabilityWorld, AFailedStageEndsTheRunWhereItIs) {
  MakeCluster({{"h2", 3320, "pw-a"}, {"h3", 3320, "pw-b"}});
  auto inject = [](const char* subcommand) {
    ops::set_role::Sim("inject", "h1",
                       {nlohmann::json{{"match", {{"subcommand", subcommand}}},
                                       {"times", 1},
                                       {"exitStatus", 1},
                                       {"stderr", std::string("Error: injected ") + subcommand + "\n"}}
                            .dump()});
  };
  const std::map<std::string, std::string> before = {{"h2:3320", "1"}, {"h3:3320", "1"}};

  inject("update-config");
  size_t h1_before = ops::set_role::CallCount("h1");
  Ran config = Admin({"enable-high-availability", "--yes"});
  ASSERT_TRUE(config.err) << config.out;
  EXPECT_THAT(config.err.Message(), HasSubstr("injected update-config"));
  EXPECT_THAT(config.out, AllOf(HasSubstr("    - add leaf node h3:3320 into availability group 2\n\nWould you like"),
                                Not(HasSubstr("Restore redundancy")),
                                HasSubstr("✘ Failed to set cluster redundancy level to 2\n")));
  EXPECT_THAT(ops::set_role::Calls("h1", h1_before), Not(Contains(StartsWith("remove-leaf"))));
  EXPECT_EQ(Groups(), before);

  inject("remove-leaf");
  h1_before = ops::set_role::CallCount("h1");
  Ran removal = Admin({"enable-high-availability", "--yes"});
  ASSERT_TRUE(removal.err) << removal.out;
  EXPECT_THAT(removal.err.Message(), HasSubstr("injected remove-leaf"));
  EXPECT_THAT(removal.out, HasSubstr("✓ Set cluster redundancy level to 2\n"
                                     "✘ Failed to remove leaf node h3:3320 from cluster\n"));
  EXPECT_THAT(ops::set_role::Calls("h1", h1_before), Not(Contains(StartsWith("add-leaf"))));
  EXPECT_EQ(Groups(), before);

  // The leaf removed stays out of the cluster.
  inject("add-leaf");
  Ran readd = Admin({"enable-high-availability", "--yes"});
  ASSERT_TRUE(readd.err) << readd.out;
  EXPECT_THAT(readd.err.Message(), HasSubstr("injected add-leaf"));
  EXPECT_THAT(readd.out, AllOf(HasSubstr("✓ Removed leaf h3:3320 from cluster\n"
                                         "✘ Failed to re-add leaf node h3:3320 to cluster\n"),
                               Not(HasSubstr("Operation completed successfully"))));
  EXPECT_EQ(Groups(), (std::map<std::string, std::string>{{"h2:3320", "1"}}));

  // The one leaf left (h3's, out of the cluster, is stopped) is an odd
  // count. The cluster's fan-out asks for load-balanced mode, which holds
  // only from 7.1.0 on: below it the run is paired, and the precheck warns
  // of the count.
  ASSERT_FALSE(Ctl(*w_, "h3")->StopNode(Long(), {{ids_["h3:3320"]}, db::dravik::Role::Unspecified, false}));
  ops::set_role::Sim("cluster", "h1", {"set-var", "leaf_failover_fanout", "load_balanced"});
  const std::string parity = "As the cluster has an odd number of leaves";
  for (const auto& [version, paired] : std::vector<std::pair<std::string, bool>>{{"7.1.0", false}, {"7.0.9", true}}) {
    SCOPED_TRACE(version);
    ops::set_role::Sim("set", "h1", {"version=\"" + version + "\""});
    Ran pre = Admin({"enable-high-availability", "--precheck-only", "--yes", "--json"});
    ASSERT_FALSE(pre.err) << pre.err.Message() << pre.out;
    EXPECT_EQ(pre.out.find(parity) != std::string::npos, paired) << pre.out;
  }
  ops::set_role::Sim("set", "h1", {"version=\"8.1.30\""});
}

// A restore of redundancy that fails ends the run after the leaves are back,
// naming the database's statement.
TEST_F(HighAvailabilityWorld, AFailedRestoreOfRedundancyEndsTheRun) {
  MakeCluster({{"h2", 3330, "pw-a"}, {"h3", 3330, "pw-b"}});
  ops::set_role::Sim("cluster", "h1", {"add-database", "db1", "--partitions", "2"});
  ops::set_role::Sim("inject", "h1",
                     {nlohmann::json{{"match", {{"sql", "RESTORE REDUNDANCY on `db1`"}}},
                                     {"times", 1},
                                     {"exitStatus", 1},
                                     {"stderr", "Error 1064: injected restore\n"}}
                          .dump()});
  Ran ran = Admin({"enable-high-availability", "--yes"});
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_THAT(ran.err.Message(), HasSubstr("injected restore"));
  EXPECT_THAT(ran.out, AllOf(HasSubstr("✓ Re-added leaf h3:3330 to cluster\n"),
                             HasSubstr("✘ Failed to execute `RESTORE REDUNDANCY ON \"db1\"`\n"),
                             Not(HasSubstr("Operation completed successfully"))));
}

// An online leaf whose node no registered host lists is named before any
// check runs or anything changes.
TEST_F(HighAvailabilityWorld, ALeafWithoutAListedNodeIsNamed) {
  MakeCluster({{"h2", 3340, "pw-a"}, {"h3", 3340, "pw-b"}});
  size_t h1_before = ops::set_role::CallCount("h1");
  Ran ran = admin::Admin({"h1", "h2"}, {"enable-high-availability", "--yes"});
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_EQ(ran.err.Message(),
            "failed to obtain the node ID of the following leaf nodes: h3:3340 (please review the output of the "
            "'plenk-admin list-nodes' command)");
  EXPECT_THAT(ops::set_role::Calls("h1", h1_before),
              Not(Contains(AnyOf(StartsWith("remove-leaf"), StartsWith("update-config")))));
}

// The pre-run refuses before any host is reached.
TEST(HighAvailabilityFlags, RefusedBeforeAnythingRuns) {
  REQUIRE_SSH_HOSTS();
  size_t before = ops::set_role::CallCount("h1");
  Ran ran = Admin({"enable-high-availability", "--precheck-only", "--skip-disk-check"});
  ASSERT_TRUE(ran.err);
  EXPECT_EQ(ran.err.Message(),
            "enable-high-availability: --precheck-only and --skip-disk-check may not be used together");
  EXPECT_THAT(ops::set_role::Calls("h1", before), IsEmpty());
}

}  // namespace
}  // namespace traskel::programs::admin::world::high_availability

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2", "h3"}); }
