// What the four commands of plenk-traskel-config do once their flags are
// parsed and checked, over the tool environment.
#pragma once

#include <string>

#include "base/core/error.h"
#include "ops/host_registration/commands.h"
#include "programs/traskel-config/register_host_flags.h"

namespace traskel::model::env {
struct Env;
}

namespace traskel::programs::traskel_config {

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
base::core::Error RunRegisterHost(model::env::Env& env, ops::host_registration::RegisterHostCommands& commands,
                                  const RegisterHostOptions& options);

// "one of --host or --all is required", or the incompatible-flags error for
// both.
base::core::Error ValidateUnregisterHostOptions(const UnregisterHostCmdOptions& options);
// The removal plan with its question, the success record, or "There are no
// hosts to delete" when nothing is registered.
base::core::Error RunUnregisterHost(model::env::Env& env, ops::host_registration::UnregisterHostCommands& commands,
                                    const UnregisterHostCmdOptions& options);

// The registered hosts as the state file holds them; contacts no host.
base::core::Error RunListHosts(model::env::Env& env, const ListHostOptions& options);

// The registered properties of one host, with the dravikctl paths in effect
// on it. An unreachable host, or one whose paths cannot be resolved, gives
// only a failure line and no error.
base::core::Error RunDescribeHost(model::env::Env& env, const DescribeHostOptions& options);

}  // namespace traskel::programs::traskel_config
