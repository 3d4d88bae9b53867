// The typed records of the eight kinds that discovery holds as records
// rather than as generic objects: ReplicaSet, StatefulSet, Pod,
// PersistentVolumeClaim, PersistentVolume, Deployment, CronJob and Service.
//
// A record is the listed object cut down to the fields the kind's record
// defines, at every level it describes: a member the record does not define
// is dropped, as a typed decode drops it. The fields it keeps hold their
// values exactly as received, in the order received. Some fields are held
// whole (labels, annotations, probes, resources, volume sources, conditions
// and the like): below them nothing is dropped.
#pragma once

#include "base/core/json.h"
#include "base/core/result.h"
#include "model/kube/graph/graph.h"

namespace traskel::model::kube::graph {

// The record of kind `k` made of a listed object; an object with no content
// (null) gives an empty record. Fails for a kind without a typed record,
// when a member that the record describes as an object or a list is
// something else, and when one of the texts that linking reads
// (metadata.uid, name, namespace, the owners' uids, a claim's name, a volume
// name, container arguments) is not a text.
base::core::Result<base::core::Json> ToTypedRecord(const Kind& k, const base::core::Json& object);

}  // namespace traskel::model::kube::graph
