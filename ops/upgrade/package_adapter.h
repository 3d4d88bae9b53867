// The deploy tool's package commands seen as the upgrade's package
// operations.
#pragma once

#include <memory>

#include "ops/upgrade/records.h"

namespace traskel::ops::packages {
class Commands;
}

namespace traskel::ops::upgrade {

// The upgrade's package operations carried out by `commands` (or by a
// fresh set of deploy commands when none is given).
PackageCommandsPtr NewDeployPackageCommands(std::shared_ptr<packages::Commands> commands = nullptr);

}  // namespace traskel::ops::upgrade
