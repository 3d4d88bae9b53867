/*
 * Turns rows about aggregators, leaves and cluster nodes into a text table or JSON, and reads that
 * JSON back into the same rows. Each Format fills a table from Cells and builds the JSON with
 * ToJson, then Render picks the form asked for. UnmarshalJSON goes the other way, matching each
 * key to a field by its position in a key array. Key names therefore stand both in the writing and
 * in the reading code and must change together.
 */
#include "dravikctl/outputv1/topology.h"

#include <nlohmann/json.hpp>

#include "dravik/json_decode.h"
#include "io/output/marshal.h"
#include "io/output/table.h"

namespace dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {

// An absent value becomes JSON null, so the key still appears in the object. Both branches are
// spelled util::Json so that nullptr means JSON null and is not converted towards std::string.
util::Json Optional(const std::optional<std::string>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}

// Wraps the rows in an object with a single member named by key. The ToJson overload is chosen by
// the row type, so a new row type needs its own overload.
template <class Row>
util::Json List(std::string_view key, const std::vector<Row>& rows) {
  // Starting from array() makes an empty vector come out as [] instead of null.
  util::Json list = util::Json::array();
  for (const Row& row : rows) list.push_back(ToJson(row));
  // The inner braces hold a string and a value, which the JSON library takes as a key with its
  // member, so the result is an object and not a nested array.
  return util::Json{{std::string(key), std::move(list)}};
}

// The reverse of List: reads the one member named key into rows.
template <class Row>
util::Error ReadRows(const util::Json& json, std::string_view type, std::string_view key,
                     std::string_view go_type, std::vector<Row>* rows) {
  const std::string_view keys[] = {key};
  // The callback ignores its index because the array holds one key, so there is nothing to tell
  // apart.
  return jd::ForEachMember(json, type, keys, [&](size_t, const util::Json& v) {
    return jd::ReadList(v, rows, {type, key}, go_type);
  });
}

// Both forms are built before the call, so table must already hold its header and rows, even when
// the JSON is the one returned.
util::Result<std::string> Render(output::Format format, const util::Json& json,
                                 output::TableFormatter& table) {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(json);
    case output::TextFormat: return table.Format(output::TextFormat);
    // Reached for an empty list too, since the callers' shortcuts for empty lists test for
    // TextFormat only.
    default: return output::ErrUnsupportedFormat;
  }
}

}  // namespace

// For table cells: an absent value shows as the word null, while a present but empty string stays
// an empty cell.
std::string OrNull(const std::optional<std::string>& value) { return value ? *value : "null"; }

// The order must follow the header set in ShowAggregators::Format. NodeID is not among the six
// columns, though ToJson writes it.
std::vector<std::string> Cells(const Aggregator& a) {
  return {a.Host, a.Port, a.State, a.OpenedConnections, OrNull(a.AverageRoundtripLatency),
          a.MasterAggregator};
}

// Eight cells in the order of the header in ShowLeaves::Format; NodeID appears in the JSON only.
std::vector<std::string> Cells(const Leaf& l) {
  return {l.Host,  l.Port, l.AvailabilityGroup, OrNull(l.PairHost), OrNull(l.PairPort),
          l.State, l.OpenedConnections, OrNull(l.AverageRoundtripLatency)};
}

// Unlike the two overloads above, this one shows NodeID, placed before MasterAggregator as in the
// header of ShowCluster::Format.
std::vector<std::string> Cells(const ClusterNode& n) {
  return {n.Role,  n.Host, n.Port, n.AvailabilityGroup, OrNull(n.PairHost), OrNull(n.PairPort),
          n.State, n.OpenedConnections, OrNull(n.AverageRoundtripLatency), n.NodeID,
          n.MasterAggregator};
}

// The fields go in as the row holds them, with no conversion to numbers; only the latency can be
// null.
util::Json ToJson(const Aggregator& r) {
  return util::Json{{"host", r.Host},
                    {"port", r.Port},
                    {"state", r.State},
                    {"openedConnections", r.OpenedConnections},
                    {"averageRoundtripLatency", Optional(r.AverageRoundtripLatency)},
                    {"masterAggregator", r.MasterAggregator},
                    {"nodeID", r.NodeID}};
}

// A leaf without a pair keeps pairHost and pairPort as null members.
util::Json ToJson(const Leaf& r) {
  return util::Json{{"host", r.Host},
                    {"port", r.Port},
                    {"availabilityGroup", r.AvailabilityGroup},
                    {"pairHost", Optional(r.PairHost)},
                    {"pairPort", Optional(r.PairPort)},
                    {"state", r.State},
                    {"openedConnections", r.OpenedConnections},
                    {"averageRoundtripLatency", Optional(r.AverageRoundtripLatency)},
                    {"nodeID", r.NodeID}};
}

util::Json ToJson(const ClusterNode& r) {
  return util::Json{{"role", r.Role},
                    {"host", r.Host},
                    {"port", r.Port},
                    {"availabilityGroup", r.AvailabilityGroup},
                    {"pairHost", Optional(r.PairHost)},
                    {"pairPort", Optional(r.PairPort)},
                    {"state", r.State},
                    {"openedConnections", r.OpenedConnections},
                    {"averageRoundtripLatency", Optional(r.AverageRoundtripLatency)},
                    {"nodeID", r.NodeID},
                    {"masterAggregator", r.MasterAggregator}};
}

// Keys are paired with fields by position: i is the place in kKeys, so averageRoundtripLatency, at
// index 4, is read by case 4. Reordering the array without the switch would put values into the
// wrong fields.
util::Error UnmarshalJSON(const util::Json& json, Aggregator* r) {
  static constexpr std::string_view kKeys[] = {"host",  "port", "state", "openedConnections",
                                               "averageRoundtripLatency", "masterAggregator",
                                               "nodeID"};
  // kKeys is static, so the lambda can use it without capturing it; only r is captured.
  return jd::ForEachMember(json, "Aggregator", kKeys, [r](size_t i, const util::Json& v) {
    const jd::Where w{"Aggregator", kKeys[i]};
    switch (i) {
      case 0: return jd::Read(v, &r->Host, w);
      case 1: return jd::Read(v, &r->Port, w);
      case 2: return jd::Read(v, &r->State, w);
      case 3: return jd::Read(v, &r->OpenedConnections, w);
      case 4: return jd::Read(v, &r->AverageRoundtripLatency, w);
      case 5: return jd::Read(v, &r->MasterAggregator, w);
      // Stands for the last key, index 6. A key added after it needs its own case, or its value
      // would land in NodeID as well.
      default: return jd::Read(v, &r->NodeID, w);
    }
  });
}

// Same scheme as for Aggregator, but the positions differ: state is index 5 here and 2 there, so
// cases cannot be copied across.
util::Error UnmarshalJSON(const util::Json& json, Leaf* r) {
  static constexpr std::string_view kKeys[] = {
      "host",  "port", "availabilityGroup", "pairHost", "pairPort", "state", "openedConnections",
      "averageRoundtripLatency", "nodeID"};
  return jd::ForEachMember(json, "Leaf", kKeys, [r](size_t i, const util::Json& v) {
    const jd::Where w{"Leaf", kKeys[i]};
    switch (i) {
      case 0: return jd::Read(v, &r->Host, w);
      case 1: return jd::Read(v, &r->Port, w);
      case 2: return jd::Read(v, &r->AvailabilityGroup, w);
      case 3: return jd::Read(v, &r->PairHost, w);
      case 4: return jd::Read(v, &r->PairPort, w);
      case 5: return jd::Read(v, &r->State, w);
      case 6: return jd::Read(v, &r->OpenedConnections, w);
      case 7: return jd::Read(v, &r->AverageRoundtripLatency, w);
      default: return jd::Read(v, &r->NodeID, w);
    }
  });
}

// With role in front, host is index 1 and nodeID index 9, which leaves masterAggregator, index 10,
// to the default case.
util::Error UnmarshalJSON(const util::Json& json, ClusterNode* r) {
  static constexpr std::string_view kKeys[] = {
      "role",  "host", "port", "availabilityGroup", "pairHost", "pairPort", "state",
      "openedConnections", "averageRoundtripLatency", "nodeID", "masterAggregator"};
  return jd::ForEachMember(json, "ClusterNode", kKeys, [r](size_t i, const util::Json& v) {
    const jd::Where w{"ClusterNode", kKeys[i]};
    switch (i) {
      case 0: return jd::Read(v, &r->Role, w);
      case 1: return jd::Read(v, &r->Host, w);
      case 2: return jd::Read(v, &r->Port, w);
      case 3: return jd::Read(v, &r->AvailabilityGroup, w);
      case 4: return jd::Read(v, &r->PairHost, w);
      case 5: return jd::Read(v, &r->PairPort, w);
      case 6: return jd::Read(v, &r->State, w);
      case 7: return jd::Read(v, &r->OpenedConnections, w);
      case 8: return jd::Read(v, &r->AverageRoundtripLatency, w);
      case 9: return jd::Read(v, &r->NodeID, w);
      default: return jd::Read(v, &r->MasterAggregator, w);
    }
  });
}

// The keys in these three must equal the ones given to ReadRows below, or written output could not
// be read back.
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

// There is no shortcut for an empty list here: the text form is then a table given a header and no
// rows.
util::Result<std::string> ShowAggregators::Format(output::Format format) const {
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader({"Host", "Port", "State", "Opened Connections", "Average Roundtrip Latency ms",
                   "Master Aggregator"});
  for (const Aggregator& a : Aggregators) table.Append(Cells(a));
  return Render(format, ToJson(*this), table);
}

util::Result<std::string> ShowLeaves::Format(output::Format format) const {
  // Only the text form gets the sentence; empty JSON output is still an object whose leaves member
  // is [].
  if (format == output::TextFormat && Leaves.empty()) return std::string("No leaves found\n");
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader({"Host", "Port", "Availability Group", "Pair Host", "Pair Port", "State",
                   "Opened Connections", "Average Roundtrip Latency ms"});
  for (const Leaf& l : Leaves) table.Append(Cells(l));
  return Render(format, ToJson(*this), table);
}

util::Result<std::string> ShowCluster::Format(output::Format format) const {
  // As for leaves, JSON callers get an empty nodes array and not this sentence.
  if (format == output::TextFormat && Nodes.empty()) return std::string("No nodes found\n");
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader({"Role", "Host", "Port", "Availability Group", "Pair Host", "Pair Port",
                   "State", "Opened Connections", "Average Roundtrip Latency ms", "NodeId",
                   "Master Aggregator"});
  for (const ClusterNode& n : Nodes) table.Append(Cells(n));
  return Render(format, ToJson(*this), table);
}

}  // namespace dravikctl::outputv1
