/*
 * Cuts a Kubernetes object given as JSON down to the members listed for its kind, and refuses it
 * when a member with a given shape has another JSON type. Small builder functions assemble trees
 * of shapes from the leaves up, and a catalogue built on first use maps each supported kind to its
 * tree. ToTypedRecord looks the kind up, then Keep walks shape and input together, writing a new
 * JSON value. Unlisted members are dropped without an error, while a wrong type ends the walk with
 * an error naming the path.
 */
#include "model/kube/graph/records.h"

#include <nlohmann/json.hpp>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/core/error.h"

namespace traskel::model::kube::graph {
namespace records {
namespace {

// What a record holds at one place of the tree. A member without a shape is
// held whole.
struct Shape;
using ShapePtr = std::shared_ptr<const Shape>;

// One entry of a member list. Both constructors are implicit, so a braced list can mix bare names
// with pairs such as {"uid", Text()}.
struct Member {
  Member(const char* n) : name(n) {}  // NOLINT: a member held whole
  Member(const char* n, ShapePtr s) : name(n), shape(std::move(s)) {}
  std::string name;
  // Null means held whole: Keep then copies the value with everything below it, whatever its type.
  ShapePtr shape;
};
using Members = std::vector<Member>;

// A node of the tree, where form decides which of the other fields Keep reads. Nodes are shared by
// pointer to const once built, so one subtree can hang under several records.
struct Shape {
  enum class Form { kText, kObject, kList };
  Form form = Form::kText;
  // A name missing here is dropped from the output, whereas a name mapped to a null pointer is
  // kept whole.
  std::map<std::string, ShapePtr, std::less<>> members;  // kObject
  ShapePtr element;                                      // kList
};

// Not the same as giving no shape: a text member must be a string or null, while a member without
// a shape may be of any JSON type.
ShapePtr Text() {
  auto s = std::make_shared<Shape>();
  s->form = Shape::Form::kText;
  return s;
}

// Copies the pointers, not the shapes below them, so callers can reuse a shape in several lists.
// If a name is listed twice the first entry wins, since emplace leaves an existing key alone.
ShapePtr Fields(const Members& members) {
  auto s = std::make_shared<Shape>();
  s->form = Shape::Form::kObject;
  for (const Member& m : members) s->members.emplace(m.name, m.shape);
  return s;
}

// One shape serves all the elements, whatever the length of the list.
ShapePtr ListOf(ShapePtr element) {
  auto s = std::make_shared<Shape>();
  s->form = Shape::Form::kList;
  s->element = std::move(element);
  return s;
}

// Takes the first list by value, so the caller's list stays as it was and can still be used
// without the added members.
Members Join(Members a, const Members& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The object kinds' common part.
ShapePtr ObjectMeta() {
  // The uid must be a string here; the other five are copied unchecked, so a numeric name in an
  // owner reference would pass.
  ShapePtr owner = Fields({"apiVersion", "kind", "name", {"uid", Text()}, "controller", "blockOwnerDeletion"});
  // Maps with free keys, such as labels and annotations, have to be held whole: a Fields shape
  // would drop the keys it does not list.
  return Fields({{"name", Text()},
                 "generateName",
                 {"namespace", Text()},
                 "selfLink",
                 {"uid", Text()},
                 "resourceVersion",
                 "generation",
                 "creationTimestamp",
                 "deletionTimestamp",
                 "deletionGracePeriodSeconds",
                 "labels",
                 "annotations",
                 {"ownerReferences", ListOf(owner)},
                 "finalizers",
                 "clusterName",
                 "managedFields"});
}

// The outer frame shared by the catalogue's kinds and by claim templates. Top-level members beyond
// these five are dropped. The metadata shape is taken by reference and copied, so one tree serves
// all the records.
ShapePtr Record(const ShapePtr& meta, ShapePtr spec, ShapePtr status) {
  return Fields({"kind", "apiVersion", {"metadata", meta}, {"spec", std::move(spec)}, {"status", std::move(status)}});
}

// Yields an object shape with metadata and spec, used as it stands for the workloads' template
// member.
ShapePtr PodTemplate(const ShapePtr& meta) {
  // The elements of args are checked one by one, while command is held whole: args of ["-v", 3] is
  // refused, but the same value under command is kept.
  Members container = {"name",
                       "image",
                       "command",
                       {"args", ListOf(Text())},
                       "workingDir",
                       "ports",
                       "envFrom",
                       "env",
                       "resources",
                       "resizePolicy",
                       "restartPolicy",
                       "volumeMounts",
                       "volumeDevices",
                       "livenessProbe",
                       "readinessProbe",
                       "startupProbe",
                       "lifecycle",
                       "terminationMessagePath",
                       "terminationMessagePolicy",
                       "imagePullPolicy",
                       "securityContext",
                       "stdin",
                       "stdinOnce",
                       "tty"};
  // Among the volume sources this one alone has a shape, so claimName must be a string and members
  // other than these two are dropped. The other sources are copied whole.
  ShapePtr claim = Fields({{"claimName", Text()}, "readOnly"});
  ShapePtr volume = Fields({"name",
                            "hostPath",
                            "emptyDir",
                            "gcePersistentDisk",
                            "awsElasticBlockStore",
                            "gitRepo",
                            "secret",
                            "nfs",
                            "iscsi",
                            "glusterfs",
                            {"persistentVolumeClaim", claim},
                            "rbd",
                            "flexVolume",
                            "cinder",
                            "cephfs",
                            "flocker",
                            "downwardAPI",
                            "fc",
                            "azureFile",
                            "configMap",
                            "vsphereVolume",
                            "quobyte",
                            "azureDisk",
                            "photonPersistentDisk",
                            "projected",
                            "portworxVolume",
                            "scaleIO",
                            "storageos",
                            "csi",
                            "ephemeral",
                            "image"});
  // Init and ordinary containers use the same list. Ephemeral ones add targetContainerName, which
  // is dropped when it appears on a container of the other two lists.
  ShapePtr spec = Fields({{"volumes", ListOf(volume)},
                          {"initContainers", ListOf(Fields(container))},
                          {"containers", ListOf(Fields(container))},
                          {"ephemeralContainers", ListOf(Fields(Join(container, {"targetContainerName"})))},
                          "restartPolicy",
                          "terminationGracePeriodSeconds",
                          "activeDeadlineSeconds",
                          "dnsPolicy",
                          "nodeSelector",
                          "serviceAccountName",
                          "serviceAccount",
                          "automountServiceAccountToken",
                          "nodeName",
                          "hostNetwork",
                          "hostPID",
                          "hostIPC",
                          "shareProcessNamespace",
                          "securityContext",
                          "imagePullSecrets",
                          "hostname",
                          "subdomain",
                          "affinity",
                          "schedulerName",
                          "tolerations",
                          "hostAliases",
                          "priorityClassName",
                          "priority",
                          "dnsConfig",
                          "readinessGates",
                          "runtimeClassName",
                          "enableServiceLinks",
                          "preemptionPolicy",
                          "overhead",
                          "topologySpreadConstraints",
                          "setHostnameAsFQDN",
                          "os",
                          "hostUsers",
                          "schedulingGates",
                          "resourceClaims",
                          "resources"});
  return Fields({{"metadata", meta}, {"spec", spec}});
}

// Serves both as the record of a claim and as the element of a stateful set's
// volumeClaimTemplates, so a change here affects both kinds.
ShapePtr Claim(const ShapePtr& meta) {
  return Record(
      meta,
      Fields({"accessModes",
              "selector",
              "resources",
              {"volumeName", Text()},
              "storageClassName",
              "volumeMode",
              "dataSource",
              "dataSourceRef",
              "volumeAttributesClassName"}),
      Fields({"phase", "accessModes", "capacity", "conditions", "allocatedResources", "allocatedResourceStatuses",
              "resizeStatus", "currentVolumeAttributesClassName", "modifyVolumeStatus"}));
}

// The constructor fills the map, and Records() hands it out as const, so lookups need no lock.
struct Catalogue {
  // The pointers must not be null: Keep would take a null shape as held whole and copy the object
  // uncut. A kind without an entry is refused by ToTypedRecord.
  std::map<Kind, ShapePtr> records;

  Catalogue() {
    ShapePtr meta = ObjectMeta();
    // The pod record takes the spec out of this shape with at(), which throws if PodTemplate stops
    // listing a member of that name.
    ShapePtr tmpl = PodTemplate(meta);
    // A pod is its template's metadata and spec with a status.
    records[kind::Pod] =
        Record(meta, tmpl->members.at("spec"),
               Fields({"phase", "conditions", "message", "reason", "nominatedNodeName", "hostIP", "hostIPs", "podIP",
                       "podIPs", "startTime", "initContainerStatuses", "containerStatuses", "qosClass",
                       "ephemeralContainerStatuses", "resize", "resourceClaimStatuses", "observedGeneration"}));
    records[kind::PersistentVolumeClaim] = Claim(meta);
    // The spec members have no shapes of their own, so claimRef and the volume sources are copied
    // as they came.
    records[kind::PersistentVolume] = Record(meta,
                                             Fields({"capacity",
                                                     "gcePersistentDisk",
                                                     "awsElasticBlockStore",
                                                     "hostPath",
                                                     "glusterfs",
                                                     "nfs",
                                                     "rbd",
                                                     "iscsi",
                                                     "cinder",
                                                     "cephfs",
                                                     "fc",
                                                     "flocker",
                                                     "flexVolume",
                                                     "azureFile",
                                                     "vsphereVolume",
                                                     "quobyte",
                                                     "azureDisk",
                                                     "photonPersistentDisk",
                                                     "portworxVolume",
                                                     "scaleIO",
                                                     "local",
                                                     "storageos",
                                                     "csi",
                                                     "accessModes",
                                                     "claimRef",
                                                     "persistentVolumeReclaimPolicy",
                                                     "storageClassName",
                                                     "mountOptions",
                                                     "volumeMode",
                                                     "nodeAffinity",
                                                     "volumeAttributesClassName"}),
                                             Fields({"phase", "message", "reason", "lastPhaseTransitionTime"}));
    // Each element of volumeClaimTemplates is a full claim record, so its kind, apiVersion and
    // status survive as well as its metadata and spec.
    records[kind::StatefulSet] =
        Record(meta,
               Fields({"replicas",
                       "selector",
                       {"template", tmpl},
                       {"volumeClaimTemplates", ListOf(Claim(meta))},
                       "serviceName",
                       "podManagementPolicy",
                       "updateStrategy",
                       "revisionHistoryLimit",
                       "minReadySeconds",
                       "persistentVolumeClaimRetentionPolicy",
                       "ordinals"}),
               Fields({"observedGeneration", "replicas", "readyReplicas", "currentReplicas", "updatedReplicas",
                       "currentRevision", "updateRevision", "collisionCount", "conditions", "availableReplicas"}));
    records[kind::Deployment] =
        Record(meta,
               Fields({"replicas",
                       "selector",
                       {"template", tmpl},
                       "strategy",
                       "minReadySeconds",
                       "revisionHistoryLimit",
                       "paused",
                       "progressDeadlineSeconds"}),
               Fields({"observedGeneration", "replicas", "updatedReplicas", "readyReplicas", "availableReplicas",
                       "unavailableReplicas", "terminatingReplicas", "conditions", "collisionCount"}));
    // Holds the same template shape as the deployment and stateful set, so pod specs are cut and
    // checked alike in all three.
    records[kind::ReplicaSet] = Record(meta, Fields({"replicas", "minReadySeconds", "selector", {"template", tmpl}}),
                                       Fields({"replicas", "fullyLabeledReplicas", "readyReplicas", "availableReplicas",
                                               "terminatingReplicas", "observedGeneration", "conditions"}));
    // This shape has no catalogue entry of its own; it is reached through the cron job's
    // jobTemplate.
    ShapePtr job = Fields({"parallelism",
                           "completions",
                           "activeDeadlineSeconds",
                           "podFailurePolicy",
                           "successPolicy",
                           "backoffLimit",
                           "backoffLimitPerIndex",
                           "maxFailedIndexes",
                           "selector",
                           "manualSelector",
                           {"template", tmpl},
                           "ttlSecondsAfterFinished",
                           "completionMode",
                           "suspend",
                           "podReplacementPolicy",
                           "managedBy"});
    // The job template is built with Fields rather than Record, so a kind, apiVersion or status
    // inside it is dropped.
    records[kind::CronJob] = Record(meta,
                                    Fields({"schedule",
                                            "timeZone",
                                            "startingDeadlineSeconds",
                                            "concurrencyPolicy",
                                            "suspend",
                                            {"jobTemplate", Fields({{"metadata", meta}, {"spec", job}})},
                                            "successfulJobsHistoryLimit",
                                            "failedJobsHistoryLimit"}),
                                    Fields({"active", "lastScheduleTime", "lastSuccessfulTime"}));
    records[kind::Service] = Record(meta,
                                    Fields({"ports",
                                            "selector",
                                            "clusterIP",
                                            "clusterIPs",
                                            "type",
                                            "externalIPs",
                                            "sessionAffinity",
                                            "loadBalancerIP",
                                            "loadBalancerSourceRanges",
                                            "externalName",
                                            "externalTrafficPolicy",
                                            "healthCheckNodePort",
                                            "publishNotReadyAddresses",
                                            "sessionAffinityConfig",
                                            "ipFamilies",
                                            "ipFamilyPolicy",
                                            "allocateLoadBalancerNodePorts",
                                            "loadBalancerClass",
                                            "internalTrafficPolicy",
                                            "trafficDistribution"}),
                                    Fields({"loadBalancer", "conditions"}));
  }
};

// The local static is built on the first call, once even if several threads arrive together, and
// the reference stays good for later calls.
const Catalogue& Records() {
  static const Catalogue catalogue;
  return catalogue;
}

// Builds the error from the place and the type found. A uid of 7 in the metadata gives a message
// ending "metadata.uid is a JSON number, not a string"; an empty path stands for the object
// itself.
base::core::Error WrongType(const Kind& k, const std::string& path, const base::core::Json& v, const char* want) {
  return base::core::Errorf("cannot convert the {} object: {} is a JSON {}, not {}", k,
                            path.empty() ? "the object" : path, v.type_name(), want);
}

// Copies what `shape` holds of `in` into `out`. Null stands for an absent
// value of any shape and is kept as it came.
base::core::Error Keep(const Kind& k, const Shape* shape, const base::core::Json& in, const std::string& path,
                       base::core::Json& out) {
  // This test has to come before the switch, which dereferences shape. It also lets a null pass
  // where a string, object or array is expected, so "metadata": null is no error.
  if (!shape || in.is_null()) {
    out = in;
    return {};
  }
  switch (shape->form) {
    case Shape::Form::kText:
      // Nothing is converted: the number 80 is refused, while the string "80" is copied.
      if (!in.is_string()) return WrongType(k, path, in, "a string");
      out = in;
      return {};
    case Shape::Form::kObject: {
      if (!in.is_object()) return WrongType(k, path, in, "an object");
      // Set before the loop so that an object with no listed members comes out as {} and not as
      // null.
      out = base::core::Json::object();
      // Walks the input and not the shape, so listed members that the input lacks are not added to
      // the output.
      for (auto it = in.begin(); it != in.end(); ++it) {
        auto member = shape->members.find(it.key());
        if (member == shape->members.end()) continue;
        // The dot goes between names only, so a top-level member is "spec" and not ".spec".
        std::string at = path.empty() ? it.key() : path + "." + it.key();
        // Indexing out creates the member as null, and the nested call fills it in place. The
        // first error stops the walk and leaves out partly filled, so a caller must not use it
        // then.
        if (base::core::Error err = Keep(k, member->second.get(), it.value(), at, out[it.key()])) return err;
      }
      return {};
    }
    case Shape::Form::kList: {
      if (!in.is_array()) return WrongType(k, path, in, "an array");
      out = base::core::Json::array();
      for (const base::core::Json& element : in) {
        // Adds a slot for the nested call to write through out.back(). Each input element gets
        // one, nulls included, so length and order are kept.
        out.push_back(nullptr);
        // The path marks a list without the index. A number among a deployment's container args is
        // reported at spec.template.spec.containers[].args[], whichever container holds it.
        if (base::core::Error err = Keep(k, shape->element.get(), element, path + "[]", out.back())) return err;
      }
      return {};
    }
  }
  return {};
}

}  // namespace
}  // namespace records

// The kind passed in alone picks the shape; the object's own kind member is copied without being
// compared to it. The input is left unchanged.
base::core::Result<base::core::Json> ToTypedRecord(const Kind& k, const base::core::Json& object) {
  const auto& all = records::Records().records;
  auto found = all.find(k);
  // Comes before the null test, so an unlisted kind is an error even when there is no object to
  // convert.
  if (found == all.end()) return base::core::Errorf("no typed record of the kind {}", k);
  base::core::Json out = base::core::Json::object();
  // A null object becomes an empty record here, because Keep would hand the null back. Nulls
  // deeper down do stay: {"spec": null} comes out unchanged.
  if (object.is_null()) return base::core::Result<base::core::Json>(std::move(out));
  // The walk starts with an empty path, standing for the whole object. On failure the partly
  // filled out is discarded and the error alone is returned.
  if (base::core::Error err = records::Keep(k, found->second.get(), object, "", out)) return err;
  return base::core::Result<base::core::Json>(std::move(out));
}

}  // namespace traskel::model::kube::graph
