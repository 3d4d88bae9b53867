// The programs' own result records for nodes and the cluster: the
// node-control records with the host that the program ran `dravikctl` on,
// rendered for the programs' users.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"
#include "db/dravik/node_enums.h"
#include "db/dravikctl/outputv1/describe_node.h"
#include "db/dravikctl/outputv1/nodes.h"
#include "db/dravikctl/outputv1/topology.h"

namespace traskel::model::outputv1 {

// The node that `create-node` created: JSON {"dravikId", "host"}; text a
// table of one row.
struct CreateNode final : base::io::output::Formatter {
  std::string DravikID;
  std::string Host;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// The node that `register-node` registered; as CreateNode.
struct RegisterNode final : base::io::output::Formatter {
  std::string DravikID;
  std::string Host;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// A node-control node and the host it runs on; in JSON "host" follows "role".
struct Node : db::dravikctl::outputv1::Node {
  std::string Host;
};

// The nodes of the cluster, {"nodes": [...]}, ordered by role (Master,
// Aggregator, Leaf, Unknown), host, port and ID in every format. Text a table
// with shortened node IDs or "No nodes found"; quiet the full IDs, one a line.
struct ListNodes final : base::io::output::Formatter {
  std::vector<Node> Nodes;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// One node as `describe-node` shows it: the node-control record's members
// (each left out when empty) and "host" (left out when empty). Text: for the
// Host property the host and a line feed; for another property its value as
// the node-control record shows it; without a property the describe table
// with a "host" row and hints naming `plenk-admin`.
struct DescribeNode final : base::io::output::Formatter {
  db::dravikctl::outputv1::DescribeNode Node;
  std::string Host;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// `describe-node --all`: a JSON list; text each element's text in turn (the
// first failure is returned, with no text).
struct DescribeNodeList final : base::io::output::Formatter {
  std::vector<DescribeNode> Nodes;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// The topology rows are those of the node-control records.
using Aggregator = db::dravikctl::outputv1::Aggregator;
using Leaf = db::dravikctl::outputv1::Leaf;
using ClusterNode = db::dravikctl::outputv1::ClusterNode;

// {"aggregators": [...]}; text a table or "No aggregators found".
struct ShowAggregators final : base::io::output::Formatter {
  std::vector<Aggregator> Aggregators;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// {"leaves": [...]}; text a table or "No leaves found".
struct ShowLeaves final : base::io::output::Formatter {
  std::vector<Leaf> Leaves;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// {"nodes": [...]}; text a table or "No nodes found". The master-aggregator
// column reads its text as a boolean: Yes, No, or an empty cell.
struct ShowCluster final : base::io::output::Formatter {
  std::vector<ClusterNode> Nodes;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const CreateNode& record);
base::core::Json ToJson(const RegisterNode& record);
base::core::Json ToJson(const Node& record);
base::core::Json ToJson(const ListNodes& record);
base::core::Json ToJson(const DescribeNode& record);

}  // namespace traskel::model::outputv1
