/*
 * Takes a cluster request from its definition to a running cluster. SetupClusterYAML first deals
 * with what an earlier set-up left, reads the current cluster, checks the request against it and
 * turns the difference into a plan; once the plan is committed it is executed and the final state
 * printed. An error at a step ends the run there, so the checks stand before the first change the
 * plan makes. DeployCommander supplies the operations the plan calls for by passing them to two
 * shared command objects, one for packages and one for host registration.
 */
#include "ops/setup_cluster/engine.h"

#include <cstdlib>

#include "base/core/interrupt.h"
#include "base/io/exit.h"
#include "base/io/manager.h"
#include "base/io/password.h"
#include "model/env/env.h"
#include "ops/host_registration/commands.h"
#include "ops/packages/commands.h"
#include "ops/setup_cluster/checks.h"
#include "ops/setup_cluster/create_plan.h"
#include "ops/setup_cluster/current_cluster.h"
#include "ops/setup_cluster/execute.h"
#include "ops/setup_cluster/run_journal.h"

namespace traskel::ops::setup_cluster {

namespace {

// Runs `fn` when it goes.
struct Deferred {
  // May stay empty, when there is nothing to clean up. The destructor checks for that because
  // calling an empty std::function throws, and a throw out of a destructor ends the program.
  std::function<void()> fn;
  ~Deferred() {
    if (fn) fn();
  }
};

// Built on the first call and shared by the calls after it until the program ends; DeployCommander
// itself holds no state.
packages::Commands& Low() {
  static packages::Commands commands;
  return commands;
}

host_registration::Commands& Registration() {
  static host_registration::Commands commands;
  return commands;
}

}  // namespace

base::core::Error SetupClusterYAML(Env& env, Commander& commander, ClusterConfig r, bool rollback, bool confirm) {
  const auto& ctx = env.BackgroundCtx;
  base::io::Manager& io = *env.Io;
  // What a set-up that did not finish left goes first: the plan is made
  // over the hosts as they were before it.
  if (auto err = FinishUnfinishedSetups(ctx, env, commander)) return err;
  io.Spin("Generating an action plan for setting up the cluster").Ignore();
  // Read quietly: a cluster still to be built has no master, and would otherwise print a failure
  // line on high availability.
  auto current = GetClusterConfig(ctx, env, true);
  if (!current.ok()) return current.error();
  ClusterConfig existing = std::move(*current);

  CompleteRootPassword(io, r);
  // Variables that already have the requested values count as existing, so the request has none
  // left to set. The reset is needed because a moved-from optional still holds a value.
  if (r.SyncVariables && AreTheSameAsExistingSyncVariables(ctx, env, *r.SyncVariables)) {
    existing.SyncVariables = std::move(r.SyncVariables);
    r.SyncVariables.reset();
  }
  auto [clean, reason] = GetAssertCleanStateAndReason(r, existing);
  r.AssertCleanState = clean;
  r.AssertCleanStateReason = reason;
  if (auto err = PreCheckCluster(r, existing)) return err;
  if (auto err = checkAddingToSingleExistingHost(existing)) return err;

  // Declared before the plan, so that the clean-up runs on each return below, after the plan
  // itself is gone.
  Deferred cleanup;
  auto plan = CreateActionPlan(ctx, env, commander, r, existing, &cleanup.fn);
  if (!plan.ok()) return plan.error();
  // Checked before the commit, so that the operator is not asked to confirm a run that could not
  // be taken back.
  if (rollback && !plan->Nodes.NodesToRegister.empty()) {
    return base::core::MakeError(
        "cannot setup cluster with rollback as node registration does not have a rollback operation. Run "
        "command without the --rollback flag");
  }
  if (auto err = CommitActionPlan(env, *plan, existing, confirm)) return err;
  auto [err, rollback_err] = ExecuteActionPlan(env, commander, *plan, rollback);
  if (err) {
    // An interrupted run is taken back even without the flag, so only a plain failure without
    // rollback returns at once here.
    const bool interrupted = base::io::EndsAsInterrupted(err);
    if (!rollback && !interrupted) return err;
    if (rollback_err && interrupted) {
      // The note of what is left comes before "interrupted".
      return base::core::Make<base::core::InterruptedLeaving>(rollback_err.Message());
    }
    // There are two errors and one return value: the cause is printed, and the failure of the undo
    // is returned.
    if (rollback_err) {
      io.Fail(err.Message()).Ignore();
      io.Fail("Rollback failed").Ignore();
      return rollback_err;
    }
    // Reached when the undo reported no error, for a run with rollback or for an interrupted one.
    io.Succeed("Rollback succeeded").Ignore();
    return err;
  }
  return PostProcessing(env, *plan);
}

base::core::Result<fleet::pkg::Type> DeployCommander::DetectPackageManager(const base::core::ContextPtr& ctx, Env& env,
                                                                           const std::vector<HostPtr>& hosts) {
  return Low().DetectPackageManager(ctx, env, hosts);
}

base::core::Result<std::map<HostPtr, std::string>> DeployCommander::GetDefaultInstallDir(
    const base::core::ContextPtr& ctx, Env& env, const std::vector<HostPtr>& hosts) {
  return Low().GetDefaultInstallDir(ctx, env, hosts);
}

package_utils::CollectedPackages DeployCommander::GetInstalledPackages(const base::core::ContextPtr& ctx, Env& env,
                                                                       const std::vector<HostPtr>& hosts,
                                                                       fleet::pkg::Type type) {
  return Low().GetInstalledPackages(ctx, env, hosts, type);
}

base::core::Result<fleet::pkg::Metadata> DeployCommander::InspectPackageFile(Env& env, const std::string& path) {
  return Low().InspectPackageFile(env, path);
}

base::core::Result<fleet::pkg::Metadata> DeployCommander::InspectPreinstalledPath(const base::core::ContextPtr& ctx,
                                                                                  Env& env,
                                                                                  const std::vector<HostPtr>& hosts,
                                                                                  const std::string& path) {
  return Low().InspectPreinstalledPath(ctx, env, hosts, path);
}

base::core::Error DeployCommander::Install(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                                           fleet::pkg::Type type, const std::string& path, bool is_preinstalled,
                                           bool set_active) {
  return Low().Install(ctx, env, host, type, path, is_preinstalled, set_active);
}

base::core::Result<HostPtr> DeployCommander::RegisterHost(Env& env, HostPtr host) {
  return Registration().RegisterHost(env, std::move(host));
}

base::core::Error DeployCommander::UninstallOne(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                                                fleet::pkg::Type type, const std::string& version) {
  return Low().UninstallOne(ctx, env, host, type, version);
}

base::core::Result<bool> DeployCommander::RemoveUnfinishedInstall(const base::core::ContextPtr& ctx, Env& env,
                                                                  const HostPtr& host, fleet::pkg::Type type,
                                                                  const std::string& version) {
  return Low().RemoveUnfinishedInstall(ctx, env, host, type, version);
}

base::core::Error DeployCommander::UnregisterHosts(Env& env, const std::vector<HostPtr>& hosts) {
  return Registration().UnregisterHosts(env, hosts);
}

}  // namespace traskel::ops::setup_cluster
