#include "ops/report/collectors/kube/collectors.h"

#include <fmt/format.h>

#include <map>

#include "base/core/invariant.h"

namespace report::collectors::kube {

std::string KubeMetadataKindCollectorID(const ::kube::Kind& k) { return fmt::format("show{}s", k); }
std::string KubeMetadataKindCollectorDescription(const ::kube::Kind& k) {
  return fmt::format("Collects information about Kube {}s", k);
}

std::string PodLogsDescription(const std::string& tracelogs_id) {
  return fmt::format("Collects logs of Kube operator {}s (see {} for logs of other {}s)", "Pod", tracelogs_id, "Pod");
}

std::vector<::kube::Kind> ShowCollectorKinds() {
  return {::kube::kind::CronJob,
          ::kube::kind::Deployment,
          ::kube::kind::DravikCluster,
          ::kube::kind::Pod,
          ::kube::kind::PersistentVolumeClaim,
          ::kube::kind::PersistentVolume,
          ::kube::kind::ReplicaSet,
          ::kube::kind::Service,
          ::kube::kind::StatefulSet,
          ::kube::kind::JorvinAPITokenGroup,
          ::kube::kind::JorvinCluster,
          ::kube::kind::JorvinDatabaseReplica,
          ::kube::kind::JorvinDatabase,
          ::kube::kind::JorvinSite};
}

report::schema::CollectFn PodLogsCollect(const ::kube::Graph& g) {
  return [g](const util::ContextPtr&, const report::schema::CollectorEnv&, const report::schema::OptValues&) {
    std::map<std::string, int> names;
    for (const auto& [uid, pod] : *g.Pods) {
      if (!pod->Logs.Result.empty() || !pod->Logs.Err.empty()) names[::kube::Name(*pod)]++;
    }
    auto out = std::make_unique<report::schema::CollectorOutput>();
    for (const auto& [uid, pod] : *g.Pods) {
      std::string name = ::kube::Name(*pod);
      std::string base = names[name] > 1 ? fmt::format("{}.{}.log", name, ::kube::Namespace(*pod)) : name + ".log";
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

report::schema::CollectFn ShowCollect(const ::kube::Kind& k, const ::kube::Graph& g) {
  std::function<util::Json()> data;
  if (k == ::kube::kind::CronJob) data = [g] { return ::kube::MapToJson(*g.CronJobs); };
  if (k == ::kube::kind::Deployment) data = [g] { return ::kube::MapToJson(*g.Deployments); };
  if (k == ::kube::kind::DravikCluster) data = [g] { return ::kube::MapToJson(*g.DravikClusters); };
  if (k == ::kube::kind::Pod) data = [g] { return ::kube::MapToJson(*g.Pods); };
  if (k == ::kube::kind::PersistentVolumeClaim) data = [g] { return ::kube::MapToJson(*g.PVCs); };
  if (k == ::kube::kind::PersistentVolume) data = [g] { return ::kube::MapToJson(*g.PVs); };
  if (k == ::kube::kind::ReplicaSet) data = [g] { return ::kube::MapToJson(*g.ReplicaSets); };
  if (k == ::kube::kind::Service) data = [g] { return ::kube::MapToJson(*g.Services); };
  if (k == ::kube::kind::StatefulSet) data = [g] { return ::kube::MapToJson(*g.StatefulSets); };
  if (k == ::kube::kind::JorvinAPITokenGroup) data = [g] { return ::kube::MapToJson(*g.JorvinAPITokenGroups); };
  if (k == ::kube::kind::JorvinCluster) data = [g] { return ::kube::MapToJson(*g.JorvinClusters); };
  if (k == ::kube::kind::JorvinDatabaseReplica) data = [g] { return ::kube::MapToJson(*g.JorvinDBReplicas); };
  if (k == ::kube::kind::JorvinDatabase) data = [g] { return ::kube::MapToJson(*g.JorvinDBs); };
  if (k == ::kube::kind::JorvinSite) data = [g] { return ::kube::MapToJson(*g.JorvinSites); };
  util::Invariant(static_cast<bool>(data), "no show collector for the kind {}", k);
  return [data](const util::ContextPtr&, const report::schema::CollectorEnv&, const report::schema::OptValues&) {
    report::schema::CollectResult r;
    r.Output = std::make_unique<report::schema::CollectorOutput>();
    r.Output->Data = data();
    return r;
  };
}

}  // namespace report::collectors::kube
