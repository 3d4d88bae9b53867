/*
 * Defines the function that takes an environment and a command root.
 */
#include "deploy/cmd/root.h"

#include "traskel/cmd/shape.h"

namespace deploy::cmd {

void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root) {}

}  // namespace deploy::cmd
