#include "admin/cmd/files_autostart.h"

namespace admin::cmd {

void AddFilesAutostartCommands(traskel::config::Env& /*env*/, const traskel::cmd::Root& /*root*/) {}

}  // namespace admin::cmd
