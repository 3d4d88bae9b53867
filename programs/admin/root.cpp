/*
 * Fills the admin program's root with its commands. Each factory from the nodes, topology, sql and
 * backup namespaces gets the same env by reference and returns a command, which is handed to the
 * root at once. Nothing is run here: the work happens when the root executes a chosen command. The
 * sequence of calls is checked name by name in root_test.cpp, so a command added, removed or moved
 * here needs the same change there.
 */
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

namespace traskel::programs::admin {

// The commands may keep the reference to env, as UpdateConfig does in its callbacks, so they share
// one Io and one Snapshot through it.
void AddCommands(model::env::Env& env, const cli::Root& root) {
  // In the order of construction; help lists them by name.
  cli::AddCommand(root, nodes::CreateNode(env));
  cli::AddCommand(root, nodes::DeleteNode(env));
  cli::AddCommand(root, nodes::UnregisterNode(env));
  cli::AddCommand(root, nodes::DescribeNode(env));
  cli::AddCommand(root, nodes::ListNodes(env));
  cli::AddCommand(root, nodes::StartNode(env));
  cli::AddCommand(root, nodes::StopNode(env));
  cli::AddCommand(root, nodes::SnapshotDatabase(env));
  cli::AddCommand(root, nodes::RegisterNode(env));
  cli::AddCommand(root, nodes::RestartNode(env));
  cli::AddCommand(root, nodes::EnableNodesAutostart(env));
  cli::AddCommand(root, nodes::DisableNodesAutostart(env));
  cli::AddCommand(root, nodes::EnableSystemDClient(env));
  // The sequence isn't grouped by namespace: topology and nodes commands alternate from here on.
  // Sorting them would break the order that the test expects.
  cli::AddCommand(root, topology::EnableHighAvailability(env));
  cli::AddCommand(root, nodes::UpdateNodeBasedir(env));
  cli::AddCommand(root, topology::AddAggregator(env));
  cli::AddCommand(root, topology::AddLeaf(env));
  cli::AddCommand(root, topology::BootstrapAggregator(env));
  cli::AddCommand(root, topology::RemoveAggregator(env));
  cli::AddCommand(root, topology::RemoveLeaf(env));
  cli::AddCommand(root, nodes::ChangeRootPassword(env));
  cli::AddCommand(root, nodes::UpdateConfig(env));
  cli::AddCommand(root, topology::ShowAggregators(env));
  cli::AddCommand(root, topology::ShowLeaves(env));
  cli::AddCommand(root, topology::ShowCluster(env));
  cli::AddCommand(root, topology::Optimize(env));
  cli::AddCommand(root, sql::Query(env));
  cli::AddCommand(root, nodes::PutFile(env));
  cli::AddCommand(root, backup::ValidateBackup(env));
  cli::AddCommand(root, backup::CreateBackup(env));
  cli::AddCommand(root, backup::RestoreBackup(env));
  cli::AddCommand(root, backup::DeleteBackup(env));
  cli::AddCommand(root, backup::ListBackups(env));
  cli::AddCommand(root, backup::SummarizeBackups(env));
  cli::AddCommand(root, sql::ConfigureMonitoring(env));
  // This factory also takes a resolver, and the program passes the default one.
  cli::AddCommand(root, sql::StartMonitoring(env, base::proc::DefaultResolver()));
  cli::AddCommand(root, sql::StopMonitoring(env));
  cli::AddCommand(root, sql::SyncLDAP(env));
  // The test expects dump as the last name, so a command appended after this line goes at the end
  // of its list.
  cli::AddCommand(root, sql::Dump(env));
}

}  // namespace traskel::programs::admin
