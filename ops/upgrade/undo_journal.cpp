#include "ops/upgrade/undo_journal.h"

#include <fmt/format.h>

#include "base/io/api.h"
#include "db/dravikctl/client/node_connector.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "model/host_selection/host_selection.h"
#include "model/queries/cluster.h"
#include "model/queries/partitions.h"
#include "model/queries/schema.h"
#include "ops/start_stop/start_stop.h"
#include "ops/upgrade/config_steps.h"

namespace upgrade_steps {
namespace {

namespace privilege = traskel::config::privilege;

std::string LeafAt(const std::string& host, int64_t port) { return fmt::format("'{}':{}", host, port); }

// REBALANCE PARTITIONS on every distributed database, as a successful run
// ends.
util::Error RebalanceAll(const util::ContextPtr& ctx, const dravikctl::client::NodeConnector& master) {
  auto dbs = queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, master);
  if (!dbs.ok()) return dbs.error();
  for (const std::string& db : *dbs) {
    if (util::Error err = queries::Rebalance(ctx, master, db)) {
      return util::Wrapf(err, "REBALANCE PARTITIONS on `{}` failed", db);
    }
  }
  return {};
}

util::Error AttachDetachedLeaf(const util::ContextPtr& ctx, Env& env, const journal::Entry& entry) {
  auto master = traskel::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  std::vector<traskel::cluster::Node> nodes;
  if (util::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
  for (const auto& node : nodes) {
    if (LeafAt(node.Host->Hostname(), node.Port) != entry.Subject) continue;
    auto leaves = queries::GetLeaves(ctx, *master, {});
    if (!leaves.ok()) return leaves.error();
    for (const auto& leaf : *leaves) {
      // Attached meanwhile (by hand, or by the cluster itself).
      if (leaf.Port == node.Port && leaf.IPAddr == node.Host->Hostname() && leaf.State == "online") return {};
    }
    if (util::Error err = queries::AttachLeaf(ctx, *master, node)) return err;
    env.Snapshot->ForgetHost(node.Host->Hostname());
    // Attached without a rebalance, as the run does: its partitions come
    // back as a successful run's last step brings them.
    if (util::Error err = RebalanceAll(ctx, *master)) {
      return util::Wrapf(err, "leaf {} is attached, but", entry.Subject);
    }
    return {};
  }
  return util::Errorf("no node {} is listed on the registered hosts", entry.Subject);
}

// Starts one node that a restart stopped, over its host's connection at the
// node-state-control privilege; a node that runs again is left alone.
util::Error StartStoppedNode(const util::ContextPtr& ctx, Env& env, const std::string& id,
                             const std::string& host) {
  // The node's state as it is now, not as this run listed it before the
  // stop; the other hosts' listings still stand (all go when the entry
  // names no registered host).
  if (env.Snapshot->LookupHost(host).ok()) {
    env.Snapshot->ForgetHost(host);
  } else {
    env.Snapshot->ClearCache();
  }
  auto node = env.Snapshot->LookupNodeByDravikID(ctx, id);
  if (!node.ok()) return node.error();
  if (node->ProcessState == dravik::ProcessState::Running) return {};
  if (util::Error err = traskel::host_selection::ConnectAtNodeStateControlPrivilege(ctx, env, node->Host)) return err;
  traskel::cluster::RoleMap roles = {{dravik::Role::Master, {}},
                                     {dravik::Role::Aggregator, {}},
                                     {dravik::Role::Leaf, {}},
                                     {dravik::Role::Unknown, {}}};
  roles[node->Role][node->Host] = {node->DravikID};
  util::Error err = traskel::cluster::StartCluster(ctx, env.Io.get(), env.ConnectionManager.get(), roles,
                                                   env.Parallelism, false);
  env.Snapshot->ForgetHost(node->Host->Hostname());
  return err;
}

}  // namespace

journal::JournalPtr OpenJournal(Env& env, const std::string& command) {
  return journal::Journal::Open(*env.Fs, env.JournalDir, command, env.Paths.StateFilePath);
}

journal::Entry UpgradeLockEntry(const std::string& master_id) {
  return {kUpgradeLockEntry, "cluster", "", master_id, "the cluster is locked for an online upgrade",
          fmt::format("plenk-admin query --dravik-id {} --sql 'UNLOCK UPGRADE FORCE'", master_id)};
}

journal::Entry VariableEntry(const std::string& name, const std::string& original, const std::string& value,
                             const std::string& master_id) {
  return {kVariableEntry,
          name,
          original,
          master_id,
          fmt::format("{} is {} (it was {})", name, value, original),
          fmt::format("plenk-admin update-config --dravik-id {} --key {} --value {} --set-global", master_id, name,
                      original)};
}

journal::Entry StoppedNodeEntry(const std::string& id, const std::string& host) {
  return {kStoppedNodeEntry, id, "", host, "node " + id + " on " + host + " is stopped",
          "plenk-admin start-node --dravik-id " + id};
}

journal::Entry DetachedLeafEntry(const traskel::cluster::Node& leaf, const std::string& master_id) {
  const std::string at = LeafAt(leaf.Host->Hostname(), leaf.Port);
  return {kDetachedLeafEntry, at, "", master_id, "leaf " + at + " is detached",
          fmt::format("plenk-admin query --dravik-id {} --sql \"ATTACH LEAF {} NO REBALANCE\"", master_id, at)};
}

journal::Entry RebalanceEntry(const std::string& master_id) {
  return {kRebalanceEntry, "cluster", "", master_id, "leaves were attached again without a rebalance",
          fmt::format("plenk-admin query --dravik-id {} --sql 'REBALANCE PARTITIONS ON `DATABASE`' (each database)",
                      master_id)};
}

std::map<std::string, journal::Restorer> Restorers(Env& env) {
  return {
      {kUpgradeLockEntry,
       [&env](const util::ContextPtr& ctx, const journal::Entry&) -> util::Error {
         auto master = traskel::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
         if (!master.ok()) return master.error();
         return queries::UnlockUpgrade(ctx, *master);
       }},
      {kVariableEntry,
       [&env](const util::ContextPtr& ctx, const journal::Entry& entry) -> util::Error {
         // A later run puts the value back before anything else has raised
         // its connection: the master's update-config needs the dravikctl
         // user.
         auto host = env.Snapshot->LookupHostByMaster(ctx);
         if (!host.ok()) return host.error();
         auto client = traskel::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::UserDravik);
         if (!client.ok()) return client.error();
         return SetGlobalDravikVars(ctx, env, {{entry.Subject, entry.Original}}, false);
       }},
      {kDetachedLeafEntry, [&env](const util::ContextPtr& ctx,
                                  const journal::Entry& entry) { return AttachDetachedLeaf(ctx, env, entry); }},
      {kRebalanceEntry,
       [&env](const util::ContextPtr& ctx, const journal::Entry&) -> util::Error {
         auto master = traskel::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
         if (!master.ok()) return master.error();
         return RebalanceAll(ctx, *master);
       }},
      {kStoppedNodeEntry,
       [&env](const util::ContextPtr& ctx, const journal::Entry& entry) {
         return StartStoppedNode(ctx, env, entry.Subject, entry.Where);
       }},
  };
}

util::Error FinishUnfinishedRuns(const util::ContextPtr& ctx, Env& env,
                                 const std::map<std::string, journal::Restorer>& restorers) {
  // A run under way elsewhere: its values are not the operator's either,
  // and its own undo puts them back.
  if (util::Error err = journal::RefuseWhileAnotherRunHolds(*env.Fs, env.JournalDir, env.Paths.StateFilePath)) {
    return err;
  }
  util::Error err = journal::FinishUnfinished(ctx, *env.Io, *env.Fs, env.JournalDir, env.Paths.StateFilePath,
                                              restorers, {"upgrade", "restart-node"});
  // Each undo that changed nodes (a start, an attach) has made its host's
  // listing old; the other hosts' listings still stand.
  return err;
}

}  // namespace upgrade_steps
