// The data of the `nodes` collector: every node of a host with its full
// description, or the error that describing it gave.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "db/dravikctl/outputv1/describe_node.h"

namespace report::schema {

struct Node {
  std::string DravikID;                                    // "DravikID"
  std::optional<dravikctl::outputv1::DescribeNode> Props;  // "Props", left out when absent
  std::string Err;                                         // "Err", left out when empty
};
using NodesOutput = std::vector<Node>;

inline constexpr const char* kNodesCollectorID = "nodes";

util::Json ToJson(const Node& node);
util::Json ToJson(const NodesOutput& nodes);
util::Error UnmarshalJSON(const util::Json& json, Node* node);
util::Error UnmarshalJSON(const util::Json& json, NodesOutput* nodes);

}  // namespace report::schema
