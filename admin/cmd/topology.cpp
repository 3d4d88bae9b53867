#include "admin/cmd/topology.h"

namespace admin::cmd {

void AddTopologyCommands(traskel::config::Env& /*env*/, const traskel::cmd::Root& /*root*/) {}

}  // namespace admin::cmd
