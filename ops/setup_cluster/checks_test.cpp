/*
 * Checks the outcome, and often the exact wording, of the rules a cluster request must pass, the
 * root password completion, the clean state decision and the description built from command-line
 * flags. Small builders make plain in-memory clusters; the larger tests then walk a table in which
 * a row changes a valid request and names the message wanted, with an empty message meaning that
 * the row passes. Files come from an in-memory filesystem, except for one read from the real one
 * at the end. The password test also changes the process environment, so it sets or clears its
 * variable on each row and clears it when done.
 */
#include "ops/setup_cluster/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/errors.h"
#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "model/env/env.h"
#include "ops/setup_cluster/clean_state_error.h"

namespace traskel::ops::setup_cluster {
namespace {

using cluster_config::Host;
using cluster_config::Node;
using db::dravik::Role;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The default password lets a node pass the password rule without a root password. Pass
// std::nullopt for a node without one; an empty string is a password that is set but empty, which
// the checks treat differently.
Node MakeNode(Role role, int64_t port, std::optional<std::string> password = "pw") {
  Node n;
  n.Role = role;
  n.Config.Port = port;
  n.Config.Password = std::move(password);
  return n;
}

// Leaves the SSH fields and the localhost mark at their defaults; tests that need them set them on
// the result.
Host MakeHost(std::string name, std::vector<Node> nodes) {
  Host h;
  h.Hostname = std::move(name);
  h.Nodes = std::move(nodes);
  return h;
}

// Fills in the host list and nothing else, so high availability, sync variables, root password and
// clean state keep their defaults. The tests use it for existing clusters as well as for requests.
ClusterConfig Request(std::vector<Host> hosts) {
  ClusterConfig c;
  c.Hosts = std::move(hosts);
  return c;
}

// A row gets a fresh two-host request that passes by itself, so the error it provokes comes from
// its own change. In the rows Hosts[0] is h1 with the master on 3306 and Hosts[1] is h2 with a
// leaf on 3307, which is where the names in the messages come from.
TEST(PreCheckCluster, RefusesEachRuleWithItsMessage) {
  struct Case {
    const char* name;
    // Both clusters are passed by reference because some rules compare the two; a row that ignores
    // the second one runs against an empty existing cluster.
    std::function<void(ClusterConfig& req, ClusterConfig& existing)> setup;
    const char* message;  // "" when the request passes
  };
  const Case cases[] = {
      {"plain request", [](auto&, auto&) {}, ""},
      {"file and version",
       [](auto& r, auto&) {
         r.DravikServerFilePath = "/p.deb";
         r.DravikServerVersion = "8.1";
       },
       "cannot specify both dravik_server_file_path and dravik_server_version"},
      {"file and preinstalled path pass",
       [](auto& r, auto&) {
         // The exclusion in the previous row covers a file with a version; a file with a
         // preinstalled path is accepted.
         r.DravikServerFilePath = "/p.deb";
         r.DravikServerPreinstalledPath = "/opt/p";
       },
       ""},
      {"clean state before anything else",
       [](auto& r, auto& e) {
         // The request breaks two rules at once, a registered host under clean state and the
         // unknown variable "bad", and the wanted message fixes which is reported first. The old
         // host has no nodes, so registration alone is enough to fail. The doubled "because" in
         // the message is the fixed text followed by the reason given here.
         r.AssertCleanState = true;
         r.AssertCleanStateReason = "because";
         r.SyncVariables = cluster_config::VarMap{{"bad", "x"}};
         e.Hosts = {MakeHost("old", {})};
       },
       "could not verify Clean State: registered hosts already exist in Quarnel DB Traskel.\nTo view "
       "them, run 'plenk-traskel-config list-hosts.' To remove them, run 'plenk-traskel-config "
       "unregister-host'\nClean State is a state of cluster when no hosts are registered and no nodes "
       "exist.\nIt is required because because"},
      {"empty sync variables pass", [](auto& r, auto&) { r.SyncVariables = cluster_config::VarMap{}; }, ""},
      {"unknown sync variable",
       [](auto& r, auto&) {
         r.SyncVariables = cluster_config::VarMap{{"x", "1"}};
       },
       "unsupported sync variable: \"x\""},
      {"two unknown sync variables",
       [](auto& r, auto&) {
         // Two unknown names are reported together in one error, with the plural wording; a single
         // one gets the singular form of the row above.
         r.SyncVariables = cluster_config::VarMap{{"x", "1"}, {"y", "2"}};
       },
       "unsupported sync variables: \"x\", \"y\""},
      {"bad fanout",
       [](auto& r, auto&) {
         // The capital P matters: the value is compared with letter case, so "Paired" is not
         // "paired".
         r.SyncVariables = cluster_config::VarMap{{"leaf_failover_fanout", "Paired"}};
       },
       "incorrect value for the sync variable leaf_failover_fanout: Paired is an unsupported value. "
       "Either 'paired' or 'load_balanced' is allowed."},
      {"cluster name with a line feed",
       [](auto& r, auto&) {
         // The message shows the line feed as a backslash and an n, so the error itself stays on
         // one line.
         r.SyncVariables = cluster_config::VarMap{{"cluster_name", "a\nb"}};
       },
       "incorrect value for the sync variable cluster_name: \"a\\nb\" holds a line feed or another "
       "control character"},
      {"empty hostname", [](auto& r, auto&) { r.Hosts[0].Hostname = ""; }, "requested a host with an empty hostname"},
      {"hostname with a blank", [](auto& r, auto&) { r.Hosts[0].Hostname = "h1 -oProxyCommand=x"; },
       "invalid hostname \"h1 -oProxyCommand=x\": a hostname must not contain blanks or control "
       "characters"},
      {"ssh address with a control character", [](auto& r, auto&) { r.Hosts[0].SSH.Host = "h\x01"; },
       "invalid SSH address \"h\\x01\" for host h1: an address must not contain blanks or control "
       "characters"},
      {"second localhost request",
       [](auto& r, auto&) {
         r.Hosts[0].Localhost = true;
         r.Hosts[1].Localhost = true;
       },
       "requested multiple localhosts. Traskel only supports having a single host designated as "
       "\"localhost\""},
      {"localhost already registered",
       [](auto& r, auto& e) {
         // The limit of one localhost spans both clusters: here each side has just one, and the
         // request is still refused.
         r.Hosts[0].Localhost = true;
         Host old = MakeHost("old", {MakeNode(Role::Master, 3306)});
         old.Localhost = true;
         e.Hosts = {old};
       },
       "requested a localhost \"h1\" when there is already localhost registered"},
      {"localhost with an ssh port",
       [](auto& r, auto&) {
         // A port without user, host or identity file already counts as SSH info.
         r.Hosts[0].Localhost = true;
         r.Hosts[0].SSH.Port = 22;
       },
       "SSH info must not be set for the host \"h1\" marked as localhost"},
      {"group on a master", [](auto& r, auto&) { r.Hosts[0].Nodes[0].AvailabilityGroup = 1; },
       "invalid availability group: Availability Group 1 is set for a non-Leaf node on host h1"},
      {"group 3", [](auto& r, auto&) { r.Hosts[1].Nodes[0].AvailabilityGroup = 3; },
       "invalid availability group: unsupported Availability Group 3 is set for a node on host h2"},
      {"group 2 without high availability", [](auto& r, auto&) { r.Hosts[1].Nodes[0].AvailabilityGroup = 2; },
       "invalid availability group: Availability Group 2 is set for a node on host h2 while High "
       "Availability is not enabled"},
      {"group 2 with existing high availability",
       [](auto& r, auto& e) {
         // The request leaves high availability at its default, which the previous row shows is
         // not enough for group 2. The existing cluster having it enabled is.
         r.Hosts[1].Nodes[0].AvailabilityGroup = 2;
         e.HighAvailability = true;
       },
       ""},
      {"two unknown node variables",
       [](auto& r, auto&) {
         r.Hosts[1].Nodes[0].Variables = cluster_config::VarMap{{"a", "1"}, {"b", "2"}};
       },
       "unsupported variables for node on host h2: \"a\", \"b\""},
      {"relative secure_file_priv",
       [](auto& r, auto&) {
         // The text after the host name is the message of validateSecureFilePriv, prefixed with
         // the variable and the host so that the node can be found.
         r.Hosts[1].Nodes[0].Variables = cluster_config::VarMap{{"secure_file_priv", "var/lib/files"}};
       },
       "incorrect value for variable \"secure_file_priv\" for node on host h2: \"var/lib/files\" is "
       "not an absolute path"},
      {"maximum_memory with a line feed",
       [](auto& r, auto&) {
         // What follows the line feed has the form of a second setting. The value is refused as a
         // whole instead of being cut at the line feed.
         r.Hosts[1].Nodes[0].Variables = cluster_config::VarMap{{"maximum_memory", "1\nlocal_infile=1"}};
       },
       "incorrect value for variable \"maximum_memory\" for node on host h2: \"1\\nlocal_infile=1\" "
       "holds a line feed or another control character"},
      {"data dir twice on a host",
       [](auto& r, auto&) {
         // The clash is between the data folder of one node and the trace log folder of another,
         // so the set of used folders is shared by the nodes of a host and by the different kinds
         // of folder. The new node takes port 3308 to differ from the leaf on 3307.
         r.Hosts[1].Nodes.push_back(MakeNode(Role::Leaf, 3308));
         r.Hosts[1].Nodes[0].Config.DataDir = "/d";
         r.Hosts[1].Nodes[1].Config.TracelogsDir = "/d";
       },
       "invalid configuration for host h2: folder /d is used multiple times"},
      {"data dir on two hosts passes",
       [](auto& r, auto&) {
         // Folder use is counted per host, so the same path on h1 and h2 is no clash.
         r.Hosts[0].Nodes[0].Config.DataDir = "/d";
         r.Hosts[1].Nodes[0].Config.DataDir = "/d";
       },
       ""},
      {"registration under clean state",
       [](auto& r, auto&) {
         r.AssertCleanState = true;
         r.AssertCleanStateReason = "why";
         // This node also lacks a config path, which the next row shows is an error of its own;
         // the clean state message must win. The existing cluster is empty, so the registration
         // alone breaks clean state.
         r.Hosts[1].Nodes[0] = Node{.Register = true};
       },
       "could not verify Clean State: registration of existing node on host h2 requested"},
      {"registration without a config path", [](auto& r, auto&) { r.Hosts[1].Nodes[0] = Node{.Register = true}; },
       "a requested node to register at host h2 is missing the required configpath value"},
      {"registration with empty variables",
       [](auto& r, auto&) {
         // The variable map is present but empty, and presence is what counts. A node to register
         // has no known port here, so the message identifies it by its config path.
         Node n{.Register = true};
         n.Config.ConfigPath = "/c.cnf";
         n.Variables = cluster_config::VarMap{};
         r.Hosts[1].Nodes[0] = n;
       },
       "variables is an invalid option for registering a Node(config_path: /c.cnf)"},
      {"no role", [](auto& r, auto&) { r.Hosts[1].Nodes[0].Role = Role::Unspecified; },
       "please specify a role for the requested node h2:3307"},
      {"no_start leaf", [](auto& r, auto&) { r.Hosts[1].Nodes[0].NoStart = true; },
       "setting the role Leaf for the requested node h2:3307 is not possible with 'no-start: true'"},
      {"no_start with a password",
       [](auto& r, auto&) {
         // The password refused here is the default one from MakeNode. The role has to become
         // Unknown first, because a leaf with NoStart is already refused for its role, as the row
         // above shows.
         r.Hosts[1].Nodes[0].NoStart = true;
         r.Hosts[1].Nodes[0].Role = Role::Unknown;
       },
       "setting a password for the requested node h2:3307 is not possible with 'no-start: true'"},
      {"no_start with a root password passes",
       [](auto& r, auto&) {
         // A root password, even an empty one, does not conflict with NoStart, whereas a password
         // on the node itself does. Role Unknown is accepted here, unlike Unspecified, which
         // counts as no role given.
         r.Hosts[1].Nodes[0] = MakeNode(Role::Unknown, 3307, std::nullopt);
         r.Hosts[1].Nodes[0].NoStart = true;
         r.RootPassword = "";
       },
       ""},
      {"no password anywhere", [](auto& r, auto&) { r.Hosts[1].Nodes[0].Config.Password.reset(); },
       "please specify a password for the requested node h2:3307 or specify a common root password"},
      {"existing leaves without a master",
       [](auto&, auto& e) { e.Hosts = {MakeHost("old", {MakeNode(Role::Leaf, 3306)})}; },
       "the cluster contains Leaf/Aggregator nodes without a Master node, the cluster is in an "
       "inconsistent state"},
      {"existing leaves without a master, with a registration",
       [](auto& r, auto& e) {
         // The same existing cluster fails in the previous row although the request brings a
         // master on h1. Asking to register a node on h2 is what lifts the refusal.
         e.Hosts = {MakeHost("old", {MakeNode(Role::Leaf, 3306)})};
         Node n{.Register = true};
         n.Config.ConfigPath = "/c.cnf";
         r.Hosts[1].Nodes[0] = n;
       },
       ""},
  };
  for (const auto& c : cases) {
    // Built anew for each row so that one row's changes cannot reach the next. Both nodes carry a
    // password, so no root password is needed.
    ClusterConfig req =
        Request({MakeHost("h1", {MakeNode(Role::Master, 3306)}), MakeHost("h2", {MakeNode(Role::Leaf, 3307)})});
    ClusterConfig existing;
    c.setup(req, existing);
    auto err = PreCheckCluster(req, existing);
    if (std::string(c.message).empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // An unexpected pass ends the whole test here, since ASSERT returns from the function; a
      // wrong message below is recorded and the remaining rows still run.
      ASSERT_TRUE(err) << c.name;
      EXPECT_THAT(err.Message(), HasSubstr(c.message)) << c.name;
    }
  }
}

// The table above compares text only. This makes sure the error can also be recognised by its type
// through As, even when no reason was given.
TEST(PreCheckCluster, CleanStateFailuresCarryTheirType) {
  ClusterConfig req = Request({MakeHost("h1", {MakeNode(Role::Master, 3306)})});
  req.AssertCleanState = true;
  ClusterConfig existing = Request({MakeHost("old", {})});
  auto err = PreCheckCluster(req, existing);
  ASSERT_NE(err.As<setup_cluster::AssertCleanStateFailedError>(), nullptr);
}

// The rule works in one direction: if an existing node has the mode on, a requested node must have
// it on too. Turning it on in the request while the existing node has it off passes, as "off" with
// "1" does.
TEST(SslFipsMode, OnSomewhereMeansOnEverywhereRequested) {
  struct Case {
    const char* existing;
    const char* requested;
    bool ok;
  };
  // The rows also fix how values are read: "on", "TRUE", "1", "yes" and "On" count as enabled
  // whatever their letter case, while an empty value, "off" and "0" count as disabled. So "1" with
  // "yes" passes and "TRUE" with "off" fails.
  const Case cases[] = {
      {"", "", true},      {"on", "", false},    {"TRUE", "off", false}, {"1", "yes", true},
      {"", "On", true},    {"0", "0", true},     {"off", "1", true},
  };
  for (const auto& c : cases) {
    ClusterConfig existing = Request({MakeHost("old", {MakeNode(Role::Master, 3306)})});
    existing.Hosts[0].Nodes[0].Config.SslFipsMode = c.existing;
    ClusterConfig req = Request({MakeHost("h1", {MakeNode(Role::Leaf, 3307)})});
    req.Hosts[0].Nodes[0].Config.SslFipsMode = c.requested;
    auto err = checkSslFipsMode(existing, req);
    // An error is true when set, so its negation is compared with the wanted success.
    EXPECT_EQ(!err, c.ok) << c.existing << " / " << c.requested << ": " << err.Message();
    if (err) {
      EXPECT_EQ(err.Message(),
                "ssl_fips_mode mode must be set on all nodes or it will be ignored. FIPS mode is enabled "
                "on the node old:3306, but is disabled on the node h1:3307");
    }
  }
}

TEST(Validators, AcceptOnlyTheirValues) {
  EXPECT_FALSE(validateSecureFilePriv("/var/lib/files"));
  EXPECT_EQ(validateSecureFilePriv("var/lib/files").Message(), "\"var/lib/files\" is not an absolute path");
  // An empty value is refused like a relative path and does not mean that the variable is unset.
  EXPECT_EQ(validateSecureFilePriv("").Message(), "\"\" is not an absolute path");
  EXPECT_FALSE(validateLeafFailoverFanout("paired"));
  EXPECT_FALSE(validateLeafFailoverFanout("load_balanced"));
  EXPECT_TRUE(validateLeafFailoverFanout("Paired"));
  // The separator must be an underscore; the hyphenated spelling is refused and repeated in the
  // message.
  EXPECT_EQ(validateLeafFailoverFanout("load-balanced").Message(),
            "load-balanced is an unsupported value. Either 'paired' or 'load_balanced' is allowed.");
}

TEST(DuplicateNodeRequests, PortsPerHostAndOneMaster) {
  // Both nodes are leaves, so the rule about a single master cannot be what fires.
  auto err = checkForDuplicateNodeRequests(
      Request({MakeHost("h1", {MakeNode(Role::Leaf, 3306), MakeNode(Role::Leaf, 3306)})}));
  EXPECT_EQ(err.Message(),
            "duplicate node requests found on the same host and port (h1:3306): make sure the ports for "
            "all nodes are unique on a host");
  // The two masters sit on different hosts, so their shared port 3306 is no duplicate and the
  // master count is what fails.
  err = checkForDuplicateNodeRequests(
      Request({MakeHost("h1", {MakeNode(Role::Master, 3306)}), MakeHost("h2", {MakeNode(Role::Master, 3306)})}));
  EXPECT_EQ(err.Message(), "request for multiple MA found, a cluster can contain only one MA");
  EXPECT_FALSE(checkForDuplicateNodeRequests(
      Request({MakeHost("h1", {MakeNode(Role::Master, 3306)}), MakeHost("h2", {MakeNode(Role::Leaf, 3306)})})));
}

// The check sees the existing cluster only. Three things must hold for a refusal to show here:
// there are sync variables, the fanout among them is load_balanced, and there is exactly one host.
TEST(SingleExistingHost, LoadBalancedOneHostClusterDoesNotGrow) {
  ClusterConfig existing = Request({MakeHost("h1", {MakeNode(Role::Master, 3306)})});
  EXPECT_FALSE(checkAddingToSingleExistingHost(existing));
  existing.SyncVariables = cluster_config::VarMap{{"leaf_failover_fanout", "load_balanced"}};
  EXPECT_THAT(checkAddingToSingleExistingHost(existing).Message(),
              HasSubstr("setup canceled: incremental setup is restricted"));
  // A second host lifts the restriction even though it has no nodes, because hosts are counted and
  // not nodes.
  existing.Hosts.push_back(MakeHost("h2", {}));
  EXPECT_FALSE(checkAddingToSingleExistingHost(existing));
}

// The same two clusters are changed step by step, so conditions pile up and each expectation shows
// which one takes precedence: a request by the user first, then high availability, then sync
// variables.
TEST(CleanStateDecision, FirstMatchWins) {
  ClusterConfig existing;
  ClusterConfig r;
  EXPECT_EQ(GetAssertCleanStateAndReason(r, existing), std::make_pair(false, std::string()));
  // An empty map that is present is enough to need a clean state; only an absent one asks for
  // nothing.
  r.SyncVariables = cluster_config::VarMap{};
  EXPECT_THAT(GetAssertCleanStateAndReason(r, existing).second, HasSubstr("Sync variables may only"));
  r.HighAvailability = true;
  EXPECT_THAT(GetAssertCleanStateAndReason(r, existing).second, HasSubstr("High availability may only"));
  // With high availability already on in the existing cluster, the request no longer changes it,
  // so the decision falls back to the sync variables, which are still set.
  existing.HighAvailability = true;
  EXPECT_THAT(GetAssertCleanStateAndReason(r, existing).second, HasSubstr("Sync variables may only"));
  r.AssertCleanState = true;
  EXPECT_EQ(GetAssertCleanStateAndReason(r, existing).second, "AssertCleanState was requested by user");
  // A reason supplied with the request replaces the default text about the user.
  r.AssertCleanStateReason = "cluster-in-a-box can only be used with a clean cluster state";
  EXPECT_EQ(GetAssertCleanStateAndReason(r, existing),
            std::make_pair(true, std::string("cluster-in-a-box can only be used with a clean cluster state")));
}

// No hosts, or a host without nodes, gives true because no node lacks a password. An empty
// password counts as set, and one node without any makes the answer false.
TEST(Passwords, EveryNodeNeedsItsOwn) {
  EXPECT_TRUE(AllPasswordsAreSet({}));
  EXPECT_TRUE(AllPasswordsAreSet({MakeHost("h", {})}));
  EXPECT_TRUE(AllPasswordsAreSet({MakeHost("h", {MakeNode(Role::Leaf, 1, "")})}));
  EXPECT_FALSE(AllPasswordsAreSet({MakeHost("h", {MakeNode(Role::Leaf, 1), MakeNode(Role::Leaf, 2, std::nullopt)})}));
}

// The root password a request without one takes: DRAVIK_PASSWORD, else the
// prompt's answer (an empty answer is the empty password), else none.
TEST(Passwords, TheRootPasswordFromTheVariableOrThePrompt) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    bool interactive;
    bool typed;  // the answer is read from the manager's input, as typed
    std::string input;
    std::optional<std::string> root;  // the request's, and the wanted result
    bool node_without_password;
    std::optional<std::string> want;
  };
  // The rows trace the order of sources. With "given" in the request, or with a password on each
  // node, the variable "fromenv" is left unused. Otherwise the variable is taken, then the prompt,
  // whose answer "s3cret" comes back without its line feed. With neither, the request stays
  // without a root password, which differs from an empty one.
  const Case cases[] = {
      {"an answer", std::nullopt, true, true, "s3cret\n", std::nullopt, true, "s3cret"},
      {"an empty answer", std::nullopt, true, true, "\n", std::nullopt, true, ""},
      // Standard input that is no terminal answers the prompt empty at once.
      {"no terminal to read", std::nullopt, true, false, "ignored\n", std::nullopt, true, ""},
      {"an empty variable", "", true, false, "ignored\n", std::nullopt, true, ""},
      {"a variable", "fromenv", false, false, "", std::nullopt, true, "fromenv"},
      {"no way to ask", std::nullopt, false, false, "ignored\n", std::nullopt, true, std::nullopt},
      {"every node has its own", "fromenv", true, false, "x\n", std::nullopt, false, std::nullopt},
      {"the request has one", "fromenv", true, false, "x\n", "given", true, "given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment belongs to the whole process, so a row without a value must clear the
    // variable, or it would see the one left by an earlier row.
    if (c.variable) {
      ::setenv("DRAVIK_PASSWORD", c.variable->c_str(), 1);
    } else {
      ::unsetenv("DRAVIK_PASSWORD");
    }
    base::io::testing::Streams streams(c.input);
    streams.io->SetInteractive(c.interactive);
    streams.io->SetPasswordFromInput(c.typed);
    // The master always has its own password and only the leaf varies, so a single node without
    // one is enough to make the request need a root password.
    ClusterConfig r = Request(
        {MakeHost("h", {MakeNode(Role::Master, 3306), MakeNode(Role::Leaf, 3307,
                                                               c.node_without_password ? std::nullopt
                                                                                       : std::optional<std::string>("pw"))})});
    r.RootPassword = c.root;
    CompleteRootPassword(*streams.io, r);
    EXPECT_EQ(r.RootPassword, c.want);
  }
  ::unsetenv("DRAVIK_PASSWORD");
}

// Absent variables give no updates at all. A variable that is given yields one update marked both
// global and for all nodes.
TEST(SyncVariableArgs, OneGlobalUpdatePerVariable) {
  EXPECT_TRUE(GetSetSyncVarsArgs(std::nullopt).empty());
  auto args = GetSetSyncVarsArgs(cluster_config::VarMap{{"cluster_name", "c"}});
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0].Key, "cluster_name");
  EXPECT_EQ(args[0].Value, "c");
  EXPECT_TRUE(args[0].Global);
  EXPECT_TRUE(args[0].All);
}

TEST(SyncVariableComparison, NamesOutsideTheAllowedSetNeverReachTheMaster) {
  // No environment is touched: a name that may not be set counts as changed
  // at once (the environment has no snapshot to find a master with).
  model::env::Env env;
  // False stands for "changed". Names must be checked against the allowed set before a master is
  // looked for, because this environment could not provide one.
  EXPECT_FALSE(AreTheSameAsExistingSyncVariables(base::core::Context::Background(), env,
                                                 cluster_config::VarMap{{"x' OR '1'='1", "a"}}));
}

// Answers from fixed names without touching the network: "lo" is a loopback address, "bad" fails
// to resolve, and other names get an ordinary private address.
class FakeResolver final : public base::proc::Resolver {
 public:
  base::core::Result<std::vector<std::string>> LookupHost(const base::core::ContextPtr&,
                                                          const std::string& host) override {
    if (host == "lo") return std::vector<std::string>{"127.0.1.1"};
    if (host == "bad") return base::core::MakeError("no such host");
    return std::vector<std::string>{"10.0.0.1"};
  }
};

TEST(LoopbackAddress, OnlyASingleLocalhostMayResolveToLoopback) {
  FakeResolver r;
  auto ctx = base::core::Context::Background();
  Host lo = MakeHost("lo", {});
  lo.Localhost = true;
  EXPECT_FALSE(checkForLoopbackAddress(ctx, {lo}, r));
  // The host accepted alone above is refused once a second one is requested, since the other host
  // could not reach it under that name.
  EXPECT_EQ(checkForLoopbackAddress(ctx, {lo, MakeHost("db", {})}, r).Message(),
            "lo is a loopback address to localhost. Host names must be addressable from other hosts");
  EXPECT_FALSE(checkForLoopbackAddress(ctx, {MakeHost("db", {}), MakeHost("db2", {})}, r));
  // A single host not marked as localhost is still resolved, so a failed lookup comes back as an
  // error.
  EXPECT_THAT(checkForLoopbackAddress(ctx, {MakeHost("bad", {})}, r).Message(), HasSubstr("no such host"));
}

// High availability keeps its default of true, so callers must pass an even number of leaves
// unless they change that or choose load balancing. The setters are checked with EXPECT because
// ASSERT cannot be used in a function that returns a value.
Options FlagOptions(std::string master, std::vector<std::string> leaves) {
  Options o;
  o.MasterHost = std::move(master);
  o.LeafHosts = std::move(leaves);
  EXPECT_FALSE(o.Password.Set("pw"));
  EXPECT_FALSE(o.DravikPort.Set("3306"));
  return o;
}

TEST(ClusterConfigFromOptions, OneNodePerHost) {
  model::env::Env env;
  env.Fs = base::fs::NewMemFs();
  // One string carries user, host and SSH port, here admin, db1 and 2222. Two leaves satisfy the
  // even count needed for high availability.
  Options o = FlagOptions("admin@db1:2222", {"db2", "db3"});
  o.AggHosts = {"agg"};
  ASSERT_FALSE(o.IdentityFile.Set("/id"));
  ASSERT_FALSE(o.DataDir.Set("/data"));
  o.SslFipsMode = "on";
  auto c = ClusterConfigFromOptions(env, o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->RootPassword, std::optional<std::string>("pw"));
  // Neither a version nor a package file was given, so the default version applies.
  EXPECT_EQ(c->DravikServerVersion, "production:latest");
  // The map is present though empty, a difference that matters to GetAssertCleanStateAndReason.
  ASSERT_TRUE(c->SyncVariables.has_value());
  EXPECT_TRUE(c->SyncVariables->empty());
  EXPECT_TRUE(c->AssertCleanState);
  EXPECT_EQ(c->AssertCleanStateReason, kFlagsCleanStateReason);
  // One master, one aggregator and two leaves, in that order, so index 1 is the aggregator and
  // index 3 the second leaf, db3.
  ASSERT_EQ(c->Hosts.size(), 4u);
  const Host& m = c->Hosts[0];
  EXPECT_EQ(m.Hostname, "db1");
  EXPECT_EQ(m.SSH, (cluster_config::SSH{"admin", "db1", 2222, "/id"}));
  EXPECT_EQ(m.Nodes[0].Role, Role::Master);
  EXPECT_EQ(m.Nodes[0].Config.Port, 3306);
  EXPECT_EQ(m.Nodes[0].Config.DataDir, "/data");
  EXPECT_EQ(m.Nodes[0].Config.SslFipsMode, "on");
  // The password flag becomes the root password of the cluster and is not copied to the nodes.
  EXPECT_FALSE(m.Nodes[0].Config.Password.has_value());
  EXPECT_EQ(c->Hosts[1].Nodes[0].Role, Role::Aggregator);
  // Without a user or port in the address these stay empty and 0, but the identity file is applied
  // to this host as well.
  EXPECT_EQ(c->Hosts[3].SSH, (cluster_config::SSH{"", "db3", 0, "/id"}));

  // The same options are reused with more flags set. A package file leaves the version empty even
  // though "8.1" is given, which avoids the pair that PreCheckCluster refuses, and load balancing
  // adds the fanout variable.
  o.LoadBalanced = true;
  ASSERT_FALSE(o.FilePath.Set("/p.deb"));
  ASSERT_FALSE(o.Version.Set("8.1"));
  c = ClusterConfigFromOptions(env, o);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->DravikServerVersion, "");
  EXPECT_EQ(c->SyncVariables->at("leaf_failover_fanout"), "load_balanced");
}

TEST(ClusterConfigFromOptions, RefusesBadHostLists) {
  model::env::Env env;
  env.Fs = base::fs::NewMemFs();
  struct Case {
    Options o;
    const char* message;
  };
  Options odd = FlagOptions("m", {"a", "b", "c"});
  Options single = FlagOptions("m", {"a"});
  // Three leaves again, but load balancing lifts the need for an even number.
  Options odd_balanced = FlagOptions("m", {"a", "b", "c"});
  odd_balanced.LoadBalanced = true;
  // Two leaves keep the count even, so the port is what fails: 70000 is above 65535, the highest
  // port there is.
  Options port = FlagOptions("m", {"db1:70000", "b"});
  // Duplicates are found by host name alone: "db1" and "admin@db1:22" are the same host despite
  // the user and port.
  Options dup = FlagOptions("db1", {"admin@db1:22", "b"});
  Options no_ha = FlagOptions("m", {"a"});
  no_ha.HighAvailability = false;
  const std::pair<Options*, const char*> cases[] = {
      {&odd, "an even number of leaf nodes is required to enable high availability (this cluster has 3 leaf nodes)"},
      {&single, "an even number of leaf nodes is required to enable high availability (this cluster has 1 leaf node)"},
      {&odd_balanced, ""},
      {&no_ha, ""},
      {&port, "invalid host db1:70000. Each host should be of the form [user@]{hostname}[:SSH port]: invalid "
              "ssh address: ssh port invalid"},
      {&dup, "duplicate host \"db1\" found (consider using --cluster-file flag so as to register multiple "
             "nodes on the same host)"},
  };
  for (const auto& [o, message] : cases) {
    auto c = ClusterConfigFromOptions(env, *o);
    if (std::string(message).empty()) {
      EXPECT_TRUE(c.ok()) << c.error().Message();
    } else {
      ASSERT_FALSE(c.ok()) << message;
      // Compares the whole message, where the pre-check table looks for a part of it.
      EXPECT_EQ(c.error().Message(), message);
    }
  }
}

TEST(ClusterConfigFromOptions, ReadsTheHostsFile) {
  model::env::Env env;
  env.Fs = base::fs::NewMemFs();
  // The master is listed twice and is expected once in the result. The two leaves satisfy the even
  // count.
  ASSERT_FALSE(base::fs::WriteFile(*env.Fs, "/hosts.ini", "[master]\nm\nm\n[leaves]\nl1\nl2\n", 0644));
  // No hosts are given by flag, so the names found below can only come from the file.
  Options o = FlagOptions("", {});
  ASSERT_FALSE(o.HostsFile.Set("/hosts.ini"));
  auto c = ClusterConfigFromOptions(env, o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::vector<std::string> names;
  for (const auto& h : c->Hosts) names.push_back(h.Hostname);
  EXPECT_THAT(names, ElementsAre("m", "l1", "l2"));

  ASSERT_FALSE(o.HostsFile.Set("/missing.ini"));
  EXPECT_FALSE(ClusterConfigFromOptions(env, o).ok());

  // A hosts file that never ends is read up to the bound of such a file.
  env.Fs = base::fs::NewOsFs();
  // The device exists only on the real filesystem, hence the switch just before. It yields zeros
  // without end, so the call returns only because the reader stops at its size limit.
  ASSERT_FALSE(o.HostsFile.Set("/dev/zero"));
  auto endless = ClusterConfigFromOptions(env, o);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().Message(), "/dev/zero is larger than 16 MiB, more than such a file may hold");
}

}  // namespace
}  // namespace traskel::ops::setup_cluster
