// plenk-report's own commands, added to the root that the programs share
// (cli) after its common commands.
#pragma once

#include <string>

#include "cli/root.h"

namespace traskel::programs::report {

// Adds plenk-report's commands below the root. `env` must outlive them.
void AddCommands(model::env::Env& env, const cli::Root& root);
// The same, with the running program's path for the commands that copy it
// to remote hosts.
void AddCommands(model::env::Env& env, const cli::Root& root, const std::string& executable_path);

// The running program's path as the entry point computed it; empty when it
// was not given.
std::string& ExecutablePath();

}  // namespace traskel::programs::report
