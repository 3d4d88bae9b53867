/*
 * Checks how a cluster description is read, written and compared. YAML text is turned into a
 * ClusterConfig and back, JSON text is read under looser key rules, and an INI hosts file is split
 * into its master, aggregator and leaf entries. Readers hand back a result that holds either the
 * value or an error, and the tests compare error messages as well as values, so those texts are
 * part of the contract. The comparison helpers and the natural key order are tried on hand-built
 * values. The tests share no state and can run in any order.
 */
#include "ops/cluster_config/cluster_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace traskel::ops::cluster_config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The roles are spelled LEAF and master, so reading a role from YAML must not depend on case. The
// third node names no role at all and still has to read, with its register flag set.
TEST(ClusterFileReading, DecodesEveryRecord) {
  auto c = UnmarshalClusterConfigYAML(R"(high_availability: true
optimize_config:
  memory_percentage: 70
  no_numa: true
dravik_server_version: "8.1"
package_type: DEB
root_password: ""
hosts:
- hostname: db1
  tar_install_dir: /opt/t
  ssh: {user: admin, port: 2222, private_key: /k}
  nodes:
  - role: LEAF
    availability_group: 2
    config:
      port: 3307
      password: ""
      datadir: /d
    variables: {maximum_memory: "1000"}
  - role: master
    config: {port: 3306}
  - register: true
    config: {configpath: /c.cnf}
sync_variables:
  leaf_failover_fanout: paired
)");
  // Stops the test on failure, because the lines below dereference the result; the message says
  // why the text was refused.
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(c->HighAvailability);
  ASSERT_TRUE(c->OptimizeOptions.has_value());
  EXPECT_EQ(c->OptimizeOptions->MemoryPercent, 70);
  EXPECT_EQ(c->ForcePackageType, "DEB");
  // Present but empty is a value of its own: `root_password: ""` must give an optional that holds
  // an empty string, not an unset one.
  EXPECT_EQ(c->RootPassword, std::optional<std::string>(""));
  ASSERT_EQ(c->Hosts.size(), 1u);
  const Host& h = c->Hosts[0];
  EXPECT_EQ(h.SSH.User, "admin");
  EXPECT_EQ(h.SSH.Port, 2222);
  ASSERT_EQ(h.Nodes.size(), 3u);
  EXPECT_EQ(h.Nodes[0].Role, db::dravik::Role::Leaf);
  EXPECT_EQ(h.Nodes[0].AvailabilityGroup, 2);
  EXPECT_EQ(h.Nodes[0].Config.Password, std::optional<std::string>(""));
  EXPECT_EQ(h.Nodes[0].Variables->at("maximum_memory"), "1000");
  EXPECT_EQ(h.Nodes[1].Role, db::dravik::Role::Master);
  // The second node's config has no password key, so its optional stays unset, unlike the first
  // node's, which holds an empty string.
  EXPECT_FALSE(h.Nodes[1].Config.Password.has_value());
  EXPECT_FALSE(h.Nodes[1].Variables.has_value());
  EXPECT_TRUE(h.Nodes[2].Register);
  EXPECT_EQ(c->SyncVariables->at("leaf_failover_fanout"), "paired");
}

TEST(ClusterFileReading, RefusesWhatTheRecordsDoNotHold) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* message;
  };
  // The same block goes by optimize_config in YAML and optimize_options in JSON, so the JSON name
  // is an unknown field here. The role case also fixes that the name is reported in lower case:
  // Boss comes back as boss.
  const Case cases[] = {
      {"unknown key", "hosts:\n- hostname: a\n  colour: red\n",
       "line 3: field colour not found in type config.Host"},
      {"json-only key", "optimize_options: {no_numa: true}\n",
       "line 1: field optimize_options not found in type config.ClusterConfig"},
      {"repeated key", "optimize: true\noptimize: false\n", "line 2"},
      {"bad role", "hosts:\n- hostname: a\n  nodes:\n  - role: Boss\n",
       "line 4: boss must be a valid role: master, aggregator, leaf, unknown"},
      {"wrong type", "hosts:\n- hostname: a\n  nodes:\n  - config: {port: x}\n",
       "line 4: cannot unmarshal !!str `x` into int64"},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalClusterConfigYAML(c.yaml);
    ASSERT_FALSE(got.ok()) << c.name;
    // Matches a part of the message, so text around the expected words may change without breaking
    // the case.
    EXPECT_THAT(got.error().Message(), HasSubstr(c.message)) << c.name;
  }
}

TEST(ClusterFileReading, NoDocumentIsAnEmptyDescription) {
  // A comment alone forms no YAML document either, so both texts must succeed and equal a
  // default-constructed value.
  for (const char* empty : {"", "# nothing here\n"}) {
    auto c = UnmarshalClusterConfigYAML(empty);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, ClusterConfig{});
  }
}

TEST(ClusterFileWriting, LeavesOutEmptyValuesAndKeepsHosts) {
  // The hosts key is written even when the list is empty, so a default value does not become an
  // empty file.
  EXPECT_EQ(MarshalClusterConfigYAML(ClusterConfig{}), "hosts: []\n");

  ClusterConfig c;
  c.HighAvailability = true;
  Host local;
  local.Hostname = "127.0.0.1";
  local.Localhost = true;
  Node master;
  master.Role = db::dravik::Role::Master;
  master.Config.Port = 3306;
  Node bare;  // no role, nothing set: an empty mapping
  local.Nodes = {master, bare};
  Host remote;
  remote.Hostname = "db2";
  remote.SSH.Host = "10.0.0.2";
  Node leaf;
  leaf.Role = db::dravik::Role::Leaf;
  // A set but empty password is written as `password: ""`. Dropping it like other empty values
  // would read back as no password given.
  leaf.Config.Password = "";
  leaf.Variables = VarMap{};  // empty: left out
  remote.Nodes = {leaf};
  c.Hosts = {local, remote};
  // Keys come out in natural order. Plain byte order would give X, x10, x9, x_; here the
  // underscore goes before digits, and 9 goes before 10 because the runs compare as numbers.
  c.SyncVariables = VarMap{{"x10", "a"}, {"x9", "b"}, {"X", "c"}, {"x_", "d"}};
  EXPECT_EQ(MarshalClusterConfigYAML(c),
            "high_availability: true\n"
            "hosts:\n"
            "- hostname: 127.0.0.1\n"
            "  localhost: true\n"
            "  nodes:\n"
            "  - role: Master\n"
            "    config:\n"
            "      port: 3306\n"
            "  - {}\n"
            "- hostname: db2\n"
            "  ssh:\n"
            "    host: 10.0.0.2\n"
            "  nodes:\n"
            "  - role: Leaf\n"
            "    config:\n"
            "      password: \"\"\n"
            "sync_variables:\n"
            "  X: c\n"
            "  x_: d\n"
            "  x9: b\n"
            "  x10: a\n");
}

// Reads, writes and reads again, then compares the two structures rather than the texts. Whatever
// the empty optimize_config reads as must survive the trip, since only SyncVariables is adjusted
// before the comparison.
TEST(ClusterFileWriting, ReadsBackWhatItWrote) {
  auto c = UnmarshalClusterConfigYAML(R"(optimize: true
optimize_config: {}
root_password: secret
hosts:
- hostname: db1
  dravikctl_path: /bin/ctl
  ssh: {user: u, host: h, port: 22, private_key: /k}
  nodes:
  - role: aggregator
    no_start: true
    config: {port: 3306, ssl_fips_mode: "on", disable_auto_restart: true, bind_address: 0.0.0.0}
    variables: {secure_file_priv: /f}
assert_clean_state: true
allow_duplicate_host_fingerprints: true
sync_variables: {}
)");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto again = UnmarshalClusterConfigYAML(MarshalClusterConfigYAML(*c));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Without this reset the first value would still hold its empty map while the second has none,
  // and the two would differ.
  c->SyncVariables.reset();  // an empty map is not written
  EXPECT_EQ(*again, *c);
}

TEST(NaturalOrder, ComparesDigitRunsByValue) {
  // The values 2 and 02 are equal, so the order must settle that tie itself: std::sort keeps no
  // order among equal elements. The shorter run goes first, giving a2, a02, a10.
  std::vector<std::string> keys = {"b", "a10", "a2", "A", "a_", "a02", "a"};
  std::sort(keys.begin(), keys.end(), [](auto& x, auto& y) { return NaturalLess(x, y); });
  EXPECT_THAT(keys, ElementsAre("A", "a", "a_", "a2", "a02", "a10", "b"));
}

// JSON reading matches High_Availability and HOSTNAME whatever their case, takes syncvariables
// without an underscore, and passes over the key `unknown`, which the YAML reader would refuse.
TEST(ClusterJSONReading, MatchesKeysInAnyCaseAndRolesExactly) {
  auto c = UnmarshalClusterConfigJSON(R"({"High_Availability": true, "unknown": 1,
    "optimize_config": {"no_numa": true}, "optimize_options": {"memory_percentage": 5},
    "syncvariables": {"cluster_name": "c"}, "root_password": "",
    "hosts": [{"HOSTNAME": "db1", "ssh": {"port": 22},
               "nodes": [{"role": "Leaf", "config": {"password": "p", "port": 3307}}]}]})");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(c->HighAvailability);
  ASSERT_TRUE(c->OptimizeOptions.has_value());
  EXPECT_EQ(c->OptimizeOptions->MemoryPercent, 5);
  // The input sets no_numa under optimize_config, the YAML name. The flag stays false because that
  // key is ignored in JSON and only optimize_options fills the block.
  EXPECT_FALSE(c->OptimizeOptions->NoNuma);
  EXPECT_EQ(c->SyncVariables->at("cluster_name"), "c");
  EXPECT_EQ(c->RootPassword, std::optional<std::string>(""));
  ASSERT_EQ(c->Hosts.size(), 1u);
  EXPECT_EQ(c->Hosts[0].Hostname, "db1");
  EXPECT_EQ(c->Hosts[0].Nodes[0].Role, db::dravik::Role::Leaf);
  EXPECT_EQ(c->Hosts[0].Nodes[0].Config.Password, std::optional<std::string>("p"));

  // Role values are stricter than keys: "leaf" is refused here although the YAML reader takes it
  // in any case.
  auto lower = UnmarshalClusterConfigJSON(R"({"hosts": [{"nodes": [{"role": "leaf"}]}]})");
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(lower.error().Message(), "leaf does not belong to Role values");
  // A number is not taken as a role's position in the enum; the message repeats the value that was
  // found.
  auto number = UnmarshalClusterConfigJSON(R"({"hosts": [{"nodes": [{"role": 3}]}]})");
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().Message(), "Role should be a string, got 3");
}

TEST(Sameness, OnlyGivenWantedFieldsCount) {
  NodeArgs current{.AuditlogsDir = "/y", .ConfigPath = "/c", .DataDir = "/d",
                   .PlancacheDir = "/b", .Port = 3306};
  // Fields left unset in the wanted value are not compared, so an empty one matches even though
  // the current node has all of its directories filled in.
  EXPECT_TRUE(NodeArgs::SameConfig(NodeArgs{}, current));
  EXPECT_EQ(NodeArgs::GetDifference(NodeArgs{}, current), "");

  // A different plancache directory is listed by GetDifference but leaves SameConfig true, so
  // neither answer can be derived from the other.
  NodeArgs plancache{.PlancacheDir = "/a"};
  EXPECT_TRUE(NodeArgs::SameConfig(plancache, current));
  EXPECT_EQ(NodeArgs::GetDifference(plancache, current),
            "Plancache Dir: (Expected: /a, Current: /b)");

  // Several differences come one per line, with no newline after the last.
  NodeArgs two{.AuditlogsDir = "/x", .DataDir = "/e"};
  EXPECT_FALSE(NodeArgs::SameConfig(two, current));
  EXPECT_EQ(NodeArgs::GetDifference(two, current),
            "Autologs Dir: (Expected: /x, Current: /y)\nData Dir: (Expected: /e, Current: /d)");

  Host existing{.Hostname = "h", .TarInstallDir = "/opt/b", .TarInstallState = "/s1"};
  Host wanted{.Hostname = "other", .TarInstallDir = "/opt/a"};
  // The host name and the SSH port now differ too, yet only the tar directory shows up in the
  // difference below.
  wanted.SSH.Port = 99;
  EXPECT_FALSE(Host::SameConfig(wanted, existing));
  EXPECT_EQ(Host::GetDifference(wanted, existing),
            "Tar Install Dir: (Expected: /opt/a, Current: /opt/b)");
  wanted.TarInstallDir = "/opt/b";
  // An empty wanted state counts as not given, so the existing /s1 is no difference.
  wanted.TarInstallState = "";
  EXPECT_TRUE(Host::SameConfig(wanted, existing));
  EXPECT_EQ(Host::GetDifference(wanted, existing), "");
}

// The second admin@db1:2222 is dropped as a repeat once the comment is cut from the first;
// otherwise [master] would hold two hosts and the file would be refused.
TEST(HostsFile, ReadsTheThreeSections) {
  auto got = ParseHostsFile(
      "ignored-before-any-section\n"
      "[master]\n"
      "  admin@db1:2222   # the master\n"
      "admin@db1:2222\n"
      "[aggregators]\n"
      "; a comment\n"
      "\"agg1\"\n"
      "agg2 = with a value\n"
      "[other]\n"
      "x\n"
      "[leaves]\n"
      "leaf1\\\n"
      "-cont\n"
      "leaf2:3000\n"
      "[aggregators]\n"
      "agg3\n");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(got->Master, ElementsAre("admin@db1:2222"));
  // agg3 stands under a second [aggregators] header, which adds to the section instead of
  // replacing it.
  EXPECT_THAT(got->Aggregators, ElementsAre("agg1", "agg2", "agg3"));
  // A backslash at the end of a line joins it to the next with nothing in between, so the two
  // pieces make one host.
  EXPECT_THAT(got->Leaves, ElementsAre("leaf1-cont", "leaf2:3000"));

  auto no_aggs = ParseHostsFile("[master]\nm\n[leaves]\nl\n");
  ASSERT_TRUE(no_aggs.ok());
  EXPECT_TRUE(no_aggs->Aggregators.empty());
}

TEST(HostsFile, RefusesInTheOrderOfItsRules) {
  struct Case {
    const char* file;
    const char* message;
  };
  // The first text also lacks a [master] section, but the broken header is found while lines are
  // read, before any section is checked. [Master] fails because section names are case-sensitive,
  // and a bare [agg] is refused even with no host under it.
  const Case cases[] = {
      {"[master\nm\n", "unclosed section: [master"},
      // The line as it stands, trailing blanks included.
      {"  [master \t\nm\n", "unclosed section: [master \t"},
      {"[Master]\nm\n[leaves]\nl\n", "Missing section [master] in hosts file"},
      {"[master]\nm1\nm2\n[leaves]\nl\n", "Hosts file '[master]' section should have exactly one host"},
      {"[master]\n[leaves]\nl\n", "Hosts file '[master]' section should have exactly one host"},
      {"[master]\nm\n[aggs]\na\n[leaves]\nl\n", "Use '[aggregators]' to specify aggregator hosts"},
      {"[master]\nm\n[agg]\n[leaves]\nl\n", "Use '[aggregators]' to specify aggregator hosts"},
      {"[master]\nm\n[leaf]\nl\n[leaves]\nl\n", "Use '[leaves]' to specify leaf hosts"},
      {"[master]\nm\n", "Missing section [leaves] in hosts file"},
      {"[master]\nm\n[leaves]\n# none\n", "Hosts file '[leaves]' section should have at least one host"},
  };
  for (const auto& c : cases) {
    auto got = ParseHostsFile(c.file);
    ASSERT_FALSE(got.ok()) << c.file;
    EXPECT_EQ(got.error().Message(), c.message) << c.file;
  }
}

}  // namespace
}  // namespace traskel::ops::cluster_config
