#include "admin/cmd/root.h"

#include "admin/cmd/files_autostart.h"
#include "admin/cmd/high_availability.h"
#include "admin/cmd/node_config.h"
#include "admin/cmd/node_lifecycle.h"
#include "admin/cmd/nodes.h"
#include "admin/cmd/optimize_query.h"
#include "admin/cmd/shape.h"
#include "admin/cmd/topology.h"

namespace admin::cmd {

void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root) {
  // In the order of construction; help lists them by name.
  AddAdminCommand(root, CreateNode(env));
  AddAdminCommand(root, DeleteNode(env));
  AddAdminCommand(root, UnregisterNode(env));
  AddAdminCommand(root, DescribeNode(env));
  AddAdminCommand(root, ListNodes(env));
  AddAdminCommand(root, StartNode(env));
  AddAdminCommand(root, StopNode(env));
  AddAdminCommand(root, SnapshotDatabase(env));
  AddAdminCommand(root, RegisterNode(env));
  AddAdminCommand(root, RestartNode(env));
  AddAdminCommand(root, UpdateNodeBasedir(env));
  AddAdminCommand(root, ShowAggregators(env));
  AddAdminCommand(root, ShowLeaves(env));
  AddAdminCommand(root, ShowCluster(env));
  AddTopologyCommands(env, root);
  AddNodeConfigCommands(env, root);
  AddOptimizeQueryCommands(env, root);
  AddFilesAutostartCommands(env, root);
  AddHighAvailabilityCommands(env, root);
}

}  // namespace admin::cmd
