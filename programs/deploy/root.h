// plenk-deploy's own commands, added to the root that the programs share
// (cli) after its common commands.
#pragma once

#include "cli/root.h"

namespace traskel::programs::deploy {

// Adds plenk-deploy's commands below the root. `env` must outlive them.
void AddCommands(model::env::Env& env, const cli::Root& root);

}  // namespace traskel::programs::deploy
