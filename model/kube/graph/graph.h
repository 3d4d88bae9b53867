// The resource graph of a Kubernetes collection: every object of the
// database clusters that discovery found, filed by kind under its UID, with
// parents linked to their children.
//
// Objects are kept as the JSON that the API server returned (member order
// kept); the kinds with a typed record keep only the fields their record
// defines (model/kube/graph/records.h). Nodes are shared: a child map and a trimmed graph refer to the same
// node objects, so events and logs attached through one reference show
// through all. A Graph is a handle: a copy shares the fourteen maps.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "base/core/error.h"

#include "base/core/json.h"
#include "base/core/result.h"

namespace traskel::model::kube::graph {

// The name of a Kubernetes kind, compared exactly.
using Kind = std::string;

namespace kind {
inline const Kind StatefulSet = "StatefulSet";
inline const Kind Pod = "Pod";
inline const Kind PersistentVolumeClaim = "PersistentVolumeClaim";
inline const Kind PersistentVolume = "PersistentVolume";
inline const Kind DravikCluster = "DravikCluster";
inline const Kind CronJob = "CronJob";
inline const Kind JorvinCluster = "JorvinCluster";
inline const Kind Service = "Service";
inline const Kind JorvinSite = "JorvinSite";
inline const Kind JorvinDatabase = "JorvinDatabase";
inline const Kind JorvinDatabaseReplica = "JorvinDatabaseReplica";
inline const Kind JorvinAPITokenGroup = "JorvinAPITokenGroup";
inline const Kind Deployment = "Deployment";
inline const Kind ReplicaSet = "ReplicaSet";
// Kinds of one operator generation only.
bool V1Only(const Kind& k);
bool V2Only(const Kind& k);
}  // namespace kind

// The operator generation: v1 clusters are DravikCluster objects, v2 ones
// JorvinCluster objects with their sites, databases, replicas and token
// groups.
enum class Version : int { Both = 0, V1 = 1, V2 = 2 };
// "both", "v1", "v2"; another value "Version(N)".
std::string VersionString(Version v);
// The values that --version offers, in order.
std::vector<std::string> VersionFlagValues();
// Any letter case; on failure `v` is left as it was.
base::core::Error UnmarshalVersionFlag(const std::string& text, Version* v);
base::core::Json MarshalVersionJSON(Version v);
// `raw` is JSON data; an unknown name sets Both and fails.
base::core::Error UnmarshalVersionJSON(const std::string& raw, Version* v);
// Whether kind `k` is listed for generation `v`.
bool VersionFilter(Version v, const Kind& k);

template <class T>
using NodeMap = std::map<std::string, std::shared_ptr<T>>;

// The UIDs of a map, in its order.
template <class T>
std::vector<std::string> UnionKeys(const NodeMap<T>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [uid, node] : m) keys.push_back(uid);
  return keys;
}

// What every node holds: its object and, once attached, its events (none
// until then, and for objects without events).
struct Node {
  base::core::Json Object;
  std::optional<std::vector<base::core::Json>> Events;
};

struct Logs {
  std::string Result;
  std::string Err;
};

struct PV : Node {};
struct PVC : Node {
  NodeMap<PV> PVs;
};
struct Pod : Node {
  graph::Logs Logs;
  NodeMap<PVC> PVCs;
};
struct StatefulSet : Node {
  NodeMap<Pod> Pods;
};
struct ReplicaSet : Node {
  NodeMap<Pod> Pods;
};
struct Deployment : Node {
  NodeMap<ReplicaSet> ReplicaSets;
};
struct CronJob : Node {};
struct Service : Node {};
struct JorvinDB : Node {};
struct JorvinDBReplica : Node {};
struct JorvinAPITokenGroup : Node {};
struct JorvinSite : Node {
  NodeMap<Service> Services;
  NodeMap<StatefulSet> StatefulSets;
  NodeMap<JorvinDB> JorvinDBs;
  NodeMap<JorvinDBReplica> JorvinDBReplicas;
};
struct DravikCluster : Node {
  NodeMap<Deployment> Deployments;
  NodeMap<Service> Services;
  NodeMap<StatefulSet> StatefulSets;
  NodeMap<CronJob> CronJobs;
};
struct JorvinCluster : Node {
  NodeMap<Deployment> Deployments;
  NodeMap<Service> Services;
  NodeMap<StatefulSet> StatefulSets;
  NodeMap<JorvinSite> JorvinSites;
};

// The UIDs of all child maps, in the order of the node's fields.
std::vector<std::string> ListDirectChildren(const DravikCluster& n);
std::vector<std::string> ListDirectChildren(const JorvinCluster& n);
std::vector<std::string> ListDirectChildren(const JorvinSite& n);

// The nodes' JSON forms as the report holds them.
base::core::Json ToJson(const StatefulSet& n);
base::core::Json ToJson(const Pod& n);
base::core::Json ToJson(const PVC& n);
base::core::Json ToJson(const PV& n);
base::core::Json ToJson(const CronJob& n);
base::core::Json ToJson(const Service& n);
base::core::Json ToJson(const Deployment& n);
base::core::Json ToJson(const ReplicaSet& n);
base::core::Json ToJson(const DravikCluster& n);
base::core::Json ToJson(const JorvinCluster& n);
base::core::Json ToJson(const JorvinSite& n);
base::core::Json ToJson(const JorvinDB& n);
base::core::Json ToJson(const JorvinDBReplica& n);
base::core::Json ToJson(const JorvinAPITokenGroup& n);

// A node map as one JSON object from UID to the node's form.
template <class T>
base::core::Json MapToJson(const NodeMap<T>& m) {
  base::core::Json out = base::core::Json::object();
  for (const auto& [uid, node] : m) out[uid] = ToJson(*node);
  return out;
}

struct Graph {
  std::shared_ptr<NodeMap<graph::StatefulSet>> StatefulSets;
  std::shared_ptr<NodeMap<graph::Pod>> Pods;
  std::shared_ptr<NodeMap<graph::PVC>> PVCs;
  std::shared_ptr<NodeMap<graph::PV>> PVs;
  std::shared_ptr<NodeMap<graph::DravikCluster>> DravikClusters;
  std::shared_ptr<NodeMap<graph::CronJob>> CronJobs;
  std::shared_ptr<NodeMap<graph::JorvinCluster>> JorvinClusters;
  std::shared_ptr<NodeMap<graph::Service>> Services;
  std::shared_ptr<NodeMap<graph::JorvinSite>> JorvinSites;
  std::shared_ptr<NodeMap<graph::JorvinDB>> JorvinDBs;
  std::shared_ptr<NodeMap<graph::JorvinDBReplica>> JorvinDBReplicas;
  std::shared_ptr<NodeMap<graph::JorvinAPITokenGroup>> JorvinAPITokenGroups;
  std::shared_ptr<NodeMap<graph::Deployment>> Deployments;
  std::shared_ptr<NodeMap<graph::ReplicaSet>> ReplicaSets;
};

// Fourteen empty maps.
Graph MakeGraph();

// Reading the fields of an object. A missing member or one of another type
// gives the empty text.
std::string StringAt(const base::core::Json& object, std::initializer_list<const char*> path);
std::string UID(const Node& n);
std::string Name(const Node& n);
std::string Namespace(const Node& n);

}  // namespace traskel::model::kube::graph
