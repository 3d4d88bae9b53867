// plenk-deploy's `upgrade`: prepares the target package, shows the plan and
// runs it, or runs the pre-checks alone.
#pragma once

#include "cli/shape.h"
#include "ops/upgrade/records.h"

namespace upgrade_steps {

// `lowlevel` carries out the package work; it must outlive the command.
traskel::cmd::Command Upgrade(Env& env, LowLevelCommandsPtr lowlevel);

}  // namespace upgrade_steps
