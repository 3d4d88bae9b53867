#include "admin/cmd/node_config.h"

namespace admin::cmd {

void AddNodeConfigCommands(traskel::config::Env& /*env*/, const traskel::cmd::Root& /*root*/) {}

}  // namespace admin::cmd
