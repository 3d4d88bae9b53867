/*
 * Tests of the planning of node work, run without a cluster. A Fixture holds the registered hosts,
 * the existing and the requested description, and the scripted terminal; a test edits these and
 * calls Run, which hands them to GetNodeActions, then checks either the planned actions or the
 * exact error text. Node descriptions come from the small builders N and H, so a case spells out
 * just the fields that matter to it. The last test goes straight to makeCreateNodeAction and looks
 * inside the action it builds.
 */
#include "ops/setup_cluster/node_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io/io_testing.h"

namespace traskel::ops::setup_cluster {
namespace {

using cluster_config::Host;
using cluster_config::Node;
using db::dravik::Role;
using ::testing::HasSubstr;

// An empty id suits a requested node, which has none yet; the existing nodes in the cases below
// pass one, such as "L1".
Node N(Role role, int64_t port, std::string id = "") {
  Node n;
  n.DravikID = std::move(id);
  n.Role = role;
  n.Config.Port = port;
  return n;
}

Host H(std::string name, std::vector<Node> nodes) {
  Host h;
  h.Hostname = std::move(name);
  h.Nodes = std::move(nodes);
  return h;
}

// The scripted input is one newline, so a question met during planning gets an empty answer and
// takes its default, yes. Both descriptions start without hosts, which makes a new cluster the
// base case. The root password is set here so that tests can see where it is handed on.
struct Fixture {
  base::io::testing::Streams s{"\n"};
  HostnameToHost hosts;
  ClusterConfig existing;
  ClusterConfig requested;
  Fixture() {
    // Planning looks hosts up by name, so a requested host has to be one of these three. Tests
    // also compare pointers with this map to show that the registered host itself ends up in the
    // plan.
    for (const char* name : {"h1", "h2", "h3"}) {
      hosts[name] = fleet::system::NewLocalHost(name, "", "", "", "");
    }
    requested.RootPassword = "root";
  }
  // Reads the fields as they are at the time of the call, so a test may change the request and run
  // again on the same fixture.
  base::core::Result<NodeActions> Run() { return GetNodeActions(*s.io, hosts, existing, requested); }
};

// With nothing in the existing description, a requested master is created and not bootstrapped. It
// is kept apart from NodesToCreate: three nodes are requested, yet the count there is 2, the
// aggregator and the leaf. The aggregator keeps its own password "own", while the leaf, which
// names none, falls back to the request's "root".
TEST(NodeActions, NewClusterCreatesTheMasterAndAddsTheOthers) {
  Fixture f;
  Node agg = N(Role::Aggregator, 3307);
  agg.Config.Password = "own";
  f.requested.Hosts = {H("h1", {N(Role::Master, 3306), agg}), H("h2", {N(Role::Leaf, 3306)})};
  auto a = f.Run();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(a->Master.has_value());
  ASSERT_NE(a->Master->Create, nullptr);
  EXPECT_FALSE(a->Master->BootstrapArgs.has_value());
  EXPECT_EQ(a->Master->Host, f.hosts["h1"]);
  EXPECT_EQ(a->NodesToCreate.Count(), 2u);
  ASSERT_EQ(a->AggregatorsToAdd.size(), 1u);
  EXPECT_EQ(a->AggregatorsToAdd[0].Password, "own");
  ASSERT_EQ(a->LeavesToAdd.size(), 1u);
  EXPECT_EQ(a->LeavesToAdd[0].Host, "h2");
  EXPECT_EQ(a->LeavesToAdd[0].Password, "root");
  EXPECT_TRUE(a->NodesToRegister.empty());
}

// Each case sets an existing against a requested description and compares one string: a summary of
// the plan on success, the full message on failure. Nodes are matched by host and port, so a
// request for h2:3307 meets whatever already sits there. The same role needs no work, an Unknown
// role can still be given one, and a different role, directory or availability group is refused.
TEST(NodeActions, ExistingNodesDecideTheAction) {
  struct Case {
    const char* name;
    std::vector<Host> existing;
    std::vector<Host> requested;
    const char* outcome;  // an error, or "create=N leaves=N bootstrap=B master=B"
  };
  Node leaf_with_vars = N(Role::Leaf, 3307);
  // An empty map is enough to bring up the warning checked at the end of this test: what counts is
  // that variables were given, not what they hold.
  leaf_with_vars.Variables = cluster_config::VarMap{};
  Node other_dir = N(Role::Leaf, 3307);
  other_dir.Config.DataDir = "/other";
  Node existing_dir = N(Role::Leaf, 3307, "L1");
  existing_dir.Config.DataDir = "/d";
  Node grouped = N(Role::Leaf, 3307);
  grouped.AvailabilityGroup = 1;
  Node in_group_2 = N(Role::Leaf, 3307, "L1");
  in_group_2.AvailabilityGroup = 2;
  const Case cases[] = {
      {"same node", {H("h1", {N(Role::Master, 3306, "M")}), H("h2", {N(Role::Leaf, 3307, "L1")})},
       {H("h2", {N(Role::Leaf, 3307)})}, "create=0 leaves=0 aggs=0 bootstrap=0 master=0"},
      {"unknown node becomes a leaf",
       {H("h1", {N(Role::Master, 3306, "M")}), H("h2", {N(Role::Unknown, 3307, "U")})},
       {H("h2", {N(Role::Leaf, 3307)})}, "create=0 leaves=1 aggs=0 bootstrap=0 master=0"},
      {"other role", {H("h1", {N(Role::Master, 3306, "M")}), H("h2", {N(Role::Aggregator, 3307, "A")})},
       {H("h2", {N(Role::Leaf, 3307)})},
       "the node on h2:3307 already has a role Aggregator: cannot assign role Leaf"},
      {"other directory", {H("h1", {N(Role::Master, 3306, "M")}), H("h2", {existing_dir})},
       {H("h2", {other_dir})},
       "similar node found in cluster with different configurations\nData Dir: (Expected: /other, Current: /d)"},
      {"other group", {H("h1", {N(Role::Master, 3306, "M")}), H("h2", {in_group_2})}, {H("h2", {grouped})},
       "the node on h2:3307 is in Availability Group 2, cannot change its Availability Group to 1"},
      {"bootstrap an unknown node", {H("h1", {N(Role::Unknown, 3306, "U1")})}, {H("h1", {N(Role::Master, 3306)})},
       "create=0 leaves=0 aggs=0 bootstrap=1 master=1"},
      {"no master over a leaf", {H("h1", {N(Role::Leaf, 3306, "L")})}, {H("h1", {N(Role::Master, 3306)})},
       "found an existing node at h1:3306 with role Leaf: this node cannot be assigned the role of Master "
       "Aggregator"},
      {"second master", {H("h1", {N(Role::Master, 3306, "M")})}, {H("h2", {N(Role::Master, 3306)})},
       "there already exists an MA at h1:3306. Cannot have Multiple MA"},
      {"leaves without any master", {}, {H("h2", {N(Role::Leaf, 3307)})},
       "MA does not exist in the cluster and is not requested; cannot add Leaves or Aggregators to the cluster"},
  };
  // A new fixture for each case keeps output and descriptions of one case from leaking into the
  // next.
  for (const auto& c : cases) {
    Fixture f;
    f.existing.Hosts = c.existing;
    f.requested.Hosts = c.requested;
    auto a = f.Run();
    // Master and BootstrapArgs are tested in turn because the first is optional: bootstrap=1 needs
    // both, as when an Unknown node at h1:3306 is requested as Master.
    std::string got = a.ok() ? fmt::format("create={} leaves={} aggs={} bootstrap={} master={}",
                                           a->NodesToCreate.Count(), a->LeavesToAdd.size(),
                                           a->AggregatorsToAdd.size(),
                                           a->Master && a->Master->BootstrapArgs ? 1 : 0, a->Master ? 1 : 0)
                             : a.error().Message();
    EXPECT_EQ(got, c.outcome) << c.name;
  }

  // Variables on a node that already exists do not stop the plan. Run succeeds, and the user
  // learns from the output that the values will not be applied.
  Fixture warned;
  warned.existing.Hosts = {H("h1", {N(Role::Master, 3306, "M")}), H("h2", {N(Role::Leaf, 3307, "L1")})};
  warned.requested.Hosts = {H("h2", {leaf_with_vars})};
  ASSERT_TRUE(warned.Run().ok());
  EXPECT_THAT(warned.s.out->str(),
              HasSubstr("The variables specified for node h2:3307 will not be updated to the specified values"));
}

// The node to register carries no port, so the first half is matched through its host and config
// path: /n/dravik.cnf on h2 is the leaf at port 3307, and the differing data directories /x and /d
// make it an error. A new path on h3 matches nothing and becomes a registration, with the
// request's root password and the force flag passed on.
TEST(NodeActions, RegistrationsAreMatchedByPlaceOrConfigPath) {
  Fixture f;
  Node existing = N(Role::Leaf, 3307, "L1");
  existing.Config.ConfigPath = "/n/dravik.cnf";
  existing.Config.DataDir = "/d";
  f.existing.Hosts = {H("h1", {N(Role::Master, 3306, "M")}), H("h2", {existing})};
  Node reg;
  reg.Register = true;
  reg.Config.ConfigPath = "/n/dravik.cnf";
  reg.Config.DataDir = "/x";
  f.requested.Hosts = {H("h2", {reg})};
  auto a = f.Run();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(),
            "the requested node to register is already present at h2:3307 with a different config\nData Dir: "
            "(Expected: /x, Current: /d)");

  reg.Config.ConfigPath = "/new/dravik.cnf";
  reg.ForceRegistration = true;
  f.requested.Hosts = {H("h3", {reg})};
  a = f.Run();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_EQ(a->NodesToRegister.Count(), 1u);
  const auto& args = a->NodesToRegister.entries[0].second[0];
  EXPECT_EQ(a->NodesToRegister.entries[0].first, f.hosts["h3"]);
  EXPECT_EQ(args.ConfigPath, "/new/dravik.cnf");
  EXPECT_EQ(args.Password, "root");
  EXPECT_TRUE(args.Force);

  // Leaves without any master pass when something is registered.
  Fixture g;
  // The leaf at h2:3307 is the same one that fails in the "leaves without any master" case above;
  // the registration beside it makes the difference.
  g.requested.Hosts = {H("h3", {reg}), H("h2", {N(Role::Leaf, 3307)})};
  EXPECT_TRUE(g.Run().ok());
}

// All four leaves sit on h1, and 4 is more than half of 4, so they cannot be paired across hosts
// and the question is asked. The answer "n" turns the plan into an error that repeats the reason.
TEST(NodeActions, PairingQuestionMayCancel) {
  Fixture f;
  // The streams have to be replaced before SetInteractive, which acts on the io object they own;
  // the other way round the setting would be lost with the old streams.
  f.s = base::io::testing::Streams("n\n");
  f.s.io->SetInteractive(true);
  f.requested.HighAvailability = true;
  f.requested.Hosts = {H("h1", {N(Role::Master, 3306), N(Role::Leaf, 1), N(Role::Leaf, 2), N(Role::Leaf, 3),
                                N(Role::Leaf, 4)})};
  auto a = f.Run();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "setup cancelled: host h1 contains more than half of the Leaves");
  EXPECT_THAT(f.s.out->str(), HasSubstr("Optimal pairing of leaf nodes for enabling High Availability is not "
                                        "possible: host h1 contains more than half of the Leaves"));
}

// Group numbers follow the hosts, 1 for h2 and 2 for h3, while the adding order alternates between
// them: port 1 of both hosts comes before port 2 of either. The string puts host, port and group
// in one comparison, so a change of order fails as surely as a wrong group.
TEST(NodeActions, PairedLeavesGetGroupsInAddingOrder) {
  Fixture f;
  f.requested.HighAvailability = true;
  f.requested.Hosts = {H("h1", {N(Role::Master, 3306)}), H("h2", {N(Role::Leaf, 1), N(Role::Leaf, 2)}),
                       H("h3", {N(Role::Leaf, 1), N(Role::Leaf, 2)})};
  auto a = f.Run();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  std::string order;
  for (const auto& l : a->LeavesToAdd) order += fmt::format("{}:{}/{} ", l.Host, l.Port, l.AvailabilityGroup);
  EXPECT_EQ(order, "h2:1/1 h3:1/2 h2:2/1 h3:2/2 ");
}

// The node is created stopped, so settings that belong to a running node move to later steps:
// DisableAutoRestart is false on the create step and true on the start step, and the password has
// its own step. The requested maximum_memory comes first, followed by the default secure_file_priv
// with its placeholder still in place.
TEST(CreateActions, VariablesDefaultsStartAndPassword) {
  Node n = N(Role::Leaf, 3307);
  n.Variables = cluster_config::VarMap{{"maximum_memory", "100"}};
  n.Config.DisableAutoRestart = true;
  auto action = std::dynamic_pointer_cast<CreateWithSetVariablesAction>(makeCreateNodeAction(n, "root"));
  ASSERT_NE(action, nullptr);
  EXPECT_TRUE(action->CreateNoStart.NoStart);
  EXPECT_FALSE(action->CreateNoStart.DisableAutoRestart);
  EXPECT_FALSE(action->CreateNoStart.Password.has_value());
  EXPECT_EQ(action->CreateNoStart.Timeout, 60);
  ASSERT_EQ(action->SetVariables.size(), 2u);
  EXPECT_EQ(action->SetVariables[0].Key, "maximum_memory");
  EXPECT_EQ(action->SetVariables[1].Key, "secure_file_priv");
  EXPECT_EQ(action->SetVariables[1].Value, "<install-dir>/db_files");
  ASSERT_TRUE(action->StartNode.has_value());
  EXPECT_TRUE(action->StartNode->DisableAutoRestart);
  ASSERT_TRUE(action->SetPassword.has_value());
  EXPECT_EQ(action->SetPassword->Password, std::optional<std::string>("root"));

  Node own = N(Role::Leaf, 3307);
  // Naming secure_file_priv in the request suppresses the default, so one entry remains and not
  // two.
  own.Variables = cluster_config::VarMap{{"secure_file_priv", "/files"}};
  // A node that is to stay stopped gets no start step, and with it no password step.
  own.NoStart = true;
  action = std::dynamic_pointer_cast<CreateWithSetVariablesAction>(makeCreateNodeAction(own, "root"));
  ASSERT_EQ(action->SetVariables.size(), 1u);
  EXPECT_EQ(action->SetVariables[0].Value, "/files");
  EXPECT_FALSE(action->StartNode.has_value());
  EXPECT_FALSE(action->SetPassword.has_value());
}

}  // namespace
}  // namespace traskel::ops::setup_cluster
