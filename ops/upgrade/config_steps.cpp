/*
 * Changes cluster-wide settings around an upgrade or a rolling restart and holds what is needed to
 * take them back. The lock step and the variable step write a journal entry first, make the change
 * through the master connector, and drop the entry once nothing is left to put back. Their Undo
 * relies on an earlier Execute on the same object, since locked_ and original_ carry over what
 * this run changed. The version stamp and the systemd check walk the hosts in State instead and
 * write no journal entry. The variable upgrade turns its own failures into warnings, so it does
 * not stop a run.
 */
#include "ops/upgrade/config_steps.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/io/api.h"
#include "base/io/exit.h"
#include "base/text/text_format.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/connection_manager/connection_manager.h"
#include "host/privilege_reason/privilege_reason.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "model/queries/cluster.h"
#include "ops/start_stop/start_stop.h"
#include "ops/upgrade/undo_journal.h"

namespace traskel::ops::upgrade {
namespace {

namespace privilege = host::privilege;

}  // namespace

// Works through the list in order, so after an error the variables before the failing one stay
// changed. `set` tells the caller which those are; StepUpdateConfig needs it in Execute and in
// Undo to settle the journal. With `ignoreFailure` a rejected variable costs just itself, but a
// master that cannot be reached ends the call in either mode.
base::core::Error SetGlobalDravikVars(const base::core::ContextPtr& ctx, Env& env,
                                      const std::vector<std::pair<std::string, std::string>>& vars, bool ignoreFailure,
                                      std::vector<std::string>* set) {
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  for (const auto& [name, value] : vars) {
    if (value.empty()) continue;
    env.Io->Spin(fmt::format("Setting {} to {}", name, value)).Ignore();
    db::dravikctl::client::UpdateConfigArgs args;
    args.DravikIDs = {master->DravikID};
    args.Key = name;
    args.Value = value;
    args.Global = true;
    if (base::core::Error err = master->Ctl->UpdateConfig(ctx, args)) {
      if (!ignoreFailure) return err;
      env.Io->Fail(base::core::Wrapf(err, "Could not set {}", name).Message()).Ignore();
      continue;
    }
    // Added after the change has gone through, so a name in `set` is a change that was made.
    if (set) set->push_back(name);
    env.Io->Succeed(fmt::format("Set {} to {}", name, value)).Ignore();
  }
  return {};
}

// ---------------------------------------------------------------- lock-down

base::core::Error StepPrepareForOnlineUpgrade::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                       base::concurrency::WarningTracker& warnings) {
  // Cleared first, so that a repeated Execute that takes no lock does not leave Undo lifting one
  // on the strength of a former call.
  locked_ = false;
  std::vector<base::core::Error> errors;
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) {
    errors.push_back(master.error());
  } else {
    env.Io->Spin("Locking down most DDL and clustering operations to prepare for online upgrade").Ignore();
    // The entry goes in before the statement. The other way round, a process that died between the
    // two would leave a lock that no record names.
    if (base::core::Error err = Note(UpgradeLockEntry(master->DravikID))) {
      // A lock its journal does not hold is not taken, and the run stops.
      env.Io->Fail("Could not lock down some DDL and clustering operations to prepare for online upgrade").Ignore();
      return err;
    } else if (base::core::Error err = model::queries::PrepareForOnlineUpgrade(ctx, *master)) {
      // Interrupted, the statement may have taken the lock all the same: it
      // stays written down as this run's, and the undo lifts it.
      if (base::io::EndsAsInterrupted(err)) {
        locked_ = true;
        return err;
      }
      // Not this run's lock (another run's, or none taken).
      Forget(kUpgradeLockEntry, "cluster");
      // An ordinary refusal is collected, not returned: the step ends without an error, the run
      // goes on without the lock, and the reason comes out with the warnings.
      errors.push_back(base::core::Wrap(err, "Could not prepare for online upgrade"));
    } else {
      locked_ = true;
    }
  }
  if (!errors.empty()) {
    env.Io->Fail("Could not lock down some DDL and clustering operations to prepare for online upgrade").Ignore();
  } else {
    env.Io->Succeed("Locked down most DDL and clustering operations to prepare for online upgrade").Ignore();
  }
  warnings.AddErrorsGroup(Name(), &errors);
  return {};
}

base::core::Error StepPrepareForOnlineUpgrade::Undo(const base::core::ContextPtr& ctx, Env& env) {
  // The lock may be another run's: only the run that took it lifts it.
  if (!locked_) return {};
  const char* failure =
      "Could not unlock cluster after upgrade, please run UNLOCK UPGRADE FORCE in the master aggregator";
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return base::core::Wrap(master.error(), failure);
  env.Io->Spin("Unlocking cluster").Ignore();
  if (base::core::Error err = model::queries::UnlockUpgrade(ctx, *master)) return base::core::Wrap(err, failure);
  // Reached after a successful unlock. Both error returns above leave locked_ set and the entry in
  // the journal, so the end of the run can still find the lock and name it.
  locked_ = false;
  Forget(kUpgradeLockEntry, "cluster");
  return {};
}

// ---------------------------------------------------------------- variables

std::vector<std::pair<std::string, std::string>> StepUpdateConfig::Wanted() const {
  // This order is the order of the plan lines and of reading and setting alike. An option left
  // empty stays in the list, and Description and Execute each skip its pair.
  return {{"auto_attach", AutoAttach},
          {"leaf_failure_detection", LeafFailureDetection},
          {"attach_rebalance_delay_seconds", AttachRebalanceDelaySeconds},
          {"distributed_connect_timeout", DistributedConnectTimeout}};
}

// With all four options empty this is an empty list and not a missing one; the plan prints the
// bare step name for both.
std::optional<std::vector<base::text::outline::Item>> StepUpdateConfig::Description() const {
  std::vector<base::text::outline::Item> lines;
  for (const auto& [name, value] : Wanted()) {
    if (!value.empty()) lines.emplace_back(fmt::format("Set {} to {}", name, value));
  }
  return lines;
}

base::core::Error StepUpdateConfig::Init(const base::core::ContextPtr&, Env&) {
  original_.clear();
  return {};
}

base::core::Error StepUpdateConfig::Execute(const base::core::ContextPtr& ctx, Env& env,
                                            base::concurrency::WarningTracker&) {
  // Undo acts on whatever original_ holds, so values from a former call have to go before the
  // first return below.
  original_.clear();
  env.Io->Println("Updating node configuration:").Ignore();
  // Every variable to be set is read first, so that the undo puts back what
  // the operator had, not a guess.
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  // `to_set` holds the wanted values, `read` the values to put back, and `noted_here` the names
  // whose journal entry this call made. The last is kept apart because an entry of an earlier step
  // must survive when this step's own change fails.
  std::vector<std::pair<std::string, std::string>> to_set;
  std::vector<std::pair<std::string, std::string>> read;
  std::vector<std::string> noted_here;
  for (const auto& [name, value] : Wanted()) {
    if (value.empty()) continue;
    auto current = model::queries::GetVariableAsString(ctx, *master, name);
    if (!current.ok()) {
      base::core::Error err = base::core::Wrapf(current.error(), "Could not get the value for variable {}", name);
      // Without a former value there would be nothing to put back, so with IgnoreFailure the
      // variable is passed over and left as it is, not set blindly.
      if (!IgnoreFailure) return err;
      env.Io->Fail(err.Message()).Ignore();
      continue;
    }
    // Written down before it changes; a value an earlier step of this run
    // wrote down is the one to put back.
    const bool noted_before = !Recorded(kVariableEntry, name, "").empty();
    if (base::core::Error err = Note(VariableEntry(name, *current, value, master->DravikID))) return err;
    if (!noted_before) noted_here.push_back(name);
    to_set.emplace_back(name, value);
    // The journal's value wins over the one just read. Say an earlier step noted auto_attach as ON
    // and turned it OFF: `current` is OFF here, but Recorded gives the ON of that entry, and Undo
    // restores ON. With no entry to be found, the value just read is used.
    read.emplace_back(name, Recorded(kVariableEntry, name, *current));
  }
  std::vector<std::string> set;
  // The error is held back until the loop below has sorted the outcome. A call that failed at the
  // third variable has still changed the first two, and after an interrupt Undo is called on this
  // step and must know them.
  base::core::Error err = SetGlobalDravikVars(ctx, env, to_set, IgnoreFailure, &set);
  for (const auto& [name, value] : read) {
    if (std::find(set.begin(), set.end(), name) != set.end()) {
      original_.emplace_back(name, value);
    } else if (!err && std::find(noted_here.begin(), noted_here.end(), name) != noted_here.end()) {
      // Its change failed and was passed over: nothing to put back. (After
      // an error or an interrupt a change under way may have been made.)
      Forget(kVariableEntry, name);
    }
  }
  if (err) return err;
  env.Io->Println("").Ignore();
  return {};
}

base::core::Error StepUpdateConfig::Undo(const base::core::ContextPtr& ctx, Env& env) {
  if (original_.empty()) return {};
  std::vector<std::string> set;
  // Failures count here whatever IgnoreFailure says, so the first variable that cannot be put back
  // ends the call. With three to restore and the second failing, the first loses its journal entry
  // while the other two keep theirs, which leaves them to the journal's restorers.
  base::core::Error err = SetGlobalDravikVars(ctx, env, original_, false, &set);
  for (const std::string& name : set) Forget(kVariableEntry, name);
  return err;
}

// ---------------------------------------------------------------- version stamp

base::core::Error StepWriteTraskelVersion::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                   base::concurrency::WarningTracker&) {
  for (const auto& host : env.State->Read()) {
    auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::GroupDravik);
    if (!client.ok()) return client.error();
    auto nodes = env.Snapshot->ListNodesOnHost(ctx, host);
    if (!nodes.ok()) return nodes.error();
    std::vector<std::string> ids;
    // All nodes of a host go into one call over one client. The first failure ends the step, and
    // the hosts after it are not touched.
    for (const auto& n : *nodes) ids.push_back(n.DravikID);
    if (base::core::Error err = start_stop::WriteTraskelVersionToCnf(ctx, **client, ids, env.Version)) return err;
  }
  return {};
}

base::core::Error StepWriteTraskelVersion::Undo(const base::core::ContextPtr& ctx, Env& env) {
  std::vector<std::string> failed;
  for (const auto& host : env.State->Read()) {
    auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::GroupDravik);
    if (!client.ok()) return client.error();
    auto nodes = env.Snapshot->ListNodesOnHost(ctx, host);
    if (!nodes.ok()) return nodes.error();
    std::vector<std::string> ids;
    for (const auto& n : *nodes) ids.push_back(n.DravikID);
    // A failed write does not end the loop: the other hosts still get their turn, and one message
    // at the end names the nodes that need work by hand. As the call covers a whole host, its
    // failure lists each node ID on that host.
    if (start_stop::WriteTraskelVersionToCnf(ctx, **client, ids, "")) {
      failed.insert(failed.end(), ids.begin(), ids.end());
    }
  }
  if (failed.empty()) return {};
  return base::core::Errorf(
      "failed to reset traskel_version variable on the following nodes: {}. Please reset the variable manually "
      "using `plenk-admin update-config`",
      base::text::ListElements(failed));
}

// ---------------------------------------------------------------- systemd client

base::core::Error StepEscalatePrivilegesSystemd::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                         base::concurrency::WarningTracker&) {
  auto hosts = env.State->Read();
  if (hosts.empty()) {
    env.Io->Println("There are no hosts to escalate privileges on").Ignore();
    return {};
  }
  for (const auto& host : hosts) {
    if (base::core::Error err = env.ConnectionManager->Connect(ctx, host)) return err;
    auto conn = env.ConnectionManager->Connection(host);
    if (!conn.ok()) return conn.error();
    // A host with no tar install directory is looked up in /usr/bin.
    std::string dir = host->TarInstallDir().empty() ? "/usr/bin" : host->TarInstallDir();
    auto exists = (*conn)->Fs()->Exists(ctx, dir + "/plenk-systemd-client");
    // A lookup that fails counts like a client that is not there: the host is skipped and no root
    // is asked for. A failed connection, by contrast, ends the step.
    if (!exists.ok() || !*exists) continue;
    if (base::core::Error err = fleet::connection_manager::RaiseToPrivilege(
            ctx, *env.ConnectionManager, *env.Io, host, {privilege::Root, host::privilege_reason::kExecuteSystemctl})) {
      return err;
    }
  }
  return {};
}

// ---------------------------------------------------------------- variable upgrade

base::core::Error StepUpgradeVariables::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                base::concurrency::WarningTracker& warnings) {
  // Takes a failure out of the run's way: it prints, adds a warning and returns an empty error, so
  // the step counts as executed and the following ones go ahead. The warning still makes
  // UpgradeSteps::Run finish with its message that some operations did not complete.
  auto fail = [&](const base::core::Error& err) {
    env.Io->Println(fmt::format("Could not upgrade variables: {}", err.Message())).Ignore();
    env.Io->Println("Run UPGRADE VARIABLES manually on the master aggregator.").Ignore();
    warnings.AddWarnings(
        "UPGRADE VARIABLES failed, it needs to be manually run on the Master Aggregator. The error was: " +
            err.Message(),
        {});
    return base::core::Error();
  };
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return fail(master.error());
  auto done = model::queries::GetVariableAsString(ctx, *master, "upgraded_variables");
  if (!done.ok()) return fail(done.error());
  // ON is taken as already done, so a repeated run does not send the statement again.
  if (*done == "ON") return {};
  if (base::core::Error err = model::queries::UpgradeVariables(ctx, *master)) return fail(err);
  return {};
}

}  // namespace traskel::ops::upgrade
