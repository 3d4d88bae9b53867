/*
 * Adds the high-availability command to a root; AddCommands also adds it directly, so calling both
 * on one root would add it twice.
 */
#include "admin/cmd/high_availability.h"

#include "admin/cmd/enable_high_availability.h"
#include "admin/cmd/shape.h"

namespace admin::cmd {

void AddHighAvailabilityCommands(traskel::config::Env& env, const traskel::cmd::Root& root) {
  AddAdminCommand(root, EnableHighAvailability(env));
}

}  // namespace admin::cmd
