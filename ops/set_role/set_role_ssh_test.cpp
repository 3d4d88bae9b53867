// Role assignment over the test world: the simulated cluster checks the
// passwords, versions and membership that the operations hand over.
#include "ops/set_role/set_role.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/proc/run_output.h"
#include "ops/set_role/world_testing.h"

namespace traskel::ops::set_role {
namespace {

using namespace world_testing;

// The tests pass the first ten characters of an ID, and a lookup takes a prefix that fits one
// node, so every ID here and below must differ from the others within those ten: `B2LEAF0000`,
// `B2OLD00000`, `B2AGG00000`.
const std::string kMaster = "A1MASTER0000000000000000000000000000000A";
const std::string kLeaf = "B2LEAF00000000000000000000000000000000B1";
const std::string kOldLeaf = "B2OLD000000000000000000000000000000000B2";
const std::string kAggregator = "B2AGG000000000000000000000000000000000B3";

// A failed `Set` is reported without ending the test, because the fatal assertions cannot be used
// in a function that returns a value.
base::flags::PflagDravikID ID(const std::string& text) {
  base::flags::PflagDravikID id;
  EXPECT_FALSE(id.Set(text));
  return id;
}

// Runs the simulator over the host's own connection, not locally, because `set-node` reads that
// host's files. A failed assertion returns from this helper only; the calling test goes on.
void SetNodeVersion(World& admin, const std::string& host, const std::string& id,
                    const std::string& version) {
  auto conn = admin.env.ConnectionManager->Connection(admin.Host(host));
  ASSERT_TRUE(conn.ok());
  // The version goes in with its own double quotes, so the argument reads `version="8.1.29"`.
  auto set = (*conn)->Commander()(Long(), SshHosts::Get()->SimProgram(),
                                  {"set-node", "--settings", SshHosts::Get()->SimSettings(host),
                                   "--dravik-id", id, "version=\"" + version + "\""});
  ASSERT_TRUE(set->Run().ok());
}

// A test that makes nodes and a cluster of them takes them away when it
// ends: the next one makes its own on the same ports.
class SetRoleSsh : public ::testing::Test {
 protected:
  // Without hosts there is no world to clean, hence the check. The order matters: the cluster's
  // members and databases are emptied through the first host in the list, h1.
  void TearDown() override {
    if (SshHosts::Get()) RemoveEveryNode({"h1", "h2"});
  }
};

// The blocks run in order on one cluster and build on each other: the bootstrap makes the master
// that later adds need, and the second add of the leaf is refused because the first succeeded.
// Moving or removing a block changes what the later ones meet.
TEST_F(SetRoleSsh, BootstrapAddAndRefusals) {
  REQUIRE_SSH_HOSTS();
  World admin(tests::support::kSudoUser, {"h1", "h2"});
  MakeNode(admin, "h1", kMaster, 3306, "pw-master");
  MakeNode(admin, "h2", kLeaf, 3307, "pw-leaf");
  MakeNode(admin, "h2", kOldLeaf, 3308, "pw-old");
  MakeNode(admin, "h2", kAggregator, 3309, "pw-agg");
  // The cluster runs 8.1.30, so this node differs by its last number and the build node below only
  // by a suffix. The version cases further down rely on both.
  SetNodeVersion(admin, "h2", kOldLeaf, "8.1.29");
  const std::string build_leaf = "B2BUILD0000000000000000000000000000000B4";
  MakeNode(admin, "h2", build_leaf, 3311, "pw-build");
  SetNodeVersion(admin, "h2", build_leaf, "8.1.30-abc");

  {  // A master is bootstrapped on its own host from an ID prefix.
    // Each block opens its own World, so `Out()` holds the output of that block alone.
    World w(tests::support::kDravikGroupUser, {"h1", "h2"});
    BootstrapAggregatorOptions options;
    options.DravikID = ID("A1MASTER00");
    // An `Error` tests true when it holds a failure, so `ASSERT_FALSE` means success. It is fatal
    // here because the blocks below need this master.
    ASSERT_FALSE(RunBootstrapAggregator(w.env, std::move(options)));
    EXPECT_THAT(w.Out(),
                HasSubstr("Traskel will perform the following actions on host h1:\n"
                          "  · Run 'dravikctl bootstrap-aggregator --host h1 --dravik-id A1MASTER00'"));
    EXPECT_THAT(Calls("h1"), Contains("bootstrap-aggregator --host h1 --dravik-id A1MASTER00"));
  }

  {  // User root without a password: the leaf's stored root password is read
     // from its host and accepted by the master.
    World w(tests::support::kDravikGroupUser, {"h1", "h2"});
    // The call log lasts for the whole test, so its length is noted first and only calls made
    // after this point are looked at.
    size_t h2_before = CallCount("h2");
    AddLeafOptions options;
    options.DravikID = ID("B2LEAF0000");
    options.User = "root";
    ASSERT_FALSE(RunAddLeaf(w.env, std::move(options))) << w.Out();
    // The options carry no host or port: h2 and 3307 come from the ID lookup. The password is
    // shown masked, and the check below makes sure that the stored one, `pw-leaf`, is not printed
    // anywhere else either.
    EXPECT_THAT(w.Out(), HasSubstr("Run 'dravikctl add-leaf --host h2 --port 3307 --user root "
                                   "--password ●●●●●●'"));
    EXPECT_THAT(w.Out(), HasSubstr("Successfully ran 'dravikctl add-leaf'"));
    EXPECT_THAT(w.Out(), Not(HasSubstr("pw-leaf")));
    EXPECT_THAT(Calls("h2", h2_before),
                Contains(StartsWith("print-secure-node-password --dravik-id B2LEAF0000")));
  }

  {  // Added again, the leaf is refused by the master as a member already:
     // the error says so, without the advice for a node that cannot be
     // reached or does not exist.
    World w(tests::support::kDravikGroupUser, {"h1", "h2"});
    AddLeafOptions options;
    options.DravikID = ID("B2LEAF0000");
    options.User = "root";
    base::core::Error err = RunAddLeaf(w.env, std::move(options));
    ASSERT_TRUE(err) << w.Out();
    EXPECT_THAT(err.Message(),
                AllOf(HasSubstr("Error 1770: Node h2:3307 is already part of the cluster"),
                      EndsWith("\nThe node at h2:3307 is a member of the cluster already: nothing was added "
                               "('plenk-admin list-nodes' shows its role)."),
                      Not(HasSubstr("Verify network connectivity")), Not(HasSubstr("create-node"))));
    EXPECT_THAT(w.Out(), HasSubstr("✘ Failed to run 'dravikctl add-leaf'"));
  }

  {  // The stored password cannot be read: the leaf is added without one (its
     // root password is empty, so the master takes it), and the failed read
     // fails nothing.
    const std::string no_password = "B2NOPW0000000000000000000000000000000000";
    MakeNode(admin, "h2", no_password, 3310, "");
    // The failure is used up by one matching call, so it hits the read made in this block and does
    // not linger for later ones.
    set_role::Sim("inject", "h2",
                  {R"({"match": {"subcommand": "print-secure-node-password"}, "times": 1, "exitStatus": 1, )"
                   R"("stderr": "Error: injected\n"})"});
    World w(tests::support::kDravikGroupUser, {"h1", "h2"});
    size_t h1_before = CallCount("h1"), h2_before = CallCount("h2");
    AddLeafOptions options;
    options.DravikID = ID("B2NOPW0000");
    options.User = "root";
    ASSERT_FALSE(RunAddLeaf(w.env, std::move(options))) << w.Out();
    EXPECT_THAT(w.Out(), AllOf(HasSubstr("Run 'dravikctl add-leaf --host h2 --port 3310 --user root'"),
                               HasSubstr("Successfully ran 'dravikctl add-leaf'")));
    // Shows that the read was tried, so the missing `--password` in the next check comes from its
    // failure and not from a skipped lookup.
    EXPECT_THAT(Calls("h2", h2_before), Contains(StartsWith("print-secure-node-password --dravik-id B2NOPW0000")));
    // `add-leaf` is looked for in h1's log, since with no `CtlHost` given the master's host runs
    // it, while the password read above belongs to the leaf's host.
    EXPECT_THAT(Calls("h1", h1_before), AllOf(Contains(StartsWith("add-leaf --host h2 --port 3310 --user root")),
                                              Not(Contains(HasSubstr("--password")))));
  }

  {  // Any other spelling of root reads no stored password, and the master
     // refuses the node; the error carries the advice lines.
    World w(tests::support::kDravikGroupUser, {"h1", "h2"});
    size_t h2_before = CallCount("h2");
    AddAggregatorOptions options;
    options.DravikID = ID("B2AGG00000");
    // The node does have a root password, `pw-agg`, so a comparison that ignored case would read
    // it and the add would no longer fail as expected.
    options.User = "ROOT";
    base::core::Error err = RunAddAggregator(w.env, std::move(options));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(),
                AllOf(StartsWith("error running dravikctl: "),
                      HasSubstr("\nCould not add aggregator to cluster. Verify network connectivity "
                                "between the node at h2:3309 and the master aggregator.\nPlease "
                                "ensure that you have entered the correct password for the node.\n"
                                "If the node does not yet exist, run 'plenk-admin create-node' and "
                                "then retry this command.")));
    EXPECT_THAT(w.Out(), HasSubstr("✘ Failed to run 'dravikctl add-aggregator'"));
    EXPECT_THAT(Calls("h2", h2_before), Not(Contains(StartsWith("print-secure-node-password"))));
  }

  // `error` must equal the whole message, while `failure_line` only has to occur in the output.
  // Port 0 stands for a port flag that is left unset.
  struct VersionCase {
    const char* name;
    std::string host;
    int port;
    std::string error;
    std::string failure_line;
  };
  const std::vector<VersionCase> cases = {
      {"another version", "h2", 3308,
       "Aggregator node and the Master Aggregator node have different versions.\nPlease install "
       "version 8.1.30 on host h2 and create a new node with version 8.1.30",
       "✘ Failed to add Aggregator with version 8.1.29. The cluster is running version 8.1.30"},
      // Versions are compared as they are written: a build of the master's
      // version is another version.
      {"a build of the master's version", "h2", 3311,
       "Aggregator node and the Master Aggregator node have different versions.\nPlease install "
       "version 8.1.30 on host h2 and create a new node with version 8.1.30",
       "✘ Failed to add Aggregator with version 8.1.30-abc. The cluster is running version 8.1.30"},
      {"no port given", "h2", 0,
       "no node running on port 0 is registered on host h2.\nPlease run 'plenk-admin register-node "
       "--dravik-config <path_to_node_dravik.cnf> --password <root_user_password> --host h2' and "
       "then retry this command",
       "✘ Failed to add Aggregator listening on port 0"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    World w(tests::support::kDravikGroupUser, {"h1", "h2"});
    AddAggregatorOptions options;
    // These cases name the node by hostname and port instead of by ID, so the port has to find the
    // right one among several nodes on h2.
    options.AggregatorHost = c.host;
    // With the flag left alone the port reads as 0, which is the number that the expected error
    // and failure line show.
    if (c.port) {
      ASSERT_FALSE(options.Port.Set(std::to_string(c.port)));
    }
    base::core::Error err = RunAddAggregator(w.env, std::move(options));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_THAT(w.Out(), HasSubstr(c.failure_line));
    // The refusal has to come before the confirmation: a user is not asked to agree to an add that
    // cannot happen.
    EXPECT_THAT(w.Out(), Not(HasSubstr("Would you like to continue?")));
  }

  {  // The master's host must list exactly one master.
    World w(tests::support::kDravikGroupUser, {"h1", "h2"});
    ASSERT_FALSE(w.env.ConnectionManager->Connect(Long(), w.Host("h1")));
    auto conn = w.env.ConnectionManager->Connection(w.Host("h1"));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    // The forged listing is built from a real one, so it has the fields that the code under test
    // parses.
    base::proc::Output listed = base::proc::RunAndGetOutput(
        *(*conn)->Commander()(Long(), "dravikctl", {"--json", "--yes", "list-nodes", "--role", "master"}));
    ASSERT_FALSE(listed.err) << listed.err.Message();
    nlohmann::json two = nlohmann::json::parse(listed.out);
    // The copy below turns one entry into two, so the "two masters" case holds only if the real
    // listing has exactly one.
    ASSERT_EQ(two["nodes"].size(), 1u) << listed.out;
    nlohmann::json second = two["nodes"][0];
    // The copied entry gets its own ID and port, so that it stands for a second node and not for
    // the same one listed twice.
    second["dravikId"] = "A1SECOND000000000000000000000000000000A2";
    second["port"] = 3399;
    two["nodes"].push_back(second);
    struct Case {
      const char* name;
      std::string listing;
      std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"no master", R"({"nodes": []})", "failed to find the Master Aggregator node"},
             {"two masters", two.dump(),
              "more than one Master Aggregator node found. Please check your cluster configuration"},
         }) {
      SCOPED_TRACE(c.name);
      // The match asks for `--role` as well, so other `list-nodes` calls still get the real
      // answer; only the next search by role sees the forged listing.
      set_role::Sim("inject", "h1",
                    {nlohmann::json{{"match", {{"subcommand", "list-nodes"}, {"argvContains", {"--role"}}}},
                                    {"times", 1},
                                    {"exitStatus", 0},
                                    {"stdout", c.listing + "\n"}}
                         .dump()});
      World run(w, tests::support::kDravikGroupUser, {"h1", "h2"});
      size_t h1_before = CallCount("h1");
      AddAggregatorOptions options;
      options.DravikID = ID("B2AGG00000");
      base::core::Error err = RunAddAggregator(run.env, std::move(options));
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      // The refusal must come before anything is added, so h1, where `add-aggregator` would run,
      // may show no such call.
      EXPECT_THAT(Calls("h1", h1_before), Not(Contains(StartsWith("add-aggregator"))));
    }
  }

  {  // A second master is refused unless forced, after the explanation and
     // the table of the existing master.
    World w(tests::support::kDravikGroupUser, {"h1", "h2"});
    size_t h2_before = CallCount("h2");
    BootstrapAggregatorOptions options;
    options.DravikID = ID("B2AGG00000");
    // `Force` stays false, which is what brings the refusal.
    base::core::Error err = RunBootstrapAggregator(w.env, options);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "to proceed anyway, use --force");
    EXPECT_THAT(w.Out(), AllOf(HasSubstr("There is already a master aggregator in this cluster.\n"),
                               HasSubstr("See the following link for reference: "
                                         "https://docs.quarneldb.com/traskel-redir/"
                                         "aggregator-set-as-master\n"),
                               HasSubstr("A1MASTER00")));
    // The node lives on h2 and no `CtlHost` is given, so a bootstrap would have been logged there.
    EXPECT_THAT(Calls("h2", h2_before), Not(Contains(StartsWith("bootstrap-aggregator"))));
  }
}

// Needs no nodes: the empty request is refused, and the lookup by name goes by the registered
// hosts.
TEST_F(SetRoleSsh, HostByNameOrID) {
  REQUIRE_SSH_HOSTS();
  World w(tests::support::kDravikGroupUser, {"h1"});
  auto neither = GetHostByNameOrDravikID(w.env, "", "");
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().Message(), "One of host or dravikID must be specified");
  // The hostname wins when both are given. `ignored` fits no node's ID, so the call would fail if
  // the ID were looked up too.
  auto named = GetHostByNameOrDravikID(w.env, "h1", "ignored");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)->Hostname(), "h1");
}

}  // namespace
}  // namespace traskel::ops::set_role

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2"}); }
