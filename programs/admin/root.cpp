#include "programs/admin/root.h"

#include "programs/admin/backup/backups.h"
#include "programs/admin/nodes.h"
#include "programs/admin/nodes/files_autostart.h"
#include "programs/admin/nodes/node_config.h"
#include "programs/admin/nodes/node_lifecycle.h"
#include "programs/admin/shape.h"
#include "programs/admin/sql/dump.h"
#include "programs/admin/sql/monitoring.h"
#include "programs/admin/sql/query.h"
#include "programs/admin/sql/sync_ldap.h"
#include "programs/admin/topology/enable_high_availability.h"
#include "programs/admin/topology/optimize.h"
#include "programs/admin/topology/topology.h"

namespace admin::cmd {

void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root) {
  // In the order of construction; help lists them by name.
  AddCommand(root, CreateNode(env));
  AddCommand(root, DeleteNode(env));
  AddCommand(root, UnregisterNode(env));
  AddCommand(root, DescribeNode(env));
  AddCommand(root, ListNodes(env));
  AddCommand(root, StartNode(env));
  AddCommand(root, StopNode(env));
  AddCommand(root, SnapshotDatabase(env));
  AddCommand(root, RegisterNode(env));
  AddCommand(root, RestartNode(env));
  AddCommand(root, EnableNodesAutostart(env));
  AddCommand(root, DisableNodesAutostart(env));
  AddCommand(root, EnableSystemDClient(env));
  AddCommand(root, EnableHighAvailability(env));
  AddCommand(root, UpdateNodeBasedir(env));
  AddCommand(root, AddAggregator(env));
  AddCommand(root, AddLeaf(env));
  AddCommand(root, BootstrapAggregator(env));
  AddCommand(root, RemoveAggregator(env));
  AddCommand(root, RemoveLeaf(env));
  AddCommand(root, ChangeRootPassword(env));
  AddCommand(root, UpdateConfig(env));
  AddCommand(root, ShowAggregators(env));
  AddCommand(root, ShowLeaves(env));
  AddCommand(root, ShowCluster(env));
  AddCommand(root, Optimize(env));
  AddCommand(root, Query(env));
  AddCommand(root, PutFile(env));
  AddCommand(root, ValidateBackup(env));
  AddCommand(root, CreateBackup(env));
  AddCommand(root, RestoreBackup(env));
  AddCommand(root, DeleteBackup(env));
  AddCommand(root, ListBackups(env));
  AddCommand(root, SummarizeBackups(env));
  AddCommand(root, ConfigureMonitoring(env));
  AddCommand(root, StartMonitoring(env, util::DefaultResolver()));
  AddCommand(root, StopMonitoring(env));
  AddCommand(root, SyncLDAP(env));
  AddCommand(root, Dump(env));
}

}  // namespace admin::cmd
