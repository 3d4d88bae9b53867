// plenk-deploy's `upgrade`: prepares the target package, shows the plan and
// runs it, or runs the pre-checks alone.
#pragma once

#include "cli/shape.h"
#include "ops/upgrade/records.h"

namespace traskel::programs::deploy::upgrade {

// `packages` carries out the package work; it must outlive the command.
cli::Command Upgrade(model::env::Env& env, ops::upgrade::PackageCommandsPtr packages);

}  // namespace traskel::programs::deploy::upgrade
