// What plenk-admin's commands share beyond the command shape of
// cli/shape.h: the options and flags that many of them take, and the
// server versions that their features need.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/error.h"
#include "base/flags/text.h"
#include "base/text/semver.h"
#include "cli/shape.h"
#include "db/dravik/node_enum_flags.h"
#include "db/dravik/node_enums.h"

namespace CLI {
class App;
}

namespace traskel::programs::admin {

using cli::AddCommand;
using cli::Command;
using cli::MakeCommand;
using cli::RequiredFlag;

// A --role/-r value: the role (Unspecified when not given) with the flag
// that reads it. Lives inside an options record; not copyable.
struct RoleOption {
  RoleOption() = default;
  RoleOption(const RoleOption&) = delete;
  RoleOption& operator=(const RoleOption&) = delete;
  bool IsSet() const { return Role != db::dravik::Role::Unspecified; }

  db::dravik::Role Role = db::dravik::Role::Unspecified;
  db::dravik::RoleFlag Target{&Role};
  base::flags::PflagEnum Flag{&Target};
};

// A --process-state/-p value, as RoleOption.
struct ProcessStateOption {
  ProcessStateOption() = default;
  ProcessStateOption(const ProcessStateOption&) = delete;
  ProcessStateOption& operator=(const ProcessStateOption&) = delete;

  db::dravik::ProcessState State = db::dravik::ProcessState::Unspecified;
  db::dravik::ProcessStateFlag Target{&State};
  base::flags::PflagEnum Flag{&Target};
};

// The flags that many commands share, with their shared help texts.
// --dravik-id: "The node ID of the node to <verb>"; the value's MinLength
// decides the shortest prefix accepted (set it before parsing).
void AddDravikIDFlag(CLI::App& cmd, base::flags::PflagDravikID& value, std::string_view verb);
// --ctl-host, hidden: "The host on which to run the dravikctl command".
void AddCtlHostFlag(CLI::App& cmd, std::string& value);
// --role/-r: "Filter the nodes using this role".
void AddRoleFlag(CLI::App& cmd, RoleOption& value);
// -a/--all with the command's own help.
void AddAllFlag(CLI::App& cmd, bool& value, const std::string& help);

// Minimum server versions of features that several commands check.
const base::text::SemVer& MinVersionForMonitoring();          // 7.1.8
const base::text::SemVer& MinVersionForDump();                // 7.0.15
const base::text::SemVer& MinVersionForLeafFailoverFanout();  // 7.1.0
const base::text::SemVer& MinVersionForRestartLeafMessage();  // 7.0.0
const base::text::SemVer& MinVersionForParallelRestore();     // 7.1.0

}  // namespace traskel::programs::admin
