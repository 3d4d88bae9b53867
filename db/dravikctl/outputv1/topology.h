// The cluster's topology as the node-control program reports it:
// `show-aggregators`, `show-leaves` and `show-cluster`. Every row value is
// text; the optional ones are null when absent.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"

namespace traskel::db::dravikctl::outputv1 {

struct Aggregator {
  std::string Host;                                    // "host"
  std::string Port;                                    // "port"
  std::string State;                                   // "state"
  std::string OpenedConnections;                       // "openedConnections"
  std::optional<std::string> AverageRoundtripLatency;  // "averageRoundtripLatency"
  std::string MasterAggregator;                        // "masterAggregator"
  std::string NodeID;                                  // "nodeID"
};

struct Leaf {
  std::string Host;                                    // "host"
  std::string Port;                                    // "port"
  std::string AvailabilityGroup;                       // "availabilityGroup"
  std::optional<std::string> PairHost;                 // "pairHost"
  std::optional<std::string> PairPort;                 // "pairPort"
  std::string State;                                   // "state"
  std::string OpenedConnections;                       // "openedConnections"
  std::optional<std::string> AverageRoundtripLatency;  // "averageRoundtripLatency"
  std::string NodeID;                                  // "nodeID"
};

struct ClusterNode {
  std::string Role;                                    // "role"
  std::string Host;                                    // "host"
  std::string Port;                                    // "port"
  std::string AvailabilityGroup;                       // "availabilityGroup"
  std::optional<std::string> PairHost;                 // "pairHost"
  std::optional<std::string> PairPort;                 // "pairPort"
  std::string State;                                   // "state"
  std::string OpenedConnections;                       // "openedConnections"
  std::optional<std::string> AverageRoundtripLatency;  // "averageRoundtripLatency"
  std::string NodeID;                                  // "nodeID"
  std::string MasterAggregator;                        // "masterAggregator"
};

// {"aggregators": [...]}; text a table, and ErrEmptyTable for none.
struct ShowAggregators final : base::io::output::Formatter {
  std::vector<Aggregator> Aggregators;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// {"leaves": [...]}; text a table, or "No leaves found" for none.
struct ShowLeaves final : base::io::output::Formatter {
  std::vector<Leaf> Leaves;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// {"nodes": [...]}; text a table, or "No nodes found" for none.
struct ShowCluster final : base::io::output::Formatter {
  std::vector<ClusterNode> Nodes;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const Aggregator& row);
base::core::Json ToJson(const Leaf& row);
base::core::Json ToJson(const ClusterNode& row);
base::core::Json ToJson(const ShowAggregators& record);
base::core::Json ToJson(const ShowLeaves& record);
base::core::Json ToJson(const ShowCluster& record);
base::core::Error UnmarshalJSON(const base::core::Json& json, Aggregator* row);
base::core::Error UnmarshalJSON(const base::core::Json& json, Leaf* row);
base::core::Error UnmarshalJSON(const base::core::Json& json, ClusterNode* row);
base::core::Error UnmarshalJSON(const base::core::Json& json, ShowAggregators* record);
base::core::Error UnmarshalJSON(const base::core::Json& json, ShowLeaves* record);
base::core::Error UnmarshalJSON(const base::core::Json& json, ShowCluster* record);

// An optional value as topology tables show it: the text, or the word null.
std::string OrNull(const std::optional<std::string>& value);

// A row's table cells in header order (the node ID of aggregators and leaves
// is not shown).
std::vector<std::string> Cells(const Aggregator& row);
std::vector<std::string> Cells(const Leaf& row);
std::vector<std::string> Cells(const ClusterNode& row);

}  // namespace traskel::db::dravikctl::outputv1
