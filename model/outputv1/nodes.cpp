/*
 * Renders node and cluster results, adding the host to records that come from the node-control
 * layer. Conversion to JSON and to table cells is mostly left to that layer, reached through the
 * ctl alias; the code here adds the host, sorts node lists and picks the format. Each Format
 * method answers a format it does not handle with ErrUnsupportedFormat. The created and registered
 * records share one helper, and the three topology views share another, which takes a table
 * already filled by the caller.
 */
#include "model/outputv1/nodes.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/core/textcompat.h"
#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "base/text/text_format.h"
#include "db/dravikctl/outputv1/dravik_id_prefix.h"
#include "db/dravikctl/outputv1/nodes.h"

namespace traskel::model::outputv1 {

namespace ctl = db::dravikctl::outputv1;

namespace {

// Common body of CreateNode and RegisterNode. The caller has already built the JSON, so this only
// chooses between it and a table with one row.
base::core::Result<std::string> NodeCreated(base::io::output::Format format, const base::core::Json& json,
                                            const std::string& id, const std::string& host) {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(json);
    case base::io::output::TextFormat:
      return base::io::output::NewTableFormatter()
          .SetHeader({"Dravik ID", "Host"})
          .Append({id, host})
          .Format(base::io::output::TextFormat);
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

// Both keys are written even when empty: a node without a host gives "host": "".
base::core::Json IDAndHost(const std::string& id, const std::string& host) {
  return base::core::Json{{"dravikId", id}, {"host", host}};
}

// Takes the list by value, so the caller's order is untouched. Each key decides only when the
// earlier ones are equal, which keeps the comparison a valid strict ordering; nodes equal in all
// four keys keep their input order. Hosts compare as text, so "h10" comes before "h2", while ports
// compare as numbers.
std::vector<Node> Sorted(std::vector<Node> nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    int ra = ctl::RoleRank(a.Role), rb = ctl::RoleRank(b.Role);
    if (ra != rb) return ra < rb;
    if (a.Host != b.Host) return a.Host < b.Host;
    if (a.Port != b.Port) return a.Port < b.Port;
    return a.DravikID < b.DravikID;
  });
  return nodes;
}

// Wraps the rows in an object under the given key, choosing the ctl::ToJson overload by row type.
// Without rows the value is [] and not null.
template <class Row>
base::core::Json Rows(std::string_view key, const std::vector<Row>& rows) {
  base::core::Json list = base::core::Json::array();
  for (const Row& row : rows) list.push_back(ctl::ToJson(row));
  return base::core::Json{{std::string(key), std::move(list)}};
}

// The text of a topology record: `empty` for no rows, else the table.
base::core::Result<std::string> Topology(base::io::output::Format format, const base::core::Json& json, bool no_rows,
                                         const char* empty, base::io::output::TableFormatter& table) {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(json);
    case base::io::output::TextFormat:
      // Only text replaces an empty table with a sentence; JSON has already returned its empty
      // list.
      if (no_rows) return std::string(empty);
      return table.Format(base::io::output::TextFormat);
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

// Three outcomes from text: "1" gives Yes, "0" gives No, and text that does not parse, such as
// "maybe", gives an empty cell and no error.
std::string YesNo(const std::string& text) {
  base::core::Result<bool> b = base::core::ParseBool(text);
  if (!b) return "";
  return *b ? "Yes" : "No";
}

}  // namespace

base::core::Json ToJson(const CreateNode& r) { return IDAndHost(r.DravikID, r.Host); }
base::core::Json ToJson(const RegisterNode& r) { return IDAndHost(r.DravikID, r.Host); }

base::core::Result<std::string> CreateNode::Format(base::io::output::Format format) const {
  return NodeCreated(format, ToJson(*this), DravikID, Host);
}

base::core::Result<std::string> RegisterNode::Format(base::io::output::Format format) const {
  return NodeCreated(format, ToJson(*this), DravikID, Host);
}

base::core::Json ToJson(const Node& n) {
  // Held in a named variable because items() refers to the object it walks; calling it on a
  // temporary would leave the loop reading a destroyed value.
  const base::core::Json node = ctl::ToJson(static_cast<const ctl::Node&>(n));
  base::core::Json j = base::core::Json::object();
  // Copies the members one by one so that the host can be slipped in right after the role; adding
  // it afterwards would put it last. The host is therefore written only if the base record has a
  // "role" key.
  for (const auto& [key, value] : node.items()) {
    j[key] = value;
    if (key == "role") j["host"] = n.Host;
  }
  return j;
}

// Keeps the order it is given; ListNodes::Format passes in a sorted copy.
base::core::Json ToJson(const ListNodes& r) {
  base::core::Json nodes = base::core::Json::array();
  for (const Node& n : r.Nodes) nodes.push_back(ToJson(n));
  return base::core::Json{{"nodes", std::move(nodes)}};
}

base::core::Result<std::string> ListNodes::Format(base::io::output::Format format) const {
  ListNodes sorted;
  // Sorted before the format is chosen, so JSON, quiet and text agree on the order. The IDs are
  // collected from the sorted copy for the same reason.
  sorted.Nodes = Sorted(Nodes);
  std::vector<std::string> ids;
  for (const Node& n : sorted.Nodes) ids.push_back(n.DravikID);
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(sorted));
    case base::io::output::QuietFormat: return base::text::OnePerLine(ids);
    case base::io::output::TextFormat: break;
    default: return base::io::output::ErrUnsupportedFormat;
  }
  if (sorted.Nodes.empty()) return std::string("No nodes found\n");
  // Built from the full set of IDs before any row is made, since the returned function is then
  // applied to each node's ID.
  auto shorten = db::dravikctl::outputv1::DravikIDPrefix(ids);
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader({"Dravik ID", "Role", "Host", "Port", "Process State", "Connectable?",
                   "Version", "Recovery State", "Availability Group", "Bind Address"});
  for (const Node& n : sorted.Nodes) {
    // The ten cells must follow the header order above. Group 0 is shown as blank, so only a
    // nonzero group gives a number.
    table.Append({shorten(n.DravikID), db::dravik::String(n.Role), n.Host, std::to_string(n.Port),
                  db::dravik::String(n.ProcessState), ctl::TitleBool(n.IsConnectable), n.Version,
                  db::dravik::String(n.RecoveryState),
                  n.AvailabilityGroup == 0 ? "" : std::to_string(n.AvailabilityGroup), n.BindAddress});
  }
  return table.Format(base::io::output::TextFormat);
}

base::core::Json ToJson(const DescribeNode& r) {
  base::core::Json j = ctl::ToJson(r.Node);
  // Added after the node's own members, so here the host comes last, unlike in a ListNodes entry.
  if (!r.Host.empty()) j["host"] = r.Host;
  return j;
}

base::core::Result<std::string> DescribeNode::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(*this));
    case base::io::output::TextFormat: break;
    default: return base::io::output::ErrUnsupportedFormat;
  }
  // Reached for text only. The host is stored in this record and not in the node-control one, so
  // that property is answered here and the table gets a pointer to it.
  switch (Node.Only.Name) {
    case db::dravik::Property::Host: return Host + "\n";
    case db::dravik::Property::Unspecified: return ctl::DescribeTable(Node, "plenk-admin", &Host);
    default: return ctl::PropertyText(Node);
  }
}

base::core::Result<std::string> DescribeNodeList::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: {
      // A bare array, not an object with a "nodes" key as in ListNodes. An empty list gives [] in
      // JSON and empty text.
      base::core::Json list = base::core::Json::array();
      for (const DescribeNode& n : Nodes) list.push_back(ToJson(n));
      return base::io::output::MarshalJSON(list);
    }
    case base::io::output::TextFormat: {
      std::string text;
      for (const DescribeNode& n : Nodes) {
        // Each element follows its own selected property, so one list may mix single values and
        // whole tables.
        base::core::Result<std::string> one = n.Format(base::io::output::TextFormat);
        if (!one) return one.error();
        text += *one;
      }
      return text;
    }
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

base::core::Result<std::string> ShowAggregators::Format(base::io::output::Format format) const {
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader({"Host", "Port", "State", "Opened Connections",
                   "Average Roundtrip Latency (ms)", "Master Aggregator"});
  // The cells are used as they come, so the master column shows the raw text, "1" for instance;
  // only ShowCluster turns it into Yes or No.
  for (const Aggregator& a : Aggregators) table.Append(ctl::Cells(a));
  return Topology(format, Rows("aggregators", Aggregators), Aggregators.empty(),
                  "No aggregators found\n", table);
}

base::core::Result<std::string> ShowLeaves::Format(base::io::output::Format format) const {
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader({"Host", "Port", "Availability Group", "Pair Host", "Pair Port", "State",
                   "Opened Connections", "Average Roundtrip Latency (ms)"});
  for (const Leaf& l : Leaves) table.Append(ctl::Cells(l));
  // The table is filled for every format, but its rows are used only when text is asked for.
  return Topology(format, Rows("leaves", Leaves), Leaves.empty(), "No leaves found\n", table);
}

base::core::Result<std::string> ShowCluster::Format(base::io::output::Format format) const {
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader({"Role", "Host", "Port", "Availability Group", "Pair Host", "Pair Port",
                   "State", "Opened Connections", "Average Roundtrip Latency ms", "NodeId",
                   "Master Aggregator"});
  for (const ClusterNode& n : Nodes) {
    std::vector<std::string> cells = ctl::Cells(n);
    // Relies on the master-aggregator cell being the last one ctl::Cells returns; a column added
    // after it would be overwritten. The JSON rows are built from the records and keep the
    // original text.
    cells.back() = YesNo(n.MasterAggregator);
    table.Append(std::move(cells));
  }
  return Topology(format, Rows("nodes", Nodes), Nodes.empty(), "No nodes found\n", table);
}

}  // namespace traskel::model::outputv1
