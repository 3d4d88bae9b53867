// The resource graph: generations, JSON forms, discovery through a fake
// lister, linkers and trimming on small graphs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "io/testing.h"
#include "kube/graph/discovery.h"

namespace kube {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
util::Json J(const std::string& text) { return *util::ParseJson(text); }

// An object with uid, name, namespace and owners.
util::Json Obj(const std::string& uid, const std::string& name, const std::string& ns = "prod",
               std::vector<std::string> owners = {}) {
  util::Json o = {{"metadata", {{"name", name}, {"namespace", ns}, {"uid", uid}}}};
  if (!owners.empty()) {
    util::Json refs = util::Json::array();
    // Each reference has the same made-up kind "X", so a link that a test finds was made by the
    // owner's uid and not by its kind.
    for (const auto& owner : owners) refs.push_back({{"kind", "X"}, {"uid", owner}});
    o["metadata"]["ownerReferences"] = refs;
  }
  return o;
}

// Gives the object one container per inner list, replacing any containers it had. An empty outer
// list leaves an empty array, not a missing field.
util::Json WithArgs(util::Json o, std::vector<std::vector<std::string>> containers) {
  util::Json list = util::Json::array();
  for (const auto& args : containers) list.push_back({{"name", "c"}, {"args", args}});
  o["spec"]["template"]["spec"]["containers"] = list;
  return o;
}

// A lister that serves objects from memory and appends each request to calls in the order made.
// Tests fill the public maps first, then compare calls with the requests they expect, so one
// instance should serve one run or have calls cleared in between.
class FakeLister final : public Lister {
 public:
  std::map<Kind, std::vector<util::Json>> objects;
  std::map<std::string, std::vector<util::Json>> events;
  std::map<std::string, util::Result<std::string>> logs;
  std::vector<std::string> calls;

  util::Result<std::vector<util::Json>> List(const Kind& k, const ListOptions& o) override {
    // The selector follows the kind after a question mark, as in
    // "Deployment?app.kubernetes.io/component=operator"; a list without a selector is recorded as
    // the bare kind.
    calls.push_back(k + (o.LabelSelector.empty() ? "" : "?" + o.LabelSelector));
    EXPECT_EQ(o.TimeoutSeconds, 60);
    std::vector<util::Json> out;
    for (const util::Json& obj : objects[k]) {
      if (!o.LabelSelector.empty()) {
        // Only a selector of the form key=value is understood. The value is what follows the first
        // equals sign, and it is compared with the component label whatever the key says:
        // "app.kubernetes.io/component=operator" keeps the objects labelled operator.
        std::string want = o.LabelSelector.substr(o.LabelSelector.find('=') + 1);
        if (StringAt(obj, {"metadata", "labels", "app.kubernetes.io/component"}) != want) continue;
      }
      out.push_back(obj);
    }
    return out;
  }
  std::map<std::string, std::vector<util::Json>> ReadEvents(const Kind& k) override {
    calls.push_back("events:" + k);
    // The same map is returned for every kind, so the caller has to pick out the events of its own
    // objects by uid.
    return events;
  }
  util::Result<std::string> ReadPodLogs(const std::string& pod, const std::string& ns) override {
    calls.push_back("logs:" + ns + "/" + pod);
    auto it = logs.find(pod);
    // A pod without an entry has empty logs and no error; a test that wants a failure must store
    // one under the pod's name, not its uid.
    if (it == logs.end()) return std::string();
    return it->second;
  }
};

util::Json Operator(const std::string& uid, const std::string& component, std::vector<std::vector<std::string>> args) {
  // The uid doubles as the name, so "op1" serves both as the map key in a graph and as the owner
  // that a ReplicaSet refers to.
  util::Json d = WithArgs(Obj(uid, uid), std::move(args));
  d["metadata"]["labels"]["app.kubernetes.io/component"] = component;
  return d;
}

// Two v1 clusters (a, b), one v2 cluster with a site, the operators of
// both generations and objects of another application.
FakeLister TwoGenerations() {
  FakeLister f;
  f.objects[kind::DravikCluster] = {Obj("dc-a", "a"), Obj("dc-b", "b")};
  f.objects[kind::JorvinCluster] = {Obj("jc-x", "x")};
  // site-orphan belongs to a cluster that is not in the data, and db-orphan belongs to that site.
  // Both can be listed and filed, but no path from a cluster leads to them, so Trim has to drop
  // them.
  f.objects[kind::JorvinSite] = {Obj("site-1", "s1", "prod", {"jc-x"}), Obj("site-orphan", "s9", "prod", {"jc-gone"})};
  f.objects[kind::JorvinDatabase] = {Obj("db-1", "d1", "prod", {"site-1"}), Obj("db-orphan", "d9", "prod", {"site-orphan"})};
  f.objects[kind::JorvinDatabaseReplica] = {Obj("rep-1", "r1", "prod", {"site-1"})};
  f.objects[kind::JorvinAPITokenGroup] = {Obj("tg-1", "tokens")};
  // sts-other has no owner and stands for the other application; pod-other below hangs on it and
  // must vanish with it.
  f.objects[kind::StatefulSet] = {Obj("sts-a", "a-leaf", "prod", {"dc-a"}), Obj("sts-s", "s1-leaf", "prod", {"site-1"}),
                                  Obj("sts-other", "redis")};
  util::Json pod_a = Obj("pod-a0", "a-leaf-0", "prod", {"sts-a"});
  // The volume "tmp" has no claim and must be passed over without an error. The volume "data"
  // leads on to the claim data-a0 and from there to pv-1.
  pod_a["spec"]["volumes"] = J(R"([{"name":"data","persistentVolumeClaim":{"claimName":"data-a0"}},{"name":"tmp"}])");
  f.objects[kind::Pod] = {pod_a, Obj("pod-s0", "s1-leaf-0", "prod", {"sts-s"}), Obj("pod-op1", "op1-abc", "prod", {"rs-op1"}),
                          Obj("pod-other", "redis-0", "prod", {"sts-other"})};
  util::Json pvc = Obj("pvc-a0", "data-a0");
  pvc["spec"]["volumeName"] = "pv-1";
  // This claim differs from the one above in namespace and uid but not in name, so a lookup by
  // name alone would also tie pod-a0 to pv-2.
  util::Json pvc_other_ns = Obj("pvc-a0-dev", "data-a0", "dev");
  pvc_other_ns["spec"]["volumeName"] = "pv-2";
  f.objects[kind::PersistentVolumeClaim] = {pvc, pvc_other_ns};
  f.objects[kind::PersistentVolume] = {Obj("pv-uid-1", "pv-1", ""), Obj("pv-uid-2", "pv-2", ""), Obj("pv-unbound", "pv-3", "")};
  // op1 names cluster a and ctl names cluster x in their arguments, as they have no owner
  // references. The component of web matches neither selector, so it should not reach a graph.
  f.objects[kind::Deployment] = {Operator("op1", "operator", {{"--cluster-id", "a"}}),
                                 Operator("ctl", "jorvin-controller", {{"--cluster-name", "x"}}),
                                 Operator("web", "frontend", {})};
  // Closes the chain op1, rs-op1, pod-op1, by which a pod is reached from a cluster through its
  // operator.
  f.objects[kind::ReplicaSet] = {Obj("rs-op1", "op1-rs", "prod", {"op1"})};
  // svc-s has two owners, the site and the cluster, and has to appear under both.
  f.objects[kind::Service] = {Obj("svc-x", "x-ddl", "prod", {"jc-x"}), Obj("svc-s", "s1-ddl", "prod", {"site-1", "jc-x"})};
  f.objects[kind::CronJob] = {Obj("cj-a", "a-backup", "prod", {"dc-a"})};
  return f;
}

TEST(VersionTest, NamesFlagsAndJSON) {
  EXPECT_EQ(VersionString(Version::V2), "v2");
  // Values outside the enumerators, negative ones included, print as their number.
  EXPECT_EQ(VersionString(static_cast<Version>(3)), "Version(3)");
  EXPECT_EQ(VersionString(static_cast<Version>(-1)), "Version(-1)");
  EXPECT_EQ(VersionFlagValues(), (std::vector<std::string>{"both", "v1", "v2"}));

  struct Case {
    std::string text;
    Version want;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{{"BoTh", Version::Both, ""},
                                         {"V1", Version::V1, ""},
                                         {"v2", Version::V2, ""},
                                         {"V3", Version::V1, "v3 must be a valid version: both, v1, v2"}}) {
    // Starting at V1 makes the last case tell: "V3" is refused and v must still be V1. The flag
    // ignores case, and its error shows the text in lower case.
    Version v = Version::V1;
    util::Error err = UnmarshalVersionFlag(c.text, &v);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }

  Version v = Version::V2;
  // Unlike the flag, the JSON form minds case. An unknown string resets the value to Both, while a
  // value that is no string leaves it as it was, V2 here.
  EXPECT_EQ(UnmarshalVersionJSON("\"V1\"", &v).Message(), "V1 does not belong to Version values");
  EXPECT_EQ(v, Version::Both);
  v = Version::V2;
  EXPECT_EQ(UnmarshalVersionJSON("1", &v).Message(), "Version should be a string, got 1");
  EXPECT_EQ(v, Version::V2);
  ASSERT_FALSE(UnmarshalVersionJSON("\"v1\"", &v));
  EXPECT_EQ(v, Version::V1);
  EXPECT_EQ(*util::Marshal(MarshalVersionJSON(Version::V1)), "\"v1\"");
}

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(TRASKEL_KUBE_GRAPH_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(GraphJSONTest, NodeFormsMatchTheGoldenFiles) {
  FakeLister f = TwoGenerations();
  // The reason holds <, & and > so that the golden file also fixes how these characters are
  // written.
  f.events["pod-a0"] = {J(R"({"kind":"Event","reason":"Pulled <&>","involvedObject":{"uid":"pod-a0"}})")};
  io::testing::Streams s;
  Graph g = Trim(DiscoverResources(f, {}, Version::Both, *s.io));
  AddEventsToObjects(f, g);
  util::Json all = {{"showPods", MapToJson(*g.Pods)},
                    {"showPersistentVolumes", MapToJson(*g.PVs)},
                    {"showDravikClusters", MapToJson(*g.DravikClusters)},
                    {"showJorvinSites", MapToJson(*g.JorvinSites)},
                    {"showJorvinDatabases", MapToJson(*g.JorvinDBs)},
                    {"showCronJobs", MapToJson(*g.CronJobs)}};
  std::string got = *util::MarshalIndent(all) + "\n";
  // With the variable set, the file is rewritten from the current output before the comparison,
  // which then compares the output with itself. The temporary stream closes at the end of its
  // statement, so Golden reads the finished file. The resulting change to the file has to be read
  // by a person.
  if (std::getenv("TRASKEL_UPDATE_GOLDEN")) {
    std::ofstream(std::string(TRASKEL_KUBE_GRAPH_TESTDATA) + "/node_forms.json") << got;
  }
  EXPECT_EQ(got, Golden("node_forms.json"));
  // An empty map is an empty object.
  EXPECT_EQ(*util::Marshal(MapToJson(*MakeGraph().JorvinSites)), "{}");
}

TEST(DiscoveryTest, GenerationsDecideWhichKindsAreListed) {
  struct Case {
    Version v;
    std::vector<std::string> lists;
  };
  // The lists are compared in order. Both generations ask for the Deployments of both components,
  // which is why each case ends with the same two; V1 alone adds DravikCluster and CronJob, and V2
  // alone the Jorvin kinds and Service.
  const std::vector<Case> cases = {
      {Version::V1,
       {"ReplicaSet", "StatefulSet", "Pod", "PersistentVolumeClaim", "PersistentVolume",
        "Deployment?app.kubernetes.io/component=operator", "DravikCluster", "CronJob",
        "Deployment?app.kubernetes.io/component=jorvin-controller"}},
      {Version::V2,
       {"ReplicaSet", "StatefulSet", "Pod", "PersistentVolumeClaim", "PersistentVolume",
        "Deployment?app.kubernetes.io/component=operator", "Deployment?app.kubernetes.io/component=jorvin-controller",
        "JorvinCluster", "Service", "JorvinSite", "JorvinDatabase", "JorvinDatabaseReplica", "JorvinAPITokenGroup"}},
  };
  for (const Case& c : cases) {
    // A fresh lister for each case, since calls would otherwise still hold the requests of the
    // case before.
    FakeLister f = TwoGenerations();
    io::testing::Streams s;
    Graph g = DiscoverResources(f, {}, c.v, *s.io);
    EXPECT_EQ(f.calls, c.lists) << VersionString(c.v);
    // Both label values end in one map; a Deployment of neither is never listed.
    EXPECT_THAT(UnionKeys(*g.Deployments), UnorderedElementsAre("ctl", "op1"));
  }
  FakeLister f = TwoGenerations();
  io::testing::Streams s;
  Graph g = DiscoverResources(f, {}, Version::V1, *s.io);
  // V1 does not list Services, so the map is empty although the lister holds two.
  EXPECT_TRUE(g.Services->empty());
  EXPECT_TRUE(g.DravikClusters->at("dc-a")->Services.empty());
}

TEST(DiscoveryTest, ClusterNamesConversionFailuresAndMissingUIDs) {
  FakeLister f = TwoGenerations();
  // From here on, objects with one field of the wrong type are mixed in with the good ones, to see
  // how each kind takes them.
  util::Json bad = Obj("pod-bad", "bad");
  bad["spec"]["volumes"] = "not a list";
  util::Json bad_args = Operator("op-bad", "operator", {});
  bad_args["spec"]["template"]["spec"]["containers"] = J(R"([{"args":[1]}])");
  f.objects[kind::Pod].push_back(bad);
  f.objects[kind::Deployment].push_back(bad_args);
  util::Json bad_uid = Obj("", "n");
  bad_uid["metadata"]["uid"] = 5;
  f.objects[kind::PersistentVolume].push_back(bad_uid);
  util::Json pvc_bad = Obj("pvc-bad", "x");
  pvc_bad["spec"]["volumeName"] = util::Json::array();
  f.objects[kind::PersistentVolumeClaim].push_back(pvc_bad);
  // Neither object has a uid, so both are filed under the empty key.
  f.objects[kind::CronJob] = {J(R"({"metadata":{"name":"first"}})"), J(R"({"metadata":{"name":"second"}})")};
  util::Json refs_not_objects = Obj("site-odd", "odd");
  refs_not_objects["metadata"]["ownerReferences"] = J(R"(["jc-x"])");
  f.objects[kind::JorvinSite].push_back(refs_not_objects);
  f.objects[kind::JorvinSite].push_back(J(R"({"metadata":{"uid":7,"ownerReferences":[{"uid":"jc-x"}]}})"));

  io::testing::Streams s;
  s.io->SetVerbosity(1);
  // One set of names serves both generations: b picks dc-b, x picks jc-x, and cluster a is left
  // out.
  util::StringSet names = util::NewStringSet({"b", "x"});
  Graph g = DiscoverResources(f, names, Version::Both, *s.io);
  EXPECT_THAT(UnionKeys(*g.DravikClusters), ElementsAre("dc-b"));
  EXPECT_THAT(UnionKeys(*g.JorvinClusters), ElementsAre("jc-x"));
  // Other kinds are all filed; only Trim drops what other clusters own.
  EXPECT_TRUE(g.StatefulSets->count("sts-a"));
  // An object that fails to convert is missing from its map and named in the log, and discovery
  // carries on with the kinds that follow.
  EXPECT_FALSE(g.Pods->count("pod-bad"));
  EXPECT_FALSE(g.Deployments->count("op-bad"));
  EXPECT_FALSE(g.PVs->count(""));
  EXPECT_FALSE(g.PVCs->count("pvc-bad"));
  std::string log = s.log->str();
  EXPECT_THAT(log, HasSubstr("Converting Pods failed: cannot convert the Pod object: spec.volumes is a JSON string, not an array"));
  EXPECT_THAT(log, HasSubstr("Converting Deployments failed: cannot convert the Deployment object: "
                             "spec.template.spec.containers[].args[] is a JSON number, not a string"));
  EXPECT_THAT(log, HasSubstr("Converting PersistentVolumes failed: cannot convert the PersistentVolume object: "
                             "metadata.uid is a JSON number, not a string"));
  EXPECT_THAT(log, HasSubstr("Converting PersistentVolumeClaims failed"));
  // Two objects without uid: one node, the last one filed.
  ASSERT_EQ(g.CronJobs->size(), 1u);
  EXPECT_EQ(Name(*g.CronJobs->at("")), "second");
  // Owner references that are not objects link nothing; a generic object
  // with a uid of another type is filed under the empty key.
  EXPECT_THAT(UnionKeys(g.JorvinClusters->at("jc-x")->JorvinSites), ElementsAre("", "site-1"));
}

TEST(LinkerTest, DeploymentsFollowTheirClusterArguments) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> args;
    std::vector<std::string> v1;  // linked DravikClusters of names a, b
    std::vector<std::string> v2;  // linked JorvinClusters of names a, b
  };
  // Without --cluster-id a Deployment is linked to every DravikCluster, with it to the named one.
  // Without --cluster-name it is linked to no JorvinCluster. In "flag last" the flag has no value,
  // which links nothing, and the second container is not consulted.
  const std::vector<Case> cases = {
      {"no flag", {{"--verbose"}}, {"a", "b"}, {}},
      {"flag last", {{"--cluster-id"}, {"--cluster-id", "a"}}, {}, {}},
      {"first container wins", {{"--cluster-id", "a"}, {"--cluster-id", "b"}}, {"a"}, {}},
      {"joined form does not count", {{"--cluster-id=b", "--cluster-name=a"}}, {"a", "b"}, {}},
      {"v2 flag", {{"--cluster-name", "b"}}, {"a", "b"}, {"b"}},
      {"args only, not command", {}, {"a", "b"}, {}},
  };
  for (const Case& c : cases) {
    Graph g = MakeGraph();
    for (const std::string& n : {"a", "b"}) {
      // The converters return an error, so false means that the object was filed. The prefixes d
      // and j keep the uids of the two generations apart while the names stay equal.
      ASSERT_FALSE(DravikClusterConverter(Obj("d" + std::string(n), n), g));
      ASSERT_FALSE(JorvinClusterConverter(Obj("j" + std::string(n), n), g));
    }
    util::Json d = WithArgs(Obj("dep", "dep"), c.args);
    // This case starts with an empty container list; indexing element 0 of a non-const nlohmann
    // array creates it. The container then has a command but no args, and the flag in the command
    // must not count.
    if (c.name == "args only, not command") d["spec"]["template"]["spec"]["containers"][0]["command"] = {"--cluster-name", "a"};
    ASSERT_FALSE(DeploymentConverter(d, g));
    // The graph was filled by hand, not by DiscoverResources, so the linkers are run here, once
    // the clusters and the Deployment are all in it.
    RunLinkers(g);
    std::vector<std::string> v1, v2;
    // The expected order a, b follows from walking the clusters by uid, da before db.
    for (const auto& [uid, cl] : *g.DravikClusters)
      if (cl->Deployments.count("dep")) v1.push_back(Name(*cl));
    for (const auto& [uid, cl] : *g.JorvinClusters)
      if (cl->Deployments.count("dep")) v2.push_back(Name(*cl));
    EXPECT_EQ(v1, c.v1) << c.name;
    EXPECT_EQ(v2, c.v2) << c.name;
  }
}

TEST(LinkerTest, ClaimsVolumesAndTrim) {
  FakeLister f = TwoGenerations();
  io::testing::Streams s;
  Graph g = DiscoverResources(f, util::NewStringSet({"a", "x"}), Version::Both, *s.io);
  // A claim of the same name in another namespace is not the pod's.
  EXPECT_THAT(UnionKeys(g.Pods->at("pod-a0")->PVCs), ElementsAre("pvc-a0"));
  EXPECT_THAT(UnionKeys(g.PVCs->at("pvc-a0")->PVs), ElementsAre("pv-uid-1"));
  // Owned by both the site and the cluster: linked under both.
  EXPECT_TRUE(g.JorvinClusters->at("jc-x")->Services.count("svc-s"));
  EXPECT_TRUE(g.JorvinSites->at("site-1")->Services.count("svc-s"));

  // Trim keeps what can be reached from the clusters in the graph. Cluster b was already left out
  // by the names, and the redis objects, the orphans, the dev claim and the unbound volume have no
  // path to a or x.
  Graph t = Trim(g);
  EXPECT_THAT(UnionKeys(*t.DravikClusters), ElementsAre("dc-a"));
  EXPECT_THAT(UnionKeys(*t.StatefulSets), ElementsAre("sts-a", "sts-s"));
  // pod-op1 comes in by way of op1 and rs-op1, the other two through their StatefulSets.
  EXPECT_THAT(UnionKeys(*t.Pods), ElementsAre("pod-a0", "pod-op1", "pod-s0"));
  EXPECT_THAT(UnionKeys(*t.PVCs), ElementsAre("pvc-a0"));
  EXPECT_THAT(UnionKeys(*t.PVs), ElementsAre("pv-uid-1"));
  EXPECT_THAT(UnionKeys(*t.JorvinSites), ElementsAre("site-1"));
  EXPECT_THAT(UnionKeys(*t.JorvinDBs), ElementsAre("db-1"));
  EXPECT_THAT(UnionKeys(*t.JorvinDBReplicas), ElementsAre("rep-1"));
  EXPECT_THAT(UnionKeys(*t.JorvinAPITokenGroups), ElementsAre("tg-1"));
  EXPECT_THAT(UnionKeys(*t.Deployments), ElementsAre("ctl", "op1"));
  EXPECT_THAT(UnionKeys(*t.ReplicaSets), ElementsAre("rs-op1"));
  // svc-s is reached along two paths and still appears once, as the map is keyed by uid.
  EXPECT_THAT(UnionKeys(*t.Services), ElementsAre("svc-s", "svc-x"));
  EXPECT_THAT(UnionKeys(*t.CronJobs), ElementsAre("cj-a"));
  // The nodes are shared, not copied.
  EXPECT_EQ(t.Pods->at("pod-a0").get(), g.Pods->at("pod-a0").get());

  // Token groups survive without a cluster; a graph of neither trims empty.
  Graph only_tokens = MakeGraph();
  ASSERT_FALSE(JorvinAPITokenGroupConverter(Obj("tg", "t"), only_tokens));
  // The pod has no cluster above it, so it must go while the token group stays.
  ASSERT_FALSE(PodConverter(Obj("p", "p"), only_tokens));
  Graph trimmed = Trim(only_tokens);
  EXPECT_EQ(trimmed.JorvinAPITokenGroups->size(), 1u);
  EXPECT_TRUE(trimmed.Pods->empty());
  Graph empty = Trim(MakeGraph());
  EXPECT_TRUE(empty.Pods->empty() && empty.JorvinAPITokenGroups->empty() && empty.DravikClusters->empty());
}

TEST(DiscoveryTest, EventsAndOperatorLogs) {
  FakeLister f = TwoGenerations();
  f.events["pod-a0"] = {J(R"({"reason":"one"})"), J(R"({"reason":"two"})")};
  f.events["dc-a"] = {J(R"({"reason":"cluster"})")};
  // Logs are looked up by pod name, hence "op1-abc" here, whereas the events above are keyed by
  // uid.
  f.logs.emplace("op1-abc", util::Result<std::string>(util::MakeError("container is waiting")));
  io::testing::Streams s;
  Graph g = Trim(DiscoverResources(f, {}, Version::Both, *s.io));
  // Forgets the requests of discovery, so that the counts and positions below cover events and
  // logs alone.
  f.calls.clear();
  AddEventsToObjects(f, g);
  AddLogsToPods(f, g);
  // 14 event reads, one for each kind, and one log read: positions 0 to 13 are events and position
  // 14 is the log.
  EXPECT_EQ(f.calls.size(), 15u);
  EXPECT_EQ(f.calls.front(), "events:StatefulSet");
  EXPECT_EQ(f.calls[13], "events:ReplicaSet");
  // Only the pods under a ReplicaSet have their logs read.
  EXPECT_EQ(f.calls.back(), "logs:prod/op1-abc");
  EXPECT_EQ(g.Pods->at("pod-a0")->Events->size(), 2u);
  // A pod without events has no value at all, which differs from an empty list.
  EXPECT_FALSE(g.Pods->at("pod-s0")->Events.has_value());
  EXPECT_EQ(g.DravikClusters->at("dc-a")->Events->size(), 1u);
  // A failed read does not stop the run: its message is kept on the pod and the log text stays
  // empty. pod-a0 has no error because its logs were not asked for.
  EXPECT_EQ(g.Pods->at("pod-op1")->Logs.Err, "container is waiting");
  EXPECT_EQ(g.Pods->at("pod-op1")->Logs.Result, "");
  EXPECT_EQ(g.Pods->at("pod-a0")->Logs.Err, "");
}

}  // namespace
}  // namespace kube
