#include "model/outputv1/nodes.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/core/textcompat.h"
#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "base/text/text_format.h"
#include "db/dravikctl/outputv1/dravik_id_prefix.h"
#include "db/dravikctl/outputv1/nodes.h"

namespace traskel::outputv1 {

namespace ctl = dravikctl::outputv1;

namespace {

util::Result<std::string> NodeCreated(output::Format format, const util::Json& json,
                                      const std::string& id, const std::string& host) {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(json);
    case output::TextFormat:
      return output::NewTableFormatter()
          .SetHeader({"Dravik ID", "Host"})
          .Append({id, host})
          .Format(output::TextFormat);
    default: return output::ErrUnsupportedFormat;
  }
}

util::Json IDAndHost(const std::string& id, const std::string& host) {
  return util::Json{{"dravikId", id}, {"host", host}};
}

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

template <class Row>
util::Json Rows(std::string_view key, const std::vector<Row>& rows) {
  util::Json list = util::Json::array();
  for (const Row& row : rows) list.push_back(ctl::ToJson(row));
  return util::Json{{std::string(key), std::move(list)}};
}

// The text of a topology record: `empty` for no rows, else the table.
util::Result<std::string> Topology(output::Format format, const util::Json& json, bool no_rows,
                                   const char* empty, output::TableFormatter& table) {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(json);
    case output::TextFormat:
      if (no_rows) return std::string(empty);
      return table.Format(output::TextFormat);
    default: return output::ErrUnsupportedFormat;
  }
}

std::string YesNo(const std::string& text) {
  util::Result<bool> b = util::ParseBool(text);
  if (!b) return "";
  return *b ? "Yes" : "No";
}

}  // namespace

util::Json ToJson(const CreateNode& r) { return IDAndHost(r.DravikID, r.Host); }
util::Json ToJson(const RegisterNode& r) { return IDAndHost(r.DravikID, r.Host); }

util::Result<std::string> CreateNode::Format(output::Format format) const {
  return NodeCreated(format, ToJson(*this), DravikID, Host);
}

util::Result<std::string> RegisterNode::Format(output::Format format) const {
  return NodeCreated(format, ToJson(*this), DravikID, Host);
}

util::Json ToJson(const Node& n) {
  const util::Json node = ctl::ToJson(static_cast<const ctl::Node&>(n));
  util::Json j = util::Json::object();
  for (const auto& [key, value] : node.items()) {
    j[key] = value;
    if (key == "role") j["host"] = n.Host;
  }
  return j;
}

util::Json ToJson(const ListNodes& r) {
  util::Json nodes = util::Json::array();
  for (const Node& n : r.Nodes) nodes.push_back(ToJson(n));
  return util::Json{{"nodes", std::move(nodes)}};
}

util::Result<std::string> ListNodes::Format(output::Format format) const {
  ListNodes sorted;
  sorted.Nodes = Sorted(Nodes);
  std::vector<std::string> ids;
  for (const Node& n : sorted.Nodes) ids.push_back(n.DravikID);
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(sorted));
    case output::QuietFormat: return util::OnePerLine(ids);
    case output::TextFormat: break;
    default: return output::ErrUnsupportedFormat;
  }
  if (sorted.Nodes.empty()) return std::string("No nodes found\n");
  auto shorten = dravikctl::outputv1::DravikIDPrefix(ids);
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader({"Dravik ID", "Role", "Host", "Port", "Process State", "Connectable?",
                   "Version", "Recovery State", "Availability Group", "Bind Address"});
  for (const Node& n : sorted.Nodes) {
    table.Append({shorten(n.DravikID), dravik::String(n.Role), n.Host, std::to_string(n.Port),
                  dravik::String(n.ProcessState), ctl::TitleBool(n.IsConnectable), n.Version,
                  dravik::String(n.RecoveryState),
                  n.AvailabilityGroup == 0 ? "" : std::to_string(n.AvailabilityGroup),
                  n.BindAddress});
  }
  return table.Format(output::TextFormat);
}

util::Json ToJson(const DescribeNode& r) {
  util::Json j = ctl::ToJson(r.Node);
  if (!r.Host.empty()) j["host"] = r.Host;
  return j;
}

util::Result<std::string> DescribeNode::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(*this));
    case output::TextFormat: break;
    default: return output::ErrUnsupportedFormat;
  }
  switch (Node.Only.Name) {
    case dravik::Property::Host: return Host + "\n";
    case dravik::Property::Unspecified: return ctl::DescribeTable(Node, "plenk-admin", &Host);
    default: return ctl::PropertyText(Node);
  }
}

util::Result<std::string> DescribeNodeList::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: {
      util::Json list = util::Json::array();
      for (const DescribeNode& n : Nodes) list.push_back(ToJson(n));
      return output::MarshalJSON(list);
    }
    case output::TextFormat: {
      std::string text;
      for (const DescribeNode& n : Nodes) {
        util::Result<std::string> one = n.Format(output::TextFormat);
        if (!one) return one.error();
        text += *one;
      }
      return text;
    }
    default: return output::ErrUnsupportedFormat;
  }
}

util::Result<std::string> ShowAggregators::Format(output::Format format) const {
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader({"Host", "Port", "State", "Opened Connections",
                   "Average Roundtrip Latency (ms)", "Master Aggregator"});
  for (const Aggregator& a : Aggregators) table.Append(ctl::Cells(a));
  return Topology(format, Rows("aggregators", Aggregators), Aggregators.empty(),
                  "No aggregators found\n", table);
}

util::Result<std::string> ShowLeaves::Format(output::Format format) const {
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader({"Host", "Port", "Availability Group", "Pair Host", "Pair Port", "State",
                   "Opened Connections", "Average Roundtrip Latency (ms)"});
  for (const Leaf& l : Leaves) table.Append(ctl::Cells(l));
  return Topology(format, Rows("leaves", Leaves), Leaves.empty(), "No leaves found\n", table);
}

util::Result<std::string> ShowCluster::Format(output::Format format) const {
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader({"Role", "Host", "Port", "Availability Group", "Pair Host", "Pair Port",
                   "State", "Opened Connections", "Average Roundtrip Latency ms", "NodeId",
                   "Master Aggregator"});
  for (const ClusterNode& n : Nodes) {
    std::vector<std::string> cells = ctl::Cells(n);
    cells.back() = YesNo(n.MasterAggregator);
    table.Append(std::move(cells));
  }
  return Topology(format, Rows("nodes", Nodes), Nodes.empty(), "No nodes found\n", table);
}

}  // namespace traskel::outputv1
