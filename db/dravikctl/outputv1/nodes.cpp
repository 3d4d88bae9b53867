/*
 * Converts node records to and from JSON and renders node lists as text. CreateNode and
 * RegisterNode hold a single ID, so both go through the same reader and the same JSON-only
 * renderer. Node and ListNodes are read by matching each member to its place in a key table and
 * written as objects built member by member. ListNodes::Format sorts a copy of its nodes first,
 * and the ID list, the JSON and the table are all made from that copy.
 */
#include "db/dravikctl/outputv1/nodes.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "base/text/text_format.h"
#include "db/dravik/json_decode.h"
#include "db/dravikctl/outputv1/dravik_id_prefix.h"

namespace traskel::db::dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {

// With a single key in the table, the callback in ReadDravikID has no need of the index it is
// handed.
constexpr std::string_view kDravikIDKey[] = {"dravikId"};

// Works for a record type with a DravikID string; `type` only serves to name the record in
// decoding errors.
template <class T>
base::core::Error ReadDravikID(const base::core::Json& json, std::string_view type, T* record) {
  return jd::ForEachMember(json, type, kDravikIDKey, [&](size_t, const base::core::Json& v) {
    return jd::Read(v, &record->DravikID, {type, "dravikId"});
  });
}

// The caller builds `json` before the format is checked, so a refused format still pays for the
// encoding.
base::core::Result<std::string> JSONOnly(base::io::output::Format format, const base::core::Json& json) {
  if (format == base::io::output::JSONFormat) return base::io::output::MarshalJSON(json);
  return base::io::output::ErrUnsupportedFormat;
}

// Takes the list by value, so the caller's order stays as it was. The sort is stable: nodes equal
// in rank, port and ID keep their input order.
std::vector<Node> Sorted(std::vector<Node> nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    // Rank decides before port: an Unknown node on port 1 still comes after a Leaf on port 3306.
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

// A role added to the enum without a case here falls to the default and sorts among the masters.
int RoleRank(dravik::Role role) {
  switch (role) {
    case dravik::Role::Aggregator: return 1;
    case dravik::Role::Leaf: return 2;
    case dravik::Role::Unknown: return 3;
    default: return 0;
  }
}

const char* TitleBool(bool value) { return value ? "True" : "False"; }

base::core::Result<std::string> CreateNode::Format(base::io::output::Format format) const {
  return JSONOnly(format, ToJson(*this));
}

base::core::Result<std::string> RegisterNode::Format(base::io::output::Format format) const {
  return JSONOnly(format, ToJson(*this));
}

// nlohmann reads a braced list of string-and-value pairs as an object, so the inner braces are one
// member.
base::core::Json ToJson(const CreateNode& record) { return base::core::Json{{"dravikId", record.DravikID}}; }
base::core::Json ToJson(const RegisterNode& record) { return base::core::Json{{"dravikId", record.DravikID}}; }

base::core::Error UnmarshalJSON(const base::core::Json& json, CreateNode* record) {
  return ReadDravikID(json, "CreateNode", record);
}

base::core::Error UnmarshalJSON(const base::core::Json& json, RegisterNode* record) {
  return ReadDravikID(json, "RegisterNode", record);
}

base::core::Json ToJson(const Node& n) {
  // Members appear in the output in the order they are assigned here, and the rendered text in the
  // tests depends on it.
  base::core::Json j = base::core::Json::object();
  j["dravikId"] = n.DravikID;
  j["role"] = dravik::MarshalJSON(n.Role);
  j["port"] = n.Port;
  j["processState"] = dravik::MarshalJSON(n.ProcessState);
  j["isConnectable"] = n.IsConnectable;
  j["version"] = n.Version;
  j["recoveryState"] = dravik::MarshalJSON(n.RecoveryState);
  // Leaving out 0 loses nothing, since a node read without the member keeps its default of 0.
  if (n.AvailabilityGroup != 0) j["availabilityGroup"] = n.AvailabilityGroup;
  j["bindAddress"] = n.BindAddress;
  j["nodeID"] = n.NodeID;
  return j;
}

base::core::Error UnmarshalJSON(const base::core::Json& json, Node* n) {
  // The position of a key here is the case number in the switch below, so the two must change
  // together.
  static constexpr std::string_view kKeys[] = {
      "dravikId", "role",          "port",              "processState", "isConnectable",
      "version",  "recoveryState", "availabilityGroup", "bindAddress",  "nodeID"};
  return jd::ForEachMember(json, "Node", kKeys, [n](size_t i, const base::core::Json& v) -> base::core::Error {
    const jd::Where where{"Node", kKeys[i]};
    switch (i) {
      case 0: return jd::Read(v, &n->DravikID, where);
      // The enum decoders are not given `where`, so their errors name the enum, as in "leaf does
      // not belong to Role values", and not the field.
      case 1: return dravik::UnmarshalJSON(v, &n->Role);
      case 2: return jd::Read(v, &n->Port, where);
      case 3: return dravik::UnmarshalJSON(v, &n->ProcessState);
      case 4: return jd::Read(v, &n->IsConnectable, where);
      case 5: return jd::Read(v, &n->Version, where);
      case 6: return dravik::UnmarshalJSON(v, &n->RecoveryState);
      case 7: return jd::Read(v, &n->AvailabilityGroup, where);
      case 8: return jd::Read(v, &n->BindAddress, where);
      // This is index 9, "nodeID"; a key appended to the table without its own case would be read
      // into NodeID too.
      default: return jd::Read(v, &n->NodeID, where);
    }
  });
}

base::core::Json ToJson(const ListNodes& record) {
  // Starting from an explicit array makes an empty list render as [] and not as null.
  base::core::Json nodes = base::core::Json::array();
  for (const Node& n : record.Nodes) nodes.push_back(ToJson(n));
  return base::core::Json{{"nodes", std::move(nodes)}};
}

base::core::Error UnmarshalJSON(const base::core::Json& json, ListNodes* record) {
  static constexpr std::string_view kKeys[] = {"nodes"};
  return jd::ForEachMember(json, "ListNodes", kKeys, [record](size_t, const base::core::Json& v) {
    return jd::ReadList(v, &record->Nodes, {"ListNodes", "nodes"}, "[]outputv1.Node");
  });
}

base::core::Result<std::string> ListNodes::Format(base::io::output::Format format) const {
  // Refusing other formats first means that below this point whatever is not JSON is text.
  if (format != base::io::output::JSONFormat && format != base::io::output::TextFormat) {
    return base::io::output::ErrUnsupportedFormat;
  }
  // This wrapper exists so that ToJson can take the sorted nodes; its own Quiet stays false, and
  // the flag is read from the record itself.
  ListNodes sorted;
  sorted.Nodes = Sorted(Nodes);
  if (Quiet) {
    std::vector<std::string> ids = IDs(sorted.Nodes);
    if (format == base::io::output::TextFormat) return base::text::OnePerLine(ids);
    // No IDs give null here, while the full JSON of an empty list has "nodes": [].
    return base::io::output::MarshalJSON(ids.empty() ? base::core::Json(nullptr) : base::core::Json(ids));
  }
  if (format == base::io::output::JSONFormat) return base::io::output::MarshalJSON(ToJson(sorted));
  // Stands after the JSON return, so the message is only ever text.
  if (sorted.Nodes.empty()) return std::string("No nodes found\n");

  // The prefix length depends on the whole set of IDs, so the shortener is built once from all of
  // them: IDs that share twelve characters and differ in the thirteenth are shown with 13.
  auto shorten = outputv1::DravikIDPrefix(IDs(sorted.Nodes));
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader({"Dravik ID", "Role", "Port", "Process State", "Connectable?", "Version",
                   "Recovery State", "Availability Group", "Bind Address"});
  for (const Node& n : sorted.Nodes) {
    // Cells must follow the order of the header above. NodeID has no column, and group 0 shows as
    // a blank cell.
    table.Append({shorten(n.DravikID), dravik::String(n.Role), std::to_string(n.Port),
                  dravik::String(n.ProcessState), TitleBool(n.IsConnectable), n.Version,
                  dravik::String(n.RecoveryState),
                  n.AvailabilityGroup == 0 ? "" : std::to_string(n.AvailabilityGroup),
                  n.BindAddress});
  }
  return table.Format(base::io::output::TextFormat);
}

}  // namespace traskel::db::dravikctl::outputv1
