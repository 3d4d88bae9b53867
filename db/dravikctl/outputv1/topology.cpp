#include "db/dravikctl/outputv1/topology.h"

#include <nlohmann/json.hpp>

#include <array>
#include <variant>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "db/dravik/json_decode.h"

namespace dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {

util::Json Optional(const std::optional<std::string>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}
util::Json Optional(const std::string& value) { return util::Json(value); }

template <class Row>
util::Json List(std::string_view key, const std::vector<Row>& rows) {
  util::Json list = util::Json::array();
  for (const Row& row : rows) list.push_back(ToJson(row));
  return util::Json{{std::string(key), std::move(list)}};
}

template <class Row>
util::Error ReadRows(const util::Json& json, std::string_view type, std::string_view key,
                     std::string_view go_type, std::vector<Row>* rows) {
  const std::string_view keys[] = {key};
  return jd::ForEachMember(json, type, keys, [&](size_t, const util::Json& v) {
    return jd::ReadList(v, rows, {type, key}, go_type);
  });
}

util::Result<std::string> Render(output::Format format, const util::Json& json,
                                 output::TableFormatter& table) {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(json);
    case output::TextFormat: return table.Format(output::TextFormat);
    default: return output::ErrUnsupportedFormat;
  }
}

}  // namespace

std::string OrNull(const std::optional<std::string>& value) { return value ? *value : "null"; }

std::vector<std::string> Cells(const Aggregator& a) {
  return {a.Host, a.Port, a.State, a.OpenedConnections, OrNull(a.AverageRoundtripLatency),
          a.MasterAggregator};
}

std::vector<std::string> Cells(const Leaf& l) {
  return {l.Host,  l.Port, l.AvailabilityGroup, OrNull(l.PairHost), OrNull(l.PairPort),
          l.State, l.OpenedConnections, OrNull(l.AverageRoundtripLatency)};
}

std::vector<std::string> Cells(const ClusterNode& n) {
  return {n.Role,  n.Host, n.Port, n.AvailabilityGroup, OrNull(n.PairHost), OrNull(n.PairPort),
          n.State, n.OpenedConnections, OrNull(n.AverageRoundtripLatency), n.NodeID,
          n.MasterAggregator};
}

namespace {

// A row member and its JSON key; every member is text, some optional.
template <class Row>
struct TextField {
  std::string_view key;
  std::variant<std::string Row::*, std::optional<std::string> Row::*> member;
};

const TextField<Aggregator> kAggregatorFields[] = {
    {"host", &Aggregator::Host},
    {"port", &Aggregator::Port},
    {"state", &Aggregator::State},
    {"openedConnections", &Aggregator::OpenedConnections},
    {"averageRoundtripLatency", &Aggregator::AverageRoundtripLatency},
    {"masterAggregator", &Aggregator::MasterAggregator},
    {"nodeID", &Aggregator::NodeID},
};

const TextField<Leaf> kLeafFields[] = {
    {"host", &Leaf::Host},
    {"port", &Leaf::Port},
    {"availabilityGroup", &Leaf::AvailabilityGroup},
    {"pairHost", &Leaf::PairHost},
    {"pairPort", &Leaf::PairPort},
    {"state", &Leaf::State},
    {"openedConnections", &Leaf::OpenedConnections},
    {"averageRoundtripLatency", &Leaf::AverageRoundtripLatency},
    {"nodeID", &Leaf::NodeID},
};

const TextField<ClusterNode> kClusterNodeFields[] = {
    {"role", &ClusterNode::Role},
    {"host", &ClusterNode::Host},
    {"port", &ClusterNode::Port},
    {"availabilityGroup", &ClusterNode::AvailabilityGroup},
    {"pairHost", &ClusterNode::PairHost},
    {"pairPort", &ClusterNode::PairPort},
    {"state", &ClusterNode::State},
    {"openedConnections", &ClusterNode::OpenedConnections},
    {"averageRoundtripLatency", &ClusterNode::AverageRoundtripLatency},
    {"nodeID", &ClusterNode::NodeID},
    {"masterAggregator", &ClusterNode::MasterAggregator},
};

template <class Row, size_t N>
util::Json RowToJson(const Row& row, const TextField<Row> (&fields)[N]) {
  util::Json j = util::Json::object();
  for (const TextField<Row>& f : fields) {
    std::visit([&](auto member) { j[std::string(f.key)] = Optional(row.*member); }, f.member);
  }
  return j;
}

template <class Row, size_t N>
util::Error RowFromJson(const util::Json& json, Row* row, std::string_view type,
                        const TextField<Row> (&fields)[N]) {
  std::array<std::string_view, N> keys;
  for (size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  return jd::ForEachMember(json, type, keys, [&](size_t i, const util::Json& v) {
    return std::visit([&](auto member) { return jd::Read(v, &(row->*member), {type, keys[i]}); },
                      fields[i].member);
  });
}

}  // namespace

util::Json ToJson(const Aggregator& r) { return RowToJson(r, kAggregatorFields); }
util::Json ToJson(const Leaf& r) { return RowToJson(r, kLeafFields); }
util::Json ToJson(const ClusterNode& r) { return RowToJson(r, kClusterNodeFields); }

util::Error UnmarshalJSON(const util::Json& json, Aggregator* r) {
  return RowFromJson(json, r, "Aggregator", kAggregatorFields);
}
util::Error UnmarshalJSON(const util::Json& json, Leaf* r) {
  return RowFromJson(json, r, "Leaf", kLeafFields);
}
util::Error UnmarshalJSON(const util::Json& json, ClusterNode* r) {
  return RowFromJson(json, r, "ClusterNode", kClusterNodeFields);
}

util::Json ToJson(const ShowAggregators& r) { return List("aggregators", r.Aggregators); }
util::Json ToJson(const ShowLeaves& r) { return List("leaves", r.Leaves); }
util::Json ToJson(const ShowCluster& r) { return List("nodes", r.Nodes); }

util::Error UnmarshalJSON(const util::Json& json, ShowAggregators* r) {
  return ReadRows(json, "ShowAggregators", "aggregators",
                                   "[]outputv1.Aggregator", &r->Aggregators);
}
util::Error UnmarshalJSON(const util::Json& json, ShowLeaves* r) {
  return ReadRows(json, "ShowLeaves", "leaves", "[]outputv1.Leaf", &r->Leaves);
}
util::Error UnmarshalJSON(const util::Json& json, ShowCluster* r) {
  return ReadRows(json, "ShowCluster", "nodes", "[]outputv1.ClusterNode",
                               &r->Nodes);
}

util::Result<std::string> ShowAggregators::Format(output::Format format) const {
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader({"Host", "Port", "State", "Opened Connections", "Average Roundtrip Latency ms",
                   "Master Aggregator"});
  for (const Aggregator& a : Aggregators) table.Append(Cells(a));
  return Render(format, ToJson(*this), table);
}

util::Result<std::string> ShowLeaves::Format(output::Format format) const {
  if (format == output::TextFormat && Leaves.empty()) return std::string("No leaves found\n");
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader({"Host", "Port", "Availability Group", "Pair Host", "Pair Port", "State",
                   "Opened Connections", "Average Roundtrip Latency ms"});
  for (const Leaf& l : Leaves) table.Append(Cells(l));
  return Render(format, ToJson(*this), table);
}

util::Result<std::string> ShowCluster::Format(output::Format format) const {
  if (format == output::TextFormat && Nodes.empty()) return std::string("No nodes found\n");
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader({"Role", "Host", "Port", "Availability Group", "Pair Host", "Pair Port",
                   "State", "Opened Connections", "Average Roundtrip Latency ms", "NodeId",
                   "Master Aggregator"});
  for (const ClusterNode& n : Nodes) table.Append(Cells(n));
  return Render(format, ToJson(*this), table);
}

}  // namespace dravikctl::outputv1
