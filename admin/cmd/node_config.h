// The commands that update node configuration and change the root password.
#pragma once

#include "traskel/cmd/root.h"
#include "traskel/config/env/env.h"

namespace admin::cmd {

// Adds the commands below the root; `env` must outlive them.
void AddNodeConfigCommands(traskel::config::Env& env, const traskel::cmd::Root& root);

}  // namespace admin::cmd
