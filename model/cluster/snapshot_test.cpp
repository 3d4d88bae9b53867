// The snapshot's discovery over fake hosts: scan orders and early stops, the
// session cache rules, failures, role maps and the node cache file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "base/proc/run_output.h"
#include "fleet/connection_manager/connection_manager.h"
#include "fleet/system/dravikctl_config.h"
#include "host/ssh/ssh_cmd.h"
#include "model/cluster/discovery.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Record = db::dravikctl::outputv1::Node;

Record N(std::string id, db::dravik::Role role = db::dravik::Role::Leaf, int64_t port = 3306) {
  Record r;
  r.DravikID = std::move(id);
  r.Role = role;
  r.Port = port;
  return r;
}

// Registered hosts by hostname ("adm" is the local host) whose listings are
// canned; every listing is recorded in the order the workers start them.
class FakeCluster {
 public:
  explicit FakeCluster(std::vector<std::string> hostnames) {
    for (const auto& name : hostnames) {
      if (name == "adm") {
        hosts.push_back(fleet::system::NewLocalHost(name, "", "", "", ""));
      } else {
        hosts.push_back(
            fleet::system::NewRemoteHost(name, "", "", "", "", fleet::system::Credentials{.Port = 22, .Host = name}));
      }
    }
  }

  ListHostFunc Lister() {
    return [this](const base::core::ContextPtr&,
                  const fleet::system::HostPtr& host) -> base::core::Result<std::vector<Record>> {
      std::lock_guard lock(mu);
      calls.push_back(host->Hostname());
      auto failure = failures.find(host->Hostname());
      if (failure != failures.end()) return base::core::Errorf("{}", failure->second);
      if (silent.contains(host->Hostname())) {
        return base::core::Make<host::ssh::HostStoppedAnswering>(base::core::MakeError("exit status 255"),
                                                                 host->Hostname());
      }
      return nodes[host->Hostname()];
    };
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void ResetCalls() {
    std::lock_guard lock(mu);
    calls.clear();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& h : hosts) names.push_back(h->Hostname());
    return names;
  }

  std::vector<fleet::system::HostPtr> hosts;
  std::map<std::string, std::vector<Record>> nodes;
  std::map<std::string, std::string> failures;
  // Hosts whose SSH connection has ended.
  std::set<std::string> silent;
  std::mutex mu;
  std::vector<std::string> calls;
};

class SnapshotTest : public ::testing::Test {
 protected:
  std::unique_ptr<SessionSnapshot> Load(FakeCluster& cluster, int parallelism = 1) {
    streams.io->SetVerbosity(1);
    return LoadSnapshotFromDiskWith(*fs, kPath, streams.io.get(), cluster.Lister(), cluster.hosts,
                                    parallelism);
  }
  void WriteCache(std::string_view text) { ASSERT_FALSE(base::fs::WriteFile(*fs, kPath, text, 0640)); }
  std::string ReadCache() {
    auto text = base::fs::ReadFile(*fs, kPath);
    EXPECT_TRUE(text.ok()) << text.error().Message();
    return text.value_or("");
  }

  static constexpr const char* kPath = "/traskel-cache.hcl";
  base::io::testing::Streams streams;
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewMemFs();
  base::core::ContextPtr ctx = base::core::Context::Background();
  base::fs::UserInfo user = base::fs::GetCurrentUserInfo();
};

std::vector<std::string> IDs(const std::vector<Node>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.DravikID);
  return ids;
}

// Which hosts each lookup lists, and in which order, with one worker: the
// local host first, the host the cache names for the prefix (ID lookups
// only), then by hostname; stopping at the first host with the answer.
TEST_F(SnapshotTest, ScanOrdersAndEarlyStops) {
  struct Case {
    std::string name;
    std::string cache;
    std::string lookup;  // an ID prefix, "master" or "all"
    std::vector<std::string> listed;
    std::string found;  // the node ID or the error text
  };
  const std::string hint_c =
      "version = 1\n\nmasterid = \"M1\"\nnode {\n  dravikid = \"L2\"\n  hostname = \"c\"\n}\n"
      "node {\n  dravikid = \"M1\"\n  hostname = \"d\"\n}\n";
  const std::vector<Case> cases = {
      {"id without hint", "", "L2", {"adm", "b", "c"}, "L2"},
      {"id with hint", hint_c, "L2", {"adm", "c"}, "L2"},
      {"id prefix hint", hint_c, "L", {"adm", "c"}, "L2"},
      {"id found locally", hint_c, "A0", {"adm"}, "A0"},
      {"id hint on another host", hint_c, "M", {"adm", "d"}, "M1"},
      {"id missing lists all", hint_c, "zz", {"adm", "b", "c", "d"}, "no node found with given prefix"},
      {"master ignores the master hint", hint_c, "master", {"adm", "b", "c", "d"}, "M1"},
      {"all", hint_c, "all", {"adm", "b", "c", "d"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered out of order: the scans sort a copy.
    FakeCluster cluster({"d", "c", "adm", "b"});
    cluster.nodes = {{"adm", {N("A0", db::dravik::Role::Aggregator)}},
                     {"b", {N("L1")}},
                     {"c", {N("L2")}},
                     {"d", {N("M1", db::dravik::Role::Master)}}};
    fs = base::fs::NewMemFs();
    if (!c.cache.empty()) WriteCache(c.cache);
    auto snapshot = Load(cluster);
    std::string found;
    if (c.lookup == "master") {
      auto node = snapshot->LookupNodeByMaster(ctx);
      found = node.ok() ? node->DravikID : node.error().Message();
    } else if (c.lookup == "all") {
      std::vector<Node> nodes;
      EXPECT_FALSE(snapshot->ListNodesAllHosts(ctx, &nodes));
      EXPECT_THAT(IDs(nodes), UnorderedElementsAre("A0", "L1", "L2", "M1"));
    } else {
      auto node = snapshot->LookupNodeByDravikID(ctx, c.lookup);
      found = node.ok() ? node->DravikID : node.error().Message();
    }
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(cluster.Calls(), c.listed);
    EXPECT_EQ(cluster.Names(), (std::vector<std::string>{"d", "c", "adm", "b"}));
  }
}

TEST_F(SnapshotTest, RepeatedLookupsRunNoListing) {
  FakeCluster cluster({"adm", "b"});
  cluster.nodes = {{"adm", {N("abc123")}}, {"b", {N("abd456", db::dravik::Role::Master)}}};
  auto snapshot = Load(cluster, 4);
  ASSERT_TRUE(snapshot->LookupNodeByMaster(ctx).ok());
  cluster.ResetCalls();

  EXPECT_EQ(snapshot->LookupNodeByDravikID(ctx, "abd")->DravikID, "abd456");
  EXPECT_EQ(snapshot->LookupHostByMaster(ctx).value()->Hostname(), "b");
  EXPECT_EQ(snapshot->LookupHostByNode(ctx, "abc").value()->Hostname(), "adm");
  EXPECT_EQ(snapshot->LookupNodeByDravikID(ctx, "ab").error().Message(),
            "more than one Quarnel DB node found with the given prefix: abc123, abd456");
  // Byte-wise and case-sensitive; the filter ignores case.
  EXPECT_EQ(snapshot->LookupNodeByDravikID(ctx, "ABC").error().Message(),
            "no node found with given prefix");
  EXPECT_EQ(snapshot->LookupNodeByDravikID(ctx, "").error().Message(), "node ID required");
  EXPECT_THAT(cluster.Calls(), IsEmpty());  // fetched hosts answer from memory

  std::vector<Node> all;
  ASSERT_FALSE(snapshot->ListNodesAllHosts(ctx, &all));
  EXPECT_THAT(IDs(snapshot->FilterByDravikIDPrefix(all, "ABD").value()), ElementsAre("abd456"));
  EXPECT_THAT(IDs(snapshot->FilterByDravikIDPrefix(all, "").value()), ElementsAre("abc123", "abd456"));
  EXPECT_THAT(cluster.Calls(), IsEmpty());
}

// With more hosts than workers an early stop can answer a prefix as unique
// although an unlisted host holds a second match.
TEST_F(SnapshotTest, UniquenessIsJudgedAmongNodesSeen) {
  FakeCluster cluster({"adm", "b", "c"});
  cluster.nodes = {{"b", {N("shared-1")}}, {"c", {N("shared-2")}}};
  auto snapshot = Load(cluster, 1);
  EXPECT_EQ(snapshot->LookupNodeByDravikID(ctx, "shared")->DravikID, "shared-1");
  EXPECT_THAT(cluster.Calls(), ElementsAre("adm", "b"));
  std::vector<Node> all;
  ASSERT_FALSE(snapshot->ListNodesAllHosts(ctx, &all));
  EXPECT_EQ(snapshot->LookupNodeByDravikID(ctx, "shared").error().Message(),
            "more than one Quarnel DB node found with the given prefix: shared-1, shared-2");
}

// Two hosts report one ID: the entry of the greater host ID stays, whatever
// the order in which the reports arrive.
TEST_F(SnapshotTest, DuplicateIDKeepsGreaterHostID) {
  for (const auto& order : {std::vector<std::string>{"b", "c"}, std::vector<std::string>{"c", "b"}}) {
    FakeCluster cluster({"b", "c"});
    cluster.nodes = {{"b", {N("dup", db::dravik::Role::Leaf, 1)}}, {"c", {N("dup", db::dravik::Role::Leaf, 2)}}};
    auto snapshot = Load(cluster);
    std::vector<Node> nodes;
    ASSERT_FALSE(snapshot->ListNodesOnHosts(
        ctx, {*snapshot->LookupHost(order[0]), *snapshot->LookupHost(order[1])}, &nodes));
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].Host->Hostname(), "c");
    EXPECT_EQ(nodes[0].String(), "c:2 (dup)");
  }
}

TEST_F(SnapshotTest, NoHosts) {
  FakeCluster cluster({});
  auto snapshot = Load(cluster);
  std::vector<Node> nodes;
  EXPECT_FALSE(snapshot->ListNodesAllHosts(ctx, &nodes));
  EXPECT_THAT(nodes, IsEmpty());
  EXPECT_EQ(snapshot->LookupNodeByMaster(ctx).error().Message(),
            "no master aggregator found in this cluster");
  EXPECT_EQ(snapshot->LookupNodeByDravikID(ctx, "x").error().Message(),
            "no node found with given prefix");
  EXPECT_EQ(snapshot->LookupHost("x").error().Message(), "no host found with hostname x");
}

TEST_F(SnapshotTest, FailedHosts) {
  FakeCluster cluster({"adm", "b", "c"});
  cluster.nodes = {{"adm", {N("A0", db::dravik::Role::Master)}}};
  cluster.failures = {{"b", "ssh: connection refused"}, {"c", "sudo: wrong password"}};
  auto snapshot = Load(cluster, 1);

  std::vector<Node> nodes;
  base::core::Error err = snapshot->ListNodesAllHosts(ctx, &nodes);
  EXPECT_THAT(IDs(nodes), ElementsAre("A0"));
  EXPECT_EQ(err.Message(),
            "failed to list nodes on host b: ssh: connection refused\n"
            "failed to list nodes on host c: sudo: wrong password");
  FakeCluster fresh({"adm", "b", "c"});
  fresh.failures = cluster.failures;
  EXPECT_EQ(Load(fresh)->GetRoleMap(ctx).error().Message(), err.Message());

  // A failed host is asked once: a later scan reports it again without
  // asking it, never answering as if the host had no nodes.
  cluster.ResetCalls();
  EXPECT_EQ(snapshot->ListNodesAllHosts(ctx, &nodes).Message(), err.Message());
  EXPECT_THAT(IDs(nodes), ElementsAre("A0"));
  EXPECT_THAT(cluster.Calls(), IsEmpty());
  // Its listing made old, it is asked again.
  cluster.failures.erase("b");
  cluster.nodes["b"] = {N("B1")};
  snapshot->ForgetHost("b");
  EXPECT_EQ(snapshot->LookupNodeByDravikID(ctx, "B")->DravikID, "B1");
  EXPECT_THAT(cluster.Calls(), ElementsAre("b"));
}

// A host that stopped answering is asked once, and every later scan
// reports it again without asking it (a master connection, a lookup, a
// listing of every host), never as a host without nodes: it holds up one
// scan, not each. It is asked again only when its listing is made old on
// purpose.
TEST_F(SnapshotTest, AHostThatStoppedAnsweringIsAskedOnceAndReportedAgain) {
  FakeCluster cluster({"adm", "b", "c"});
  cluster.nodes = {{"adm", {N("A0", db::dravik::Role::Master)}}, {"c", {N("C1")}}};
  cluster.silent = {"b"};
  auto snapshot = Load(cluster, 1);
  snapshot->AddNode("B9", "b");  // known from an earlier run
  std::vector<Node> nodes;
  base::core::Error err = snapshot->ListNodesAllHosts(ctx, &nodes);
  EXPECT_EQ(err.Message(),
            "failed to list nodes on host b: host b stopped answering: its SSH connection has "
            "ended: exit status 255");
  EXPECT_THAT(cluster.Calls(), ElementsAre("adm", "b", "c"));
  cluster.ResetCalls();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(snapshot->ListNodesAllHosts(ctx, &nodes).Message(), err.Message());
    EXPECT_THAT(IDs(nodes), ElementsAre("A0", "C1"));
    EXPECT_EQ(snapshot->GetRoleMap(ctx).error().Message(), err.Message());
  }
  EXPECT_EQ(snapshot->LookupNodeByMaster(ctx)->DravikID, "A0");
  EXPECT_EQ(snapshot->ListNodesOnHosts(ctx, {cluster.hosts[1]}, &nodes).Message(), err.Message());
  EXPECT_THAT(cluster.Calls(), IsEmpty());
  EXPECT_EQ(snapshot->HostHints().at("B9"), "b") << "its nodes stay known";

  // Asked again on purpose: a single host's listing, or its listing made old.
  cluster.silent.clear();
  cluster.nodes["b"] = {N("B1")};
  ASSERT_TRUE(snapshot->ListNodesOnHost(ctx, cluster.hosts[1]).ok());
  EXPECT_FALSE(snapshot->ListNodesAllHosts(ctx, &nodes));
  EXPECT_THAT(cluster.Calls(), ElementsAre("b"));
  cluster.silent = {"b"};
  snapshot->ForgetHost("b");
  cluster.ResetCalls();
  EXPECT_EQ(snapshot->ListNodesAllHosts(ctx, &nodes).Message(), err.Message());
  EXPECT_EQ(snapshot->ListNodesAllHosts(ctx, &nodes).Message(), err.Message());
  EXPECT_THAT(cluster.Calls(), ElementsAre("b"));
}

TEST_F(SnapshotTest, LookupsLogFailedHostsAndGoOn) {
  FakeCluster cluster({"b", "c"});
  cluster.nodes = {{"c", {N("M", db::dravik::Role::Master), N("L")}}};
  cluster.failures = {{"b", "boom"}};
  auto master = Load(cluster)->LookupNodeByMaster(ctx);
  EXPECT_EQ(master->DravikID, "M");
  EXPECT_THAT(streams.log->str(), HasSubstr("Error listing nodes on b: boom\n"));

  FakeCluster again({"b", "c"});
  again.nodes = cluster.nodes;
  again.failures = cluster.failures;
  streams.log->clear();
  EXPECT_EQ(Load(again)->LookupNodeByDravikID(ctx, "L")->DravikID, "L");
  EXPECT_THAT(streams.log->str(), HasSubstr("Error listing nodes on b : boom\n"));
}

// A host that could not be listed may hold the node asked for: a lookup that
// finds nothing names each such host and its error, never only "not found".
TEST_F(SnapshotTest, FailedLookupsNameTheHostsThatCouldNotBeListed) {
  const std::string damaged = "could not read /etc/dravik/dravikctl.hcl: At 3:1: expected '='";
  FakeCluster cluster({"b", "c"});
  cluster.nodes = {{"c", {N("L")}}};
  cluster.failures = {{"b", damaged}};
  EXPECT_EQ(Load(cluster)->LookupNodeByDravikID(ctx, "zz").error().Message(),
            "no node found with given prefix\nfailed to list nodes on host b: " + damaged);
  EXPECT_EQ(Load(cluster)->LookupNodeByMaster(ctx).error().Message(),
            "no master aggregator found in this cluster\nfailed to list nodes on host b: " + damaged);
  cluster.failures.clear();
  EXPECT_EQ(Load(cluster)->LookupNodeByDravikID(ctx, "zz").error().Message(),
            "no node found with given prefix");
}

TEST_F(SnapshotTest, ListNodesOnHostRetriesAFailedHost) {
  FakeCluster cluster({"b"});
  cluster.failures = {{"b", "boom"}};
  auto snapshot = Load(cluster);
  auto b = *snapshot->LookupHost("b");
  EXPECT_EQ(snapshot->ListNodesOnHost(ctx, b).error().Message(), "boom");
  cluster.failures.clear();
  cluster.nodes = {{"b", {N("n1")}}};
  EXPECT_THAT(IDs(snapshot->ListNodesOnHost(ctx, b).value()), ElementsAre("n1"));
  EXPECT_THAT(IDs(snapshot->ListNodesOnHost(ctx, b).value()), ElementsAre("n1"));
  EXPECT_THAT(cluster.Calls(), ElementsAre("b", "b"));
}

TEST_F(SnapshotTest, AddAndDeleteNode) {
  FakeCluster cluster({"adm", "b"});
  cluster.nodes = {{"b", {N("M", db::dravik::Role::Master)}}};
  auto snapshot = Load(cluster);
  std::vector<Node> nodes;
  ASSERT_FALSE(snapshot->ListNodesAllHosts(ctx, &nodes));

  // A listed host becomes stale; an unregistered hostname only leaves a hint.
  cluster.nodes["b"].push_back(N("new"));
  snapshot->AddNode("new", "b");
  snapshot->AddNode("elsewhere", "zz");
  cluster.ResetCalls();
  EXPECT_EQ(snapshot->LookupNodeByDravikID(ctx, "new")->Host->Hostname(), "b");
  EXPECT_THAT(cluster.Calls(), ElementsAre("b"));

  // Deleting the master clears the master hint; the host's recorded listing
  // stays and brings the node back at the next scan, without a listing.
  snapshot->DeleteNode("M");
  EXPECT_EQ(snapshot->MasterHint(), "");
  ASSERT_FALSE(snapshot->ListNodesOnHost(ctx, *snapshot->LookupHost("b")).value().empty());
  EXPECT_THAT(IDs(snapshot->ListNodesOnHost(ctx, *snapshot->LookupHost("b")).value()),
              ElementsAre("new"));
  ASSERT_FALSE(snapshot->ListNodesAllHosts(ctx, &nodes));
  EXPECT_THAT(IDs(nodes), UnorderedElementsAre("M", "new"));
  EXPECT_EQ(snapshot->MasterHint(), "M");
  EXPECT_THAT(cluster.Calls(), ElementsAre("b"));
}

// A host whose nodes changed is listed again, and only it: a lookup answers
// from its new listing, not from what was seen of it before; an unregistered
// hostname changes nothing.
TEST_F(SnapshotTest, AForgottenHostAloneIsListedAgain) {
  FakeCluster cluster({"adm", "b", "c"});
  cluster.nodes = {{"b", {N("M", db::dravik::Role::Master)}}, {"c", {N("L")}}};
  cluster.nodes["c"][0].ProcessState = db::dravik::ProcessState::Stopped;
  auto snapshot = Load(cluster, 4);
  std::vector<Node> nodes;
  ASSERT_FALSE(snapshot->ListNodesAllHosts(ctx, &nodes));
  EXPECT_EQ(snapshot->LookupNodeByDravikID(ctx, "L")->ProcessState, db::dravik::ProcessState::Stopped);

  cluster.nodes["c"][0].ProcessState = db::dravik::ProcessState::Running;
  cluster.ResetCalls();
  snapshot->ForgetHost("c");
  snapshot->ForgetHost("unregistered");
  EXPECT_EQ(snapshot->LookupNodeByDravikID(ctx, "L")->ProcessState, db::dravik::ProcessState::Running);
  EXPECT_THAT(cluster.Calls(), ElementsAre("c"));
  ASSERT_FALSE(snapshot->ListNodesAllHosts(ctx, &nodes));
  EXPECT_THAT(IDs(nodes), UnorderedElementsAre("M", "L"));
  EXPECT_EQ(snapshot->LookupHostByMaster(ctx).value()->Hostname(), "b");
  EXPECT_THAT(cluster.Calls(), ElementsAre("c"));
}

TEST_F(SnapshotTest, RoleMaps) {
  FakeCluster cluster({"adm", "b"});
  cluster.nodes = {{"adm", {N("m", db::dravik::Role::Master), N("a1", db::dravik::Role::Aggregator)}},
                   {"b", {N("l1"), N("l2"), N("x", db::dravik::Role::Unspecified), N("u", db::dravik::Role::Unknown)}}};
  auto snapshot = Load(cluster, 2);
  auto roles = snapshot->GetRoleMap(ctx);
  ASSERT_TRUE(roles.ok()) << roles.error().Message();
  auto adm = *snapshot->LookupHost("adm");
  auto b = *snapshot->LookupHost("b");
  EXPECT_EQ(roles->size(), 4u);
  EXPECT_EQ(roles->at(db::dravik::Role::Master), (HostNodeIDs{{adm, {"m"}}}));
  EXPECT_EQ(roles->at(db::dravik::Role::Aggregator), (HostNodeIDs{{adm, {"a1"}}}));
  EXPECT_EQ(roles->at(db::dravik::Role::Leaf), (HostNodeIDs{{b, {"l1", "l2"}}}));
  EXPECT_EQ(roles->at(db::dravik::Role::Unknown), (HostNodeIDs{{b, {"u", "x"}}}));

  auto on_b = snapshot->GetRoleMapOnHosts(ctx, {b});
  ASSERT_TRUE(on_b.ok());
  EXPECT_THAT(on_b->at(db::dravik::Role::Master), IsEmpty());
  EXPECT_EQ(on_b->at(db::dravik::Role::Leaf), (HostNodeIDs{{b, {"l1", "l2"}}}));
}

TEST_F(SnapshotTest, NodeText) {
  Node node;
  node.DravikID = "abcdef";
  node.Port = 3307;
  node.Host = fleet::system::NewLocalHost("adm", "", "", "", "");
  EXPECT_EQ(node.String(), "adm:3307 (abcdef)");
  node.DravikID = "0123456789ABCDEF";
  EXPECT_EQ(node.String(), "adm:3307 (0123456789)");
}

// The cache file: written sorted with the master hint; read back with hints
// of unregistered or ambiguous hostnames dropped.
TEST_F(SnapshotTest, CacheFileRoundTrip) {
  FakeCluster cluster({"adm", "b"});
  cluster.nodes = {{"b", {N("zeta"), N("M", db::dravik::Role::Master)}}, {"adm", {N("alpha")}}};
  auto snapshot = Load(cluster, 2);
  std::vector<Node> nodes;
  ASSERT_FALSE(snapshot->ListNodesAllHosts(ctx, &nodes));
  snapshot->AddNode("gone", "unregistered");
  base::core::Error saved = snapshot->SaveToDisk(*fs, kPath, &user);
  ASSERT_FALSE(saved) << saved.Message();
  EXPECT_EQ(ReadCache(),
            "version = 1\n\n"
            "masterid = \"M\"\n\n"
            "node {\n  dravikid = \"M\"\n  hostname = \"b\"\n}\n\n"
            "node {\n  dravikid = \"alpha\"\n  hostname = \"adm\"\n}\n\n"
            "node {\n  dravikid = \"gone\"\n  hostname = \"unregistered\"\n}\n\n"
            "node {\n  dravikid = \"zeta\"\n  hostname = \"b\"\n}\n");

  streams.log->clear();
  auto reloaded = Load(cluster);
  EXPECT_EQ(reloaded->HostHints(),
            (std::map<std::string, std::string>{{"M", "b"}, {"alpha", "adm"}, {"zeta", "b"}}));
  EXPECT_EQ(reloaded->MasterHint(), "M");
  EXPECT_EQ(streams.log->str(), "");
}

// A host that cannot be listed keeps its nodes in the cache file: the next
// run still knows where they are.
TEST_F(SnapshotTest, AFailedHostKeepsItsNodesInTheCacheFile) {
  FakeCluster cluster({"adm", "b"});
  cluster.nodes = {{"b", {N("zeta"), N("M", db::dravik::Role::Master)}}, {"adm", {N("alpha")}}};
  auto first = Load(cluster);
  std::vector<Node> nodes;
  ASSERT_FALSE(first->ListNodesAllHosts(ctx, &nodes));
  ASSERT_FALSE(first->SaveToDisk(*fs, kPath, &user));
  const std::string saved = ReadCache();

  cluster.failures = {{"b", "SSH Master process failed to initialize in time"}};
  auto second = Load(cluster);
  EXPECT_TRUE(second->ListNodesAllHosts(ctx, &nodes));
  EXPECT_EQ(IDs(nodes), std::vector<std::string>{"alpha"});
  ASSERT_FALSE(second->SaveToDisk(*fs, kPath, &user));
  EXPECT_EQ(ReadCache(), saved);
}

TEST_F(SnapshotTest, CacheFileProblems) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::vector<std::string> hosts;
    std::map<std::string, std::string> hints;
    std::string master;
    std::string log;  // a substring of the log, or "" for none at all
  };
  const std::string two = "node {\n dravikid = \"a\"\n hostname = \"b\"\n}\n"
                          "node {\n dravikid = \"m\"\n hostname = \"c\"\n}\n";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {"b"}, {}, "", "Could not load cluster snapshot from /traskel-cache.hcl: "},
      {"empty", "", {"b"}, {}, "", ""},
      {"corrupt", "version = 1\n\nnode {", {"b"}, {}, "", "Could not load cluster snapshot from /traskel-cache.hcl: "},
      {"newer version", "version = 7\n\nmasterid = \"m\"\n" + two, {"b", "c"}, {{"a", "b"}, {"m", "c"}}, "m", ""},
      {"no version", "masterid = \"m\"\n" + two, {"b", "c"}, {{"a", "b"}, {"m", "c"}}, "m", ""},
      {"unregistered master host", "version = 1\n\nmasterid = \"m\"\n" + two, {"b"}, {{"a", "b"}}, "",
       "MasterID=m not found in cluster snapshot\n"},
      {"hostname registered twice", "version = 1\n\nmasterid = \"m\"\n" + two, {"b", "c", "c"}, {{"a", "b"}},
       "", "MasterID=m not found in cluster snapshot\n"},
      {"later entry wins", "node {\n dravikid = \"a\"\n hostname = \"b\"\n}\n"
                           "node {\n dravikid = \"a\"\n hostname = \"c\"\n}\n",
       {"b", "c"}, {{"a", "c"}}, "", ""},
      {"damaged block name", "version = 1\n\nnodx {\n dravikid = \"a\"\n hostname = \"b\"\n}\n",
       {"b"}, {}, "", "Cluster snapshot /traskel-cache.hcl: unknown key \"nodx\" at line 3 is ignored\n"},
      {"damaged key in an entry", "node {\n dravikid = \"a\"\n hostnam = \"b\"\n}\n", {"b"}, {}, "",
       "Cluster snapshot /traskel-cache.hcl: unknown key \"hostnam\" at line 3 is ignored\n"},
      {"entry without an ID", "node = [{ hostname = \"b\" }]\n", {"b"}, {}, "",
       "Cluster snapshot /traskel-cache.hcl: node entry at line 1 has no dravikid is ignored\n"},
      {"unknown version key", "versoin = 1\n", {"b"}, {}, "",
       "Cluster snapshot /traskel-cache.hcl: unknown key \"versoin\" at line 1 is ignored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs = base::fs::NewMemFs();
    if (c.text) WriteCache(*c.text);
    streams.log->clear();
    FakeCluster cluster(c.hosts);
    auto snapshot = Load(cluster);
    EXPECT_EQ(snapshot->HostHints(), c.hints);
    EXPECT_EQ(snapshot->MasterHint(), c.master);
    if (c.log.empty()) {
      EXPECT_EQ(streams.log->str(), "");
    } else {
      EXPECT_THAT(streams.log->str(), HasSubstr(c.log));
    }
  }
}

TEST_F(SnapshotTest, SaveFailureNamesTheFile) {
  FakeCluster cluster({});
  auto snapshot = Load(cluster);
  base::core::Error err = snapshot->SaveToDisk(*fs, "/no/such/dir/traskel-cache.hcl", &user);
  EXPECT_THAT(err.Message(), HasSubstr("failed to write node cache file /no/such/dir/traskel-cache.hcl: "));
}

// The listing through the connection manager: the host's escalation and the
// host without dravikctl, which has no nodes.
class FakeConnectionManager final : public fleet::connection_manager::ConnectionManager {
 public:
  base::core::Error Close(const base::core::ContextPtr&) override { return {}; }
  base::core::Error Connect(const base::core::ContextPtr&, const fleet::system::HostPtr& host) override {
    connected.push_back(host->Hostname());
    return connect_error;
  }
  base::core::Result<host::connection::ConnectionPtr> Connection(const fleet::system::HostPtr&) override {
    return base::core::Errorf("no connection in this test");
  }
  base::core::Result<std::string> ControlPath(const fleet::system::HostPtr&) override { return std::string(); }
  base::core::Error SetPrivilege(const base::core::ContextPtr& ctx, const fleet::system::HostPtr& host,
                                 host::privilege::Privilege level,
                                 const fleet::connection_manager::PromptFunc& prompt) override {
    return SetPrivilegeForReason(ctx, host, level, prompt, {});
  }
  base::core::Error SetPrivilegeForReason(const base::core::ContextPtr&, const fleet::system::HostPtr& host,
                                          host::privilege::Privilege level,
                                          const fleet::connection_manager::PromptFunc&,
                                          const host::privilege_reason::PrivilegeReason& reason) override {
    escalations.push_back(fmt::format("{} {} {}", host->Hostname(), static_cast<int>(level), reason.String()));
    if (not_installed) {
      return base::core::Wrap(base::core::Error(std::make_shared<fleet::system::ErrDravikctlNotInstalled>(host)),
                              "could not find the dravikctl user");
    }
    return {};
  }

  base::core::Error connect_error;
  bool not_installed = false;
  std::vector<std::string> connected;
  std::vector<std::string> escalations;
};

TEST_F(SnapshotTest, ListingThroughTheConnectionManager) {
  FakeConnectionManager cm;
  auto host = fleet::system::NewRemoteHost("b", "", "", "", "", std::nullopt);
  auto list = ListHostThrough(&cm, streams.io.get());

  cm.not_installed = true;
  auto none = list(ctx, host);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(cm.escalations, ElementsAre("b 1 to read dravikctl.hcl file"));

  cm.not_installed = false;
  EXPECT_EQ(list(ctx, host).error().Message(), "no connection in this test");
  cm.connect_error = base::core::Errorf("ssh: no route to host");
  EXPECT_EQ(list(ctx, host).error().Message(), "ssh: no route to host");
  EXPECT_THAT(cm.connected, ElementsAre("b", "b", "b"));
  // A host once raised is not asked again when it is listed anew.
  cm.connect_error = {};
  EXPECT_EQ(list(ctx, host).error().Message(), "no connection in this test");
  EXPECT_THAT(cm.escalations, ElementsAre("b 1 to read dravikctl.hcl file", "b 1 to read dravikctl.hcl file"));
}

// The stubs of the two raising fakes below: a manager that connects, does not
// run as the login, has no connection of its own and grants every raise.
class StubRaisingManager : public fleet::connection_manager::ConnectionManager {
 public:
  base::core::Error Close(const base::core::ContextPtr&) override { return {}; }
  base::core::Error Connect(const base::core::ContextPtr&, const fleet::system::HostPtr&) override { return {}; }
  bool RunsAsLogin(const fleet::system::HostPtr&) override { return false; }
  base::core::Result<host::connection::ConnectionPtr> Connection(const fleet::system::HostPtr&) override {
    return base::core::Errorf("no connection in this test");
  }
  base::core::Result<std::string> ControlPath(const fleet::system::HostPtr&) override { return std::string(); }
  base::core::Error SetPrivilege(const base::core::ContextPtr&, const fleet::system::HostPtr&,
                                 host::privilege::Privilege, const fleet::connection_manager::PromptFunc&) override {
    return {};
  }
  base::core::Error SetPrivilegeForReason(const base::core::ContextPtr&, const fleet::system::HostPtr&,
                                          host::privilege::Privilege, const fleet::connection_manager::PromptFunc&,
                                          const host::privilege_reason::PrivilegeReason&) override {
    return {};
  }
};

// A dravikctl in `dir` that lists one node named by who ran it ($WHO), as
// the raising fakes run it; its path.
std::string WriteListingDravikctl(const std::string& dir) {
  const std::string ctl = dir + "/dravikctl";
  std::ofstream(ctl) << "#!/bin/sh\n"
                        "case \"$*\" in *list-nodes*) printf '{\"nodes\": [{\"dravikId\": \"%s\"}]}\\n' \"$WHO\";;\n"
                        "*) exit 1;; esac\n";
  std::filesystem::permissions(ctl, std::filesystem::perms::owner_all);
  return ctl;
}

// A host whose login's test answers the listing too, and that is then
// raised (as when dravikctl's record names a group the login is not in,
// though the login could list): the login's listing stands when the host
// names its dravikctl by its path, as root runs that same program. A
// dravikctl found on PATH may be another one for root: root lists, in the
// command of the questions the raise asks of root. The fake runs every
// script it is given with a real sh, the login's as "login", the raised
// user's as "root"; dravikctl lists one node named by who ran it.
class RaisedAfterTheLoginsListing final : public StubRaisingManager {
 public:
  explicit RaisedAfterTheLoginsListing(std::string bin) : bin_(std::move(bin)) {}
  base::core::Error ConnectAlso(const base::core::ContextPtr& ctx, const fleet::system::HostPtr&,
                                const std::string& also, std::optional<std::string>* also_out) override {
    *also_out = Sh(ctx, also, "login");
    return {};
  }
  void ProbeRaisedAlso(const base::core::ContextPtr& ctx, const fleet::system::HostPtr&, const std::string& also,
                       std::optional<std::string>* also_out) override {
    ++raised_probes;
    *also_out = Sh(ctx, also, "root");
  }
  int raised_probes = 0;

 private:
  std::string Sh(const base::core::ContextPtr& ctx, const std::string& script, const std::string& who) {
    auto cmd = base::proc::NewCommander({base::proc::Execer})(
        ctx, "/usr/bin/env", {"PATH=" + bin_ + ":/usr/bin:/bin", "WHO=" + who, "sh", "-c", script});
    auto out = base::proc::RunAndGetOutput(*cmd);
    EXPECT_FALSE(out.err) << out.err.Message();
    return out.out;
  }
  std::string bin_;
};

TEST_F(SnapshotTest, ALoginsListingStandsAfterARaiseWhenRootRunsTheSameProgram) {
  tests::support::TempDir dir;
  const std::string ctl = WriteListingDravikctl(dir.path());
  struct Case {
    const char* name;
    std::string path;  // the host's dravikctl
    std::string lister;
    int raised_probes;
  };
  const std::vector<Case> cases = {
      {"named by its path", ctl, "login", 0},
      {"found on PATH", "", "root", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaisedAfterTheLoginsListing cm(dir.path());
    auto host = fleet::system::NewRemoteHost("b", c.path, "", "", "", std::nullopt);
    auto nodes = ListHostThrough(&cm, streams.io.get())(ctx, host);
    ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ(nodes->front().DravikID, c.lister);
    EXPECT_EQ(cm.raised_probes, c.raised_probes);
  }
}

// A host that an earlier step raised (the pre-checks raise every host to
// root before they list) has the questions its raise asks once of the
// raised user still to come, and the listing's own raise would ask them: the
// listing goes with them, one remote command, rather than on its own after
// them. When the listing's raise goes on to another user, that user lists.
// The fake asks a user's questions once (each run as a real sh, as that
// user), and its raise asks those of the user it keeps, as the manager's
// does; a listing on its own would fail ("no connection in this test").
class RaisedBeforeTheListing final : public StubRaisingManager {
 public:
  RaisedBeforeTheListing(std::string bin, std::string raise_to)
      : bin_(std::move(bin)), raise_to_(std::move(raise_to)) {}
  void ProbeRaisedAlso(const base::core::ContextPtr& ctx, const fleet::system::HostPtr&, const std::string& also,
                       std::optional<std::string>* also_out) override {
    if (!asked.insert(user).second) return;
    ++raised_probes;
    auto cmd = base::proc::NewCommander({base::proc::Execer})(
        ctx, "/usr/bin/env", {"PATH=" + bin_ + ":/usr/bin:/bin", "WHO=" + user, "sh", "-c", also});
    *also_out = base::proc::RunAndGetOutput(*cmd).out;
  }
  std::string RaisedUser(const fleet::system::HostPtr&) override { return user; }
  base::core::Error SetPrivilegeForReason(const base::core::ContextPtr&, const fleet::system::HostPtr&,
                                          host::privilege::Privilege, const fleet::connection_manager::PromptFunc&,
                                          const host::privilege_reason::PrivilegeReason&) override {
    if (raise_to_.empty()) {
      asked.insert(user);
    } else {
      user = raise_to_;
    }
    return {};
  }
  std::string user = "root";
  std::set<std::string> asked;
  int raised_probes = 0;

 private:
  std::string bin_, raise_to_;
};

TEST_F(SnapshotTest, AHostRaisedBeforeItsListingListsWithTheRaisesQuestions) {
  tests::support::TempDir dir;
  WriteListingDravikctl(dir.path());
  struct Case {
    const char* name;
    std::string raise_to;
    std::string lister;
    int raised_probes;
  };
  const std::vector<Case> cases = {
      {"the raise keeps the user", "", "root", 1},
      {"the raise goes on to another user", "dravik", "dravik", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaisedBeforeTheListing cm(dir.path(), c.raise_to);
    auto host = fleet::system::NewRemoteHost("b", "", "", "", "", std::nullopt);
    auto nodes = ListHostThrough(&cm, streams.io.get())(ctx, host);
    ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ(nodes->front().DravikID, c.lister);
    EXPECT_EQ(cm.raised_probes, c.raised_probes);
  }
}

}  // namespace
}  // namespace traskel::model::cluster
