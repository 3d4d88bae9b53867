#include "db/dravikctl/outputv1/nodes.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "base/text/text_format.h"
#include "db/dravik/json_decode.h"
#include "db/dravikctl/outputv1/dravik_id_prefix.h"

namespace dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {

constexpr std::string_view kDravikIDKey[] = {"dravikId"};

template <class T>
util::Error ReadDravikID(const util::Json& json, std::string_view type, T* record) {
  return jd::ForEachMember(json, type, kDravikIDKey, [&](size_t, const util::Json& v) {
    return jd::Read(v, &record->DravikID, {type, "dravikId"});
  });
}

util::Result<std::string> JSONOnly(output::Format format, const util::Json& json) {
  if (format == output::JSONFormat) return output::MarshalJSON(json);
  return output::ErrUnsupportedFormat;
}

std::vector<Node> Sorted(std::vector<Node> nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    int ra = RoleRank(a.Role), rb = RoleRank(b.Role);
    if (ra != rb) return ra < rb;
    if (a.Port != b.Port) return a.Port < b.Port;
    return a.DravikID < b.DravikID;
  });
  return nodes;
}

std::vector<std::string> IDs(const std::vector<Node>& nodes) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const Node& n : nodes) ids.push_back(n.DravikID);
  return ids;
}

}  // namespace

int RoleRank(dravik::Role role) {
  switch (role) {
    case dravik::Role::Aggregator: return 1;
    case dravik::Role::Leaf: return 2;
    case dravik::Role::Unknown: return 3;
    default: return 0;
  }
}

const char* TitleBool(bool value) { return value ? "True" : "False"; }

util::Result<std::string> CreateNode::Format(output::Format format) const {
  return JSONOnly(format, ToJson(*this));
}

util::Result<std::string> RegisterNode::Format(output::Format format) const {
  return JSONOnly(format, ToJson(*this));
}

util::Json ToJson(const CreateNode& record) { return util::Json{{"dravikId", record.DravikID}}; }
util::Json ToJson(const RegisterNode& record) { return util::Json{{"dravikId", record.DravikID}}; }

util::Error UnmarshalJSON(const util::Json& json, CreateNode* record) {
  return ReadDravikID(json, "CreateNode", record);
}

util::Error UnmarshalJSON(const util::Json& json, RegisterNode* record) {
  return ReadDravikID(json, "RegisterNode", record);
}

util::Json ToJson(const Node& n) {
  util::Json j = util::Json::object();
  j["dravikId"] = n.DravikID;
  j["role"] = dravik::MarshalJSON(n.Role);
  j["port"] = n.Port;
  j["processState"] = dravik::MarshalJSON(n.ProcessState);
  j["isConnectable"] = n.IsConnectable;
  j["version"] = n.Version;
  j["recoveryState"] = dravik::MarshalJSON(n.RecoveryState);
  if (n.AvailabilityGroup != 0) j["availabilityGroup"] = n.AvailabilityGroup;
  j["bindAddress"] = n.BindAddress;
  j["nodeID"] = n.NodeID;
  return j;
}

util::Error UnmarshalJSON(const util::Json& json, Node* n) {
  static constexpr std::string_view kKeys[] = {
      "dravikId", "role",          "port",              "processState", "isConnectable",
      "version",  "recoveryState", "availabilityGroup", "bindAddress",  "nodeID"};
  return jd::ForEachMember(json, "Node", kKeys, [n](size_t i, const util::Json& v) -> util::Error {
    const jd::Where where{"Node", kKeys[i]};
    switch (i) {
      case 0: return jd::Read(v, &n->DravikID, where);
      case 1: return dravik::UnmarshalJSON(v, &n->Role);
      case 2: return jd::Read(v, &n->Port, where);
      case 3: return dravik::UnmarshalJSON(v, &n->ProcessState);
      case 4: return jd::Read(v, &n->IsConnectable, where);
      case 5: return jd::Read(v, &n->Version, where);
      case 6: return dravik::UnmarshalJSON(v, &n->RecoveryState);
      case 7: return jd::Read(v, &n->AvailabilityGroup, where);
      case 8: return jd::Read(v, &n->BindAddress, where);
      default: return jd::Read(v, &n->NodeID, where);
    }
  });
}

util::Json ToJson(const ListNodes& record) {
  util::Json nodes = util::Json::array();
  for (const Node& n : record.Nodes) nodes.push_back(ToJson(n));
  return util::Json{{"nodes", std::move(nodes)}};
}

util::Error UnmarshalJSON(const util::Json& json, ListNodes* record) {
  static constexpr std::string_view kKeys[] = {"nodes"};
  return jd::ForEachMember(json, "ListNodes", kKeys, [record](size_t, const util::Json& v) {
    return jd::ReadList(v, &record->Nodes, {"ListNodes", "nodes"}, "[]outputv1.Node");
  });
}

util::Result<std::string> ListNodes::Format(output::Format format) const {
  if (format != output::JSONFormat && format != output::TextFormat) {
    return output::ErrUnsupportedFormat;
  }
  ListNodes sorted;
  sorted.Nodes = Sorted(Nodes);
  if (Quiet) {
    std::vector<std::string> ids = IDs(sorted.Nodes);
    if (format == output::TextFormat) return util::OnePerLine(ids);
    return output::MarshalJSON(ids.empty() ? util::Json(nullptr) : util::Json(ids));
  }
  if (format == output::JSONFormat) return output::MarshalJSON(ToJson(sorted));
  if (sorted.Nodes.empty()) return std::string("No nodes found\n");

  auto shorten = dravikctl::outputv1::DravikIDPrefix(IDs(sorted.Nodes));
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader({"Dravik ID", "Role", "Port", "Process State", "Connectable?", "Version",
                   "Recovery State", "Availability Group", "Bind Address"});
  for (const Node& n : sorted.Nodes) {
    table.Append({shorten(n.DravikID), dravik::String(n.Role), std::to_string(n.Port),
                  dravik::String(n.ProcessState), TitleBool(n.IsConnectable), n.Version,
                  dravik::String(n.RecoveryState),
                  n.AvailabilityGroup == 0 ? "" : std::to_string(n.AvailabilityGroup),
                  n.BindAddress});
  }
  return table.Format(output::TextFormat);
}

}  // namespace dravikctl::outputv1
