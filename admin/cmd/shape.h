// The shape of every plenk-admin command: a constructor binds the command's
// flags to a fresh options record, an optional pre-run validates and
// completes the record once the environment is initialised, and the run
// reads it. Nothing else passes between the two steps.
//
//   AdminCommand StartNode(Env& env) {
//     return MakeAdminCommand<StartNodeOptions>(
//         "start-node", "Start one or all Quarnel DB nodes on a host", "",
//         [](CLI::App& cmd, StartNodeOptions& o) { AddDravikIDFlag(cmd, o.DravikID, "start"); ... },
//         [](StartNodeOptions& o) { return CheckStartNodeFlags(o); },
//         [&env](StartNodeOptions& o) { return RunStartNode(env, o); });
//   }
//   AddAdminCommand(root, StartNode(env));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dravik/node_enum_flags.h"
#include "dravik/node_enums.h"
#include "traskel/cmd/root.h"
#include "util/core/error.h"
#include "util/pflag_text.h"
#include "util/semver.h"

namespace CLI {
class App;
}

namespace admin::cmd {

// A command not yet attached to the root, with its checks.
struct AdminCommand {
  traskel::cmd::CommandSpec Spec;
  traskel::cmd::RunFunc PreRun;  // none: the command checks nothing first
};

// A command over an options record of type `Options`, which lives as long
// as the command. `pre_run` may be empty.
template <class Options>
AdminCommand MakeAdminCommand(std::string use, std::string short_help, std::string long_help,
                              std::function<void(CLI::App&, Options&)> flags,
                              std::function<util::Error(Options&)> pre_run,
                              std::function<util::Error(Options&)> run) {
  auto options = std::make_shared<Options>();
  AdminCommand command;
  command.Spec.Use = std::move(use);
  command.Spec.ShortHelp = std::move(short_help);
  command.Spec.LongHelp = std::move(long_help);
  if (flags) command.Spec.Build = [options, flags](CLI::App& cmd) { flags(cmd, *options); };
  command.Spec.Run = [options, run] { return run(*options); };
  if (pre_run) command.PreRun = [options, pre_run] { return pre_run(*options); };
  return command;
}

// Adds the command below the root, its pre-run included.
void AddAdminCommand(const traskel::cmd::Root& root, const AdminCommand& command);

// A --role/-r value: the role (Unspecified when not given) with the flag
// that reads it. Lives inside an options record; not copyable.
struct RoleOption {
  RoleOption() = default;
  RoleOption(const RoleOption&) = delete;
  RoleOption& operator=(const RoleOption&) = delete;
  bool IsSet() const { return Role != dravik::Role::Unspecified; }

  dravik::Role Role = dravik::Role::Unspecified;
  dravik::RoleFlag Target{&Role};
  util::PflagEnum Flag{&Target};
};

// A --process-state/-p value, as RoleOption.
struct ProcessStateOption {
  ProcessStateOption() = default;
  ProcessStateOption(const ProcessStateOption&) = delete;
  ProcessStateOption& operator=(const ProcessStateOption&) = delete;

  dravik::ProcessState State = dravik::ProcessState::Unspecified;
  dravik::ProcessStateFlag Target{&State};
  util::PflagEnum Flag{&Target};
};

// The flags that many commands share, with their shared help texts.
// --dravik-id: "The node ID of the node to <verb>"; the value's MinLength
// decides the shortest prefix accepted (set it before parsing).
void AddDravikIDFlag(CLI::App& cmd, util::PflagDravikID& value, std::string_view verb);
// --ctl-host, hidden: "The host on which to run the dravikctl command".
void AddCtlHostFlag(CLI::App& cmd, std::string& value);
// --role/-r: "Filter the nodes using this role".
void AddRoleFlag(CLI::App& cmd, RoleOption& value);
// -a/--all with the command's own help.
void AddAllFlag(CLI::App& cmd, bool& value, const std::string& help);

// Minimum server versions of features that several commands check.
const util::SemVer& MinVersionForMonitoring();           // 7.1.8
const util::SemVer& MinVersionForDump();                 // 7.0.15
const util::SemVer& MinVersionForLeafFailoverFanout();   // 7.1.0
const util::SemVer& MinVersionForRestartLeafMessage();   // 7.0.0
const util::SemVer& MinVersionForParallelRestore();      // 7.1.0

}  // namespace admin::cmd
