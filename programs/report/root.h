// plenk-report's own commands, added to the root that the programs share
// (cli) after its common commands.
#pragma once

#include <string>

#include "cli/root.h"

namespace report::cmd {

// Adds plenk-report's commands below the root. `env` must outlive them.
void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root);
// The same, with the running program's path for the commands that copy it
// to remote hosts.
void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root, const std::string& executable_path);

// The running program's path as the entry point computed it; empty when it
// was not given.
std::string& ExecutablePath();

}  // namespace report::cmd
