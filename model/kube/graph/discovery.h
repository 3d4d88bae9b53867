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

namespace kube {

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
  virtual util::Result<std::vector<util::Json>> List(const Kind& k, const ListOptions& options) = 0;
  // Every event of the run's namespaces by the UID of its involved object.
  virtual std::map<std::string, std::vector<util::Json>> ReadEvents(const Kind& k) = 0;
  virtual util::Result<std::string> ReadPodLogs(const std::string& pod, const std::string& ns) = 0;
};

using Converter = std::function<util::Error(const util::Json& object, Graph& g)>;
struct ConverterInfo {
  kube::Kind Kind;
  ListOptions Options;
  kube::Converter Converter;
};
// The fifteen lister entries, in their order.
std::vector<ConverterInfo> GetConverters();

// The typed converters (the first eight) hold the object's typed record
// (model/kube/graph/records.h): fields the record does not define are dropped, and
// a conversion fails when a field has a JSON type the record cannot hold.
// The generic converters hold the object as received.
util::Error ReplicaSetConverter(const util::Json& o, Graph& g);
util::Error StatefulSetConverter(const util::Json& o, Graph& g);
util::Error PodConverter(const util::Json& o, Graph& g);
util::Error PVCConverter(const util::Json& o, Graph& g);
util::Error PVConverter(const util::Json& o, Graph& g);
util::Error DeploymentConverter(const util::Json& o, Graph& g);
util::Error CronJobConverter(const util::Json& o, Graph& g);
util::Error ServiceConverter(const util::Json& o, Graph& g);
util::Error DravikClusterConverter(const util::Json& o, Graph& g);
util::Error JorvinClusterConverter(const util::Json& o, Graph& g);
util::Error JorvinSiteConverter(const util::Json& o, Graph& g);
util::Error JorvinDBConverter(const util::Json& o, Graph& g);
util::Error JorvinDBReplicaConverter(const util::Json& o, Graph& g);
util::Error JorvinAPITokenGroupConverter(const util::Json& o, Graph& g);

// Keeps every object when `names` is empty, else those whose metadata.name
// is a member.
bool ClusterNameFilter(const util::StringSet& names, const util::Json& object);

Graph DiscoverResources(Lister& client, const util::StringSet& cluster_names, Version v, io::Logger& log);
void AddEventsToObjects(Lister& client, Graph& g);
void AddLogsToPods(Lister& client, Graph& g);

// The seventeen linkers, in the order DiscoverResources runs them.
void RunLinkers(Graph& g);
// Whether a Deployment's containers pass `flag` followed by `cluster`; the
// default answer when no container passes the flag.
bool IsManagedCluster(const Deployment& d, const std::string& cluster, const std::string& flag, bool fallback);
// A new graph of the clusters, the API token groups and all they reach.
Graph Trim(const Graph& g);

}  // namespace kube
