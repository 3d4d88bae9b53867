// Discovery: the listed objects of the selected namespaces filed as nodes of
// a resource graph, linked parent to child, then trimmed to the database
// clusters; events and operator pod logs attached afterwards. Nothing here
// fails as a whole: failed lists, conversions and log reads are logged or
// kept with the pod.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/io/api.h"
#include "base/text/string_set.h"
#include "model/kube/graph/graph.h"

namespace traskel::model::kube::graph {

struct ListOptions {
  std::string LabelSelector;
  std::string FieldSelector;
  int64_t Limit = 0;
  int64_t TimeoutSeconds = 0;
};

// What discovery needs of the Kubernetes client.
class Lister {
 public:
  virtual ~Lister() = default;
  // The objects of a kind in every namespace of the run (cluster-wide for a
  // kind that is not namespaced); failures are logged and add nothing.
  virtual base::core::Result<std::vector<base::core::Json>> List(const Kind& k, const ListOptions& options) = 0;
  // Every event of the run's namespaces by the UID of its involved object.
  virtual std::map<std::string, std::vector<base::core::Json>> ReadEvents(const Kind& k) = 0;
  virtual base::core::Result<std::string> ReadPodLogs(const std::string& pod, const std::string& ns) = 0;
};

using Converter = std::function<base::core::Error(const base::core::Json& object, Graph& g)>;
struct ConverterInfo {
  graph::Kind Kind;
  ListOptions Options;
  graph::Converter Converter;
};
// The fifteen lister entries, in their order.
std::vector<ConverterInfo> GetConverters();

// The typed converters (the first eight) hold the object's typed record
// (model/kube/graph/records.h): fields the record does not define are dropped, and
// a conversion fails when a field has a JSON type the record cannot hold.
// The generic converters hold the object as received.
base::core::Error ReplicaSetConverter(const base::core::Json& o, Graph& g);
base::core::Error StatefulSetConverter(const base::core::Json& o, Graph& g);
base::core::Error PodConverter(const base::core::Json& o, Graph& g);
base::core::Error PVCConverter(const base::core::Json& o, Graph& g);
base::core::Error PVConverter(const base::core::Json& o, Graph& g);
base::core::Error DeploymentConverter(const base::core::Json& o, Graph& g);
base::core::Error CronJobConverter(const base::core::Json& o, Graph& g);
base::core::Error ServiceConverter(const base::core::Json& o, Graph& g);
base::core::Error DravikClusterConverter(const base::core::Json& o, Graph& g);
base::core::Error JorvinClusterConverter(const base::core::Json& o, Graph& g);
base::core::Error JorvinSiteConverter(const base::core::Json& o, Graph& g);
base::core::Error JorvinDBConverter(const base::core::Json& o, Graph& g);
base::core::Error JorvinDBReplicaConverter(const base::core::Json& o, Graph& g);
base::core::Error JorvinAPITokenGroupConverter(const base::core::Json& o, Graph& g);

// Keeps every object when `names` is empty, else those whose metadata.name
// is a member.
bool ClusterNameFilter(const base::text::StringSet& names, const base::core::Json& object);

Graph DiscoverResources(Lister& client, const base::text::StringSet& cluster_names, Version v, base::io::Logger& log);
void AddEventsToObjects(Lister& client, Graph& g);
void AddLogsToPods(Lister& client, Graph& g);

// The seventeen linkers, in the order DiscoverResources runs them.
void RunLinkers(Graph& g);
// Whether a Deployment's containers pass `flag` followed by `cluster`; the
// default answer when no container passes the flag.
bool IsManagedCluster(const Deployment& d, const std::string& cluster, const std::string& flag, bool fallback);
// A new graph of the clusters, the API token groups and all they reach.
Graph Trim(const Graph& g);

}  // namespace traskel::model::kube::graph
