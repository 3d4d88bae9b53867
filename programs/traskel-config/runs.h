// What the four commands of plenk-traskel-config do once their flags are
// parsed and checked, over the tool environment.
#pragma once

#include <string>

#include "base/core/error.h"
#include "ops/host_registration/commands.h"
#include "programs/traskel-config/register_host_flags.h"

namespace traskel::config {
struct Env;
}

namespace traskel_config::cmd {

struct ListHostOptions {
  bool Quiet = false;
};

struct DescribeHostOptions {
  std::string Host;
};

struct UnregisterHostCmdOptions {
  std::string Host;
  bool All = false;
};

// Conflict check, plan and confirmation, connection, the dravikctl path
// check, OS configuration, storing through `commands`, and the stored host
// as a one-line list. `options` must have passed ValidateRegisterHostOptions.
util::Error RunRegisterHost(traskel::config::Env& env, lowlevel::RegisterHostCommands& commands,
                            const RegisterHostOptions& options);

// "one of --host or --all is required", or the incompatible-flags error for
// both.
util::Error ValidateUnregisterHostOptions(const UnregisterHostCmdOptions& options);
// The removal plan with its question, the success record, or "There are no
// hosts to delete" when nothing is registered.
util::Error RunUnregisterHost(traskel::config::Env& env, lowlevel::UnregisterHostCommands& commands,
                              const UnregisterHostCmdOptions& options);

// The registered hosts as the state file holds them; contacts no host.
util::Error RunListHosts(traskel::config::Env& env, const ListHostOptions& options);

// The registered properties of one host, with the dravikctl paths in effect
// on it. An unreachable host, or one whose paths cannot be resolved, gives
// only a failure line and no error.
util::Error RunDescribeHost(traskel::config::Env& env, const DescribeHostOptions& options);

}  // namespace traskel_config::cmd
