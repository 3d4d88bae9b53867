// The four host commands of plenk-traskel-config, added to the root that the
// programs share (cli) after its common commands.
#pragma once

#include "cli/root.h"
#include "cli/shape.h"
#include "ops/host_registration/commands.h"

namespace traskel_config::cmd {

// The host commands. Each accepts no positional arguments, runs its checks
// after the environment is initialised and leaves printing errors to the
// entry point. `env` and `commands` must outlive the commands.
traskel::cmd::Command ListHosts(traskel::config::Env& env);
traskel::cmd::Command RegisterHost(traskel::config::Env& env,
                                       lowlevel::RegisterHostCommands& commands);
traskel::cmd::Command UnregisterHost(traskel::config::Env& env,
                                         lowlevel::UnregisterHostCommands& commands);
traskel::cmd::Command DescribeHost(traskel::config::Env& env);

// Adds, after the shared commands, list-hosts, register-host,
// unregister-host and describe-host; the two that change the host list store
// through one `Commands` value.
void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root);

}  // namespace traskel_config::cmd
