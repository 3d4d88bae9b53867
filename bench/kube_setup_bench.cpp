// The Kubernetes set-up of collect-kube against the API server double
// serving 5,000 objects, 1,000 of them pods, in four namespaces (per
// namespace: four v1 and two v2 clusters with 200 database pods, their
// claims and volumes, the operators, 47 pods of other applications and 510
// events), against one curl run fetching the same request sequence:
//
//   SetUp              a new client (kubeconfig, API discovery), then
//                      DiscoverResources, Trim, AddEventsToObjects and
//                      AddLogsToPods, as collect-kube runs them
//   CurlSameRequests   one curl process asking for every URL that one set-up
//                      asked for, in its order, over one reused connection
//                      (the bodies are not read)
//
// Target: SetUp <= 1.5x CurlSameRequests.
#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/kube_bench.h"
#include "bench/world_bench.h"
#include "model/kube/graph/discovery.h"

namespace traskel::bench {
namespace {

// The double is built once with exactly 5,000 objects and 1,000 pods, so changing this count makes
// Double() abort, and the 812 pods that BM_SetUp expects no longer hold either.
constexpr int kNamespaces = 4;
// A namespace has eight sets, one for each of the four v1 clusters and one for each of the four v2
// sites, so 8 x 25 gives its 200 database pods.
constexpr int kPodsPerSet = 25;
// This fills a namespace up to 1,250 objects: clusters, sets, operators and applications come to
// 740, and 510 events make up the rest. A change to what AddNamespace creates has to be balanced
// here.
constexpr int kEventsPerNamespace = 510;
constexpr size_t kOperatorLogBytes = 64 << 10;

std::string Ns(int i) { return fmt::format("bench-{}", i); }

// Builds an ownerReferences value. The explicit array keeps it a list although it holds a single
// owner, and the uid must equal the one given to the owner's own Meta, since that is what ties the
// two objects together.
base::core::Json Owner(const std::string& kind, const std::string& name, const std::string& uid) {
  return base::core::Json::array(
      {{{"apiVersion", "v1"}, {"kind", kind}, {"name", name}, {"uid", uid}, {"controller", true}}});
}

// Builds the metadata shared by all objects here except events. An empty ns leaves the namespace
// field out, as a cluster-scoped object such as a PersistentVolume needs. Null owners leave out
// ownerReferences, and null labels fall back to one default label.
base::core::Json Meta(const std::string& name, const std::string& ns, const std::string& uid,
                      base::core::Json owners = nullptr, base::core::Json labels = nullptr) {
  base::core::Json m = {
      {"name", name}, {"uid", uid}, {"resourceVersion", "48213"}, {"creationTimestamp", "2026-11-02T08:14:55Z"}};
  if (!ns.empty()) m["namespace"] = ns;
  m["labels"] = labels.is_null() ? base::core::Json{{"app.kubernetes.io/name", "quarnel"}} : labels;
  if (!owners.is_null()) m["ownerReferences"] = std::move(owners);
  return m;
}

// A pod of about 2.5 KB of JSON, as a database or application pod is.
base::core::Json PodObject(const std::string& name, const std::string& ns, const std::string& uid,
                           base::core::Json owners, const std::string& claim, int n) {
  // The number n goes into the values, so the environment differs from pod to pod while its size
  // stays nearly the same.
  base::core::Json env = base::core::Json::array();
  for (int i = 0; i < 8; ++i) env.push_back({{"name", fmt::format("SETTING_{}", i)}, {"value", fmt::format("value-{}-{}", i, n)}});
  base::core::Json container = {
      {"name", "node"},
      {"image", "registry.example.com/quarnel/node:8.7.2"},
      {"args", {"--config", "/etc/quarnel/node.cnf", "--port", "3306"}},
      {"env", env},
      {"ports", base::core::Json::array({{{"containerPort", 3306}, {"name", "sql"}, {"protocol", "TCP"}}})},
      {"resources", {{"limits", {{"cpu", "4"}, {"memory", "16Gi"}}}, {"requests", {{"cpu", "2"}, {"memory", "8Gi"}}}}},
      {"volumeMounts", base::core::Json::array({{{"name", "data"}, {"mountPath", "/var/lib/quarnel"}}})}};
  base::core::Json volumes = base::core::Json::array();
  // Operator and application pods pass an empty claim and get an empty volumes list. A database
  // pod names its claim here, which is the first link from pod to claim to volume.
  if (!claim.empty()) volumes.push_back({{"name", "data"}, {"persistentVolumeClaim", {{"claimName", claim}}}});
  base::core::Json conditions = base::core::Json::array();
  for (const char* type : {"Initialized", "Ready", "ContainersReady", "PodScheduled"}) {
    conditions.push_back({{"type", type}, {"status", "True"}, {"lastTransitionTime", "2026-11-02T08:15:30Z"}});
  }
  return {
      {"kind", "Pod"},
      {"metadata", Meta(name, ns, uid, std::move(owners))},
      {"spec",
       {{"containers", base::core::Json::array({container})},
        {"volumes", volumes},
        {"nodeName", fmt::format("worker-{}", n % 16)},
        {"serviceAccountName", "quarnel"}}},
      {"status",
       {{"phase", "Running"},
        {"podIP", fmt::format("10.244.{}.{}", n / 250, n % 250)},
        {"conditions", conditions},
        {"containerStatuses", base::core::Json::array({{{"name", "node"},
                                                        {"ready", true},
                                                        {"restartCount", 0},
                                                        {"containerID", fmt::format("containerd://{:064x}", n)}}})}}}};
}

// What the API server double will serve. The logs are keyed by "namespace/pod", and pods is both
// the running total and the number handed to the next PodObject, so it carries on across
// namespaces.
struct Scenario {
  base::core::Json objects = base::core::Json::array();
  base::core::Json logs = base::core::Json::object();
  int pods = 0;
};

// One namespace's 1,250 objects.
void AddNamespace(Scenario& s, int index) {
  // Nearly all uids below start with the namespace name. The same cluster and pod names recur in
  // all four namespaces, so without that prefix their uids would collide.
  const std::string ns = Ns(index);
  base::core::Json& out = s.objects;
  // Collects the uids of the database pods alone, in creation order. The events at the end are
  // spread over this list, so operator and application pods get none.
  std::vector<std::string> pod_uids;
  // Adds one StatefulSet and, for each of its 25 pods, the pod, its claim and its volume: 1 + 25 x
  // 3 = 76 objects. The lambda appends to out and pod_uids and advances s.pods through its
  // captures.
  auto add_set = [&](const std::string& set, const std::string& owner_kind, const std::string& owner,
                     const std::string& owner_uid) {
    const std::string set_uid = ns + "-sts-" + set;
    out.push_back({{"kind", "StatefulSet"}, {"metadata", Meta(set, ns, set_uid, Owner(owner_kind, owner, owner_uid))},
                   {"spec", {{"replicas", kPodsPerSet}, {"serviceName", set}}}});
    for (int p = 0; p < kPodsPerSet; ++p) {
      // Pod 3 of set dc0-leaf in bench-0 is dc0-leaf-3, its claim data-dc0-leaf-3 and its volume
      // bench-0-pv-dc0-leaf-3. The volume name carries the namespace because volumes are
      // cluster-scoped and would otherwise clash between namespaces.
      const std::string pod = fmt::format("{}-{}", set, p), claim = "data-" + pod, volume = ns + "-pv-" + pod;
      const std::string uid = ns + "-pod-" + pod;
      out.push_back(PodObject(pod, ns, uid, Owner("StatefulSet", set, set_uid), claim, s.pods++));
      pod_uids.push_back(uid);
      out.push_back({{"kind", "PersistentVolumeClaim"}, {"metadata", Meta(claim, ns, ns + "-pvc-" + pod)},
                     {"spec", {{"volumeName", volume}, {"storageClassName", "standard"},
                               {"resources", {{"requests", {{"storage", "100Gi"}}}}}}},
                     {"status", {{"phase", "Bound"}}}});
      // The volume's name serves as its uid too. Its claimRef points back to the claim whose
      // volumeName names it, so the binding agrees from both sides.
      out.push_back({{"kind", "PersistentVolume"}, {"metadata", Meta(volume, "", volume)},
                     {"spec", {{"capacity", {{"storage", "100Gi"}}}, {"storageClassName", "standard"},
                               {"claimRef", {{"name", claim}, {"namespace", ns}}}}},
                     {"status", {{"phase", "Bound"}}}});
    }
  };
  auto add_service = [&](const std::string& name, const std::string& owner_kind, const std::string& owner,
                         const std::string& owner_uid) {
    out.push_back({{"kind", "Service"},
                   {"metadata", Meta(name, ns, ns + "-svc-" + name, Owner(owner_kind, owner, owner_uid))},
                   {"spec", {{"clusterIP", "10.96.0.10"}, {"ports", base::core::Json::array({{{"port", 3306}}})}}}});
  };
  // Adds a Deployment and the ReplicaSet it owns, and returns the ReplicaSet's name and uid so
  // that the caller can make pods owned by it. A non-empty component gives the operator label; an
  // empty one gives a plain app label, as for an unrelated application.
  auto add_deployment = [&](const std::string& name, const std::string& component, base::core::Json args) {
    const std::string dep_uid = ns + "-dep-" + name, rs = name + "-5d8f", rs_uid = ns + "-rs-" + rs;
    base::core::Json labels = component.empty() ? base::core::Json{{"app", name}}
                                                : base::core::Json{{"app.kubernetes.io/component", component}};
    out.push_back(
        {{"kind", "Deployment"},
         {"metadata", Meta(name, ns, dep_uid, nullptr, labels)},
         {"spec",
          {{"template",
            {{"spec", {{"containers", base::core::Json::array({{{"name", "manager"}, {"args", args}}})}}}}}}}});
    out.push_back({{"kind", "ReplicaSet"}, {"metadata", Meta(rs, ns, rs_uid, Owner("Deployment", name, dep_uid))}});
    return std::make_pair(rs, rs_uid);
  };

  // Each v1 cluster adds 80 objects: itself, the 76 of its set, two services and a backup CronJob.
  // The four make 320.
  for (int c = 0; c < 4; ++c) {  // v1 clusters
    const std::string name = fmt::format("dc{}", c), uid = ns + "-dc-" + name;
    out.push_back({{"kind", "DravikCluster"}, {"apiVersion", "dravik.example.com/v1"}, {"metadata", Meta(name, ns, uid)},
                   {"spec", {{"aggregatorCount", 2}, {"leafCount", kPodsPerSet}}}});
    add_set(name + "-leaf", "DravikCluster", name, uid);
    add_service(name + "-ddl", "DravikCluster", name, uid);
    add_service(name + "-dml", "DravikCluster", name, uid);
    out.push_back({{"kind", "CronJob"}, {"metadata", Meta(name + "-backup", ns, ns + "-cj-" + name, Owner("DravikCluster", name, uid))},
                   {"spec", {{"schedule", "0 3 * * *"}}}});
  }
  // The operators' arguments below read the first two names from this list, so the v2 clusters
  // have to be created before them.
  std::vector<std::string> clusters;
  for (int c = 0; c < 2; ++c) {  // v2 clusters
    const std::string name = fmt::format("jc{}", c), uid = ns + "-jc-" + name;
    clusters.push_back(name);
    out.push_back({{"kind", "JorvinCluster"}, {"apiVersion", "jorvin.example.com/v1"}, {"metadata", Meta(name, ns, uid)}});
    add_service(name, "JorvinCluster", name, uid);
    // A site adds 88 objects: itself, the 76 of its set, one service, five databases and five
    // replicas. With the cluster object and its own service, a v2 cluster comes to 2 + 2 x 88 =
    // 178.
    for (int site = 0; site < 2; ++site) {
      const std::string sname = fmt::format("{}-site{}", name, site), suid = ns + "-site-" + sname;
      out.push_back({{"kind", "JorvinSite"}, {"metadata", Meta(sname, ns, suid, Owner("JorvinCluster", name, uid))}});
      add_set(sname + "-leaf", "JorvinSite", sname, suid);
      add_service(sname, "JorvinSite", sname, suid);
      for (int d = 0; d < 5; ++d) {
        out.push_back({{"kind", "JorvinDatabase"},
                       {"metadata", Meta(fmt::format("{}-db{}", sname, d), ns, fmt::format("{}-jdb-{}-{}", ns, sname, d),
                                         Owner("JorvinSite", sname, suid))}});
        out.push_back({{"kind", "JorvinDatabaseReplica"},
                       {"metadata", Meta(fmt::format("{}-replica{}", sname, d), ns, fmt::format("{}-jdbr-{}-{}", ns, sname, d),
                                         Owner("JorvinSite", sname, suid))}});
      }
    }
  }
  for (int t = 0; t < 2; ++t) {
    out.push_back({{"kind", "JorvinAPITokenGroup"},
                   {"metadata", Meta(fmt::format("tokens{}", t), ns, fmt::format("{}-tg-{}", ns, t))}});
  }
  // The operators, one pod each with its log.
  std::string log;
  while (log.size() < kOperatorLogBytes) log += "2026-11-02T08:15:31Z INFO reconciling cluster dc0: leaves 25/25 ready\n";
  // The loop above stops after the first whole line that reaches the limit, so the text is cut
  // back to exactly 64 KiB. BM_SetUp compares the collected bytes with a multiple of this size,
  // and one byte more or less would fail it.
  log.resize(kOperatorLogBytes);
  std::vector<std::pair<std::string, base::core::Json>> operators = {
      {"dravik-operator", base::core::Json::array({"--watch-namespace", ns})},
      {"jorvin-controller-0", base::core::Json::array({"--cluster-name", clusters[0]})},
      {"jorvin-controller-1", base::core::Json::array({"--cluster-name", clusters[1]})}};
  // The first entry gets the component "operator" and the two others "jorvin-controller". Each log
  // is stored under a key such as "bench-0/dravik-operator-5d8f-x7k2p", which has to match the
  // pod's namespace and name.
  for (size_t o = 0; o < operators.size(); ++o) {
    auto [rs, rs_uid] = add_deployment(operators[o].first, o == 0 ? "operator" : "jorvin-controller", operators[o].second);
    const std::string pod = rs + "-x7k2p";
    out.push_back(PodObject(pod, ns, ns + "-pod-" + pod, Owner("ReplicaSet", rs, rs_uid), "", s.pods++));
    s.logs[ns + "/" + pod] = log;
  }
  // Other applications' deployments: 47 pods that trimming drops.
  for (int a = 0; a < 3; ++a) {
    const std::string app = fmt::format("web{}", a);
    auto [rs, rs_uid] = add_deployment(app, "", base::core::Json::array({"--listen", ":8080"}));
    // The three applications get 16, 16 and 15 pods, which makes the 47.
    for (int p = 0; p < (a < 2 ? 16 : 15); ++p) {
      const std::string pod = fmt::format("{}-{}", rs, p);
      out.push_back(PodObject(pod, ns, ns + "-pod-" + pod, Owner("ReplicaSet", rs, rs_uid), "", s.pods++));
    }
  }
  // The events go round the 200 database pods in turn: 510 = 2 x 200 + 110, so the first 110 pods
  // get three events and the other 90 get two. The involvedObject uid is what links an event to
  // its pod.
  for (int e = 0; e < kEventsPerNamespace; ++e) {
    const std::string& uid = pod_uids[e % pod_uids.size()];
    out.push_back({{"kind", "Event"},
                   {"metadata", {{"name", fmt::format("ev-{}", e)}, {"namespace", ns}, {"uid", fmt::format("{}-ev-{}", ns, e)}}},
                   {"involvedObject", {{"kind", "Pod"}, {"namespace", ns}, {"uid", uid}}},
                   {"reason", e % 3 ? "Started" : "Pulled"},
                   {"message", "Started container node"},
                   {"type", "Normal"},
                   {"count", 1},
                   {"firstTimestamp", "2026-11-02T08:15:30Z"},
                   {"source", {{"component", "kubelet"}, {"host", fmt::format("worker-{}", e % 16)}}}});
  }
}

Scenario MakeScenario() {
  Scenario s;
  for (int i = 0; i < kNamespaces; ++i) AddNamespace(s, i);
  return s;
}

// Gives the client the same names that AddNamespace used, so the set-up covers the whole scenario.
std::vector<std::string> Namespaces() {
  std::vector<std::string> out;
  for (int i = 0; i < kNamespaces; ++i) out.push_back(Ns(i));
  return out;
}

// Builds the API server double on first use and shares it between both benchmarks, which therefore
// ask the same server for the same objects. It is never deleted and lives until the process ends.
// Its request log keeps growing over all runs, which CurlConfig has to allow for.
const bench::Api& Double() {
  static const bench::Api* api = [] {
    Scenario s = MakeScenario();
    // A wrong total would make the timings incomparable with the stated target, so the run stops
    // here. The check has to come before the objects are moved into the double.
    if (s.objects.size() != 5000 || s.pods != 1000) {
      fmt::print(stderr, "the scenario holds {} objects and {} pods\n", s.objects.size(), s.pods);
      std::abort();
    }
    return new bench::Api(std::move(s.objects), std::move(s.logs));
  }();
  return *api;
}

// The set-up as collect-kube runs it. collect-kube keeps the client and the
// graphs to the end of the process, so their release is not part of it.
struct SetUpResult {
  std::string error;
  std::shared_ptr<model::kube::system::Client> client;
  // Both graphs stay empty when the client could not be made. The untrimmed one is kept as well so
  // that its release does not fall inside SetUp.
  std::optional<model::kube::graph::Graph> graph, trimmed;
  // The trimmed graph's pods and the bytes of their logs.
  size_t Pods() const { return trimmed ? trimmed->Pods->size() : 0; }
  size_t LogBytes() const {
    size_t n = 0;
    if (trimmed) {
      for (const auto& [uid, pod] : *trimmed->Pods) n += pod->Logs.Result.size();
    }
    return n;
  }
};

// Runs the steps in the order they depend on each other: discovery fills the graph, Trim derives
// the smaller one, and events and logs are then added to that trimmed graph in place. If the
// client fails, it returns early with error set and the rest empty.
SetUpResult SetUp(base::io::API& io) {
  SetUpResult r;
  auto client = Double().NewClient(io, Namespaces());
  if (!client.ok()) {
    r.error = client.error().Message();
    return r;
  }
  r.client = *client;
  r.graph = model::kube::graph::DiscoverResources(*r.client, base::text::NewStringSet({}),
                                                  model::kube::graph::Version::Both, io);
  r.trimmed = model::kube::graph::Trim(*r.graph);
  model::kube::graph::AddEventsToObjects(*r.client, *r.trimmed);
  model::kube::graph::AddLogsToPods(*r.client, *r.trimmed);
  return r;
}

void BM_SetUp(benchmark::State& state) {
  // This first call to Double() also builds the scenario, before the timed loop starts, so that
  // cost is not measured.
  if (!Double().error().empty()) return state.SkipWithError(Double().error().c_str());
  size_t pods = 0, log_bytes = 0;
  for (auto _ : state) {
    base::io::testing::Streams streams;
    SetUpResult r = SetUp(*streams.io);
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    pods = r.Pods();
    log_bytes = r.LogBytes();
    // Assigning an empty result releases the client and both graphs while the clock is stopped.
    // Left to the end of the loop body, their destructors would count as set-up time.
    state.PauseTiming();
    r = SetUpResult();
    state.ResumeTiming();
  }
  // 800 database pods and 12 operator pods of 64 KB logs each.
  if (pods != 812 || log_bytes != 12 * kOperatorLogBytes) {
    state.SkipWithError(fmt::format("the trimmed graph holds {} pods and {} bytes of logs", pods, log_bytes).c_str());
  }
  state.counters["pods"] = static_cast<double>(pods);
}

// A curl config asking for the targets of one set-up, in order, with the
// client's headers; empty when the set-up failed.
std::string CurlConfig(const tests::support::TempDir& dir, size_t* requests) {
  const tests::support::KubeApiDouble& api = Double().api();
  // The double's log already holds the requests of earlier runs, so the entries from this index on
  // are the ones made by the set-up below.
  const size_t before = api.Requests().size();
  base::io::testing::Streams streams;
  if (!SetUp(*streams.io).error.empty()) return "";
  const std::vector<std::string> all = api.Requests();
  const std::string path = dir.path() + "/curl.conf";
  std::ofstream out(path);
  // These options apply to all the URLs that follow. The write-out line prints, for each transfer,
  // its status and the number of new connections it opened, which BM_CurlSameRequests reads back.
  out << "silent\nshow-error\ncacert = \"" << api.ca().ca_file() << "\"\n"
      << "header = \"Accept: application/json\"\nheader = \"Authorization: Bearer " << bench::kToken << "\"\n"
      << "write-out = \"%{http_code} %{num_connects}\\n\"\n";
  *requests = 0;
  for (size_t i = before; i < all.size(); ++i) {
    auto entry = base::core::ParseJson(all[i]);
    if (!entry.ok()) return "";
    // In a curl config an output belongs to one URL, so each URL gets its own; otherwise the later
    // bodies would go to standard output and mix with the write-out lines.
    out << "url = \"" << api.URL() << (*entry)["target"].get<std::string>() << "\"\noutput = \"/dev/null\"\n";
    ++*requests;
  }
  // The stream closes as the function returns, so the config is complete on disk before the caller
  // starts curl. The file lasts as long as the caller's TempDir.
  return path;
}

void BM_CurlSameRequests(benchmark::State& state) {
  if (!Double().error().empty()) return state.SkipWithError(Double().error().c_str());
  tests::support::TempDir dir;
  size_t requests = 0;
  const std::string config = CurlConfig(dir, &requests);
  if (config.empty()) return state.SkipWithError("the set-up that gives the request sequence failed");
  // Every answer is a 200, and only the first request connects.
  const std::string check = dir.path() + "/check";
  // This untimed run proves that the config is a fair baseline. Its exit status is not looked at,
  // because a failed run shows up in the counts below.
  bench::Sh("curl -K " + config + " > " + check);
  std::ifstream in(check);
  size_t answers = 0, connects = 0;
  for (std::string code, n; in >> code >> n; ++answers) {
    if (code != "200") return state.SkipWithError(("curl got status " + code).c_str());
    // A transfer that opens a connection reports 1 and one that reuses it reports 0, so a sum of 1
    // means that a single connection carried the whole sequence.
    connects += std::stoul(n);
  }
  if (answers != requests || connects != 1) {
    return state.SkipWithError(fmt::format("curl made {} of {} requests over {} connections", answers, requests, connects).c_str());
  }
  // Each iteration starts a new curl process, so its start-up and its one TLS handshake are part
  // of the time.
  for (auto _ : state) {
    if (bench::Sh("curl -K " + config) != 0) return state.SkipWithError("curl failed");
  }
  state.counters["requests"] = static_cast<double>(requests);
}

// Wall time is used because much of the work happens outside the benchmark's own thread, in the
// server or in the curl process, where the thread's processor time would miss it.
BENCHMARK(BM_SetUp)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10);
BENCHMARK(BM_CurlSameRequests)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10);

}  // namespace
}  // namespace traskel::bench
