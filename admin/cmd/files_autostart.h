// The commands that copy files to hosts, make nodes start with their host and install the systemd client.
#pragma once

#include "traskel/cmd/root.h"
#include "traskel/config/env/env.h"

namespace admin::cmd {

// Adds the commands below the root; `env` must outlive them.
void AddFilesAutostartCommands(traskel::config::Env& env, const traskel::cmd::Root& root);

}  // namespace admin::cmd
