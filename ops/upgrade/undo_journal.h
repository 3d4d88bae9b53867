// What the upgrade and the rolling restart write into their run's undo
// journal before they change it (the upgrade lock, engine variables,
// detached leaves), how each entry is put back, and the check at the start
// of a run for what earlier runs left.
#pragma once

#include <map>
#include <string>

#include "model/cluster/snapshot.h"
#include "model/journal/journal.h"
#include "ops/upgrade/records.h"

namespace traskel::ops::upgrade {


inline constexpr const char* kUpgradeLockEntry = "upgrade-lock";
inline constexpr const char* kVariableEntry = "variable";
inline constexpr const char* kDetachedLeafEntry = "detached-leaf";
inline constexpr const char* kStoppedNodeEntry = "stopped-node";
inline constexpr const char* kRebalanceEntry = "rebalance";

// The journal of one run of `command` ("upgrade", "restart-node") in the
// environment's journal directory, for the cluster of its host state file.
model::journal::JournalPtr OpenJournal(Env& env, const std::string& command);

model::journal::Entry UpgradeLockEntry(const std::string& master_id);
// `master_id`: the master aggregator whose global value is set.
model::journal::Entry VariableEntry(const std::string& name, const std::string& original, const std::string& value,
                             const std::string& master_id);
// A node a restart stopped, until it runs again.
model::journal::Entry StoppedNodeEntry(const std::string& id, const std::string& host);
model::journal::Entry DetachedLeafEntry(const model::cluster::Node& leaf, const std::string& master_id = "");
// Leaves attached again without a rebalance, until the run's last step
// rebalances: a run cut short between the two leaves partitions to move,
// which the next run's check for pending rebalances would refuse.
model::journal::Entry RebalanceEntry(const std::string& master_id);

// The undo of each entry kind above: through the master aggregator, and a
// stopped node started again on its host.
std::map<std::string, model::journal::Restorer> Restorers(Env& env);

// Before a run: refused while another process's run changes this cluster;
// what unfinished runs of the upgrade or the rolling restart left over this
// cluster is reported and, once confirmed (--yes), put back with
// `restorers`; an error when any of it is left.
base::core::Error FinishUnfinishedRuns(const base::core::ContextPtr& ctx, Env& env,
                                       const std::map<std::string, model::journal::Restorer>& restorers);

}  // namespace traskel::ops::upgrade
