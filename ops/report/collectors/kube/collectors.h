// The Kubernetes metadata collectors: one "show" collector per kind, whose
// data is that kind's map of the trimmed resource graph, and podLogs, the
// operator pods' logs as files. Each collect function is made from the graph
// by its initializer; the collector table registers both.
#pragma once

#include <string>

#include "model/kube/graph/graph.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::collectors::kube {

// "show<Kind>s" and "Collects information about Kube <Kind>s".
std::string KubeMetadataKindCollectorID(const ::traskel::model::kube::graph::Kind& k);
std::string KubeMetadataKindCollectorDescription(const ::traskel::model::kube::graph::Kind& k);

inline constexpr const char* kPodLogsID = "podLogs";
// The description of podLogs, naming the node trace-log collector.
std::string PodLogsDescription(const std::string& tracelogs_id);

// The kinds of the fourteen show collectors, in the table's order.
std::vector<::traskel::model::kube::graph::Kind> ShowCollectorKinds();

// The collect function of podLogs: one "<name>.log" (or "<name>.log.error")
// per pod with a log or a log error; a pod name that stands in more than
// one namespace gets "<name>.<namespace>.log" so that no log is lost.
schema::CollectFn PodLogsCollect(const ::traskel::model::kube::graph::Graph& g);
// The collect function of the show collector of kind `k`.
schema::CollectFn ShowCollect(const ::traskel::model::kube::graph::Kind& k,
                              const ::traskel::model::kube::graph::Graph& g);

}  // namespace traskel::ops::report::collectors::kube
