// The commands that add, remove and bootstrap aggregators and leaves.
#pragma once

#include "traskel/cmd/root.h"
#include "traskel/config/env/env.h"

namespace admin::cmd {

// Adds the commands below the root; `env` must outlive them.
void AddTopologyCommands(traskel::config::Env& env, const traskel::cmd::Root& root);

}  // namespace admin::cmd
