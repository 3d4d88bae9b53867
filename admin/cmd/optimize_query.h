// The commands that optimize the cluster's settings and run queries.
#pragma once

#include "traskel/cmd/root.h"
#include "traskel/config/env/env.h"

namespace admin::cmd {

// Adds the commands below the root; `env` must outlive them.
void AddOptimizeQueryCommands(traskel::config::Env& env, const traskel::cmd::Root& root);

}  // namespace admin::cmd
