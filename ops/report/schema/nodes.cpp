#include "ops/report/schema/nodes.h"

#include <nlohmann/json.hpp>

namespace report::schema {

util::Json ToJson(const Node& node) {
  util::Json json = util::Json::object();
  json["DravikID"] = node.DravikID;
  if (node.Props) json["Props"] = dravikctl::outputv1::ToJson(*node.Props);
  if (!node.Err.empty()) json["Err"] = node.Err;
  return json;
}

util::Json ToJson(const NodesOutput& nodes) {
  util::Json json = util::Json::array();
  for (const Node& node : nodes) json.push_back(ToJson(node));
  return json;
}

util::Error UnmarshalJSON(const util::Json& json, Node* node) {
  if (!json.is_object()) {
    return util::Errorf("json: cannot unmarshal {} into Go value of type collectors.Node",
                        json.type_name());
  }
  for (const char* key : {"DravikID", "Err"}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return util::Errorf("json: cannot unmarshal {} into Go struct field Node.{} of type string",
                          it->type_name(), key);
    }
    (std::string(key) == "Err" ? node->Err : node->DravikID) = it->get<std::string>();
  }
  auto props = json.find("Props");
  if (props != json.end() && !props->is_null()) {
    dravikctl::outputv1::DescribeNode record;
    if (util::Error err = dravikctl::outputv1::UnmarshalJSON(*props, &record)) return err;
    node->Props = std::move(record);
  }
  return {};
}

util::Error UnmarshalJSON(const util::Json& json, NodesOutput* nodes) {
  if (json.is_null()) {
    nodes->clear();
    return {};
  }
  if (!json.is_array()) {
    return util::Errorf("json: cannot unmarshal {} into Go value of type collectors.NodesOutput",
                        json.type_name());
  }
  NodesOutput out(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (util::Error err = UnmarshalJSON(json[i], &out[i])) return err;
  }
  *nodes = std::move(out);
  return {};
}

}  // namespace report::schema
