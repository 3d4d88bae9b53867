// The data of the `nodes` collector: every node of a host with its full
// description, or the error that describing it gave.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "db/dravikctl/outputv1/describe_node.h"

namespace traskel::ops::report::schema {

struct Node {
  std::string DravikID;                                    // "DravikID"
  std::optional<db::dravikctl::outputv1::DescribeNode> Props;  // "Props", left out when absent
  std::string Err;                                         // "Err", left out when empty
};
using NodesOutput = std::vector<Node>;

inline constexpr const char* kNodesCollectorID = "nodes";

base::core::Json ToJson(const Node& node);
base::core::Json ToJson(const NodesOutput& nodes);
base::core::Error UnmarshalJSON(const base::core::Json& json, Node* node);
base::core::Error UnmarshalJSON(const base::core::Json& json, NodesOutput* nodes);

}  // namespace traskel::ops::report::schema
