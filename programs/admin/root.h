// plenk-admin's command tree: the node administration commands added to the
// root that the programs share (cli), after its common commands, in
// the order of construction.
#pragma once

#include "cli/root.h"
#include "model/env/env.h"

namespace traskel::programs::admin {

// `env` must outlive the commands.
void AddCommands(model::env::Env& env, const cli::Root& root);

}  // namespace traskel::programs::admin
