// The resource graph: generations, JSON forms, discovery through a fake
// lister, linkers and trimming on small graphs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/io/io_testing.h"
#include "model/kube/graph/discovery.h"

namespace traskel::model::kube::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Dereferences the parse result unchecked, so `text` has to be valid JSON.
base::core::Json J(const std::string& text) { return *base::core::ParseJson(text); }

// An object with uid, name, namespace and owners.
base::core::Json Obj(const std::string& uid, const std::string& name, const std::string& ns = "prod",
                     std::vector<std::string> owners = {}) {
  base::core::Json o = {{"metadata", {{"name", name}, {"namespace", ns}, {"uid", uid}}}};
  // Without owners the member is left out altogether instead of being an empty array.
  if (!owners.empty()) {
    base::core::Json refs = base::core::Json::array();
    // Each reference carries the same made-up kind X, so the links that the tests expect have to
    // come from the uid alone.
    for (const auto& owner : owners) refs.push_back({{"kind", "X"}, {"uid", owner}});
    o["metadata"]["ownerReferences"] = refs;
  }
  return o;
}

base::core::Json WithArgs(base::core::Json o, std::vector<std::vector<std::string>> containers) {
  // One inner list makes one container. An empty outer list still writes an empty containers
  // array, which differs from having no pod template.
  base::core::Json list = base::core::Json::array();
  for (const auto& args : containers) list.push_back({{"name", "c"}, {"args", args}});
  // Indexing creates the members that are absent along the way, so an object from Obj needs no
  // spec beforehand. `o` is a copy, which leaves the caller's object unchanged.
  o["spec"]["template"]["spec"]["containers"] = list;
  return o;
}

// Answers from the maps that a test fills and notes each request in `calls`, in the order made.
// Tests compare that record to check which kinds were asked for and when, and clear it to count a
// later step alone.
class FakeLister final : public Lister {
 public:
  std::map<Kind, std::vector<base::core::Json>> objects;
  std::map<std::string, std::vector<base::core::Json>> events;
  std::map<std::string, base::core::Result<std::string>> logs;
  std::vector<std::string> calls;

  base::core::Result<std::vector<base::core::Json>> List(const Kind& k, const ListOptions& o) override {
    // The selector is noted after a question mark because Deployment is listed twice, and only the
    // selector tells the two requests apart.
    calls.push_back(k + (o.LabelSelector.empty() ? "" : "?" + o.LabelSelector));
    // Placed in the fake so that each list request of each test is checked for the 60 second
    // timeout.
    EXPECT_EQ(o.TimeoutSeconds, 60);
    std::vector<base::core::Json> out;
    for (const base::core::Json& obj : objects[k]) {
      if (!o.LabelSelector.empty()) {
        // Takes what follows the equals sign: "app.kubernetes.io/component=operator" gives
        // "operator". The key is not looked at, so the fake serves selectors on the component
        // label only.
        std::string want = o.LabelSelector.substr(o.LabelSelector.find('=') + 1);
        if (StringAt(obj, {"metadata", "labels", "app.kubernetes.io/component"}) != want) continue;
      }
      out.push_back(obj);
    }
    return out;
  }
  std::map<std::string, std::vector<base::core::Json>> ReadEvents(const Kind& k) override {
    calls.push_back("events:" + k);
    // The same events are returned whatever the kind. They are keyed by UID, so a node finds its
    // own events and the entries for other kinds match nothing.
    return events;
  }
  base::core::Result<std::string> ReadPodLogs(const std::string& pod, const std::string& ns) override {
    calls.push_back("logs:" + ns + "/" + pod);
    auto it = logs.find(pod);
    // A pod without an entry has an empty log read with success; a failed read has to be put into
    // `logs` as an error.
    if (it == logs.end()) return std::string();
    return it->second;
  }
};

base::core::Json Operator(const std::string& uid, const std::string& component,
                          std::vector<std::vector<std::string>> args) {
  // The uid doubles as the name, so "op1" is both. The component label is what the fake's selector
  // looks at.
  base::core::Json d = WithArgs(Obj(uid, uid), std::move(args));
  d["metadata"]["labels"]["app.kubernetes.io/component"] = component;
  return d;
}

// Two v1 clusters (a, b), one v2 cluster with a site, the operators of
// both generations and objects of another application.
FakeLister TwoGenerations() {
  FakeLister f;
  f.objects[kind::DravikCluster] = {Obj("dc-a", "a"), Obj("dc-b", "b")};
  f.objects[kind::JorvinCluster] = {Obj("jc-x", "x")};
  // The second site names an owner that does not exist, and db-orphan hangs below it. Both are
  // listed and filed, but no cluster reaches them, so Trim has to drop them.
  f.objects[kind::JorvinSite] = {Obj("site-1", "s1", "prod", {"jc-x"}), Obj("site-orphan", "s9", "prod", {"jc-gone"})};
  f.objects[kind::JorvinDatabase] = {Obj("db-1", "d1", "prod", {"site-1"}), Obj("db-orphan", "d9", "prod", {"site-orphan"})};
  f.objects[kind::JorvinDatabaseReplica] = {Obj("rep-1", "r1", "prod", {"site-1"})};
  f.objects[kind::JorvinAPITokenGroup] = {Obj("tg-1", "tokens")};
  // The third StatefulSet has no owner; together with its pod redis-0 it stands for a workload
  // outside the clusters.
  f.objects[kind::StatefulSet] = {Obj("sts-a", "a-leaf", "prod", {"dc-a"}), Obj("sts-s", "s1-leaf", "prod", {"site-1"}),
                                  Obj("sts-other", "redis")};
  base::core::Json pod_a = Obj("pod-a0", "a-leaf-0", "prod", {"sts-a"});
  // Only the first volume names a claim. The second has none and must neither link anything nor
  // make the conversion fail.
  pod_a["spec"]["volumes"] = J(R"([{"name":"data","persistentVolumeClaim":{"claimName":"data-a0"}},{"name":"tmp"}])");
  f.objects[kind::Pod] = {pod_a, Obj("pod-s0", "s1-leaf-0", "prod", {"sts-s"}), Obj("pod-op1", "op1-abc", "prod", {"rs-op1"}),
                          Obj("pod-other", "redis-0", "prod", {"sts-other"})};
  base::core::Json pvc = Obj("pvc-a0", "data-a0");
  pvc["spec"]["volumeName"] = "pv-1";
  // Has the name of the claim above but lives in dev and is bound to another volume, so matching
  // by name alone would link pv-2 to the pod as well.
  base::core::Json pvc_other_ns = Obj("pvc-a0-dev", "data-a0", "dev");
  pvc_other_ns["spec"]["volumeName"] = "pv-2";
  f.objects[kind::PersistentVolumeClaim] = {pvc, pvc_other_ns};
  // Volumes are cluster-wide and carry an empty namespace. No claim names pv-3, so nothing links
  // to it.
  f.objects[kind::PersistentVolume] = {Obj("pv-uid-1", "pv-1", ""), Obj("pv-uid-2", "pv-2", ""), Obj("pv-unbound", "pv-3", "")};
  // Each operator is tied to its cluster by an argument and not by an owner: op1 names a, ctl
  // names x. The third has a component label that neither selector asks for.
  f.objects[kind::Deployment] = {Operator("op1", "operator", {{"--cluster-id", "a"}}),
                                 Operator("ctl", "jorvin-controller", {{"--cluster-name", "x"}}),
                                 Operator("web", "frontend", {})};
  f.objects[kind::ReplicaSet] = {Obj("rs-op1", "op1-rs", "prod", {"op1"})};
  // The second service has two owners, the site and its cluster, to show that one object can be
  // linked under several parents.
  f.objects[kind::Service] = {Obj("svc-x", "x-ddl", "prod", {"jc-x"}), Obj("svc-s", "s1-ddl", "prod", {"site-1", "jc-x"})};
  f.objects[kind::CronJob] = {Obj("cj-a", "a-backup", "prod", {"dc-a"})};
  return f;
}

TEST(VersionTest, NamesFlagsAndJSON) {
  EXPECT_EQ(VersionString(Version::V2), "v2");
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
    // Set to V1 before each parse, so the failing "V3" case shows that the value survives: it
    // expects V1 still in place.
    Version v = Version::V1;
    base::core::Error err = UnmarshalVersionFlag(c.text, &v);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }

  // V2 is neither the fallback nor the name being parsed, so a reset to Both and an untouched
  // value can be told apart. It is set again before the next failure for the same reason.
  Version v = Version::V2;
  EXPECT_EQ(UnmarshalVersionJSON("\"V1\"", &v).Message(), "V1 does not belong to Version values");
  EXPECT_EQ(v, Version::Both);
  v = Version::V2;
  // Valid JSON of the wrong type leaves the value alone, while the unknown name above resets it.
  EXPECT_EQ(UnmarshalVersionJSON("1", &v).Message(), "Version should be a string, got 1");
  EXPECT_EQ(v, Version::V2);
  ASSERT_FALSE(UnmarshalVersionJSON("\"v1\"", &v));
  EXPECT_EQ(v, Version::V1);
  EXPECT_EQ(*base::core::Marshal(MarshalVersionJSON(Version::V1)), "\"v1\"");
}

std::string Golden(const std::string& name) {
  // A file that cannot be opened gives empty text, so the comparison fails with a readable
  // difference and no crash.
  std::ifstream in(std::string(TRASKEL_KUBE_GRAPH_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(GraphJSONTest, NodeFormsMatchTheGoldenFiles) {
  FakeLister f = TwoGenerations();
  // The reason holds characters that some JSON writers escape, so the golden file also fixes how
  // they are written.
  f.events["pod-a0"] = {J(R"({"kind":"Event","reason":"Pulled <&>","involvedObject":{"uid":"pod-a0"}})")};
  base::io::testing::Streams s;
  // Trimmed first, so the events are attached to the remaining nodes only.
  Graph g = Trim(DiscoverResources(f, {}, Version::Both, *s.io));
  AddEventsToObjects(f, g);
  base::core::Json all = {{"showPods", MapToJson(*g.Pods)},
                          {"showPersistentVolumes", MapToJson(*g.PVs)},
                          {"showDravikClusters", MapToJson(*g.DravikClusters)},
                          {"showJorvinSites", MapToJson(*g.JorvinSites)},
                          {"showJorvinDatabases", MapToJson(*g.JorvinDBs)},
                          {"showCronJobs", MapToJson(*g.CronJobs)}};
  std::string got = *base::core::MarshalIndent(all) + "\n";
  // With the variable set, the output is written over the golden file and then read back, so this
  // run compares the output with itself. The changed file has to be read by a person before it is
  // kept.
  if (std::getenv("TRASKEL_UPDATE_GOLDEN")) {
    std::ofstream(std::string(TRASKEL_KUBE_GRAPH_TESTDATA) + "/node_forms.json") << got;
  }
  EXPECT_EQ(got, Golden("node_forms.json"));
  // An empty map is an empty object.
  EXPECT_EQ(*base::core::Marshal(MapToJson(*MakeGraph().JorvinSites)), "{}");
}

TEST(DiscoveryTest, GenerationsDecideWhichKindsAreListed) {
  struct Case {
    Version v;
    std::vector<std::string> lists;
  };
  // The expected lists give the order of the requests as well as the kinds. v1 leaves out the
  // v2-only kinds and v2 leaves out DravikCluster and CronJob, yet both ask for the Deployments of
  // both operators.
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
    // A new fake for each case, because `calls` keeps growing and would carry the first case's
    // requests into the second.
    FakeLister f = TwoGenerations();
    base::io::testing::Streams s;
    Graph g = DiscoverResources(f, {}, c.v, *s.io);
    EXPECT_EQ(f.calls, c.lists) << VersionString(c.v);
    // Both label values end in one map; a Deployment of neither is never listed.
    EXPECT_THAT(UnionKeys(*g.Deployments), UnorderedElementsAre("ctl", "op1"));
  }
  FakeLister f = TwoGenerations();
  base::io::testing::Streams s;
  Graph g = DiscoverResources(f, {}, Version::V1, *s.io);
  // The fake holds two services, but Service is a v2-only kind and is not requested, so the map
  // stays empty.
  EXPECT_TRUE(g.Services->empty());
  EXPECT_TRUE(g.DravikClusters->at("dc-a")->Services.empty());
}

TEST(DiscoveryTest, ClusterNamesConversionFailuresAndMissingUIDs) {
  FakeLister f = TwoGenerations();
  base::core::Json bad = Obj("pod-bad", "bad");
  // Each object spoiled from here on has one member of the wrong JSON type in a place that its
  // converter reads. They are added to the good objects, so the test also shows that one failure
  // does not stop the others from being filed.
  bad["spec"]["volumes"] = "not a list";
  base::core::Json bad_args = Operator("op-bad", "operator", {});
  bad_args["spec"]["template"]["spec"]["containers"] = J(R"([{"args":[1]}])");
  f.objects[kind::Pod].push_back(bad);
  f.objects[kind::Deployment].push_back(bad_args);
  base::core::Json bad_uid = Obj("", "n");
  bad_uid["metadata"]["uid"] = 5;
  f.objects[kind::PersistentVolume].push_back(bad_uid);
  base::core::Json pvc_bad = Obj("pvc-bad", "x");
  pvc_bad["spec"]["volumeName"] = base::core::Json::array();
  f.objects[kind::PersistentVolumeClaim].push_back(pvc_bad);
  // Neither has a uid, so both are filed under the empty key.
  f.objects[kind::CronJob] = {J(R"({"metadata":{"name":"first"}})"), J(R"({"metadata":{"name":"second"}})")};
  base::core::Json refs_not_objects = Obj("site-odd", "odd");
  refs_not_objects["metadata"]["ownerReferences"] = J(R"(["jc-x"])");
  f.objects[kind::JorvinSite].push_back(refs_not_objects);
  // This site has a number as its uid but a proper owner reference, so it can be linked although
  // its key is empty.
  f.objects[kind::JorvinSite].push_back(J(R"({"metadata":{"uid":7,"ownerReferences":[{"uid":"jc-x"}]}})"));

  base::io::testing::Streams s;
  s.io->SetVerbosity(1);
  // Leaves out cluster a, whose StatefulSet sts-a is still expected in the graph below.
  base::text::StringSet names = base::text::NewStringSet({"b", "x"});
  Graph g = DiscoverResources(f, names, Version::Both, *s.io);
  EXPECT_THAT(UnionKeys(*g.DravikClusters), ElementsAre("dc-b"));
  EXPECT_THAT(UnionKeys(*g.JorvinClusters), ElementsAre("jc-x"));
  // Other kinds are all filed; only Trim drops what other clusters own.
  EXPECT_TRUE(g.StatefulSets->count("sts-a"));
  EXPECT_FALSE(g.Pods->count("pod-bad"));
  EXPECT_FALSE(g.Deployments->count("op-bad"));
  // A typed record refuses the number 5 as uid, so the volume is not filed at all. The generic
  // site with uid 7 is filed under the empty key.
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

// Gives null unless the map holds exactly one node, so a converter that filed nothing shows up as
// a failed assertion. The pointer belongs to the map and is valid only while the graph keeps the
// node.
template <class T>
const Node* Only(const NodeMap<T>& m) {
  return m.size() == 1 ? m.begin()->second.get() : nullptr;
}

// Each typed kind holds the fields of its record, values and order as
// received, and drops every member its record does not define, at the top
// and below. Members held whole (labels, conditions, probes) keep all they
// hold.
TEST(DiscoveryTest, TypedRecordsDropWhatTheyDoNotDefine) {
  // A fragment without outer braces, to be joined into the objects below. It holds labels and a
  // complete owner reference, so these have to come through each typed converter unchanged.
  const std::string meta =
      R"("metadata":{"name":"n","namespace":"prod","uid":"u","labels":{"any/key":"v"},)"
      R"("ownerReferences":[{"apiVersion":"v1","kind":"X","name":"o","uid":"o1","controller":true}]})";
  // A complete object, unlike the fragments around it, because it serves both as a pod's own spec
  // and inside a template. anyProbeField is an invented member within a probe and has to be kept.
  const std::string pod_spec =
      R"({"volumes":[{"name":"data","persistentVolumeClaim":{"claimName":"data-0"}}],)"
      R"("containers":[{"name":"c","image":"img:1","args":["--cluster-id","a"],)"
      R"("readinessProbe":{"exec":{"command":["true"]},"anyProbeField":1}}],"nodeName":"node-1"})";
  const std::string tmpl = R"("template":{"metadata":{"labels":{"app":"x"}},"spec":)" + pod_spec + "}";
  struct Case {
    Kind kind;
    Converter convert;
    std::function<const Node*(const Graph&)> node;
    std::string kept;                // what the record holds
    std::vector<std::string> extra;  // undefined members added to it
  };
  // The extra members are given as JSON pointers, so "/spec/containers/0/bogus" lands in the first
  // container. They sit at several depths because a record could filter the top level and still
  // let nested members through. The volume's extra "/Events" must go too: its JSON form writes the
  // attached events under that very name.
  const std::vector<Case> cases = {
      {kind::ReplicaSet,
       ReplicaSetConverter,
       [](const Graph& g) { return Only(*g.ReplicaSets); },
       R"({"kind":"ReplicaSet","apiVersion":"apps/v1",)" + meta + R"(,"spec":{"replicas":1,)" + tmpl +
           R"(},"status":{"replicas":1,"conditions":[{"type":"Any","anyField":"kept"}]}})",
       {"/bogus", "/metadata/bogus", "/spec/template/spec/containers/0/bogus", "/status/bogus"}},
      {kind::StatefulSet,
       StatefulSetConverter,
       [](const Graph& g) { return Only(*g.StatefulSets); },
       "{" + meta + R"(,"spec":{"serviceName":"svc",)" + tmpl +
           R"(,"volumeClaimTemplates":[{"metadata":{"name":"data"},"spec":{"accessModes":["ReadWriteOnce"],)"
           R"("resources":{"requests":{"storage":"1Gi"}}}}]},"status":{"readyReplicas":3}})",
       {"/spec/volumeClaimTemplates/0/spec/bogus", "/spec/template/metadata/bogus", "/spec/bogus"}},
      {kind::Pod,
       PodConverter,
       [](const Graph& g) { return Only(*g.Pods); },
       "{" + meta + R"(,"spec":)" + pod_spec +
           R"(,"status":{"phase":"Running","podIP":"10.0.0.7","containerStatuses":[{"name":"c","ready":true}]}})",
       {"/bogus", "/spec/volumes/0/persistentVolumeClaim/bogus", "/spec/volumes/0/bogus", "/spec/containers/0/bogus",
        "/metadata/ownerReferences/0/bogus"}},
      {kind::PersistentVolumeClaim,
       PVCConverter,
       [](const Graph& g) { return Only(*g.PVCs); },
       "{" + meta +
           R"(,"spec":{"accessModes":["ReadWriteOnce"],"volumeName":"pv-1","storageClassName":"fast"},)"
           R"("status":{"phase":"Bound","capacity":{"storage":"10Gi"}}})",
       {"/spec/bogus", "/status/bogus"}},
      {kind::PersistentVolume,
       PVConverter,
       [](const Graph& g) { return Only(*g.PVs); },
       "{" + meta +
           R"(,"spec":{"capacity":{"storage":"10Gi"},"csi":{"driver":"d","volumeHandle":"h"},)"
           R"("claimRef":{"name":"data-0","namespace":"prod"}},"status":{"phase":"Bound"}})",
       {"/Events", "/spec/bogus"}},
      {kind::Deployment,
       DeploymentConverter,
       [](const Graph& g) { return Only(*g.Deployments); },
       "{" + meta + R"(,"spec":{"replicas":1,"strategy":{"type":"Recreate"},)" + tmpl +
           R"(},"status":{"availableReplicas":1}})",
       {"/spec/template/spec/bogus", "/spec/template/bogus", "/status/bogus"}},
      {kind::CronJob,
       CronJobConverter,
       [](const Graph& g) { return Only(*g.CronJobs); },
       "{" + meta + R"(,"spec":{"schedule":"0 1 * * *","jobTemplate":{"spec":{"backoffLimit":2,)" + tmpl +
           R"(}}},"status":{"lastScheduleTime":"2026-01-01T01:00:00Z"}})",
       {"/spec/jobTemplate/spec/bogus", "/spec/jobTemplate/spec/template/spec/containers/0/bogus"}},
      {kind::Service,
       ServiceConverter,
       [](const Graph& g) { return Only(*g.Services); },
       "{" + meta +
           R"(,"spec":{"ports":[{"port":3306,"targetPort":"mysql"}],"clusterIP":"None","type":"ClusterIP"},)"
           R"("status":{"loadBalancer":{}}})",
       {"/bogus", "/spec/bogus", "/status/bogus"}},
  };
  for (const Case& c : cases) {
    base::core::Json kept = J(c.kept);
    // Starts as a copy of what should remain; the undefined members are added to the copy alone,
    // so `kept` serves as the expected result.
    base::core::Json listed = kept;
    for (const std::string& at : c.extra) listed[base::core::Json::json_pointer(at)] = {{"undefined", true}};
    Graph g = MakeGraph();
    ASSERT_FALSE(c.convert(listed, g)) << c.kind;
    const Node* node = c.node(g);
    ASSERT_TRUE(node) << c.kind;
    // Compared as text, so a changed member order fails as well as a changed value.
    EXPECT_EQ(*base::core::Marshal(node->Object), *base::core::Marshal(kept)) << c.kind;
  }
  // The generic kinds hold the object as received.
  base::core::Json generic = J(R"({"metadata":{"uid":"u","bogus":1},"bogus":2})");
  Graph g = MakeGraph();
  ASSERT_FALSE(JorvinDBConverter(generic, g));
  EXPECT_EQ(g.JorvinDBs->at("u")->Object, generic);
}

// A member that the record holds as an object or a list cannot be held as
// anything else; the conversion fails and names where.
TEST(DiscoveryTest, TypedRecordsRefuseMembersOfAnotherShape) {
  struct Case {
    Converter convert;
    std::string object;
    std::string err;
  };
  // Each message names the path to the offending member, with "[]" for a list and no index: args
  // in the first container is reported as spec.containers[].args. A wrong type at the very top is
  // reported as "the object".
  const std::vector<Case> cases = {
      {ReplicaSetConverter, R"({"status":"ready"})", "ReplicaSet object: status is a JSON string, not an object"},
      {ServiceConverter, R"([1])", "Service object: the object is a JSON array, not an object"},
      {StatefulSetConverter, R"({"spec":{"volumeClaimTemplates":{}}})",
       "StatefulSet object: spec.volumeClaimTemplates is a JSON object, not an array"},
      {CronJobConverter, R"({"spec":{"jobTemplate":{"spec":{"template":{"metadata":{"name":3}}}}}})",
       "CronJob object: spec.jobTemplate.spec.template.metadata.name is a JSON number, not a string"},
      {PodConverter, R"({"spec":{"containers":[{"args":"--cluster-id a"}]}})",
       "Pod object: spec.containers[].args is a JSON string, not an array"},
  };
  for (const Case& c : cases) {
    Graph g = MakeGraph();
    base::core::Error err = c.convert(J(c.object), g);
    // The condition keeps the test from asking for a message when there is no error; a conversion
    // that wrongly succeeds then compares as empty text and fails.
    EXPECT_EQ(err ? err.Message() : "", "cannot convert the " + c.err) << c.object;
  }
  // Null stands for an absent member; an object of no content is an empty one.
  Graph g = MakeGraph();
  // The nulls have to come out as nulls again, neither dropped nor turned into empty objects.
  ASSERT_FALSE(PodConverter(J(R"({"metadata":{"uid":"p"},"spec":null,"status":{"phase":null}})"), g));
  EXPECT_EQ(*base::core::Marshal(g.Pods->at("p")->Object),
            R"({"metadata":{"uid":"p"},"spec":null,"status":{"phase":null}})");
  // The null pointer becomes a JSON null standing for the whole object. It has no uid, so the
  // service is found under the empty key.
  ASSERT_FALSE(ServiceConverter(nullptr, g));
  EXPECT_EQ(g.Services->at("")->Object, base::core::Json::object());
}

TEST(LinkerTest, DeploymentsFollowTheirClusterArguments) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> args;
    std::vector<std::string> v1;  // linked DravikClusters of names a, b
    std::vector<std::string> v2;  // linked JorvinClusters of names a, b
  };
  // The generations look for different flags and have opposite defaults: without --cluster-id a
  // Deployment goes under every v1 cluster, without --cluster-name under no v2 cluster. So
  // "--cluster-name b" gives a and b for v1 but only b for v2. The first container holding the
  // flag decides: in "flag last" it has no value after it, and nothing is linked although the
  // second container names a.
  const std::vector<Case> cases = {
      {"no flag", {{"--verbose"}}, {"a", "b"}, {}},
      {"flag last", {{"--cluster-id"}, {"--cluster-id", "a"}}, {}, {}},
      {"first container wins", {{"--cluster-id", "a"}, {"--cluster-id", "b"}}, {"a"}, {}},
      {"joined form does not count", {{"--cluster-id=b", "--cluster-name=a"}}, {"a", "b"}, {}},
      {"v2 flag", {{"--cluster-name", "b"}}, {"a", "b"}, {"b"}},
      {"args only, not command", {}, {"a", "b"}, {}},
  };
  for (const Case& c : cases) {
    // Built by hand through the converters, without owner references, so the arguments alone can
    // cause a link.
    Graph g = MakeGraph();
    for (const std::string& n : {"a", "b"}) {
      ASSERT_FALSE(DravikClusterConverter(Obj("d" + std::string(n), n), g));
      ASSERT_FALSE(JorvinClusterConverter(Obj("j" + std::string(n), n), g));
    }
    base::core::Json d = WithArgs(Obj("dep", "dep"), c.args);
    // The case lists no containers, so indexing element 0 adds one, and it holds nothing but a
    // command. The flag there must not count: v2 gets no link and v1 falls back to both clusters.
    if (c.name == "args only, not command") d["spec"]["template"]["spec"]["containers"][0]["command"] = {"--cluster-name", "a"};
    ASSERT_FALSE(DeploymentConverter(d, g));
    RunLinkers(g);
    std::vector<std::string> v1, v2;
    // The map runs in UID order, "da" before "db", so the names come out as a, b and can be
    // compared with a plain list.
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
  base::io::testing::Streams s;
  // Cluster b is filtered out while discovering, so its absence after trimming is not Trim's
  // doing.
  Graph g = DiscoverResources(f, base::text::NewStringSet({"a", "x"}), Version::Both, *s.io);
  // A claim of the same name in another namespace is not the pod's.
  EXPECT_THAT(UnionKeys(g.Pods->at("pod-a0")->PVCs), ElementsAre("pvc-a0"));
  EXPECT_THAT(UnionKeys(g.PVCs->at("pvc-a0")->PVs), ElementsAre("pv-uid-1"));
  // Owned by both the site and the cluster: linked under both.
  EXPECT_TRUE(g.JorvinClusters->at("jc-x")->Services.count("svc-s"));
  EXPECT_TRUE(g.JorvinSites->at("site-1")->Services.count("svc-s"));

  Graph t = Trim(g);
  EXPECT_THAT(UnionKeys(*t.DravikClusters), ElementsAre("dc-a"));
  // The StatefulSet redis belongs to no cluster and is gone; sts-s stays because its site is
  // reached from cluster x.
  EXPECT_THAT(UnionKeys(*t.StatefulSets), ElementsAre("sts-a", "sts-s"));
  // pod-op1 is reached the long way, from cluster a through Deployment op1 and ReplicaSet rs-op1.
  // pod-other went with its StatefulSet.
  EXPECT_THAT(UnionKeys(*t.Pods), ElementsAre("pod-a0", "pod-op1", "pod-s0"));
  EXPECT_THAT(UnionKeys(*t.PVCs), ElementsAre("pvc-a0"));
  // pv-uid-2 is named only by the claim in dev, which no kept pod uses, and pv-unbound by no
  // claim.
  EXPECT_THAT(UnionKeys(*t.PVs), ElementsAre("pv-uid-1"));
  EXPECT_THAT(UnionKeys(*t.JorvinSites), ElementsAre("site-1"));
  // db-orphan has an owner in the graph, but that site is itself unreachable, so having a parent
  // is not enough to be kept.
  EXPECT_THAT(UnionKeys(*t.JorvinDBs), ElementsAre("db-1"));
  EXPECT_THAT(UnionKeys(*t.JorvinDBReplicas), ElementsAre("rep-1"));
  // The group has no owner reference, so it is kept as a starting point in its own right.
  EXPECT_THAT(UnionKeys(*t.JorvinAPITokenGroups), ElementsAre("tg-1"));
  EXPECT_THAT(UnionKeys(*t.Deployments), ElementsAre("ctl", "op1"));
  EXPECT_THAT(UnionKeys(*t.ReplicaSets), ElementsAre("rs-op1"));
  EXPECT_THAT(UnionKeys(*t.Services), ElementsAre("svc-s", "svc-x"));
  EXPECT_THAT(UnionKeys(*t.CronJobs), ElementsAre("cj-a"));
  // The nodes are shared, not copied.
  EXPECT_EQ(t.Pods->at("pod-a0").get(), g.Pods->at("pod-a0").get());

  // Token groups survive without a cluster; a graph of neither trims empty.
  Graph only_tokens = MakeGraph();
  // The group and the pod are unconnected, so only the group may remain.
  ASSERT_FALSE(JorvinAPITokenGroupConverter(Obj("tg", "t"), only_tokens));
  ASSERT_FALSE(PodConverter(Obj("p", "p"), only_tokens));
  Graph trimmed = Trim(only_tokens);
  EXPECT_EQ(trimmed.JorvinAPITokenGroups->size(), 1u);
  EXPECT_TRUE(trimmed.Pods->empty());
  // The maps of the result have to exist even when there is nothing to keep, or these dereferences
  // would fail.
  Graph empty = Trim(MakeGraph());
  EXPECT_TRUE(empty.Pods->empty() && empty.JorvinAPITokenGroups->empty() && empty.DravikClusters->empty());
}

TEST(DiscoveryTest, EventsAndOperatorLogs) {
  FakeLister f = TwoGenerations();
  f.events["pod-a0"] = {J(R"({"reason":"one"})"), J(R"({"reason":"two"})")};
  f.events["dc-a"] = {J(R"({"reason":"cluster"})")};
  // Stored as a failed read, which has to end up with the pod and must not stop the run.
  f.logs.emplace("op1-abc", base::core::Result<std::string>(base::core::MakeError("container is waiting")));
  base::io::testing::Streams s;
  Graph g = Trim(DiscoverResources(f, {}, Version::Both, *s.io));
  // Drops the list requests of discovery, so the counts below cover only events and logs.
  f.calls.clear();
  AddEventsToObjects(f, g);
  AddLogsToPods(f, g);
  // One event request for each of the fourteen kinds plus one log read makes fifteen.
  EXPECT_EQ(f.calls.size(), 15u);
  EXPECT_EQ(f.calls.front(), "events:StatefulSet");
  // Index 13 is the last of the fourteen event requests, so all of them come before the log read.
  EXPECT_EQ(f.calls[13], "events:ReplicaSet");
  // Only the pods under a ReplicaSet have their logs read.
  EXPECT_EQ(f.calls.back(), "logs:prod/op1-abc");
  EXPECT_EQ(g.Pods->at("pod-a0")->Events->size(), 2u);
  // A node without events keeps no value at all, which its JSON form shows as null and not as an
  // empty list.
  EXPECT_FALSE(g.Pods->at("pod-s0")->Events.has_value());
  EXPECT_EQ(g.DravikClusters->at("dc-a")->Events->size(), 1u);
  // The failure text is kept in Err and Result stays empty, so a failed read can be told from an
  // empty log.
  EXPECT_EQ(g.Pods->at("pod-op1")->Logs.Err, "container is waiting");
  EXPECT_EQ(g.Pods->at("pod-op1")->Logs.Result, "");
  // This pod belongs to a StatefulSet, so its log was not requested and it carries no error.
  EXPECT_EQ(g.Pods->at("pod-a0")->Logs.Err, "");
}

}  // namespace
}  // namespace traskel::model::kube::graph
