// plenk-deploy's own commands, added to the root that the programs share
// (cli) after its common commands.
#pragma once

#include "cli/root.h"

namespace deploy::cmd {

// Adds plenk-deploy's commands below the root. `env` must outlive them.
void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root);

}  // namespace deploy::cmd
