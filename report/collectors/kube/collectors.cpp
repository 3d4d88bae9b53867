/*
 * Builds the report collectors that present a graph of Kube objects: one per kind that stores the
 * objects as JSON, and one that stores the pods' logs as files. The functions here only prepare a
 * closure with its own copy of the graph; the objects are read when the report framework calls it.
 */
#include "report/collectors/kube/collectors.h"

#include <fmt/format.h>

#include <map>

#include "util/core/invariant.h"

namespace kube::collectors {

// The kind's own spelling is kept: "Pod" gives "showPods".
std::string KubeMetadataKindCollectorID(const Kind& k) { return fmt::format("show{}s", k); }
std::string KubeMetadataKindCollectorDescription(const Kind& k) {
  return fmt::format("Collects information about Kube {}s", k);
}

std::string PodLogsDescription(const std::string& tracelogs_id) {
  return fmt::format("Collects logs of Kube operator {}s (see {} for logs of other {}s)", "Pod", tracelogs_id, "Pod");
}

// Each kind listed here needs its branch in ShowCollect, whose invariant fails for a kind without
// one.
std::vector<Kind> ShowCollectorKinds() {
  return {kind::CronJob,      kind::Deployment,       kind::DravikCluster, kind::Pod,
          kind::PersistentVolumeClaim, kind::PersistentVolume, kind::ReplicaSet, kind::Service,
          kind::StatefulSet,  kind::JorvinAPITokenGroup, kind::JorvinCluster, kind::JorvinDatabaseReplica,
          kind::JorvinDatabase, kind::JorvinSite};
}

report::schema::CollectFn PodLogsCollect(const Graph& g) {
  return [g](const util::ContextPtr&, const report::schema::CollectorEnv&, const report::schema::OptValues&) {
    // Counts the pods by name, leaving out those with neither log nor error, since they produce no
    // file that could clash.
    std::map<std::string, int> names;
    for (const auto& [uid, pod] : *g.Pods) {
      if (!pod->Logs.Result.empty() || !pod->Logs.Err.empty()) names[Name(*pod)]++;
    }
    auto out = std::make_unique<report::schema::CollectorOutput>();
    for (const auto& [uid, pod] : *g.Pods) {
      std::string name = Name(*pod);
      // The namespace is added only where names clash: "op" in namespaces "a" and "b" gives
      // "op.a.log" and "op.b.log", a single "op" gives "op.log".
      std::string base = names[name] > 1 ? fmt::format("{}.{}.log", name, Namespace(*pod)) : name + ".log";
      // A log wins over an error: a pod that has both gets only its log file.
      if (!pod->Logs.Result.empty()) {
        out->Files.push_back({base, {}, "", report::schema::NewBytesBody(pod->Logs.Result)});
      } else if (!pod->Logs.Err.empty()) {
        out->Files.push_back({base + ".error", {}, "", report::schema::NewBytesBody(pod->Logs.Err)});
      }
    }
    report::schema::CollectResult r;
    r.Output = std::move(out);
    return r;
  };
}

report::schema::CollectFn ShowCollect(const Kind& k, const Graph& g) {
  std::function<util::Json()> data;
  if (k == kind::CronJob) data = [g] { return MapToJson(*g.CronJobs); };
  if (k == kind::Deployment) data = [g] { return MapToJson(*g.Deployments); };
  if (k == kind::DravikCluster) data = [g] { return MapToJson(*g.DravikClusters); };
  if (k == kind::Pod) data = [g] { return MapToJson(*g.Pods); };
  if (k == kind::PersistentVolumeClaim) data = [g] { return MapToJson(*g.PVCs); };
  if (k == kind::PersistentVolume) data = [g] { return MapToJson(*g.PVs); };
  if (k == kind::ReplicaSet) data = [g] { return MapToJson(*g.ReplicaSets); };
  if (k == kind::Service) data = [g] { return MapToJson(*g.Services); };
  if (k == kind::StatefulSet) data = [g] { return MapToJson(*g.StatefulSets); };
  if (k == kind::JorvinAPITokenGroup) data = [g] { return MapToJson(*g.JorvinAPITokenGroups); };
  if (k == kind::JorvinCluster) data = [g] { return MapToJson(*g.JorvinClusters); };
  if (k == kind::JorvinDatabaseReplica) data = [g] { return MapToJson(*g.JorvinDBReplicas); };
  if (k == kind::JorvinDatabase) data = [g] { return MapToJson(*g.JorvinDBs); };
  if (k == kind::JorvinSite) data = [g] { return MapToJson(*g.JorvinSites); };
  // Checked while the collector is built; an empty std::function would otherwise throw only once
  // the collector runs.
  util::Invariant(static_cast<bool>(data), "no show collector for the kind {}", k);
  return [data](const util::ContextPtr&, const report::schema::CollectorEnv&, const report::schema::OptValues&) {
    report::schema::CollectResult r;
    r.Output = std::make_unique<report::schema::CollectorOutput>();
    r.Output->Data = data();
    return r;
  };
}

}  // namespace kube::collectors
