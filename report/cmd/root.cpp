#include "report/cmd/root.h"

#include "traskel/cmd/shape.h"

namespace report::cmd {

void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root) {}

}  // namespace report::cmd
