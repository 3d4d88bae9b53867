// The states and choices of a database node, as the node-control program
// names them on its command line, in its JSON records and in cluster files.
// Every enumeration travels by its exact name (`String`, `MarshalJSON`,
// `UnmarshalJSON` of db/dravik/enum_names.h); `Role`, `ProcessState` and
// `AutoRestart` are also read from flags in any case (`UnmarshalFlag`), and
// `Property` through `PropertyWrapper`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "db/dravik/enum_names.h"

namespace YAML {
class Node;
}

namespace traskel::db::dravik {

// A node's place in the cluster.
enum class Role : int64_t { Unspecified = 0, Master = 1, Aggregator = 2, Leaf = 3, Unknown = 4 };

// Whether the node's server process runs.
enum class ProcessState : int64_t { Unspecified = 0, Running = 1, Stopped = 2, Unknown = 3 };

// The recovery state of the node's databases after a start; read from JSON only.
enum class RecoveryState : int64_t { Unknown = 0, Online = 1, Recovering = 2, RecoveryFailed = 3 };

// The auto-restart setting of a node's safe wrapper.
enum class AutoRestart : int64_t { Unspecified = 0, Enable = 1, Disable = 2, StagedEnable = 3 };

// Which single property `describe-node` reports; Unspecified asks for the
// whole record.
enum class Property : int64_t {
  Unspecified = 0,
  DravikID,
  Role,
  ProcessState,
  Version,
  Dravikd,
  DravikConfig,
  Port,
  BindAddress,
  Datadir,
  Tracelogsdir,
  Plancachedir,
  Auditlogsdir,
  IsConnectable,
  Pid,
  DPid,
  AutoRestartEnabled,
  RecoveryState,
  AvailabilityGroup,
  Host,
  NodeID,
  Config,
  Variables,
};

const EnumNames& Names(Role);
const EnumNames& Names(ProcessState);
const EnumNames& Names(RecoveryState);
const EnumNames& Names(AutoRestart);
const EnumNames& Names(Property);

// Roles in cluster files: written by name, read in any case with the role
// flag's rules. A node that is no scalar fails with the YAML reader's message.
std::string MarshalYAML(Role role);
base::core::Error UnmarshalYAML(const YAML::Node& node, Role* role);

// The value of a `--property` flag: a property and, for Config and
// Variables only, the one key of the node's settings or variables to show.
struct PropertyWrapper {
  Property Name = Property::Unspecified;
  std::string NestedName;

  // The property's name, then "." and the nested name when there is one.
  std::string String() const;
  // The 22 flag words, values 1 to 22 (the last two are help texts:
  // "Config[.${CONFIG_NAME}]" and "Variables[.${VARIABLE_NAME}]").
  static std::vector<std::string> FlagValues();
  // Reads a property name in any case; "config.x" and "variables.x" also set
  // the nested name (lower-cased, further dots kept). Failure:
  // "<text as given> must be a valid node property: <flag words>".
  base::core::Error UnmarshalFlag(std::string_view text);
};

}  // namespace traskel::db::dravik
