// The cluster checks over scripted dravikctl programs and a snapshot of fake
// listings.
#include "ops/cluster_checks/cluster_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/io/io_testing.h"
#include "base/proc/fake_commander_testing.h"
#include "db/dravikctl/client/client.h"
#include "model/cluster/discovery.h"

namespace traskel::ops::cluster_checks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Record = db::dravikctl::outputv1::Node;

// Only the four fields the checks' tests vary are set; the rest keep the record's defaults. An
// empty node_id stands for a node listed without a number.
Record N(std::string id, std::string node_id, db::dravik::Role role, std::string version = "8.1.30") {
  Record r;
  r.DravikID = std::move(id);
  r.NodeID = std::move(node_id);
  r.Role = role;
  r.Version = std::move(version);
  return r;
}

// Hosts whose dravikctl answers api-version, show-aggregators and show-leaves
// from a script, and whose listings feed the snapshot.
class FakeCluster {
 public:
  struct HostScript {
    // The default is above each minimum used in these tests, so a host fails the version gate only
    // where its script sets a lower number.
    uint64_t api = 18;
    std::vector<Record> nodes;
    // Both texts are pasted unchanged into the replies, so they must be valid JSON arrays.
    std::string aggregators = "[]";  // JSON lists of the master's view
    std::string leaves = "[]";
    bool list_fails = false;
  };

  // Registration order is kept in env.Hosts, and the name doubles as the key under which the
  // callbacks find the script again.
  void Add(const std::string& name, HostScript script) {
    env.Hosts.push_back(fleet::system::NewRemoteHost(name, "", "", "", "", fleet::system::Credentials{.Host = name}));
    scripts[name] = std::move(script);
  }

  // Call it after the last Add, since the snapshot is built from env.Hosts as they stand here. The
  // callbacks capture `this`, so the FakeCluster must stay in place and outlive any use of the
  // returned environment.
  ClusterEnv& Env() {
    snapshot = std::make_unique<model::cluster::SessionSnapshot>(
        streams.io.get(),
        [this](const base::core::ContextPtr&,
               const fleet::system::HostPtr& host) -> base::core::Result<std::vector<Record>> {
          // The lock covers the lookups as well as the push, because operator[] on the map inserts
          // an entry when the name is missing.
          std::lock_guard lock(mu);
          listings.push_back(host->Hostname());
          if (scripts[host->Hostname()].list_fails) return base::core::Errorf("unreachable");
          return scripts[host->Hostname()].nodes;
        },
        env.Hosts, 4);
    env.Snapshot = snapshot.get();
    env.ConnectPrivilegeClient = [this](
                                     const base::core::ContextPtr&, const fleet::system::HostPtr& host,
                                     int level) -> base::core::Result<std::shared_ptr<db::dravikctl::client::Client>> {
      // Kept so that a test can check which privilege level the connections asked for.
      levels.push_back(level);
      const HostScript& s = scripts[host->Hostname()];
      // Capturing `s` by value copies the whole script, so the fake's answers do not depend on the
      // map entry afterwards.
      base::proc::FakeCommander fake([s](const base::proc::FakeCall& call) {
        // The subcommand is taken from the end of the command line, so options placed before it do
        // not matter.
        const std::string& sub = call.args.back();
        // Doubled braces are fmt's escape for literal ones: an api of 18 prints {"version": 18}.
        if (sub == "api-version") return base::proc::FakeReply{.out = fmt::format("{{\"version\": {}}}", s.api)};
        if (sub == "show-aggregators") return base::proc::FakeReply{.out = "{\"aggregators\": " + s.aggregators + "}"};
        if (sub == "show-leaves") return base::proc::FakeReply{.out = "{\"leaves\": " + s.leaves + "}"};
        // An unscripted subcommand exits with 1, so it surfaces as a failed command instead of an
        // empty answer.
        return base::proc::FakeReply{.code = 1};
      });
      return std::make_shared<db::dravikctl::client::Client>(
          fake.Get(), db::dravikctl::client::Config{.BinaryPath = "dravikctl", .Io = streams.io.get()});
    };
    return env;
  }

  // Declared before `snapshot`, which is built with its io pointer, so it is destroyed after it.
  base::io::testing::Streams streams;
  ClusterEnv env;
  std::unique_ptr<model::cluster::SessionSnapshot> snapshot;
  std::map<std::string, HostScript> scripts;
  std::mutex mu;
  // Host names in the order they were listed; an empty vector proves that no listing ran.
  std::vector<std::string> listings;
  std::vector<int> levels;
};

const base::core::ContextPtr kCtx = base::core::Context::Background();

TEST(CheckMAClusterView, HiddenNodesAsSortedOutline) {
  FakeCluster cluster;
  cluster.Add("a", {.nodes = {N("agg-a", "", db::dravik::Role::Aggregator)}});
  // The listings supply node numbers 1 and 3 while the master's view names 1 to 4, which leaves 2
  // and 4 as the two hidden nodes.
  cluster.Add("m", {.nodes = {N("master", "1", db::dravik::Role::Master), N("leaf-m", "3", db::dravik::Role::Leaf)},
                    .aggregators = R"([{"host": "a", "port": "3307", "nodeID": "2"},
                                       {"host": "m", "port": "3306", "nodeID": "1"}])",
                    .leaves = R"([{"host": "b", "port": "3308", "nodeID": "4"},
                                  {"host": "m", "port": "3309", "nodeID": "3"}])"});
  // The aggregator on a is listed without a node number: it counts as hidden
  // although its host is registered.
  base::core::Error err = CheckMAClusterView(kCtx, cluster.Env());
  EXPECT_EQ(err.Message(),
            "Discovered 2 Quarnel DB nodes in the cluster which do not appear in 'plenk-admin list-nodes'.\n"
            "Make sure all nodes in the cluster are visible and online.\n"
            "The following nodes need to be added to the traskel:\n"
            "  · a:3307 [Aggregator]\n"
            "  · b:3308 [Leaf]");
  EXPECT_THAT(cluster.levels, ::testing::Each(1));
}

TEST(CheckMAClusterView, AgreeingViewsAndTheAPIGate) {
  FakeCluster cluster;
  cluster.Add("a", {.api = 9, .nodes = {N("agg", "2", db::dravik::Role::Aggregator)}});
  // Node 1 is listed but absent from the scripted view and raises nothing: only nodes the master
  // sees and the listings lack are reported.
  cluster.Add("m", {.api = 9,
                    .nodes = {N("master", "1", db::dravik::Role::Master)},
                    .aggregators = R"([{"host": "a", "port": "3306", "nodeID": "2"}])"});
  base::core::Error agree = CheckMAClusterView(kCtx, cluster.Env());
  EXPECT_FALSE(agree) << agree.Message();

  FakeCluster old;
  old.Add("a", {.api = 9});
  // One host at 8 is enough to fail, while 9 on both hosts passed above, which pins the required
  // version at 9.
  old.Add("m", {.api = 8, .nodes = {N("master", "1", db::dravik::Role::Master)}});
  EXPECT_TRUE(CheckMAClusterView(kCtx, old.Env()).Is(db::dravikctl::client::ErrDravikctlAPIVersionNotSupported));
  // The version gate has to come before the listings, so a refused cluster is never listed.
  EXPECT_THAT(old.listings, IsEmpty());
}

TEST(CheckMAClusterView, ListingFailureFailsTheCheck) {
  FakeCluster cluster;
  cluster.Add("m", {.nodes = {N("master", "1", db::dravik::Role::Master)}});
  // The good listing from m does not rescue the check; one unreachable host fails it, and the
  // error names that host.
  cluster.Add("x", {.list_fails = true});
  EXPECT_EQ(CheckMAClusterView(kCtx, cluster.Env()).Message(),
            "failed to list nodes on host x: unreachable");
}

TEST(RequireMinDravikctlAPIVersion, FirstHostBelowFails) {
  FakeCluster cluster;
  cluster.Add("a", {.api = 10});
  cluster.Add("b", {.api = 7});
  ClusterEnv& env = cluster.Env();
  EXPECT_FALSE(RequireMinDravikctlAPIVersion(kCtx, env, 7));  // equal passes
  EXPECT_TRUE(
      RequireMinDravikctlAPIVersion(kCtx, env, 8).Is(db::dravikctl::client::ErrDravikctlAPIVersionNotSupported));

  // With a minimum of 1 both scripted versions would pass, so the error can only come from
  // connecting. It names a, the first host registered, and arrives unwrapped.
  env.ConnectPrivilegeClient = [](const base::core::ContextPtr&, const fleet::system::HostPtr& host,
                                  int) -> base::core::Result<std::shared_ptr<db::dravikctl::client::Client>> {
    return base::core::Errorf("failed to connect to host {}", host->Hostname());
  };
  EXPECT_EQ(RequireMinDravikctlAPIVersion(kCtx, env, 1).Message(), "failed to connect to host a");
}

TEST(RequireMinNodeDravikVersion, ByNodeVersions) {
  // An empty `error` means the call must succeed and return `want`; otherwise it must fail with a
  // message containing `error`, and `want` is not looked at.
  struct Case {
    std::string name;
    std::vector<std::string> versions;
    bool list_fails;
    bool want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"all at the minimum", {"7.1.0", "7.1.0"}, false, true, ""},
      {"above", {"7.1.0", "8.0.0"}, false, true, ""},
      {"one below", {"7.1.0", "7.0.9"}, false, false, ""},
      {"pre-release below its release", {"7.1.0-rc1"}, false, false, ""},
      {"listing fails", {"7.1.0"}, true, false, ""},
      {"empty version", {""}, false, false, "invalid semantic version"},
      {"malformed version", {"7.1"}, false, false, "invalid semantic version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCluster cluster;
    std::vector<Record> nodes;
    for (size_t i = 0; i < c.versions.size(); ++i) {
      nodes.push_back(N("n" + std::to_string(i), std::to_string(i), db::dravik::Role::Leaf, c.versions[i]));
    }
    cluster.Add("a", {.nodes = nodes});
    // The second host is there only to fail. Host a alone would meet the minimum, yet the expected
    // result is a plain false, not an error.
    if (c.list_fails) cluster.Add("b", {.list_fails = true});
    auto got = RequireMinNodeDravikVersion(kCtx, cluster.Env(), base::text::SemVer{.major = 7, .minor = 1});
    if (c.error.empty()) {
      // ASSERT stops the test here on failure, because *got may be read only when a value is
      // present.
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace traskel::ops::cluster_checks
