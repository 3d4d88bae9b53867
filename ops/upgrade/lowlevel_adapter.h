// The deploy tool's package commands seen as the upgrade's package
// operations.
#pragma once

#include <memory>

#include "ops/upgrade/records.h"

namespace deploy::lowlevel {
class Commands;
}

namespace upgrade_steps {

// The upgrade's package operations carried out by `commands` (or by a
// fresh set of deploy commands when none is given).
LowLevelCommandsPtr NewDeployLowLevelCommands(std::shared_ptr<deploy::lowlevel::Commands> commands = nullptr);

}  // namespace upgrade_steps
