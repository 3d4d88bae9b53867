// The set-up's undo journal: each change a set-up makes (a host registered, a
// package installed, a node being created, a node added to the cluster) is
// written down before it is made, and the journal goes when the run ends
// with everything in place or taken back. A run killed (or whose undo was
// abandoned) leaves it; the next set-up over the same host list says what it
// left, takes it back and then sets up as asked.
#pragma once

#include <string>

#include "deploy/setup_cluster/plan.h"
#include "traskel/journal/journal.h"

namespace deploy::setup_cluster {

inline constexpr const char* kSetupJournalCommand = "setup-cluster";

// The journal of this run (in memory only when the data directory has none).
traskel::journal::JournalPtr OpenSetupJournal(Env& env);

util::Error RecordRegisteredHost(traskel::journal::Journal& journal, const std::string& hostname);
util::Error RecordInstalledPackage(traskel::journal::Journal& journal, const std::string& hostname,
                                   const pkg::Metadata& meta);
util::Error RecordNodeCreation(traskel::journal::Journal& journal, const std::string& hostname, int64_t port);
// `kind` is "leaf" or "aggregator"; `host` as the cluster knows it.
util::Error RecordMember(traskel::journal::Journal& journal, const std::string& kind, const std::string& host,
                         int64_t port);
// The run ended with nothing left to take back: its journal goes.
void ForgetAll(traskel::journal::Journal& journal);

// Before a set-up: takes back what unfinished set-ups over this host list
// left (after saying so and asking; --yes answers yes). An error names what
// is still left.
util::Error FinishUnfinishedSetups(const util::ContextPtr& ctx, Env& env, Commander& commander);

}  // namespace deploy::setup_cluster
