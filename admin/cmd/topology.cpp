/*
 * Builds five cluster membership commands, each bound to the same environment reference, and
 * attaches them below the root.
 */
#include "admin/cmd/topology.h"

namespace admin::cmd {

void AddTopologyCommands(traskel::config::Env& env, const traskel::cmd::Root& root) {
  AddAdminCommand(root, AddAggregator(env));
  AddAdminCommand(root, AddLeaf(env));
  AddAdminCommand(root, BootstrapAggregator(env));
  AddAdminCommand(root, RemoveAggregator(env));
  AddAdminCommand(root, RemoveLeaf(env));
}

}  // namespace admin::cmd
