// The deploy tool's package commands seen as the upgrade's package
// operations, and the conversions between the two sets of package records.
#pragma once

#include <optional>

#include "traskel/system/pkg/types.h"
#include "upgrade_steps/records.h"

namespace deploy::lowlevel {
class Commands;
}

namespace upgrade_steps {

// The upgrade's package operations carried out by `commands` (or by a
// fresh set of deploy commands when none is given).
LowLevelCommandsPtr NewDeployLowLevelCommands(std::shared_ptr<deploy::lowlevel::Commands> commands = nullptr);

std::optional<traskel::system::pkg::Type> ToPkgType(PackageType type);
PackageType FromPkgType(const traskel::system::pkg::Type& type);

}  // namespace upgrade_steps
