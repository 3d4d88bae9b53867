// What `describe-node` reports: the whole node, or one property of it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"
#include "db/dravik/node_enums.h"

namespace traskel::db::dravikctl::outputv1 {

using StringMap = std::map<std::string, std::string>;

// Every member is left out of the JSON when empty (an absent optional, 0,
// an empty text or map); a present false is written.
struct DescribeNode final : base::io::output::Formatter {
  std::string DravikID;                                    // "dravikId"
  dravik::Role Role = dravik::Role::Unspecified;           // "role"
  int64_t Port = 0;                                        // "port"
  std::string BindAddress;                                 // "bindAddress"
  dravik::ProcessState ProcessState = dravik::ProcessState::Unspecified;  // "processState"
  std::string Version;                                     // "version"
  std::string DravikConfig;                                // "dravikConfig": path of the .cnf
  std::string Datadir;                                     // "datadir"
  std::string Plancachedir;                                // "plancachedir"
  std::string Tracelogsdir;                                // "tracelogsdir"
  std::string Auditlogsdir;                                // "auditlogsdir"
  int64_t Pid = 0;                                         // "pid"
  int64_t DPid = 0;                                        // "dpid"
  std::string Dravikd;                                     // "dravikd": path of the server
  std::string NodeID;                                      // "nodeID"
  std::optional<bool> AutoRestartEnabled;                  // "autoRestartEnabled"
  std::optional<bool> IsConnectable;                       // "isConnectable"
  dravik::RecoveryState RecoveryState = dravik::RecoveryState::Unknown;  // "recoveryState"
  int64_t AvailabilityGroup = 0;                           // "availabilityGroup"
  std::optional<StringMap> Config;                         // "config"
  std::optional<StringMap> Variables;                      // "variables"
  // The property the caller asked for; set after decoding, never in JSON.
  dravik::PropertyWrapper Only;

  // JSON: the record. Text: the chosen property's value and a line feed (or
  // nothing, see PropertyText), or without a chosen property the describe
  // table whose hints name `dravikctl`.
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const DescribeNode& record);
base::core::Error UnmarshalJSON(const base::core::Json& json, DescribeNode* record);

// The text of the chosen property: texts as they are, enums by name,
// numbers in decimal, booleans as true or false, each with a line feed;
// nothing for an absent boolean, an availability group below 1, the Host
// property (the node-control record has no host) and an absent map. A map
// with a nested name gives that key's value and a line feed (an empty line
// for a missing key); without one, a table of its keys in byte order
// (nothing for an empty map).
base::core::Result<std::string> PropertyText(const DescribeNode& record);

// The describe table without header: the node's rows in their fixed order,
// with a "host" row after "dravikId" when `host` is given, "--" for the empty
// values of the last seven node rows, and hints on the "config" and
// "variables" rows that name `program` ("dravikctl", "plenk-admin").
base::core::Result<std::string> DescribeTable(const DescribeNode& record, std::string_view program,
                                              const std::string* host);

}  // namespace traskel::db::dravikctl::outputv1
