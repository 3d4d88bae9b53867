// The set-up's undo journal: each change a set-up makes (a host registered, a
// package installed, a node being created, a node added to the cluster) is
// written down before it is made, and the journal goes when the run ends
// with everything in place or taken back. A run killed (or whose undo was
// abandoned) leaves it; the next set-up over the same host list says what it
// left, takes it back and then sets up as asked.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model/journal/journal.h"
#include "ops/setup_cluster/plan.h"

namespace traskel::ops::setup_cluster {

inline constexpr const char* kSetupJournalCommand = "setup-cluster";

// The journal of this run (in memory only when the data directory has none).
model::journal::JournalPtr OpenSetupJournal(Env& env);

base::core::Error RecordRegisteredHost(model::journal::Journal& journal, const std::string& hostname);
base::core::Error RecordInstalledPackage(model::journal::Journal& journal, const std::string& hostname,
                                         const fleet::pkg::Metadata& meta);
// Before create-node runs on `hostname` at `port`: `before` holds the IDs of
// the nodes the host had before this run made any there. Its undo deletes
// only a node on that port that is not one of them.
base::core::Error RecordNodeCreation(model::journal::Journal& journal, const std::string& hostname, int64_t port,
                                     const std::vector<std::string>& before);
// create-node returned `id`: from now on the node is known by its ID (its
// undo deletes that node and no other).
base::core::Error RecordCreatedNode(model::journal::Journal& journal, const std::string& hostname, int64_t port,
                                    const std::string& id);
// `kind` is "leaf" or "aggregator"; `host` as the cluster knows it.
base::core::Error RecordMember(model::journal::Journal& journal, const std::string& kind, const std::string& host,
                               int64_t port);
// The run ended with nothing left to take back: its journal goes.
void ForgetAll(model::journal::Journal& journal);

// The kinds of entries each undo step of a run finishes.
inline constexpr const char* kJournalHostKind = "registered-host";
inline constexpr const char* kJournalPackageKind = "installed-package";
inline constexpr const char* kJournalNodeKind = "node-being-created";
inline constexpr const char* kJournalCreatedNodeKind = "created-node";
inline constexpr const char* kJournalLeafKind = "leaf";
inline constexpr const char* kJournalAggregatorKind = "aggregator";

// What each entry kind's undo does, looking at the host's state as it is
// now: a host unregistered when it is registered, the package removed when
// the host holds it (in part too: an installation cut short), a node
// deleted only when it is the one the run made, a member removed when the
// cluster has it.
std::map<std::string, model::journal::Restorer> SetupRestorers(Env& env, Commander& commander);

// Before a set-up: takes back what unfinished set-ups over this host list
// left (after saying so and asking; --yes answers yes). An error names what
// is still left.
base::core::Error FinishUnfinishedSetups(const base::core::ContextPtr& ctx, Env& env, Commander& commander);

}  // namespace traskel::ops::setup_cluster
