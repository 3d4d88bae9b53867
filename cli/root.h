// The root command that all four programs share: the global flags, the
// initialisation of the tool environment before whatever command was chosen,
// and the shared `env`, `state`, `version` and hidden `completion` commands.
// Each program names its root and adds its own commands to it.
//
//   cmd::Root root = cmd::MakeRootCmd({"plenk-admin", "Manage nodes", ""})(env, config::InitEnvFromOptions);
//   root.AddCommand(root.App(), cmd::Env(env));
//   ...
//   base::core::Error err = cmd::ExecuteAndClose(env, root, args);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/core/result.h"
#include "model/env/env.h"

namespace CLI {
class App;
}

namespace traskel::cli {

struct RootCmdConfig {
  std::string Name;  // the program's name: the root's usage word
  std::string ShortHelp;
  std::string LongHelp;  // may be empty
};

// The environment's initialiser (config::InitEnvFromOptions in the programs).
using EnvInitializer =
    std::function<base::core::Error(model::env::Env&, model::env::EnvOptions&, const model::env::CmdID&)>;

// What a command does once the environment is ready.
using RunFunc = std::function<base::core::Error()>;

// A command not yet attached: its usage word, help and action. `Build` adds
// its flags to the framework's command, once a command line names it.
struct CommandSpec {
  // The command's name, and after a blank the words its usage shows for
  // its arguments ("create-backup DATABASE_NAME...").
  std::string Use;
  std::string ShortHelp;
  std::string LongHelp;
  RunFunc Run;  // none: the command prints its help
  bool Hidden = false;
  bool AllowArgs = false;  // positional arguments not limited
  std::function<void(CLI::App& cmd)> Build;
  // When set, makes the long help when help is shown, in place of LongHelp.
  std::function<std::string()> MakeLongHelp;
};

// The root command with its tree. Copies share the tree.
class Root {
 public:
  Root(std::shared_ptr<CLI::App> app, std::shared_ptr<model::env::EnvOptions> options, model::env::Env* env,
       EnvInitializer init);

  CLI::App& App() const { return *app_; }
  model::env::EnvOptions& Options() const { return *options_; }

  // Adds a command below `parent`; returns the new command.
  CLI::App* AddCommand(CLI::App& parent, const CommandSpec& spec) const;
  // A check of the command's own that runs after the environment is
  // initialised and before its action (flag validation).
  void SetPreRun(CLI::App& cmd, RunFunc pre_run) const;
  // A command's flags are added when a command line names it. This gives
  // every command its flags, for what reads the whole tree (completion
  // scripts); it does nothing once the root is gone.
  std::function<void()> WholeTree() const;

  // Parses `args` (without the program name) and runs the chosen command:
  // help requested prints help; otherwise the environment is initialised,
  // then the command's pre-run and action run. A bare root prints its help.
  // Parse errors come back as errors ("unknown command", flag errors).
  base::core::Error Execute(const std::vector<std::string>& args) const;
  // The names of the root's commands, in the order they were added.
  std::vector<std::string> CommandNames() const;

 private:
  struct Hooks;
  std::string HelpOf(const CLI::App* cmd) const;

  std::shared_ptr<CLI::App> app_;
  std::shared_ptr<model::env::EnvOptions> options_;
  model::env::Env* env_;
  EnvInitializer init_;
  std::shared_ptr<Hooks> hooks_;
};

// Makes the root of one program from the environment and the initialiser.
using RootCmdFn = std::function<Root(model::env::Env& env, EnvInitializer init)>;
RootCmdFn MakeRootCmd(RootCmdConfig config);

// Executes the root on `args`, then closes the environment on every way out
// (an exception included), and returns the execution's error.
base::core::Error ExecuteAndClose(model::env::Env& env, const Root& root, const std::vector<std::string>& args);

// The shared commands.
CommandSpec Env(model::env::Env& env);
CommandSpec State(model::env::Env& env);
CommandSpec Version(model::env::Env& env);
// Adds the hidden `completion` command to the root.
void GenerateCompletion(model::env::Env& env, const Root& root);
// The shared env, state and version commands on the root (the factory adds
// completion).
void AddCommonCommands(model::env::Env& env, const Root& root);

}  // namespace traskel::cli
