// The four host commands of plenk-traskel-config, added to the root that the
// programs share (cli) after its common commands.
#pragma once

#include "cli/root.h"
#include "cli/shape.h"
#include "ops/host_registration/commands.h"

namespace traskel::programs::traskel_config {

// The host commands. Each accepts no positional arguments, runs its checks
// after the environment is initialised and leaves printing errors to the
// entry point. `env` and `commands` must outlive the commands.
cli::Command ListHosts(model::env::Env& env);
cli::Command RegisterHost(model::env::Env& env, ops::host_registration::RegisterHostCommands& commands);
cli::Command UnregisterHost(model::env::Env& env, ops::host_registration::UnregisterHostCommands& commands);
cli::Command DescribeHost(model::env::Env& env);

// Adds, after the shared commands, list-hosts, register-host,
// unregister-host and describe-host; the two that change the host list store
// through one `Commands` value.
void AddCommands(model::env::Env& env, const cli::Root& root);

}  // namespace traskel::programs::traskel_config
