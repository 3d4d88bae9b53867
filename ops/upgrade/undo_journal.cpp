#include "ops/upgrade/undo_journal.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/io/api.h"
#include "db/dravik/errors.h"
#include "db/dravikctl/client/node_connector.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "model/host_selection/host_selection.h"
#include "model/queries/cluster.h"
#include "model/queries/partitions.h"
#include "model/queries/schema.h"
#include "ops/start_stop/start_stop.h"
#include "ops/upgrade/config_steps.h"

namespace traskel::ops::upgrade {
namespace {

namespace privilege = host::privilege;

std::string LeafAt(const std::string& host, int64_t port) { return fmt::format("'{}':{}", host, port); }

// REBALANCE PARTITIONS on every distributed database, as a successful run
// ends.
base::core::Error RebalanceAll(const base::core::ContextPtr& ctx, const db::dravikctl::client::NodeConnector& master) {
  auto dbs = model::queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, master);
  if (!dbs.ok()) return dbs.error();
  for (const std::string& db : *dbs) {
    if (base::core::Error err = model::queries::Rebalance(ctx, master, db)) {
      return base::core::Wrapf(err, "REBALANCE PARTITIONS on `{}` failed", db);
    }
  }
  return {};
}

// "'host':port" of a detached-leaf entry back into its parts.
bool SplitLeafAt(const std::string& at, std::string* host, int64_t* port) {
  const size_t colon = at.rfind("':");
  if (at.size() < 4 || at.front() != '\'' || colon == std::string::npos || colon < 1) return false;
  *host = at.substr(1, colon - 1);
  const std::string digits = at.substr(colon + 2);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    *port = std::stoll(digits);
  } catch (...) {
    return false;
  }
  return true;
}

// The master's own answer for a node that is no member of its cluster.
bool NoMemberAnswer(const base::core::Error& err) {
  auto absent = db::dravik::MatchDbErrors(err, {{1769, {"is not part of the cluster"}}});
  return absent.ok() && *absent;
}

// The leaf is attached as the cluster names it ('host':port), once every
// registered host answers, whether or not one still lists its node. A leaf
// the cluster no longer has (removed, or its node deleted, since the
// detach) is left as it is: there is nothing to attach, and its undo is
// done.
base::core::Error AttachDetachedLeaf(const base::core::ContextPtr& ctx, Env& env, const model::journal::Entry& entry) {
  std::string host;
  int64_t port = 0;
  if (!SplitLeafAt(entry.Subject, &host, &port)) {
    return base::core::Errorf("the undo journal names no leaf as 'host':port: {}", entry.Subject);
  }
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  // Its host answers first: a leaf whose host does not is left for later.
  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
  auto leaves = model::queries::GetLeaves(ctx, *master, {});
  if (!leaves.ok()) return leaves.error();
  for (const auto& leaf : *leaves) {
    // Attached meanwhile (by hand, or by the cluster itself).
    if (leaf.Port == port && leaf.IPAddr == host && leaf.State == "online") return {};
  }
  if (base::core::Error err = model::queries::AttachLeafAt(ctx, *master, host, port)) {
    if (!NoMemberAnswer(err)) return err;
    env.Io->Println(fmt::format("Leaf {} is no longer in the cluster: there is nothing to attach", entry.Subject))
        .Ignore();
    return {};
  }
  env.Snapshot->ForgetHost(host);
  // Attached without a rebalance, as the run does: its partitions come
  // back as a successful run's last step brings them.
  if (base::core::Error err = RebalanceAll(ctx, *master)) {
    return base::core::Wrapf(err, "leaf {} is attached, but", entry.Subject);
  }
  return {};
}

// Starts one node that a restart stopped, over its host's connection at the
// node-state-control privilege; a node that runs again is left alone.
base::core::Error StartStoppedNode(const base::core::ContextPtr& ctx, Env& env, const std::string& id,
                                   const std::string& host) {
  // The node's state as it is now, not as this run listed it before the
  // stop; the other hosts' listings still stand (all go when the entry
  // names no registered host).
  if (env.Snapshot->LookupHost(host).ok()) {
    env.Snapshot->ForgetHost(host);
  } else {
    env.Snapshot->ClearCache();
  }
  // Looked for on every registered host: one that lists none (its node
  // deleted since the stop) has nothing to start; a host that cannot be
  // listed may hold it.
  std::vector<model::cluster::Node> listed;
  base::core::Error unlisted = env.Snapshot->ListNodesAllHosts(ctx, &listed);
  auto node =
      std::find_if(listed.begin(), listed.end(), [&id](const model::cluster::Node& n) { return n.DravikID == id; });
  if (node == listed.end()) {
    if (unlisted) return base::core::Wrapf(unlisted, "node {} is not listed", id);
    env.Io->Println(fmt::format("Node {} is no longer on a registered host: there is nothing to start", id)).Ignore();
    return {};
  }
  if (node->ProcessState == db::dravik::ProcessState::Running) return {};
  if (base::core::Error err = model::host_selection::ConnectAtNodeStateControlPrivilege(ctx, env, node->Host))
    return err;
  model::cluster::RoleMap roles = {{db::dravik::Role::Master, {}},
                                   {db::dravik::Role::Aggregator, {}},
                                   {db::dravik::Role::Leaf, {}},
                                   {db::dravik::Role::Unknown, {}}};
  roles[node->Role][node->Host] = {node->DravikID};
  base::core::Error err =
      start_stop::StartCluster(ctx, env.Io.get(), env.ConnectionManager.get(), roles, env.Parallelism, false);
  env.Snapshot->ForgetHost(node->Host->Hostname());
  return err;
}

}  // namespace

model::journal::JournalPtr OpenJournal(Env& env, const std::string& command) {
  return model::journal::Journal::Open(*env.Fs, env.JournalDir, command, env.Paths.StateFilePath);
}

model::journal::Entry UpgradeLockEntry(const std::string& master_id) {
  return {kUpgradeLockEntry, "cluster", "", master_id, "the cluster is locked for an online upgrade",
          fmt::format("plenk-admin query --dravik-id {} --sql 'UNLOCK UPGRADE FORCE'", master_id)};
}

model::journal::Entry VariableEntry(const std::string& name, const std::string& original, const std::string& value,
                                    const std::string& master_id) {
  return {kVariableEntry,
          name,
          original,
          master_id,
          fmt::format("{} is {} (it was {})", name, value, original),
          fmt::format("plenk-admin update-config --dravik-id {} --key {} --value {} --set-global", master_id, name,
                      original),
          fmt::format("{} is back to {}", name, original)};
}

model::journal::Entry StoppedNodeEntry(const std::string& id, const std::string& host) {
  return {kStoppedNodeEntry, id, "", host, "node " + id + " on " + host + " is stopped",
          "plenk-admin start-node --dravik-id " + id};
}

model::journal::Entry DetachedLeafEntry(const model::cluster::Node& leaf, const std::string& master_id) {
  const std::string at = LeafAt(leaf.Host->Hostname(), leaf.Port);
  return {kDetachedLeafEntry, at, "", master_id, "leaf " + at + " is detached",
          fmt::format("plenk-admin query --dravik-id {} --sql \"ATTACH LEAF {} NO REBALANCE\"", master_id, at)};
}

model::journal::Entry RebalanceEntry(const std::string& master_id) {
  return {kRebalanceEntry, "cluster", "", master_id, "leaves were attached again without a rebalance",
          fmt::format("plenk-admin query --dravik-id {} --sql 'REBALANCE PARTITIONS ON `DATABASE`' (each database)",
                      master_id)};
}

std::map<std::string, model::journal::Restorer> Restorers(Env& env) {
  return {
      {kUpgradeLockEntry,
       [&env](const base::core::ContextPtr& ctx, const model::journal::Entry&) -> base::core::Error {
         auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
         if (!master.ok()) return master.error();
         return model::queries::UnlockUpgrade(ctx, *master);
       }},
      {kVariableEntry,
       [&env](const base::core::ContextPtr& ctx, const model::journal::Entry& entry) -> base::core::Error {
         // A later run puts the value back before anything else has raised
         // its connection: the master's update-config needs the dravikctl
         // user.
         auto host = env.Snapshot->LookupHostByMaster(ctx);
         if (!host.ok()) return host.error();
         auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::UserDravik);
         if (!client.ok()) return client.error();
         return SetGlobalDravikVars(ctx, env, {{entry.Subject, entry.Original}}, false);
       }},
      {kDetachedLeafEntry, [&env](const base::core::ContextPtr& ctx,
                                  const model::journal::Entry& entry) { return AttachDetachedLeaf(ctx, env, entry); }},
      {kRebalanceEntry,
       [&env](const base::core::ContextPtr& ctx, const model::journal::Entry&) -> base::core::Error {
         auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
         if (!master.ok()) return master.error();
         return RebalanceAll(ctx, *master);
       }},
      {kStoppedNodeEntry,
       [&env](const base::core::ContextPtr& ctx, const model::journal::Entry& entry) {
         return StartStoppedNode(ctx, env, entry.Subject, entry.Where);
       }},
  };
}

base::core::Error FinishUnfinishedRuns(const base::core::ContextPtr& ctx, Env& env,
                                       const std::map<std::string, model::journal::Restorer>& restorers) {
  // A run under way elsewhere: its values are not the operator's either,
  // and its own undo puts them back.
  if (base::core::Error err =
          model::journal::RefuseWhileAnotherRunHolds(*env.Fs, env.JournalDir, env.Paths.StateFilePath)) {
    return err;
  }
  base::core::Error err = model::journal::FinishUnfinished(
      ctx, *env.Io, *env.Fs, env.JournalDir, env.Paths.StateFilePath, restorers, {"upgrade", "restart-node"});
  // Each undo that changed nodes (a start, an attach) has made its host's
  // listing old; the other hosts' listings still stand.
  return err;
}

}  // namespace traskel::ops::upgrade
