// The argument records of the node-control client's operations, one per
// `dravikctl` subcommand that takes flags. A field that is empty, zero, false
// or absent adds no flag; an optional field that is present always does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/dravik/node_enums.h"

namespace traskel::db::dravikctl::client {

// A node-ID list that knows whether it was given at all. The run sends
// "--dravik-id" only for IDs; a plan shows it for every list that was
// given, an empty one with an empty value. Built from a list (also an empty
// one) it is given; default-built, or from "{}", it is not.
class NodeIDs {
 public:
  NodeIDs() = default;
  NodeIDs(std::vector<std::string> ids) : ids_(std::move(ids)), given_(true) {}  // NOLINT: implicit
  NodeIDs(std::initializer_list<std::string> ids) : ids_(ids), given_(true) {}

  bool Given() const { return given_; }
  const std::vector<std::string>& List() const { return ids_; }
  operator const std::vector<std::string>&() const { return ids_; }  // NOLINT: implicit

  bool empty() const { return ids_.empty(); }
  size_t size() const { return ids_.size(); }
  auto begin() const { return ids_.begin(); }
  auto end() const { return ids_.end(); }

 private:
  std::vector<std::string> ids_;
  bool given_ = false;
};

struct AddAggregatorArgs {
  std::string Host;  // required
  int64_t Port = 0;
  std::string User;
  std::string Password;  // sent encrypted under the host's existing key
};

struct AddLeafArgs {
  std::string Host;  // required
  int64_t Port = 0;
  std::string User;
  std::string Password;  // sent encrypted under the host's existing key
  int64_t AvailabilityGroup = 0;
};

struct BootstrapAggregatorArgs {
  std::string Host;  // required
  std::string DravikID;
};

struct ChangeRootPasswordArgs {
  NodeIDs DravikIDs;
  bool All = false;
  std::optional<std::string> Password;  // present (even empty): sent encrypted
  bool FixSecureKey = false;
};

struct CreateNodeArgs {
  std::string AuditlogsDir;
  std::string BaseInstallDir;
  std::string ConfigPath;
  std::string DataDir;
  bool NoStart = false;
  bool DisableAutoRestart = false;
  std::optional<std::string> Password;  // present (even empty): sent encrypted
  std::string PlancacheDir;
  int64_t Port = 0;
  std::string TracelogsDir;
  std::string BindAddress;
  std::string SslFipsMode;
  int64_t Timeout = 0;  // seconds
};

struct DeleteNodeArgs {
  std::vector<std::string> DravikIDs;
  bool All = false;
  bool Stop = false;
};

struct DescribeNodeArgs {
  std::string DravikID;  // required
  dravik::PropertyWrapper PropertyWrapper;  // Unspecified: the whole record
};

struct EnableHighAvailabilityArgs {
  std::string User;
  std::string Password;  // sent encrypted under the host's existing key
  bool SkipDiskCheck = false;
  bool SkipColocateCheck = false;
  // Read by the cluster set-up, which sets the mode by SQL afterwards;
  // `dravikctl` has no flag for it.
  bool LoadBalancedMode = false;
};

// The zero value of each field means no filter on it.
struct ListNodesArgs {
  dravik::Role Role = dravik::Role::Unspecified;
  dravik::ProcessState ProcessState = dravik::ProcessState::Unspecified;
  int64_t AvailabilityGroup = 0;
};

struct OptimizeArgs {
  bool NoNuma = false;
  std::optional<int64_t> MemoryPercentage;
};

struct PrintSecureNodePasswordArgs {
  std::string DravikID;  // required
};

struct QueryArgs {
  std::string DravikID;  // required
  std::string SQL;       // required
  std::string User;
  // Sent in clear, as `dravikctl query` takes it; registered as a secret first.
  std::optional<std::string> Password;
  std::chrono::nanoseconds RowTimeout{0};
  bool DisableStrictMode = false;
  // The host's API version when the caller knows it; 0 asks the client.
  uint64_t CtlAPIVersion = 0;
  // A read of the catalogue (neither the user's own statement nor long
  // work such as a backup or a rebalance): bounded as the read-only runs are
  // (ReadOnlyDeadline) in place of the bound of long work.
  bool Read = false;
};

struct RegisterNodeArgs {
  std::string ConfigPath;  // required
  std::string AuditlogsDir;
  std::string DataDir;
  std::string PlancacheDir;
  std::string TracelogsDir;
  int64_t Port = 0;
  std::string PidFile;
  std::string SslFipsMode;
  std::string Password;  // sent encrypted; the key is created when missing
  bool Force = false;
  bool ReadOnlyCnf = false;
};

struct RemoveAggregatorArgs {
  std::string Host;  // required
  int64_t Port = 0;
};

struct RemoveLeafArgs {
  std::string Host;  // required
  int64_t Port = 0;
  bool Force = false;
};

struct RestartNodeArgs {
  std::vector<std::string> DravikIDs;
  bool All = false;
  bool DisableAutoRestart = false;
};

struct ShowAggregatorsArgs {};
struct ShowClusterArgs {};
struct ShowLeavesArgs {};

struct StartNodeArgs {
  NodeIDs DravikIDs;
  dravik::Role Role = dravik::Role::Unspecified;
  bool All = false;
  bool DisableAutoRestart = false;
};

struct StopNodeArgs {
  std::vector<std::string> DravikIDs;
  dravik::Role Role = dravik::Role::Unspecified;
  bool All = false;
};

struct UnregisterNodeArgs {
  std::vector<std::string> DravikIDs;
  bool All = false;
};

struct UpdateConfigArgs {
  NodeIDs DravikIDs;
  bool All = false;
  std::string Key;
  std::string Value;
  bool Global = false;
  bool Reset = false;
};

struct UpdateNodeBasedirArgs {
  std::string DravikID;  // required
  std::string RenameTo;
  std::string TargetPath;
  bool DisableAutoRestart = false;
  bool Force = false;
};

}  // namespace traskel::db::dravikctl::client
