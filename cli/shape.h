// The shape of every command of the four programs: a constructor binds the
// command's flags to a fresh options record, an optional pre-run validates
// and completes the record once the environment is initialised, and the run
// reads it. Nothing else passes between the two steps.
//
//   Command StartNode(Env& env) {
//     return MakeCommand<StartNodeOptions>(
//         "start-node", "Start one or all Quarnel DB nodes on a host", "",
//         [](CLI::App& cmd, StartNodeOptions& o) { RequiredFlag(cmd.add_option("--host", o.Host, "...")); },
//         [](StartNodeOptions& o) { return CheckStartNodeFlags(o); },
//         [&env](StartNodeOptions& o) { return RunStartNode(env, o); });
//   }
//   AddCommand(root, StartNode(env));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/error.h"
#include "cli/root.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace traskel::cli {

// A command not yet attached to the root, with its checks.
struct Command {
  CommandSpec Spec;
  RunFunc PreRun;  // none: the command checks nothing first
};

// A command over an options record of type `Options`, which lives as long
// as the command and is made when first needed: its flags are bound when a
// command line names the command, so a start pays only for the records (and
// the registries in them) of the command it runs. `flags` and `pre_run` may
// be empty.
template <class Options>
Command MakeCommand(std::string use, std::string short_help, std::string long_help,
                    std::function<void(CLI::App&, Options&)> flags, std::function<base::core::Error(Options&)> pre_run,
                    std::function<base::core::Error(Options&)> run) {
  auto record = std::make_shared<std::unique_ptr<Options>>();
  auto options = [record]() -> Options& {
    if (!*record) *record = std::make_unique<Options>();
    return **record;
  };
  Command command;
  command.Spec.Use = std::move(use);
  command.Spec.ShortHelp = std::move(short_help);
  command.Spec.LongHelp = std::move(long_help);
  if (flags) command.Spec.Build = [options, flags](CLI::App& cmd) { flags(cmd, options()); };
  command.Spec.Run = [options, run] { return run(options()); };
  if (pre_run) command.PreRun = [options, pre_run] { return pre_run(options()); };
  return command;
}

// The same with a long help that is made when the command's help is shown,
// for texts that cost more than a start to make (tables of registries).
template <class Options>
Command MakeCommand(std::string use, std::string short_help, std::function<std::string()> long_help,
                    std::function<void(CLI::App&, Options&)> flags, std::function<base::core::Error(Options&)> pre_run,
                    std::function<base::core::Error(Options&)> run) {
  Command command = MakeCommand<Options>(std::move(use), std::move(short_help), std::string(),
                                         std::move(flags), std::move(pre_run), std::move(run));
  command.Spec.MakeLongHelp = std::move(long_help);
  return command;
}

// Adds the command below `parent` (the root when not given), its pre-run
// included; returns the new command.
CLI::App* AddCommand(const Root& root, const Command& command);
CLI::App* AddCommand(const Root& root, CLI::App& parent, const Command& command);

// Marks a flag as one the command cannot run without. Once the environment
// is initialised and the command's pre-run has passed, a command missing
// any of its required flags is refused with
// `required flag(s) "a", "b" not set` (names in order), before its run;
// completion offers the missing ones first. Returns `flag`.
CLI::Option* RequiredFlag(CLI::Option* flag);

// Gives a flag that the command checks itself, or not at all, the mark of a
// required flag in shell completion only, which offers it among the first;
// nothing is refused for its absence. Returns `flag`.
CLI::Option* CompletionRequiredFlag(CLI::Option* flag);
// True for a flag given that mark.
bool CarriesCompletionMark(const CLI::Option& flag);

// The error for required flags that were not given ("host", "dravik-id").
base::core::Error RequiredFlagsError(const std::vector<std::string>& names);

}  // namespace traskel::cli
