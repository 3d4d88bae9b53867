// Records of the node-control command layer's node operations: the rows of
// the membership listings, the resource-limit seam and NUMA assignments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.h"

namespace traskel::db::node_control::lowlevel {

// One row of INFORMATION_SCHEMA.AGGREGATORS.
struct AggregatorRow {
  std::string Host;
  std::string Port;
  std::string State;
  std::string OpenedConnections;
  std::optional<std::string> AverageRoundtripLatency;
  std::string MasterAggregator;
  std::string NodeID;
  bool operator==(const AggregatorRow&) const = default;
};

// One row of INFORMATION_SCHEMA.LEAVES.
struct LeafRow {
  std::string Host;
  std::string Port;
  std::string AvailabilityGroup;
  std::optional<std::string> PairHost;
  std::optional<std::string> PairPort;
  std::string State;
  std::string OpenedConnections;
  std::optional<std::string> AverageRoundtripLatency;
  std::string NodeID;
  bool operator==(const LeafRow&) const = default;
};

// A leaf or an aggregator of the cluster listing.
struct ClusterRow {
  std::string Role;
  std::string Host;
  std::string Port;
  std::string AvailabilityGroup;
  std::optional<std::string> PairHost;
  std::optional<std::string> PairPort;
  std::string State;
  std::string OpenedConnections;
  std::optional<std::string> AverageRoundtripLatency;
  std::string NodeID;
  std::string MasterAggregator;
  bool operator==(const ClusterRow&) const = default;
};

// The aggregator listing statement.
extern const char* const ShowAggregatorsCommand;
extern const char* const ShowLeavesCommand;

struct Rlimit {
  uint64_t Cur = 0;
  uint64_t Max = 0;
};

// Reads and sets this process's resource limits (resource numbers as
// Linux's: 6 NPROC, 7 NOFILE, 13 NICE).
class Rlimiter {
 public:
  virtual ~Rlimiter() = default;
  virtual base::core::Error Getrlimit(int resource, Rlimit* limit) = 0;
  virtual base::core::Error Setrlimit(int resource, const Rlimit& limit) = 0;
};
// The operating system's, for this process.
Rlimiter& SystemRlimiter();

inline constexpr uint64_t RLIM_INFINITY_VALUE = ~uint64_t{0};
inline const std::vector<uint64_t> NprocAttempts{RLIM_INFINITY_VALUE, 512000, 256000, 128000, 64000, 32000, 16000};
inline const std::vector<uint64_t> NofileAttempts{RLIM_INFINITY_VALUE, 1024000, 512000, 256000, 128000, 64000};

// The NUMA nodes a node is bound to; none means no binding wanted.
using NumaAssignment = std::optional<std::vector<int64_t>>;

}  // namespace traskel::db::node_control::lowlevel
