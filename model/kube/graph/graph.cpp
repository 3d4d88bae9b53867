/*
 * Backs the resource graph with generation names, field readers and the JSON forms of its nodes.
 * The readers walk a node's stored JSON along a path and give empty text when the path breaks off.
 * A JSON form either returns the stored object alone or adds the node's events, and children
 * appear in it as UIDs, so a link is followed by looking the UID up in the map of the child's
 * kind. Generation names are parsed by their position in one list, which ties that list to the
 * enum's numbering. A new graph has to come from MakeGraph, since a default Graph holds null map
 * pointers.
 */
#include "model/kube/graph/graph.h"
#include "base/text/text_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace traskel::model::kube::graph {

namespace kind {
// These kinds are left out when v2 alone is selected. A kind named in neither function, such as
// Pod or Deployment, is listed for both generations.
bool V1Only(const Kind& k) { return k == DravikCluster || k == CronJob; }
bool V2Only(const Kind& k) {
  return k == JorvinCluster || k == JorvinSite || k == JorvinDatabase || k == JorvinDatabaseReplica ||
         k == JorvinAPITokenGroup || k == Service;
}
}  // namespace kind

namespace {}  // namespace

std::string VersionString(Version v) {
  switch (v) {
    case Version::Both:
      return "both";
    case Version::V1:
      return "v1";
    case Version::V2:
      return "v2";
  }
  // Reached only by a value outside the three enumerators, for example 3 cast to Version, which
  // gives "Version(3)".
  return fmt::format("Version({})", static_cast<int>(v));
}

// The order is binding: both parsers cast the index of the matching name to Version, so "v2" at
// index 2 has to be the enumerator with value 2.
std::vector<std::string> VersionFlagValues() { return {"both", "v1", "v2"}; }

base::core::Error UnmarshalVersionFlag(const std::string& text, Version* v) {
  // Both sides are lowered, so "BoTh" matches index 0. The error message also quotes the lowered
  // text: "V3" is reported as "v3".
  std::string lower = base::text::Lower(text);
  std::vector<std::string> names = VersionFlagValues();
  for (size_t i = 0; i < names.size(); ++i) {
    if (base::text::Lower(names[i]) == lower) {
      *v = static_cast<Version>(i);
      return {};
    }
  }
  return base::core::Errorf("{} must be a valid version: {}", lower, fmt::join(names, ", "));
}

base::core::Json MarshalVersionJSON(Version v) { return base::core::Json(VersionString(v)); }

base::core::Error UnmarshalVersionJSON(const std::string& raw, Version* v) {
  auto parsed = base::core::ParseJson(raw);
  // Data that is no JSON string fails before `v` is touched, unlike an unknown name, which resets
  // it to Both.
  if (!parsed.ok() || !parsed->is_string()) return base::core::Errorf("Version should be a string, got {}", raw);
  std::string name = parsed->get<std::string>();
  std::vector<std::string> names = VersionFlagValues();
  for (size_t i = 0; i < names.size(); ++i) {
    // Compared exactly, without the lowering of the flag parser: "V1" is an unknown name here.
    if (names[i] == name) {
      *v = static_cast<Version>(i);
      return {};
    }
  }
  *v = Version::Both;
  return base::core::Errorf("{} does not belong to Version values", name);
}

bool VersionFilter(Version v, const Kind& k) {
  if (v == Version::V1) return !kind::V2Only(k);
  if (v == Version::V2) return !kind::V1Only(k);
  return true;
}

std::string StringAt(const base::core::Json& object, std::initializer_list<const char*> path) {
  const base::core::Json* at = &object;
  for (const char* key : path) {
    // A path that runs into a text, number or array ends here with empty text, the same answer as
    // for an absent member.
    if (!at->is_object()) return "";
    auto it = at->find(key);
    if (it == at->end()) return "";
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : "";
}

std::string UID(const Node& n) { return StringAt(n.Object, {"metadata", "uid"}); }
std::string Name(const Node& n) { return StringAt(n.Object, {"metadata", "name"}); }
std::string Namespace(const Node& n) { return StringAt(n.Object, {"metadata", "namespace"}); }

namespace {

base::core::Json EventsJson(const Node& n) {
  // Null says that no events were attached; an attached but empty list comes out as [].
  if (!n.Events) return nullptr;
  base::core::Json list = base::core::Json::array();
  for (const base::core::Json& e : *n.Events) list.push_back(e);
  return list;
}

template <class T>
base::core::Json Keys(const NodeMap<T>& m) {
  base::core::Json list = base::core::Json::array();
  for (const auto& [uid, node] : m) list.push_back(uid);
  return list;
}

// A typed object's own members at the top level, then its events.
base::core::Json Flat(const Node& n) {
  base::core::Json out = base::core::Json::object();
  // An object that is null or not a JSON object adds no members, and the form then holds only
  // Events.
  if (n.Object.is_object()) {
    for (auto it = n.Object.begin(); it != n.Object.end(); ++it) out[it.key()] = it.value();
  }
  // Written last, so it replaces a member named Events that the object itself may have.
  out["Events"] = EventsJson(n);
  return out;
}

// Puts the object under `key` and its events beside it. Callers then add their child lists, and
// since member order is kept, the order of those calls is the order in the report.
base::core::Json Head(const char* key, const Node& n) {
  base::core::Json out = base::core::Json::object();
  out[key] = n.Object;
  out["Events"] = EventsJson(n);
  return out;
}

// Adds the keys in map order and does not compare them with what `out` already holds; they are
// unique only within one map.
template <class T>
void AppendUnique(std::vector<std::string>& out, const NodeMap<T>& m) {
  for (const auto& [uid, node] : m) out.push_back(uid);
}

}  // namespace

std::vector<std::string> ListDirectChildren(const DravikCluster& n) {
  std::vector<std::string> out;
  AppendUnique(out, n.Deployments);
  AppendUnique(out, n.Services);
  AppendUnique(out, n.StatefulSets);
  AppendUnique(out, n.CronJobs);
  return out;
}
std::vector<std::string> ListDirectChildren(const JorvinCluster& n) {
  std::vector<std::string> out;
  AppendUnique(out, n.Deployments);
  AppendUnique(out, n.Services);
  AppendUnique(out, n.StatefulSets);
  AppendUnique(out, n.JorvinSites);
  return out;
}
std::vector<std::string> ListDirectChildren(const JorvinSite& n) {
  std::vector<std::string> out;
  AppendUnique(out, n.Services);
  AppendUnique(out, n.StatefulSets);
  AppendUnique(out, n.JorvinDBs);
  AppendUnique(out, n.JorvinDBReplicas);
  return out;
}

base::core::Json ToJson(const StatefulSet& n) {
  base::core::Json out = Head("StatefulSet", n);
  out["Pods"] = Keys(n.Pods);
  return out;
}
base::core::Json ToJson(const Pod& n) {
  // The pod's Logs are not part of this form.
  base::core::Json out = Head("Pod", n);
  out["PVCs"] = Keys(n.PVCs);
  return out;
}
base::core::Json ToJson(const PVC& n) {
  base::core::Json out = Head("PVC", n);
  out["PVs"] = Keys(n.PVs);
  return out;
}
base::core::Json ToJson(const PV& n) { return Flat(n); }
base::core::Json ToJson(const CronJob& n) { return Flat(n); }
base::core::Json ToJson(const Service& n) { return Flat(n); }
base::core::Json ToJson(const Deployment& n) {
  base::core::Json out = Head("Deployment", n);
  out["ReplicaSets"] = Keys(n.ReplicaSets);
  return out;
}
base::core::Json ToJson(const ReplicaSet& n) {
  base::core::Json out = Head("ReplicaSet", n);
  out["Pods"] = Keys(n.Pods);
  return out;
}
base::core::Json ToJson(const DravikCluster& n) {
  // Both cluster kinds use the key "Cluster", so the form alone does not name its generation.
  base::core::Json out = Head("Cluster", n);
  out["Deployments"] = Keys(n.Deployments);
  out["Services"] = Keys(n.Services);
  out["StatefulSets"] = Keys(n.StatefulSets);
  out["CronJobs"] = Keys(n.CronJobs);
  return out;
}
base::core::Json ToJson(const JorvinCluster& n) {
  base::core::Json out = Head("Cluster", n);
  out["Deployments"] = Keys(n.Deployments);
  out["Services"] = Keys(n.Services);
  out["StatefulSets"] = Keys(n.StatefulSets);
  out["JorvinSites"] = Keys(n.JorvinSites);
  return out;
}
base::core::Json ToJson(const JorvinSite& n) {
  base::core::Json out = Head("JorvinSite", n);
  out["Services"] = Keys(n.Services);
  out["StatefulSets"] = Keys(n.StatefulSets);
  out["JorvinDBs"] = Keys(n.JorvinDBs);
  out["JorvinDBReplicas"] = Keys(n.JorvinDBReplicas);
  return out;
}
// The generic objects of the sites' databases, replicas and token groups
// stay exactly as received.
base::core::Json ToJson(const JorvinDB& n) { return n.Object; }
// Events attached to these nodes do not show in their form either.
base::core::Json ToJson(const JorvinDBReplica& n) { return n.Object; }
base::core::Json ToJson(const JorvinAPITokenGroup& n) { return n.Object; }

// Each call makes fresh maps, so two graphs made here share nothing, whereas copying one graph
// shares its maps. A map field added to Graph needs its line here, or it stays null and
// dereferencing it is undefined.
Graph MakeGraph() {
  Graph g;
  g.StatefulSets = std::make_shared<NodeMap<StatefulSet>>();
  g.Pods = std::make_shared<NodeMap<Pod>>();
  g.PVCs = std::make_shared<NodeMap<PVC>>();
  g.PVs = std::make_shared<NodeMap<PV>>();
  g.DravikClusters = std::make_shared<NodeMap<DravikCluster>>();
  g.CronJobs = std::make_shared<NodeMap<CronJob>>();
  g.JorvinClusters = std::make_shared<NodeMap<JorvinCluster>>();
  g.Services = std::make_shared<NodeMap<Service>>();
  g.JorvinSites = std::make_shared<NodeMap<JorvinSite>>();
  g.JorvinDBs = std::make_shared<NodeMap<JorvinDB>>();
  g.JorvinDBReplicas = std::make_shared<NodeMap<JorvinDBReplica>>();
  g.JorvinAPITokenGroups = std::make_shared<NodeMap<JorvinAPITokenGroup>>();
  g.Deployments = std::make_shared<NodeMap<Deployment>>();
  g.ReplicaSets = std::make_shared<NodeMap<ReplicaSet>>();
  return g;
}

}  // namespace traskel::model::kube::graph
