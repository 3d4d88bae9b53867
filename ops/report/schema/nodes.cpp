/*
 * Converts nodes and lists of nodes to JSON and back. The list functions call the single-node ones
 * for each element, and those hand Props to the converters of the describe-node record. Errors are
 * returned at the first value of a wrong type.
 */
#include "ops/report/schema/nodes.h"

#include <nlohmann/json.hpp>

namespace traskel::ops::report::schema {

base::core::Json ToJson(const Node& node) {
  base::core::Json json = base::core::Json::object();
  json["DravikID"] = node.DravikID;
  if (node.Props) json["Props"] = db::dravikctl::outputv1::ToJson(*node.Props);
  if (!node.Err.empty()) json["Err"] = node.Err;
  return json;
}

// Starting from an array makes an empty list come out as [] and not as null.
base::core::Json ToJson(const NodesOutput& nodes) {
  base::core::Json json = base::core::Json::array();
  for (const Node& node : nodes) json.push_back(ToJson(node));
  return json;
}

// A key that is missing or null leaves its field as it was, and unknown keys are ignored. On an
// error, fields read before it keep their new values.
base::core::Error UnmarshalJSON(const base::core::Json& json, Node* node) {
  if (!json.is_object()) {
    return base::core::Errorf("json: cannot unmarshal {} into Go value of type collectors.Node", json.type_name());
  }
  for (const char* key : {"DravikID", "Err"}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::core::Errorf("json: cannot unmarshal {} into Go struct field Node.{} of type string",
                                it->type_name(), key);
    }
    (std::string(key) == "Err" ? node->Err : node->DravikID) = it->get<std::string>();
  }
  auto props = json.find("Props");
  if (props != json.end() && !props->is_null()) {
    // Decoded into a local record first, so a bad Props value does not leave a half-filled record
    // in the node.
    db::dravikctl::outputv1::DescribeNode record;
    if (base::core::Error err = db::dravikctl::outputv1::UnmarshalJSON(*props, &record)) return err;
    node->Props = std::move(record);
  }
  return {};
}

base::core::Error UnmarshalJSON(const base::core::Json& json, NodesOutput* nodes) {
  if (json.is_null()) {
    nodes->clear();
    return {};
  }
  if (!json.is_array()) {
    return base::core::Errorf("json: cannot unmarshal {} into Go value of type collectors.NodesOutput",
                              json.type_name());
  }
  // The elements are decoded into a separate list, so an error in one of them leaves the caller's
  // list unchanged.
  NodesOutput out(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (base::core::Error err = UnmarshalJSON(json[i], &out[i])) return err;
  }
  *nodes = std::move(out);
  return {};
}

}  // namespace traskel::ops::report::schema
