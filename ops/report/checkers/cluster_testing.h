// Test fixture of the cluster checks: hosts with dravikctl and described
// nodes, and the node files of a report.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ops/report/checkers/checker_testing.h"
#include "ops/report/schema/nodes.h"

namespace traskel::ops::report::checkers::testing {

struct NodeSpec {
  std::string ID;
  db::dravik::Role Role = db::dravik::Role::Leaf;
  int64_t Port = 3306;
  std::string Version = "8.5.1";
  std::string Err;  // a node whose description failed
};

// dravikctl installed on `host` and its nodes described.
inline helpers::FakeReport& Cluster(helpers::FakeReport& report, const std::string& host,
                                    const std::vector<NodeSpec>& nodes) {
  report.Data(host, "dravikctlInfo", {{"Binary", {{"path", "/usr/bin/dravikctl"}}}});
  schema::NodesOutput out;
  for (const auto& n : nodes) {
    schema::Node node;
    node.DravikID = n.ID;
    if (n.Err.empty()) {
      db::dravikctl::outputv1::DescribeNode props;
      props.DravikID = n.ID;
      props.Role = n.Role;
      props.Port = n.Port;
      props.Version = n.Version;
      node.Props = props;
    } else {
      node.Err = n.Err;
    }
    out.push_back(node);
  }
  report.Data(host, "nodes", schema::ToJson(out));
  return report;
}

// One file per node, in a collector that names its entries by node ID
// (the trace logs, the configuration files).
struct NodeFile {
  std::string ID;
  std::string Body;
  std::string Err;
};
inline helpers::FakeReport& NodeFiles(helpers::FakeReport& report, const std::string& host, const std::string& id,
                                      const std::vector<NodeFile>& files) {
  base::core::Json ids = base::core::Json::object();
  std::vector<helpers::Entry> entries;
  for (const auto& f : files) {
    std::string path = f.ID + ".log";
    ids[path] = f.ID;
    entries.push_back({path, f.Body, f.Err});
  }
  report.Data(host, id, ids);
  report.Files(host, id, entries);
  return report;
}

// One node's answer to a statement, as the statement collectors store it;
// an answer with `err` has no rows.
inline base::core::Json Answer(const std::string& id, const std::vector<std::string>& columns,
                               const std::vector<std::vector<std::string>>& rows, const std::string& err = "") {
  base::core::Json out = {{"DravikID", id}};
  if (!err.empty()) {
    out["Err"] = err;
    return out;
  }
  base::core::Json list = base::core::Json::array();
  for (const auto& row : rows) {
    base::core::Json r = base::core::Json::object();
    for (size_t i = 0; i < columns.size() && i < row.size(); ++i) r[columns[i]] = row[i];
    list.push_back(r);
  }
  out["columns"] = columns;
  out["rows"] = list;
  return out;
}

// SHOW VARIABLES answers by node.
inline base::core::Json ShowVariables(const std::map<std::string, std::map<std::string, std::string>>& nodes) {
  base::core::Json out = base::core::Json::array();
  for (const auto& [id, vars] : nodes) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& [k, v] : vars) rows.push_back({k, v});
    out.push_back(Answer(id, {"Variable_name", "Value"}, rows));
  }
  return out;
}

}  // namespace traskel::ops::report::checkers::testing
