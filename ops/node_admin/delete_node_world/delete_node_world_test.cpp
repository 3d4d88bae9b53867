// The planned node deletion and unregistration over the test world: a master
// on h1, leaves on h2 and h3 whose IDs share a prefix, and h4 with a
// dravikctl too old to unregister nodes; h5 has none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/text/shellquote.h"
#include "ops/node_admin/delete_node.h"
#include "ops/node_admin/unregister_node.h"
#include "ops/set_role/world_testing.h"

namespace traskel::ops::node_admin::delete_node_world {
namespace {

using namespace set_role::world_testing;

const char* const kLogin = tests::support::kSudoUser;
const std::vector<std::string> kHosts = {"h1", "h2", "h3", "h4", "h5"};
const std::string kMaster = "E1MASTER000000000000000000000000000000E1";
const std::string kLeafH2 = "E2LEAF0000AAAAAAAAAAAAAAAAAAAAAAAAAAAAE2";
const std::string kLeafH3 = "E2LEAF0000BBBBBBBBBBBBBBBBBBBBBBBBBBBBE3";

base::flags::PflagDravikID ID(const std::string& text) {
  base::flags::PflagDravikID id;
  EXPECT_FALSE(id.Set(text));
  return id;
}

std::shared_ptr<db::dravikctl::client::Client> Client(World& w, const std::string& host) {
  auto client =
      model::host_selection::ConnectPrivilegeClient(set_role::Long(), w.env, w.Host(host), host::privilege::UserDravik);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return client.ok() ? *client : nullptr;
}

// The cluster of the file: kMaster bootstrapped on h1, both leaves added.
void MakeCluster(World& admin) {
  set_role::MakeNode(admin, "h1", kMaster, 3306, "pw");
  set_role::MakeNode(admin, "h2", kLeafH2, 3307, "pw");
  set_role::MakeNode(admin, "h3", kLeafH3, 3307, "pw");
  auto master = Client(admin, "h1");
  ASSERT_TRUE(master);
  ASSERT_FALSE(master->BootstrapAggregator(Long(), {"h1", kMaster}));
  for (const char* leaf : {"h2", "h3"}) {
    ASSERT_FALSE(master->AddLeaf(Long(), {leaf, 3307, "root", "pw", 0}));
  }
}

std::string Plan(const base::io::ActionWithPlan& pair) {
  auto plan = pair.plan()();
  EXPECT_TRUE(plan.ok()) << plan.error().Message();
  if (!plan.ok() || !*plan) return "<none>";
  return (*plan)->Render();
}

db::dravik::Role RoleOn(World& w, const std::string& host, const std::string& id) {
  auto nodes = Client(w, host)->ListNodes(set_role::Long());
  EXPECT_TRUE(nodes.ok());
  for (const auto& node : *nodes) {
    if (node.DravikID == id) return node.Role;
  }
  return db::dravik::Role::Unspecified;
}

void Inject(const std::string& host, const std::string& rule) {
  auto run = base::proc::NewCommander({base::proc::Execer})(
      set_role::Long(), SshHosts::Get()->SimProgram(),
      {"inject", "--settings", SshHosts::Get()->SimSettings(host), rule});
  ASSERT_TRUE(run->Run().ok());
}

// Each test makes nodes on the hosts and a cluster of them; it takes them
// away when it ends, so that the next test (or the same one run again) can
// make its own on the same ports.
class NodesOfTheWorld : public ::testing::Test {
 protected:
  void TearDown() override {
    if (SshHosts::Get()) set_role::RemoveEveryNode({"h1", "h2", "h3", "h4"});
  }
};
class DeleteNodeWorld : public NodesOfTheWorld {};
class UnregisterNodeWorld : public NodesOfTheWorld {};

TEST_F(DeleteNodeWorld, PlansRemovesAndDeletes) {
  REQUIRE_SSH_HOSTS();
  World admin(kLogin, kHosts);
  MakeCluster(admin);

  {  // Deleting a running cluster whole needs --stop.
    World w(admin, kLogin, kHosts);
    DeleteNodeOptions options;
    options.All = true;
    auto plan = DeleteNodeActionWithPlan(w.env, options).plan()();
    ASSERT_FALSE(plan.ok());
    EXPECT_THAT(plan.error().Message(),
                AllOf(StartsWith("some nodes may still be running: "), HasSubstr(kMaster),
                      HasSubstr(kLeafH2), HasSubstr(kLeafH3),
                      HasSubstr("\nTo stop the nodes before deleting, use the argument --stop.")));
  }
  {  // Without a control host the shared prefix names two nodes.
    World w(admin, kLogin, kHosts);
    DeleteNodeOptions options;
    options.DravikID = ID("E2LEAF0000");
    EXPECT_FALSE(DeleteNodeActionWithPlan(w.env, options).plan()().ok());
  }
  {  // The master alone while others stay: the warning, and nothing is taken
     // out of the cluster.
    World w(admin, kLogin, kHosts);
    DeleteNodeOptions options;
    options.DravikID = ID("E1MASTER00");
    std::string plan = Plan(DeleteNodeActionWithPlan(w.env, options));
    EXPECT_EQ(plan,
              "Traskel is about to delete the following nodes:\n"
              "  · On host h1:\n"
              "    - E1MASTER00");
    EXPECT_THAT(w.Out(), HasSubstr("You are deleting the Master Aggregator. Reference tables"));
  }
  {  // A removal that fails on the master deletes nothing.
    Inject("h1", R"({"match": {"subcommand": "remove-leaf"}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})");
    World w(admin, kLogin, kHosts);
    size_t h3_before = set_role::CallCount("h3");
    DeleteNodeOptions options;
    options.DravikID = ID(kLeafH3);
    base::core::Error err = DeleteNodeActionWithPlan(w.env, options).WithIOManager(*w.env.Io).CommitAndExecute();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "unable to remove node from the cluster. If you want to proceed without removing "
              "re-run the command with --skip-remove flag.: failed to remove Leaf " + kLeafH3 +
                  " from master");
    EXPECT_THAT(set_role::Calls("h3", h3_before), Not(Contains(StartsWith("delete-node"))));
  }

  // With a control host only that host's matching leaf leaves the cluster,
  // though the prefix also names the leaf on h3; the ID goes to h2 as typed.
  World w(admin, kLogin, kHosts);
  size_t h1_before = set_role::CallCount("h1");
  size_t h2_before = set_role::CallCount("h2");
  DeleteNodeOptions options;
  options.CtlHost = "h2";
  options.DravikID = ID("E2LEAF0000");
  options.Stop = true;
  base::io::ActionWithPlan pair = DeleteNodeActionWithPlan(w.env, options);
  EXPECT_EQ(Plan(pair),
            "Traskel is about to remove the following nodes:\n"
            "  · Run dravikctl remove-leaf --host h2 --port 3307\n"
            "Traskel is about to stop and then delete the following nodes:\n"
            "  · On host h2:\n"
            "    - E2LEAF0000");
  ASSERT_FALSE(pair.WithIOManager(*w.env.Io).CommitAndExecute()) << w.Out();
  EXPECT_THAT(w.Out(), AllOf(HasSubstr("✓ Successfully removed the node\n"),
                             HasSubstr("✓ Successfully deleted the nodes\n")));
  std::vector<std::string> h1_calls = set_role::Calls("h1", h1_before);
  EXPECT_THAT(h1_calls, Contains("remove-leaf --host h2 --port 3307"));
  EXPECT_THAT(h1_calls, Not(Contains(HasSubstr("--host h3"))));
  EXPECT_THAT(set_role::Calls("h2", h2_before), Contains("delete-node --dravik-id E2LEAF0000 --stop"));
  EXPECT_EQ(RoleOn(w, "h3", kLeafH3), db::dravik::Role::Leaf);
}

TEST_F(UnregisterNodeWorld, PlansAndUnregisters) {
  REQUIRE_SSH_HOSTS();
  World admin(kLogin, kHosts);
  const std::string on_h2 = "F2NODE0000000000000000000000000000000000";
  const std::string on_h4 = "F4NODE0000000000000000000000000000000000";
  // The simulation refuses to unregister running nodes.
  set_role::MakeNode(admin, "h2", on_h2, 3310, "", /*start=*/false);
  set_role::MakeNode(admin, "h4", on_h4, 3310, "", /*start=*/false);

  struct PlanCase {
    const char* name;
    std::string all_on_host;
    std::string error;  // empty: no plan
  };
  for (const PlanCase& c : std::vector<PlanCase>{
           {"host without nodes", "h5", ""},
           {"unregistered host", "h9", "no host found with hostname h9"},
       }) {
    SCOPED_TRACE(c.name);
    World w(admin, kLogin, kHosts);
    UnregisterNodeOptions options;
    options.AllOnHost = c.all_on_host;
    auto plan = UnregisterNodeActionWithPlan(w.env, options).plan()();
    if (c.error.empty()) {
      ASSERT_TRUE(plan.ok()) << plan.error().Message();
      EXPECT_FALSE(*plan);
    } else {
      ASSERT_FALSE(plan.ok());
      EXPECT_THAT(plan.error().Message(), HasSubstr(c.error));
    }
  }

  {  // A host that cannot list its nodes fails the whole plan of --all.
    World w(admin, kLogin, kHosts);
    std::string inject =
        SshHosts::Get()->SimProgram() + " inject --settings " + SshHosts::Get()->SimSettings("h2") + " " +
        base::text::Shellquote(R"({"match": {"subcommand": "list-nodes"}, "times": 1, "exitStatus": 1, )"
                               R"("stderr": "Error: injected\n"})");
    ASSERT_EQ(std::system(inject.c_str()), 0) << inject;
    UnregisterNodeOptions options;
    options.All = true;
    auto plan = UnregisterNodeActionWithPlan(w.env, options).plan()();
    ASSERT_FALSE(plan.ok());
    EXPECT_THAT(plan.error().Message(), HasSubstr("injected"));
  }

  {  // A dravikctl without unregister-node.
    World w(admin, kLogin, kHosts);
    UnregisterNodeOptions options;
    options.DravikID = ID("F4NODE0000");
    base::core::Error err = UnregisterNodeActionWithPlan(w.env, options).WithIOManager(*w.env.Io).CommitAndExecute();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "current version of dravikctl on host h4 does not support unregister-node: target "
              "version of dravikctl does not support this feature. Please upgrade to a newer "
              "version of quarneldb-server.");
    EXPECT_THAT(w.Out(), Not(HasSubstr("Successfully unregistered")));
  }

  {  // Two hosts failing: the first failure to arrive is the result, the
     // other is dropped, and both hosts keep their nodes.
    World w(admin, kLogin, kHosts);
    set_role::Sim("inject", "h2",
                  {R"({"match": {"subcommand": "unregister-node"}, "times": 1, "exitStatus": 1, )"
                   R"("stderr": "Error: injected on h2\n"})"});
    UnregisterNodeOptions options;
    options.All = true;
    base::core::Error err = UnregisterNodeActionWithPlan(w.env, options).WithIOManager(*w.env.Io).CommitAndExecute();
    ASSERT_TRUE(err);
    const bool from_h2 = err.Message().find("injected on h2") != std::string::npos;
    const bool from_h4 = err.Message().find("dravikctl on host h4 does not support") != std::string::npos;
    EXPECT_NE(from_h2, from_h4) << err.Message();
    EXPECT_THAT(w.Out(), Not(HasSubstr("Successfully unregistered")));
    EXPECT_THAT(Client(w, "h2")->ListNodes(set_role::Long()).value(), Not(IsEmpty()));
    // h2's failure may never have been asked for, had h4's come first.
    set_role::Sim("clear-inject", "h2", {});
  }

  World w(admin, kLogin, kHosts);
  size_t h2_before = set_role::CallCount("h2");
  UnregisterNodeOptions options;
  options.AllOnHost = "h2";
  base::io::ActionWithPlan pair = UnregisterNodeActionWithPlan(w.env, options);
  EXPECT_THAT(Plan(pair), HasSubstr("Traskel is about to unregister the following nodes:\n"
                                    "  · On host h2:\n"
                                    "    - " + on_h2));
  base::core::Error err = pair.WithIOManager(*w.env.Io).CommitAndExecute();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(w.Out(), HasSubstr("✓ Successfully unregistered the nodes\n"));
  EXPECT_THAT(set_role::Calls("h2", h2_before), Contains("unregister-node --dravik-id " + on_h2));
  EXPECT_THAT(Client(w, "h2")->ListNodes(set_role::Long()).value(), IsEmpty());
}

}  // namespace
}  // namespace traskel::ops::node_admin::delete_node_world

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2", "h3", "h4:api=12", "h5"});
}
