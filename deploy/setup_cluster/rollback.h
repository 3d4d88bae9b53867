// Undo of a failed set-up: each stage that changes the cluster leaves an
// undo action on the stack, and a rollback runs them newest first.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "deploy/setup_cluster/plan.h"

namespace deploy::setup_cluster {

using Rollback = std::function<util::Error(const util::ContextPtr& ctx)>;

class RollbackStack {
 public:
  explicit RollbackStack(Env& env) : env_(env) {}
  // An absent action is ignored; any other goes in front of the others.
  void Append(Rollback fn);
  // Prints "Starting rollback" and runs the actions newest first, stopping at
  // the first that fails: (`cause`, that failure or none).
  std::pair<util::Error, util::Error> RollbackWithError(const util::ContextPtr& ctx, util::Error cause);
  size_t size() const { return fns_.size(); }

 private:
  Env& env_;
  std::vector<Rollback> fns_;  // newest first
};

// The hosts on which this run's installation succeeded, filled while the
// installation runs.
struct InstalledHosts {
  std::mutex mu;
  std::set<std::string> hostnames;
  void Add(const std::string& hostname);
  bool Has(const std::string& hostname);
};

// The nodes this run created, each recorded as create-node returns its ID.
struct CreatedNodes {
  std::mutex mu;
  std::vector<std::pair<HostPtr, std::vector<std::string>>> ids;
  void Add(const HostPtr& host, const std::string& id);
  std::vector<std::pair<HostPtr, std::vector<std::string>>> Snapshot();
};

Rollback rollbackRegisterHosts(Env& env, Commander& commander, std::vector<HostPtr> hosts);

// Uninstalls the package only from the server hosts where this run's install
// succeeded and where no package of that name was listed before the run.
Rollback rollbackInstallDravikServer(const ActionPlan& plan, Commander& commander, Env& env,
                                     pkg::Metadata meta, std::shared_ptr<InstalledHosts> installed);

// Deletes exactly the nodes this run created.
Rollback rollbackCreateNodes(Env& env, std::shared_ptr<CreatedNodes> created);

Rollback rollbackAddLeavesToCluster(Env& env, std::vector<ctl::RemoveLeafArgs> leaves);
Rollback rollbackAddAggregatorsToCluster(Env& env, std::vector<ctl::RemoveAggregatorArgs> aggregators);

}  // namespace deploy::setup_cluster
