// The cluster description: which hosts form a cluster, how each is reached,
// which nodes each carries, which server package to install and a few
// cluster-wide options. The cluster file (YAML), the deployment UI's request
// body (JSON), the setup-cluster flags and cluster-in-a-box all end in one
// `ClusterConfig`; generate-cluster-file writes the running cluster from one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/core/result.h"
#include "db/dravik/node_enums.h"

namespace traskel::base::encoding::yaml_helper {
class Fields;
}

namespace traskel::ops::cluster_config {

using VarMap = std::map<std::string, std::string>;

struct OptimizeArgs {
  int64_t MemoryPercent = 0;  // 0: not given
  bool NoNuma = false;

  void YamlFields(base::encoding::yaml_helper::Fields& f);
  bool operator==(const OptimizeArgs&) const = default;
};

struct NodeArgs {
  std::string AuditlogsDir;
  std::string BaseInstallDir;
  std::string ConfigPath;  // the node's .cnf file
  std::string DataDir;
  bool DisableAutoRestart = false;
  std::optional<std::string> Password;  // absent and empty differ
  std::string PlancacheDir;
  int64_t Port = 0;
  std::string TracelogsDir;
  std::string BindAddress;
  std::string SslFipsMode;

  // Every field the wanted side gives (a non-empty text) among the config
  // path, base install, audit log, data, bind address, trace log and FIPS
  // fields equals the current side's. Plan cache, port, auto-restart and
  // password take no part.
  static bool SameConfig(const NodeArgs& wanted, const NodeArgs& current);
  // One "<label>: (Expected: <wanted>, Current: <current>)" line per given
  // wanted field that differs, joined by line feeds; "" when none.
  static std::string GetDifference(const NodeArgs& wanted, const NodeArgs& current);

  bool IsZero() const;
  void YamlFields(base::encoding::yaml_helper::Fields& f);
  bool operator==(const NodeArgs&) const = default;
};

struct SSH {
  std::string User;
  std::string Host;  // the address to connect to; empty: the hostname
  int64_t Port = 0;
  std::string PrivateKey;  // identity file

  bool IsZero() const;
  void YamlFields(base::encoding::yaml_helper::Fields& f);
  bool operator==(const SSH&) const = default;
};

struct Node {
  std::string DravikID;  // existing nodes only; never serialised
  bool Register = false;
  bool ForceRegistration = false;
  db::dravik::Role Role = db::dravik::Role::Unspecified;
  int64_t AvailabilityGroup = 0;
  bool NoStart = false;
  NodeArgs Config;
  std::optional<VarMap> Variables;  // absent and empty differ

  void YamlFields(base::encoding::yaml_helper::Fields& f);
  bool operator==(const Node&) const = default;
};

struct Host {
  std::string Hostname;
  bool Localhost = false;
  std::string DravikctlPath;
  std::string DravikctlConfigPath;
  std::string TarInstallDir;
  std::string TarInstallState;
  cluster_config::SSH SSH;
  std::vector<Node> Nodes;

  // The node-control paths and tar fields that the wanted host gives equal
  // the current host's; hostname, localhost, SSH and nodes take no part.
  static bool SameConfig(const Host& wanted, const Host& current);
  static std::string GetDifference(const Host& wanted, const Host& current);

  void YamlFields(base::encoding::yaml_helper::Fields& f);
  bool operator==(const Host&) const = default;
};

struct ClusterConfig {
  bool HighAvailability = false;
  bool Optimize = false;
  std::optional<OptimizeArgs> OptimizeOptions;
  std::string DravikServerVersion;
  std::string DravikServerFilePath;
  std::string DravikServerPreinstalledPath;
  bool SkipInstall = false;
  bool SkipValidateEnv = false;
  std::string ForcePackageType;  // "deb", "rpm" or "tar"; anything else: detect
  std::optional<std::string> RootPassword;  // absent and empty differ
  std::vector<Host> Hosts;
  bool AllowDuplicateHostFingerprints = false;
  bool AssertCleanState = false;
  std::string AssertCleanStateReason;  // set by commands and the engine only
  std::optional<VarMap> SyncVariables;  // absent and empty differ

  void YamlFields(base::encoding::yaml_helper::Fields& f);
  bool operator==(const ClusterConfig&) const = default;
};

// Decodes a cluster file strictly: an unknown or repeated key, a wrongly
// typed value or a bad role name fails, naming the line. A file without a
// document gives an empty description.
base::core::Result<ClusterConfig> UnmarshalClusterConfigYAML(std::string_view data);

// The cluster file text of `config`: keys in record order, false, zero,
// empty and absent values left out, maps sorted naturally, roles by name;
// `hosts` always written.
std::string MarshalClusterConfigYAML(const ClusterConfig& config);

// Decodes the deployment UI's JSON form: keys matched in any letter case,
// unknown keys ignored, roles only by their exact names.
base::core::Result<ClusterConfig> UnmarshalClusterConfigJSON(std::string_view data);

// Natural order of map keys as the cluster file writes them: digit runs by
// numeric value, other characters before letters, letters by code point.
bool NaturalLess(std::string_view a, std::string_view b);

// The master, aggregator and leaf addresses of an INI hosts file with the
// sections [master] (exactly one), [aggregators] (optional) and [leaves] (at
// least one).
struct HostsFileEntries {
  std::vector<std::string> Master;
  std::vector<std::string> Aggregators;
  std::vector<std::string> Leaves;
};
base::core::Result<HostsFileEntries> ParseHostsFile(std::string_view data);

}  // namespace traskel::ops::cluster_config
