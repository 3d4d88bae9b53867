#include "admin/cmd/optimize_query.h"

namespace admin::cmd {

void AddOptimizeQueryCommands(traskel::config::Env& /*env*/, const traskel::cmd::Root& /*root*/) {}

}  // namespace admin::cmd
