// Undo of a failed set-up: each stage that changes the cluster leaves an
// undo action on the stack, and a rollback runs them newest first.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/journal/journal.h"
#include "ops/setup_cluster/plan.h"

namespace traskel::ops::setup_cluster {

// What an undo action takes back, said when it could not: the changes
// ("hosts registered: h1, h2") and the commands that take them back.
struct Leftover {
  std::string what;
  std::vector<std::string> commands;
};

// One undo action, with what stays when it does not run to its end, and the
// kinds of journal entries it finishes: what its stage wrote down and did
// not see done (a step under way when the run stopped) is undone after it
// by looking at the hosts.
struct Rollback {
  std::function<base::core::Error(const base::core::ContextPtr& ctx)> run;
  std::function<Leftover()> left;
  std::vector<std::string> kinds;

  Rollback(std::nullptr_t = nullptr) {}
  template <class F>
  requires(!std::same_as<std::decay_t<F>, Rollback> &&
           std::is_invocable_r_v<base::core::Error, F, const base::core::ContextPtr&>) Rollback(F f)
      : run(std::move(f)) {}
  explicit operator bool() const { return static_cast<bool>(run); }
  base::core::Error operator()(const base::core::ContextPtr& ctx) const { return run(ctx); }
};

// A failure and the error of the rollback that followed it (none when the
// rollback took everything back).
struct RollbackResult {
  base::core::Error Cause;
  base::core::Error RollbackErr;
};

// The time each undo action may take, and the whole undo after an interrupt.
inline constexpr std::chrono::seconds kRollbackStepLimit{90};
inline constexpr std::chrono::seconds kRollbackLimit{300};

class RollbackStack {
 public:
  explicit RollbackStack(Env& env) : env_(env) {}
  // The run's journal and the undo of each kind of its entries: after each
  // action, the entries of its kinds still written down are undone with
  // them, and a rollback succeeds only when none is left.
  void SetJournal(model::journal::JournalPtr journal, std::map<std::string, model::journal::Restorer> restorers);
  // An absent action is ignored; any other goes in front of the others.
  void Append(Rollback fn);
  // Prints "Starting rollback" and runs the actions newest first, each within
  // kRollbackStepLimit, stopping at the first that fails (an older action may
  // need what a newer one failed to take back: hosts stay registered while
  // their nodes do): `cause` with that failure or none. After a failure,
  // LeftNote() tells what stays.
  RollbackResult RollbackWithError(const base::core::ContextPtr& ctx, base::core::Error cause);
  size_t size() const { return fns_.size(); }
  // What the last rollback left: the failed action's changes and those of
  // every action after it that did not run, with their commands; empty when
  // it took everything back.
  const std::string& LeftNote() const { return left_; }
  // What every action on the stack would take back (the run keeps it), with
  // its commands, under `heading`; empty when nothing is.
  std::string KeptNote(const std::string& heading) const;

 private:
  base::core::Error FinishKinds(const base::core::ContextPtr& ctx, const std::vector<std::string>& kinds);
  // The lines of what the actions from `from` on leave, steps under way included.
  std::string LeftLines(size_t from) const;

  Env& env_;
  std::vector<Rollback> fns_;  // newest first
  std::string left_;
  model::journal::JournalPtr journal_;
  std::map<std::string, model::journal::Restorer> restorers_;
};

// The hosts on which this run started an installation (an interrupted one
// may have left the package), filled while the installation runs.
struct InstalledHosts {
  std::mutex mu;
  std::set<std::string> hostnames;
  void Add(const std::string& hostname);
  // The installation failed before it changed the host.
  void Remove(const std::string& hostname);
  bool Has(const std::string& hostname);
};

// The nodes this run created, each recorded as create-node returns its ID.
struct CreatedNodes {
  std::mutex mu;
  std::vector<std::pair<HostPtr, std::vector<std::string>>> ids;
  void Add(const HostPtr& host, const std::string& id);
  // Forgets a node that the undo deleted.
  void Deleted(const std::string& id);
  std::vector<std::pair<HostPtr, std::vector<std::string>>> Snapshot();
};

// Each takes the run's journal (or none): what an action takes back leaves it.
Rollback rollbackRegisterHosts(Env& env, Commander& commander, std::vector<HostPtr> hosts,
                               model::journal::JournalPtr journal = nullptr);

// Uninstalls the package only from the server hosts where this run started
// an install, where a package of that name is listed now and none was before
// the run.
Rollback rollbackInstallDravikServer(const ActionPlan& plan, Commander& commander, Env& env, fleet::pkg::Metadata meta,
                                     std::shared_ptr<InstalledHosts> installed,
                                     model::journal::JournalPtr journal = nullptr);

// Deletes exactly the nodes this run created.
Rollback rollbackCreateNodes(Env& env, std::shared_ptr<CreatedNodes> created,
                             model::journal::JournalPtr journal = nullptr);

Rollback rollbackAddLeavesToCluster(Env& env, std::vector<db::dravikctl::client::RemoveLeafArgs> leaves,
                                    model::journal::JournalPtr journal = nullptr);
Rollback rollbackAddAggregatorsToCluster(Env& env, std::vector<db::dravikctl::client::RemoveAggregatorArgs> aggregators,
                                         model::journal::JournalPtr journal = nullptr);

}  // namespace traskel::ops::setup_cluster
