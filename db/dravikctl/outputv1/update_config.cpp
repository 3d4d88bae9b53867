/*
 * Turns the per-node results of a config update into JSON or a text table, and reads the JSON
 * back. Format picks the output: JSON goes through the record's ToJson, which calls the one for
 * each node, while the table takes its rows straight from Nodes. Reading mirrors this, from the
 * list in the record down to the single node, under the same key names as writing.
 */
#include "db/dravikctl/outputv1/update_config.h"

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "db/dravik/json_decode.h"

namespace traskel::db::dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {
// Stands in the order of the ResultStatus values 0, 1 and 2, so a new status needs its name at the
// matching place.
constexpr std::string_view kStatusNames[] = {"changed", "not_changed", "failed"};
constexpr dravik::EnumNames kStatus{"ResultStatus", kStatusNames, {}, ""};
}  // namespace

const dravik::EnumNames& Names(ResultStatus) { return kStatus; }

base::core::Json ToJson(const NodeConfig& r) {
  return base::core::Json{{"dravikId", r.DravikID}, {"msg", r.Msg}, {"result", dravik::MarshalJSON(r.Result)}};
}

base::core::Json ToJson(const UpdateConfig& r) {
  // Starts as an array, so that no nodes give [] and not null.
  base::core::Json nodes = base::core::Json::array();
  for (const NodeConfig& n : r.Nodes) nodes.push_back(ToJson(n));
  return base::core::Json{{"nodeConfig", std::move(nodes)}};
}

base::core::Error UnmarshalJSON(const base::core::Json& json, NodeConfig* r) {
  static constexpr std::string_view kKeys[] = {"dravikId", "msg", "result"};
  return jd::ForEachMember(json, "NodeConfig", kKeys, [r](size_t i, const base::core::Json& v) {
    // The index is the key's place in kKeys, so the cases and that list must change together;
    // default takes index 2, the result.
    switch (i) {
      case 0: return jd::Read(v, &r->DravikID, {"NodeConfig", "dravikId"});
      case 1: return jd::Read(v, &r->Msg, {"NodeConfig", "msg"});
      default: return dravik::UnmarshalJSON(v, &r->Result);
    }
  });
}

base::core::Error UnmarshalJSON(const base::core::Json& json, UpdateConfig* r) {
  static constexpr std::string_view kKeys[] = {"nodeConfig"};
  return jd::ForEachMember(json, "UpdateConfig", kKeys, [r](size_t, const base::core::Json& v) {
    return jd::ReadList(v, &r->Nodes, {"UpdateConfig", "nodeConfig"}, "[]outputv1.NodeConfig");
  });
}

base::core::Result<std::string> UpdateConfig::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(*this));
    case base::io::output::TextFormat: {
      base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
      table.SetHeader({"DravikID", "Message", "Result"});
      for (const NodeConfig& n : Nodes) table.Append({n.DravikID, n.Msg, dravik::String(n.Result)});
      return table.Format(base::io::output::TextFormat);
    }
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

}  // namespace traskel::db::dravikctl::outputv1
