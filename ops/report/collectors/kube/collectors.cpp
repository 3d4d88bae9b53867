/*
 * Builds the collect functions that turn a Kubernetes resource graph into report output. The graph
 * is handed over when a function is made, not when it runs, so the returned functions ignore their
 * context, environment and options. Pod logs become files, while a resource kind becomes the Data
 * of its own collector. The list of kinds and the chain of branches in ShowCollect must stay in
 * step, since a kind without a branch trips the invariant there.
 */
#include "ops/report/collectors/kube/collectors.h"

#include <fmt/format.h>

#include <map>

#include "base/core/invariant.h"

namespace traskel::ops::report::collectors::kube {

std::string KubeMetadataKindCollectorID(const ::traskel::model::kube::graph::Kind& k) {
  // The plural is a bare "s" after the kind's text, so StatefulSet gives showStatefulSets.
  // Collector IDs are made from that text, and changing how a kind prints changes them too.
  return fmt::format("show{}s", k);
}
std::string KubeMetadataKindCollectorDescription(const ::traskel::model::kube::graph::Kind& k) {
  return fmt::format("Collects information about Kube {}s", k);
}

std::string PodLogsDescription(const std::string& tracelogs_id) {
  return fmt::format("Collects logs of Kube operator {}s (see {} for logs of other {}s)", "Pod", tracelogs_id, "Pod");
}

// A kind added here also needs a branch in ShowCollect, which otherwise stops at its invariant.
std::vector<::traskel::model::kube::graph::Kind> ShowCollectorKinds() {
  return {::traskel::model::kube::graph::kind::CronJob,
          ::traskel::model::kube::graph::kind::Deployment,
          ::traskel::model::kube::graph::kind::DravikCluster,
          ::traskel::model::kube::graph::kind::Pod,
          ::traskel::model::kube::graph::kind::PersistentVolumeClaim,
          ::traskel::model::kube::graph::kind::PersistentVolume,
          ::traskel::model::kube::graph::kind::ReplicaSet,
          ::traskel::model::kube::graph::kind::Service,
          ::traskel::model::kube::graph::kind::StatefulSet,
          ::traskel::model::kube::graph::kind::JorvinAPITokenGroup,
          ::traskel::model::kube::graph::kind::JorvinCluster,
          ::traskel::model::kube::graph::kind::JorvinDatabaseReplica,
          ::traskel::model::kube::graph::kind::JorvinDatabase,
          ::traskel::model::kube::graph::kind::JorvinSite};
}

schema::CollectFn PodLogsCollect(const ::traskel::model::kube::graph::Graph& g) {
  // The graph is captured by value because the function outlives this call; a reference to the
  // parameter could dangle by the time the collector runs.
  return [g](const base::core::ContextPtr&, const schema::CollectorEnv&, const schema::OptValues&) {
    std::map<std::string, int> names;
    // A first pass counts names, since the first pod's file name depends on pods that come later.
    // Pods with neither log nor error write no file and are not counted, so a silent namesake does
    // not force the longer name.
    for (const auto& [uid, pod] : *g.Pods) {
      if (!pod->Logs.Result.empty() || !pod->Logs.Err.empty()) names[::traskel::model::kube::graph::Name(*pod)]++;
    }
    auto out = std::make_unique<schema::CollectorOutput>();
    for (const auto& [uid, pod] : *g.Pods) {
      std::string name = ::traskel::model::kube::graph::Name(*pod);
      // With operator-abc counted in prod and dev, the files are operator-abc.prod.log and
      // operator-abc.dev.log; a name counted once, such as ctl-1, stays ctl-1.log.
      std::string base = names[name] > 1
                             ? fmt::format("{}.{}.log", name, ::traskel::model::kube::graph::Namespace(*pod))
                             : name + ".log";
      // A pod yields at most one file. A log that is present takes precedence, and the error is
      // written just when the log is empty.
      if (!pod->Logs.Result.empty()) {
        out->Files.push_back({base, {}, "", schema::NewBytesBody(pod->Logs.Result)});
      } else if (!pod->Logs.Err.empty()) {
        out->Files.push_back({base + ".error", {}, "", schema::NewBytesBody(pod->Logs.Err)});
      }
    }
    schema::CollectResult r;
    r.Output = std::move(out);
    return r;
  };
}

schema::CollectFn ShowCollect(const ::traskel::model::kube::graph::Kind& k,
                              const ::traskel::model::kube::graph::Graph& g) {
  // The branches below compare against distinct kinds, so at most one of them fills this in. It
  // stays empty for an unknown kind, which the invariant after them relies on.
  std::function<base::core::Json()> data;
  if (k == ::traskel::model::kube::graph::kind::CronJob)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.CronJobs); };
  if (k == ::traskel::model::kube::graph::kind::Deployment)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.Deployments); };
  if (k == ::traskel::model::kube::graph::kind::DravikCluster)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.DravikClusters); };
  if (k == ::traskel::model::kube::graph::kind::Pod)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.Pods); };
  if (k == ::traskel::model::kube::graph::kind::PersistentVolumeClaim)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.PVCs); };
  if (k == ::traskel::model::kube::graph::kind::PersistentVolume)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.PVs); };
  if (k == ::traskel::model::kube::graph::kind::ReplicaSet)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.ReplicaSets); };
  if (k == ::traskel::model::kube::graph::kind::Service)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.Services); };
  if (k == ::traskel::model::kube::graph::kind::StatefulSet)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.StatefulSets); };
  if (k == ::traskel::model::kube::graph::kind::JorvinAPITokenGroup)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.JorvinAPITokenGroups); };
  if (k == ::traskel::model::kube::graph::kind::JorvinCluster)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.JorvinClusters); };
  if (k == ::traskel::model::kube::graph::kind::JorvinDatabaseReplica)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.JorvinDBReplicas); };
  if (k == ::traskel::model::kube::graph::kind::JorvinDatabase)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.JorvinDBs); };
  if (k == ::traskel::model::kube::graph::kind::JorvinSite)
    data = [g] { return ::traskel::model::kube::graph::MapToJson(*g.JorvinSites); };
  // Checked while the collector is being made, so an unsupported kind shows up at setup and not
  // halfway through a report.
  base::core::Invariant(static_cast<bool>(data), "no show collector for the kind {}", k);
  // The conversion to JSON runs at each collection and not here. Data is set even for an empty
  // map, so "none of this kind" differs from "not collected".
  return [data](const base::core::ContextPtr&, const schema::CollectorEnv&, const schema::OptValues&) {
    schema::CollectResult r;
    r.Output = std::make_unique<schema::CollectorOutput>();
    r.Output->Data = data();
    return r;
  };
}

}  // namespace traskel::ops::report::collectors::kube
