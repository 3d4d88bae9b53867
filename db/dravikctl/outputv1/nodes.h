// The node records of the node-control program: the node that `create-node`
// and `register-node` made, and the nodes that `list-nodes` reports.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"
#include "db/dravik/node_enums.h"

namespace traskel::db::dravikctl::outputv1 {

// The node that `create-node` created: {"dravikId": "..."}. JSON only.
struct CreateNode final : base::io::output::Formatter {
  std::string DravikID;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// The node that `register-node` registered: {"dravikId": "..."}. JSON only.
struct RegisterNode final : base::io::output::Formatter {
  std::string DravikID;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// One entry of `list-nodes`.
struct Node {
  std::string DravikID;                                        // "dravikId"
  dravik::Role Role = dravik::Role::Unspecified;               // "role"
  int64_t Port = 0;                                            // "port"
  dravik::ProcessState ProcessState = dravik::ProcessState::Unspecified;  // "processState"
  bool IsConnectable = false;                                  // "isConnectable"
  std::string Version;                                         // "version"
  dravik::RecoveryState RecoveryState = dravik::RecoveryState::Unknown;  // "recoveryState"
  int64_t AvailabilityGroup = 0;                               // "availabilityGroup", left out when 0
  std::string BindAddress;                                     // "bindAddress"
  std::string NodeID;                                          // "nodeID"
};

// The nodes of one host, {"nodes": [...]}.
//
// Every format first orders the nodes: Master, Aggregator, Leaf, Unknown
// (Unspecified and unknown values with Master), then by port, then by ID.
// Text is a table with node IDs shortened to their shortest distinct prefix,
// or "No nodes found" for none. With `Quiet`, JSON is the list of IDs and
// text one ID a line.
struct ListNodes final : base::io::output::Formatter {
  std::vector<Node> Nodes;
  bool Quiet = false;  // never written or read

  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const CreateNode& record);
base::core::Json ToJson(const RegisterNode& record);
base::core::Json ToJson(const Node& record);
base::core::Json ToJson(const ListNodes& record);
base::core::Error UnmarshalJSON(const base::core::Json& json, CreateNode* record);
base::core::Error UnmarshalJSON(const base::core::Json& json, RegisterNode* record);
base::core::Error UnmarshalJSON(const base::core::Json& json, Node* record);
base::core::Error UnmarshalJSON(const base::core::Json& json, ListNodes* record);

// The rank of a role in node lists: Master 0 (also Unspecified and values
// outside the table), Aggregator 1, Leaf 2, Unknown 3.
int RoleRank(dravik::Role role);

// "True" or "False", as node tables show a flag.
const char* TitleBool(bool value);

}  // namespace traskel::db::dravikctl::outputv1
