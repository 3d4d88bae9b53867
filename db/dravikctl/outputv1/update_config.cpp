#include "db/dravikctl/outputv1/update_config.h"

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "db/dravik/json_decode.h"

namespace dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {
constexpr std::string_view kStatusNames[] = {"changed", "not_changed", "failed"};
constexpr dravik::EnumNames kStatus{"ResultStatus", kStatusNames, {}, ""};
}  // namespace

const dravik::EnumNames& Names(ResultStatus) { return kStatus; }

util::Json ToJson(const NodeConfig& r) {
  return util::Json{
      {"dravikId", r.DravikID}, {"msg", r.Msg}, {"result", dravik::MarshalJSON(r.Result)}};
}

util::Json ToJson(const UpdateConfig& r) {
  util::Json nodes = util::Json::array();
  for (const NodeConfig& n : r.Nodes) nodes.push_back(ToJson(n));
  return util::Json{{"nodeConfig", std::move(nodes)}};
}

util::Error UnmarshalJSON(const util::Json& json, NodeConfig* r) {
  static constexpr std::string_view kKeys[] = {"dravikId", "msg", "result"};
  return jd::ForEachMember(json, "NodeConfig", kKeys, [r](size_t i, const util::Json& v) {
    switch (i) {
      case 0: return jd::Read(v, &r->DravikID, {"NodeConfig", "dravikId"});
      case 1: return jd::Read(v, &r->Msg, {"NodeConfig", "msg"});
      default: return dravik::UnmarshalJSON(v, &r->Result);
    }
  });
}

util::Error UnmarshalJSON(const util::Json& json, UpdateConfig* r) {
  static constexpr std::string_view kKeys[] = {"nodeConfig"};
  return jd::ForEachMember(json, "UpdateConfig", kKeys, [r](size_t, const util::Json& v) {
    return jd::ReadList(v, &r->Nodes, {"UpdateConfig", "nodeConfig"}, "[]outputv1.NodeConfig");
  });
}

util::Result<std::string> UpdateConfig::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(*this));
    case output::TextFormat: {
      output::TableFormatter table = output::NewTableFormatter();
      table.SetHeader({"DravikID", "Message", "Result"});
      for (const NodeConfig& n : Nodes) table.Append({n.DravikID, n.Msg, dravik::String(n.Result)});
      return table.Format(output::TextFormat);
    }
    default: return output::ErrUnsupportedFormat;
  }
}

}  // namespace dravikctl::outputv1
