/*
 * Puts plenk-admin's command set together by calling one factory per command with the shared
 * environment and attaching the result to the root. Nothing is run here: a command does its work
 * when the root later executes a command line, so the environment has to live at least that long.
 */
#include "admin/cmd/root.h"

#include "admin/cmd/enable_high_availability.h"
#include "admin/cmd/dump.h"
#include "admin/cmd/files_autostart.h"
#include "admin/cmd/monitoring.h"
#include "admin/cmd/node_config.h"
#include "admin/cmd/node_lifecycle.h"
#include "admin/cmd/nodes.h"
#include "admin/cmd/optimize.h"
#include "admin/cmd/query.h"
#include "admin/cmd/shape.h"
#include "admin/cmd/sync_ldap.h"
#include "admin/cmd/topology.h"

namespace admin::cmd {

// A new command needs its factory's header above and one line here. Call this once per root,
// before the root executes arguments.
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
  AddAdminCommand(root, EnableNodesAutostart(env));
  AddAdminCommand(root, DisableNodesAutostart(env));
  AddAdminCommand(root, EnableSystemDClient(env));
  // Added straight from its factory, not through AddHighAvailabilityCommands, which would attach
  // the same command again.
  AddAdminCommand(root, EnableHighAvailability(env));
  AddAdminCommand(root, UpdateNodeBasedir(env));
  AddAdminCommand(root, AddAggregator(env));
  AddAdminCommand(root, AddLeaf(env));
  AddAdminCommand(root, BootstrapAggregator(env));
  AddAdminCommand(root, RemoveAggregator(env));
  AddAdminCommand(root, RemoveLeaf(env));
  AddAdminCommand(root, ChangeRootPassword(env));
  AddAdminCommand(root, UpdateConfig(env));
  AddAdminCommand(root, ShowAggregators(env));
  AddAdminCommand(root, ShowLeaves(env));
  AddAdminCommand(root, ShowCluster(env));
  AddAdminCommand(root, Optimize(env));
  AddAdminCommand(root, Query(env));
  AddAdminCommand(root, PutFile(env));
  AddAdminCommand(root, Dump(env));
  AddAdminCommand(root, ConfigureMonitoring(env));
  // Takes a name resolver besides the environment, so a caller can supply another one; here it is
  // the default.
  AddAdminCommand(root, StartMonitoring(env, util::DefaultResolver()));
  AddAdminCommand(root, StopMonitoring(env));
  AddAdminCommand(root, SyncLDAP(env));
}

}  // namespace admin::cmd
