#include "admin/cmd/high_availability.h"

namespace admin::cmd {

void AddHighAvailabilityCommands(traskel::config::Env& /*env*/, const traskel::cmd::Root& /*root*/) {}

}  // namespace admin::cmd
