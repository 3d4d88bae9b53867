/*
 * Converts topology rows and the three lists that hold them to and from JSON, and renders the
 * lists as JSON or text tables. One field table per row type pairs JSON keys with struct members
 * and drives both directions, through RowToJson and RowFromJson. List and ReadRows wrap those rows
 * under a single top-level key. Text output goes another way: Format sets a header, Cells supplies
 * each row's values, and Render picks the output. A new column therefore needs the field table,
 * Cells and the header changed together.
 */
#include "db/dravikctl/outputv1/topology.h"

#include <nlohmann/json.hpp>

#include <array>
#include <variant>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "db/dravik/json_decode.h"

namespace traskel::db::dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {

// Overloaded with the plain string version below so that RowToJson can make the same call for
// either kind of member. An absent value becomes an explicit null.
base::core::Json Optional(const std::optional<std::string>& value) {
  return value ? base::core::Json(*value) : base::core::Json(nullptr);
}
base::core::Json Optional(const std::string& value) { return base::core::Json(value); }

template <class Row>
base::core::Json List(std::string_view key, const std::vector<Row>& rows) {
  // Starts as an array so that no rows give {"leaves": []}; a default Json would be null and would
  // stay so if nothing were pushed.
  base::core::Json list = base::core::Json::array();
  for (const Row& row : rows) list.push_back(ToJson(row));
  return base::core::Json{{std::string(key), std::move(list)}};
}

template <class Row>
base::core::Error ReadRows(const base::core::Json& json, std::string_view type, std::string_view key,
                           std::string_view go_type, std::vector<Row>* rows) {
  const std::string_view keys[] = {key};
  // With one key there is nothing to tell apart, so the index is ignored. The go_type text is
  // passed along with the type and key to ReadList.
  return jd::ForEachMember(json, type, keys, [&](size_t, const base::core::Json& v) {
    return jd::ReadList(v, rows, {type, key}, go_type);
  });
}

// The caller fills the table whatever the format, but it is formatted only for text. A format
// other than JSON or text ends in the error, whether or not there are rows.
base::core::Result<std::string> Render(base::io::output::Format format, const base::core::Json& json,
                                       base::io::output::TableFormatter& table) {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(json);
    case base::io::output::TextFormat: return table.Format(base::io::output::TextFormat);
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

}  // namespace

// Only an absent value prints as null; a present but empty string stays an empty cell.
std::string OrNull(const std::optional<std::string>& value) { return value ? *value : "null"; }

// The six cells must keep the order of the header in ShowAggregators::Format, as nothing ties a
// cell to its title but its position.
std::vector<std::string> Cells(const Aggregator& a) {
  return {a.Host, a.Port, a.State, a.OpenedConnections, OrNull(a.AverageRoundtripLatency),
          a.MasterAggregator};
}

// Eight cells, matched by position to the header in ShowLeaves::Format.
std::vector<std::string> Cells(const Leaf& l) {
  return {l.Host,  l.Port, l.AvailabilityGroup, OrNull(l.PairHost), OrNull(l.PairPort),
          l.State, l.OpenedConnections, OrNull(l.AverageRoundtripLatency)};
}

// Eleven cells, matched by position to the header in ShowCluster::Format. Unlike the other two row
// types, this one shows its node ID.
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
  // Holds one of two pointer-to-member types, so plain and optional members can share one array.
  std::variant<std::string Row::*, std::optional<std::string> Row::*> member;
};

// A member without an entry here is neither written nor read, and no error says so. The same holds
// for the two tables below.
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

// N is deduced from the field table, so adding an entry needs no change here.
template <class Row, size_t N>
base::core::Json RowToJson(const Row& row, const TextField<Row> (&fields)[N]) {
  base::core::Json j = base::core::Json::object();
  for (const TextField<Row>& f : fields) {
    // The visit recovers the member's real type, which selects the Optional overload. A leaf
    // without a pair gets "pairHost": null, so the key is present either way.
    std::visit([&](auto member) { j[std::string(f.key)] = Optional(row.*member); }, f.member);
  }
  return j;
}

template <class Row, size_t N>
base::core::Error RowFromJson(const base::core::Json& json, Row* row, std::string_view type,
                              const TextField<Row> (&fields)[N]) {
  std::array<std::string_view, N> keys;
  // Keys are copied in table order, so the index handed to the callback also selects the member:
  // for an aggregator, "port" is index 1 in both arrays and is read into Port.
  for (size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  return jd::ForEachMember(json, type, keys, [&](size_t i, const base::core::Json& v) {
    return std::visit([&](auto member) { return jd::Read(v, &(row->*member), {type, keys[i]}); },
                      fields[i].member);
  });
}

}  // namespace

base::core::Json ToJson(const Aggregator& r) { return RowToJson(r, kAggregatorFields); }
base::core::Json ToJson(const Leaf& r) { return RowToJson(r, kLeafFields); }
base::core::Json ToJson(const ClusterNode& r) { return RowToJson(r, kClusterNodeFields); }

base::core::Error UnmarshalJSON(const base::core::Json& json, Aggregator* r) {
  return RowFromJson(json, r, "Aggregator", kAggregatorFields);
}
base::core::Error UnmarshalJSON(const base::core::Json& json, Leaf* r) {
  return RowFromJson(json, r, "Leaf", kLeafFields);
}
base::core::Error UnmarshalJSON(const base::core::Json& json, ClusterNode* r) {
  return RowFromJson(json, r, "ClusterNode", kClusterNodeFields);
}

base::core::Json ToJson(const ShowAggregators& r) { return List("aggregators", r.Aggregators); }
base::core::Json ToJson(const ShowLeaves& r) { return List("leaves", r.Leaves); }
base::core::Json ToJson(const ShowCluster& r) { return List("nodes", r.Nodes); }

base::core::Error UnmarshalJSON(const base::core::Json& json, ShowAggregators* r) {
  return ReadRows(json, "ShowAggregators", "aggregators",
                                   "[]outputv1.Aggregator", &r->Aggregators);
}
base::core::Error UnmarshalJSON(const base::core::Json& json, ShowLeaves* r) {
  return ReadRows(json, "ShowLeaves", "leaves", "[]outputv1.Leaf", &r->Leaves);
}
base::core::Error UnmarshalJSON(const base::core::Json& json, ShowCluster* r) {
  return ReadRows(json, "ShowCluster", "nodes", "[]outputv1.ClusterNode",
                               &r->Nodes);
}

// There is no early return for an empty list here, unlike in the other two: with no aggregators,
// text output is left to the table formatter, while JSON still gives an empty array.
base::core::Result<std::string> ShowAggregators::Format(base::io::output::Format format) const {
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader({"Host", "Port", "State", "Opened Connections", "Average Roundtrip Latency ms",
                   "Master Aggregator"});
  for (const Aggregator& a : Aggregators) table.Append(Cells(a));
  return Render(format, ToJson(*this), table);
}

base::core::Result<std::string> ShowLeaves::Format(base::io::output::Format format) const {
  // The format is tested as well as the list, so an empty list asked for as JSON still reaches
  // Render and gives {"leaves": []}.
  if (format == base::io::output::TextFormat && Leaves.empty()) return std::string("No leaves found\n");
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader({"Host", "Port", "Availability Group", "Pair Host", "Pair Port", "State",
                   "Opened Connections", "Average Roundtrip Latency ms"});
  for (const Leaf& l : Leaves) table.Append(Cells(l));
  return Render(format, ToJson(*this), table);
}

base::core::Result<std::string> ShowCluster::Format(base::io::output::Format format) const {
  // Answers before a table is built, and for text only; JSON with no nodes goes on to Render.
  if (format == base::io::output::TextFormat && Nodes.empty()) return std::string("No nodes found\n");
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader({"Role", "Host", "Port", "Availability Group", "Pair Host", "Pair Port",
                   "State", "Opened Connections", "Average Roundtrip Latency ms", "NodeId",
                   "Master Aggregator"});
  for (const ClusterNode& n : Nodes) table.Append(Cells(n));
  return Render(format, ToJson(*this), table);
}

}  // namespace traskel::db::dravikctl::outputv1
