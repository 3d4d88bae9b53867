/*
 * Builds a graph of Kubernetes objects in stages. DiscoverResources lists each kind, files every
 * object as a node under its UID, and then has RunLinkers join the nodes through owner references,
 * claim and volume names, and container arguments. AddEventsToObjects and AddLogsToPods fill in
 * the nodes afterwards, and Trim keeps what can be reached from the clusters and token groups.
 * Nodes are held by shared pointers, so a pod in the graph's own map and the one under its
 * ReplicaSet are the same object, and a change made through one shows in the other.
 */
#include "model/kube/graph/discovery.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "model/kube/graph/records.h"

namespace traskel::model::kube::graph {
namespace {

// The result points into `o` and is good only while `o` lives unchanged. A spec that is missing or
// isn't an object gives null, so callers need a single check.
const base::core::Json* Spec(const base::core::Json& o) {
  if (!o.is_object()) return nullptr;
  auto it = o.find("spec");
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

template <class T>
base::core::Error File(base::core::Json o, NodeMap<T>& into) {
  auto node = std::make_shared<T>();
  // A null object becomes an empty one, so later lookups have an object to search.
  node->Object = o.is_null() ? base::core::Json::object() : std::move(o);
  std::string uid = UID(*node);
  // A second object with the same UID replaces the first. That must happen before linking, since
  // links made earlier would still hold the replaced node.
  into[uid] = std::move(node);
  return {};
}

// A typed node holds the object's record: what its kind's record defines.
template <class T>
base::core::Error Typed(const Kind& k, const base::core::Json& o, NodeMap<T>& into) {
  auto record = ToTypedRecord(k, o);
  // An object that can't be turned into its record is not filed at all; the error goes up to the
  // discovery loop.
  if (!record.ok()) return record.error();
  return File(std::move(*record), into);
}

// The uids of a generic object's owner references; none when they are not
// a list of objects.
std::vector<std::string> GenericOwners(const base::core::Json& o) {
  std::vector<std::string> out;
  if (!o.is_object()) return out;
  auto meta = o.find("metadata");
  if (meta == o.end() || !meta->is_object()) return out;
  auto refs = meta->find("ownerReferences");
  if (refs == meta->end() || !refs->is_array()) return out;
  // The whole list is checked before any uid is taken, so one bad entry voids the good ones: a
  // list of {"uid": "a"} and 5 gives no owners.
  for (const base::core::Json& ref : *refs) {
    if (!ref.is_object()) return {};
  }
  for (const base::core::Json& ref : *refs) out.push_back(StringAt(ref, {"uid"}));
  return out;
}

template <class Child>
std::vector<std::string> Owners(const Child& c) {
  return GenericOwners(c.Object);
}

// Looks up each child's owner uids in one kind's parents and stores the child in the map that
// `member` selects. The kind named in a reference isn't read: an owner of another kind is just not
// found here and is left to another call. A child with two owners among the parents is stored
// under both, and a repeated reference only writes the same entry again.
template <class Parent, class Child, class Member>
void LinkByOwner(NodeMap<Parent>& parents, const NodeMap<Child>& children, Member member) {
  for (const auto& [uid, child] : children) {
    for (const std::string& owner : Owners(*child)) {
      auto p = parents.find(owner);
      if (p != parents.end()) ((*p->second).*member)[uid] = child;
    }
  }
}

// Indexes the pods by the claims they mount, then goes through the claims once, rather than
// comparing every pod with every claim. The namespace is part of the key because claim names are
// unique only within one: a pod in "a" that mounts "data" must not get the "data" of "b".
void PodsToPVCs(Graph& g) {
  std::map<std::pair<std::string, std::string>, std::vector<std::shared_ptr<Pod>>> by_claim;
  for (const auto& [uid, pod] : *g.Pods) {
    const base::core::Json* spec = Spec(pod->Object);
    if (!spec) continue;
    auto volumes = spec->find("volumes");
    if (volumes == spec->end() || !volumes->is_array()) continue;
    for (const base::core::Json& v : *volumes) {
      std::string claim = StringAt(v, {"persistentVolumeClaim", "claimName"});
      // A pod with two volumes on one claim is listed twice here, which does no harm: the second
      // link overwrites the first under the same uid.
      if (!claim.empty()) by_claim[{claim, Namespace(*pod)}].push_back(pod);
    }
  }
  for (const auto& [uid, pvc] : *g.PVCs) {
    std::string name = Name(*pvc);
    if (name.empty()) continue;
    auto found = by_claim.find({name, Namespace(*pvc)});
    if (found == by_claim.end()) continue;
    for (const auto& pod : found->second) pod->PVCs[uid] = pvc;
  }
}

// The same index-then-join as for pods and claims, but keyed by name alone, because persistent
// volumes belong to no namespace.
void PVCsToPVs(Graph& g) {
  std::map<std::string, std::vector<std::shared_ptr<PVC>>> by_volume;
  for (const auto& [uid, pvc] : *g.PVCs) by_volume[StringAt(pvc->Object, {"spec", "volumeName"})].push_back(pvc);
  for (const auto& [uid, pv] : *g.PVs) {
    std::string name = Name(*pv);
    // Claims with an empty volume name are gathered under the empty key; without this check a
    // nameless volume would be linked to all of them.
    if (name.empty()) continue;
    auto found = by_volume.find(name);
    if (found == by_volume.end()) continue;
    for (const auto& pvc : found->second) pvc->PVs[uid] = pv;
  }
}

// Tests every Deployment against every cluster. With `fallback` true, a Deployment that doesn't
// carry the flag is linked to all clusters in the map, not just one.
template <class Cluster>
void DeploymentsToClusters(Graph& g, NodeMap<Cluster>& clusters, const std::string& flag, bool fallback) {
  for (const auto& [duid, d] : *g.Deployments) {
    for (const auto& [cuid, c] : clusters) {
      if (IsManagedCluster(*d, Name(*c), flag, fallback)) c->Deployments[duid] = d;
    }
  }
}

}  // namespace

// The converters for built-in kinds go through Typed, so their nodes hold only what the kind's
// record defines, and a conversion can fail.
base::core::Error ReplicaSetConverter(const base::core::Json& o, Graph& g) {
  return Typed(kind::ReplicaSet, o, *g.ReplicaSets);
}
base::core::Error StatefulSetConverter(const base::core::Json& o, Graph& g) {
  return Typed(kind::StatefulSet, o, *g.StatefulSets);
}
base::core::Error PodConverter(const base::core::Json& o, Graph& g) { return Typed(kind::Pod, o, *g.Pods); }
base::core::Error PVCConverter(const base::core::Json& o, Graph& g) {
  return Typed(kind::PersistentVolumeClaim, o, *g.PVCs);
}
base::core::Error PVConverter(const base::core::Json& o, Graph& g) { return Typed(kind::PersistentVolume, o, *g.PVs); }
base::core::Error DeploymentConverter(const base::core::Json& o, Graph& g) {
  return Typed(kind::Deployment, o, *g.Deployments);
}
base::core::Error CronJobConverter(const base::core::Json& o, Graph& g) { return Typed(kind::CronJob, o, *g.CronJobs); }
base::core::Error ServiceConverter(const base::core::Json& o, Graph& g) { return Typed(kind::Service, o, *g.Services); }
// From here on the custom kinds are filed as they were listed, with no record in between. File
// takes its object by value, so the node gets its own copy.
base::core::Error DravikClusterConverter(const base::core::Json& o, Graph& g) { return File(o, *g.DravikClusters); }
base::core::Error JorvinClusterConverter(const base::core::Json& o, Graph& g) { return File(o, *g.JorvinClusters); }
base::core::Error JorvinSiteConverter(const base::core::Json& o, Graph& g) { return File(o, *g.JorvinSites); }
base::core::Error JorvinDBConverter(const base::core::Json& o, Graph& g) { return File(o, *g.JorvinDBs); }
base::core::Error JorvinDBReplicaConverter(const base::core::Json& o, Graph& g) { return File(o, *g.JorvinDBReplicas); }
base::core::Error JorvinAPITokenGroupConverter(const base::core::Json& o, Graph& g) {
  return File(o, *g.JorvinAPITokenGroups);
}

// Deployments are listed twice, with different labels, and both results land in the same map; one
// that carried both labels would still be a single node, as the UID is the key.
std::vector<ConverterInfo> GetConverters() {
  auto opts = [](std::string label = "") {
    ListOptions o;
    o.TimeoutSeconds = 60;
    o.LabelSelector = std::move(label);
    return o;
  };
  return {
      {kind::ReplicaSet, opts(), ReplicaSetConverter},
      {kind::StatefulSet, opts(), StatefulSetConverter},
      {kind::Pod, opts(), PodConverter},
      {kind::PersistentVolumeClaim, opts(), PVCConverter},
      {kind::PersistentVolume, opts(), PVConverter},
      {kind::Deployment, opts("app.kubernetes.io/component=operator"), DeploymentConverter},
      {kind::DravikCluster, opts(), DravikClusterConverter},
      {kind::CronJob, opts(), CronJobConverter},
      {kind::Deployment, opts("app.kubernetes.io/component=jorvin-controller"), DeploymentConverter},
      {kind::JorvinCluster, opts(), JorvinClusterConverter},
      {kind::Service, opts(), ServiceConverter},
      {kind::JorvinSite, opts(), JorvinSiteConverter},
      {kind::JorvinDatabase, opts(), JorvinDBConverter},
      {kind::JorvinDatabaseReplica, opts(), JorvinDBReplicaConverter},
      {kind::JorvinAPITokenGroup, opts(), JorvinAPITokenGroupConverter},
  };
}

bool ClusterNameFilter(const base::text::StringSet& names, const base::core::Json& object) {
  // An empty set means no filter, not that nothing matches.
  if (names.Size() == 0) return true;
  return names.Has(StringAt(object, {"metadata", "name"}));
}

// Decides by the first argument, across the containers in order, that equals `flag` exactly; the
// argument after it must be the cluster's name. With "--cluster-id", "a" the answer is true for
// cluster "a" and false for "b", whatever `fallback` says. `fallback` is the answer only when the
// flag isn't found, which includes a Deployment whose spec lacks the expected shape.
bool IsManagedCluster(const Deployment& d, const std::string& cluster, const std::string& flag, bool fallback) {
  const base::core::Json* spec = Spec(d.Object);
  if (!spec) return fallback;
  auto tmpl = spec->find("template");
  if (tmpl == spec->end() || !tmpl->is_object()) return fallback;
  auto pod_spec = tmpl->find("spec");
  if (pod_spec == tmpl->end() || !pod_spec->is_object()) return fallback;
  auto containers = pod_spec->find("containers");
  if (containers == pod_spec->end() || !containers->is_array()) return fallback;
  for (const base::core::Json& c : *containers) {
    if (!c.is_object()) continue;
    auto args = c.find("args");
    if (args == c.end() || !args->is_array()) continue;
    for (size_t i = 0; i < args->size(); ++i) {
      const base::core::Json& a = (*args)[i];
      if (!a.is_string() || a.get<std::string>() != flag) continue;
      // A flag with no value after it names no cluster, so this is a plain no and not a case for
      // `fallback`.
      if (i + 1 == args->size()) return false;
      const base::core::Json& next = (*args)[i + 1];
      return next.is_string() && next.get<std::string>() == cluster;
    }
  }
  return fallback;
}

// Must run after all kinds have been filed, since a link is made only between nodes already in
// their maps. The order of the calls is free: each reads the objects themselves and fills a child
// map that no other call touches.
void RunLinkers(Graph& g) {
  LinkByOwner(*g.Deployments, *g.ReplicaSets, &Deployment::ReplicaSets);
  LinkByOwner(*g.ReplicaSets, *g.Pods, &ReplicaSet::Pods);
  LinkByOwner(*g.StatefulSets, *g.Pods, &StatefulSet::Pods);
  PodsToPVCs(g);
  PVCsToPVs(g);
  LinkByOwner(*g.DravikClusters, *g.Services, &DravikCluster::Services);
  LinkByOwner(*g.DravikClusters, *g.StatefulSets, &DravikCluster::StatefulSets);
  LinkByOwner(*g.DravikClusters, *g.CronJobs, &DravikCluster::CronJobs);
  LinkByOwner(*g.JorvinClusters, *g.Services, &JorvinCluster::Services);
  LinkByOwner(*g.JorvinClusters, *g.StatefulSets, &JorvinCluster::StatefulSets);
  LinkByOwner(*g.JorvinClusters, *g.JorvinSites, &JorvinCluster::JorvinSites);
  LinkByOwner(*g.JorvinSites, *g.Services, &JorvinSite::Services);
  LinkByOwner(*g.JorvinSites, *g.StatefulSets, &JorvinSite::StatefulSets);
  LinkByOwner(*g.JorvinSites, *g.JorvinDBs, &JorvinSite::JorvinDBs);
  // A Deployment that doesn't say which cluster it serves counts for every DravikCluster, while a
  // JorvinCluster gets only those that name it.
  DeploymentsToClusters(g, *g.DravikClusters, "--cluster-id", true);
  DeploymentsToClusters(g, *g.JorvinClusters, "--cluster-name", false);
  LinkByOwner(*g.JorvinSites, *g.JorvinDBReplicas, &JorvinSite::JorvinDBReplicas);
}

// Discovery goes as far as it can: a kind that can't be listed or an object that can't be
// converted is logged and passed over, and the caller gets a graph of the rest. An absent node may
// therefore mean a failed listing, which only the log tells.
Graph DiscoverResources(Lister& client, const base::text::StringSet& cluster_names, Version v, base::io::Logger& log) {
  Graph g = MakeGraph();
  for (const ConverterInfo& entry : GetConverters()) {
    if (!VersionFilter(v, entry.Kind)) continue;
    // The names narrow down just the two cluster kinds. Objects belonging to a cluster left out
    // still enter the graph, without that parent, and it takes Trim to drop them.
    bool by_name = entry.Kind == kind::DravikCluster || entry.Kind == kind::JorvinCluster;
    auto listed = client.List(entry.Kind, entry.Options);
    if (!listed.ok()) {
      log.Logf("Listing {}s failed: {}", entry.Kind, listed.error().Message());
      continue;
    }
    for (const base::core::Json& object : *listed) {
      if (by_name && !ClusterNameFilter(cluster_names, object)) continue;
      if (base::core::Error err = entry.Converter(object, g)) {
        log.Logf("Converting {}s failed: {}", entry.Kind, err.Message());
      }
    }
  }
  RunLinkers(g);
  return g;
}

namespace {
// Reads the events of a whole kind in one call and hands them out by UID, instead of asking once
// per node.
template <class T>
void Attach(Lister& client, const Kind& k, NodeMap<T>& m) {
  auto events = client.ReadEvents(k);
  for (auto& [uid, node] : m) {
    auto found = events.find(UID(*node));
    if (found == events.end()) {
      // Clears what an earlier call may have attached, so a node never keeps events that the
      // latest read didn't return.
      node->Events.reset();
    } else {
      // Each UID is one node's: its events are moved, not copied.
      node->Events = std::move(found->second);
    }
  }
}
}  // namespace

void AddEventsToObjects(Lister& client, Graph& g) {
  Attach(client, kind::StatefulSet, *g.StatefulSets);
  Attach(client, kind::Pod, *g.Pods);
  Attach(client, kind::PersistentVolumeClaim, *g.PVCs);
  Attach(client, kind::PersistentVolume, *g.PVs);
  Attach(client, kind::DravikCluster, *g.DravikClusters);
  Attach(client, kind::CronJob, *g.CronJobs);
  Attach(client, kind::JorvinCluster, *g.JorvinClusters);
  Attach(client, kind::Service, *g.Services);
  Attach(client, kind::JorvinSite, *g.JorvinSites);
  Attach(client, kind::JorvinDatabase, *g.JorvinDBs);
  Attach(client, kind::JorvinDatabaseReplica, *g.JorvinDBReplicas);
  Attach(client, kind::JorvinAPITokenGroup, *g.JorvinAPITokenGroups);
  Attach(client, kind::Deployment, *g.Deployments);
  Attach(client, kind::ReplicaSet, *g.ReplicaSets);
}

// Reaches pods through their ReplicaSets, so the linkers must have run. Pods owned only by a
// StatefulSet are not visited, and neither are those without an owner.
void AddLogsToPods(Lister& client, Graph& g) {
  for (const auto& [rs_uid, rs] : *g.ReplicaSets) {
    for (const auto& [uid, pod] : rs->Pods) {
      auto text = client.ReadPodLogs(Name(*pod), Namespace(*pod));
      // Both fields are set every time, so a failed read also wipes the text of an earlier one and
      // no old error outlives a good read.
      pod->Logs.Result = text.ok() ? *text : "";
      pod->Logs.Err = text.ok() ? "" : text.error().Message();
    }
  }
}

namespace {

// Copies the part of a graph that can be reached from given uids, going depth first. The source is
// held by reference and must outlive the trimmer. Visited nodes aren't remembered: one reached by
// two paths is stored again under the same key, and the recursion ends only because the links
// followed don't lead back to a node above.
class Trimmer {
 public:
  explicit Trimmer(const Graph& src) : src_(src), out_(MakeGraph()) {}

  void AddList(const std::vector<std::string>& uids) {
    for (const std::string& uid : uids) AddSingle(uid);
  }

  Graph Result() { return out_; }

 private:
  // Returns a pointer to the map's own entry, null when the uid is absent, so a lookup that misses
  // costs no copy and can serve directly as a condition.
  template <class T>
  const std::shared_ptr<T>* Find(const NodeMap<T>& m, const std::string& uid) {
    auto it = m.find(uid);
    return it == m.end() ? nullptr : &it->second;
  }

  // A uid comes without its kind, so each map is tried in turn, and one found in none is ignored.
  // Starting from a Deployment that owns ReplicaSet "r" with pod "p", the calls nest to add the
  // Deployment, then "r", then "p", then that pod's claims and their volumes.
  void AddSingle(const std::string& uid) {
    if (auto n = Find(*src_.StatefulSets, uid)) {
      (*out_.StatefulSets)[uid] = *n;
      AddList(UnionKeys((*n)->Pods));
    }
    if (auto n = Find(*src_.Pods, uid)) {
      (*out_.Pods)[uid] = *n;
      AddList(UnionKeys((*n)->PVCs));
    }
    if (auto n = Find(*src_.PVCs, uid)) {
      (*out_.PVCs)[uid] = *n;
      AddList(UnionKeys((*n)->PVs));
    }
    if (auto n = Find(*src_.PVs, uid)) (*out_.PVs)[uid] = *n;
    if (auto n = Find(*src_.DravikClusters, uid)) {
      (*out_.DravikClusters)[uid] = *n;
      AddList(ListDirectChildren(**n));
    }
    if (auto n = Find(*src_.JorvinClusters, uid)) {
      (*out_.JorvinClusters)[uid] = *n;
      AddList(ListDirectChildren(**n));
    }
    if (auto n = Find(*src_.CronJobs, uid)) (*out_.CronJobs)[uid] = *n;
    if (auto n = Find(*src_.Services, uid)) (*out_.Services)[uid] = *n;
    if (auto n = Find(*src_.JorvinSites, uid)) {
      (*out_.JorvinSites)[uid] = *n;
      AddList(ListDirectChildren(**n));
    }
    if (auto n = Find(*src_.JorvinDBs, uid)) (*out_.JorvinDBs)[uid] = *n;
    if (auto n = Find(*src_.JorvinDBReplicas, uid)) (*out_.JorvinDBReplicas)[uid] = *n;
    if (auto n = Find(*src_.Deployments, uid)) {
      (*out_.Deployments)[uid] = *n;
      AddList(UnionKeys((*n)->ReplicaSets));
    }
    if (auto n = Find(*src_.ReplicaSets, uid)) {
      (*out_.ReplicaSets)[uid] = *n;
      AddList(UnionKeys((*n)->Pods));
    }
    if (auto n = Find(*src_.JorvinAPITokenGroups, uid)) (*out_.JorvinAPITokenGroups)[uid] = *n;
  }

  const Graph& src_;
  Graph out_;
};

}  // namespace

// The roots are the token groups and the two cluster kinds; a StatefulSet or Service that none of
// them leads to is dropped. Only the top-level maps are cut down: the nodes are shared with `g`,
// so their own child maps stay as they were, and events or logs added later through either graph
// appear in both.
Graph Trim(const Graph& g) {
  Trimmer t(g);
  t.AddList(UnionKeys(*g.JorvinAPITokenGroups));
  t.AddList(UnionKeys(*g.DravikClusters));
  t.AddList(UnionKeys(*g.JorvinClusters));
  return t.Result();
}

}  // namespace traskel::model::kube::graph
