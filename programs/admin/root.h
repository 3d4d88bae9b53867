// plenk-admin's command tree: the node administration commands added to the
// root that the programs share (cli), after its common commands, in
// the order of construction.
#pragma once

#include "cli/root.h"
#include "model/env/env.h"

namespace admin::cmd {

// `env` must outlive the commands.
void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root);

}  // namespace admin::cmd
