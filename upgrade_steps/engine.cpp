/*
 * Runs a plan of steps, decides what its outcome means for the caller and cleans up afterwards.
 * UpgradeSteps::Run takes the pre-check, main and final lists in turn and, when the main list
 * fails, may hand over to the recovery plan, a complete UpgradeSteps of its own. Each Steps list
 * records in last_executed_ how far it got; Run sets this mark and Undo walks back from it.
 * Problems that do not stop a step gather in a WarningTracker, which is rendered at the end.
 */
#include "upgrade_steps/engine.h"

#include <fmt/format.h>

#include "io/api.h"
#include "traskel/config/env/env.h"
#include "util/action_with_plan.h"
#include "util/core/textcompat.h"

namespace upgrade_steps {
namespace {

constexpr const char* kNotStarted = "the upgrade cannot be started. No operations performed.";
constexpr const char* kFailed = "upgrade failed. The cluster might be in an unhealthy state. The last error was";

void AddPlanItems(const Steps& list, outline::Tree& tree) {
  for (const StepPtr& step : list.steps()) {
    auto description = step->Description();
    // An empty list is treated like none, so that no title ends in a colon with nothing below it.
    if (description && !description->empty()) {
      tree.Add(step->Name() + ":");
      outline::Tree nested;
      for (auto& item : *description) nested.Add(item);
      tree.Add(nested);
    } else {
      tree.Add(step->Name());
    }
  }
}

}  // namespace

void Steps::Append(std::vector<StepPtr> steps) {
  steps_.insert(steps_.end(), steps.begin(), steps.end());
}

void Steps::Prepend(std::vector<StepPtr> steps) {
  // The old steps are added behind the new ones and the joined list takes over. last_executed_ is
  // not shifted, so call this before Run; between Run and Undo the mark would point at other
  // steps.
  steps.insert(steps.end(), steps_.begin(), steps_.end());
  steps_ = std::move(steps);
}

void Steps::Clear() {
  steps_.clear();
  // A mark left over from an earlier run would make Undo index into the emptied vector.
  last_executed_ = -1;
}

util::Error Steps::Init(const util::ContextPtr& ctx, Env& env) {
  last_executed_ = -1;
  for (const StepPtr& step : steps_) {
    if (util::Error err = step->Init(ctx, env)) return err;
  }
  return {};
}

util::Error Steps::Run(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) {
  last_executed_ = -1;
  for (size_t i = 0; i < steps_.size(); ++i) {
    if (util::Error err = steps_[i]->Execute(ctx, env, warnings)) return err;
    // Moves only after success: when the step at index 2 fails, the mark stays at 1 and Undo
    // handles 1 and 0. The failing step has to tidy up after itself.
    last_executed_ = static_cast<int>(i);
  }
  return {};
}

void Steps::Undo(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) {
  for (int i = last_executed_; i >= 0; --i) {
    const StepPtr& step = steps_[static_cast<size_t>(i)];
    // A failure is noted and the loop goes on, so that one failed clean-up does not keep earlier
    // steps from theirs. The mark is not lowered; a second call would undo the same steps again.
    if (util::Error err = step->Undo(ctx, env)) {
      warnings.AddWarnings(
          util::Wrap(err, "while undoing operation " + util::Quote(step->Name())).Message(), {});
    }
  }
}

util::Error UpgradeSteps::Init(const util::ContextPtr& ctx, Env& env) {
  for (Steps* list : {&preliminarySteps, &mainSteps, &finalSteps}) {
    if (util::Error err = list->Init(ctx, env)) return err;
  }
  // Prepared up front, although it is used only if the main list fails.
  if (recoverySteps) return recoverySteps->Init(ctx, env);
  return {};
}

std::string UpgradeSteps::DryRunMessage() const {
  // The recovery plan is not listed here; Run presents it separately when it is needed.
  outline::Tree tree;
  AddPlanItems(preliminarySteps, tree);
  AddPlanItems(mainSteps, tree);
  AddPlanItems(finalSteps, tree);
  std::string title;
  // Tested first, so a plan without a version change gets the restart title whatever `online`
  // says.
  if (!compareVersions.NeedsUpgrade) {
    title = "Traskel is about to perform a rolling restart, composed of the following actions:";
  } else if (online) {
    title = fmt::format(
        "Traskel is about to perform an online upgrade, from Quarnel DB {} to Quarnel DB {}. Online "
        "upgrade will ask for user confirmation before restarting nodes to allow proper "
        "reconfiguration of the running applications, but cannot be safely aborted. The following "
        "actions will be executed:",
        compareVersions.CurrentVersion.String(), compareVersions.NewVersion.String());
  } else {
    title = fmt::format(
        "Traskel is about to perform an offline upgrade, from Quarnel DB {} to Quarnel DB {}, "
        "composed of the following actions:",
        compareVersions.CurrentVersion.String(), compareVersions.NewVersion.String());
  }
  return util::DryRunMessage(title, tree);
}

std::string UpgradeSteps::DryRunMessagePreChecks() const {
  outline::Tree tree;
  AddPlanItems(preliminarySteps, tree);
  return util::DryRunMessage("Traskel is about to perform following checks:", tree);
}

util::Error UpgradeSteps::RunPreChecksAndRenderErrors(const util::ContextPtr& ctx, Env& env,
                                                      const std::string& errMsg) {
  util::WarningTracker problems;
  util::Error err = preliminarySteps.Run(ctx, env, problems);
  // A step that ends the list with an error has normally reported it; one
  // that did not must not let the checks pass.
  if (err && !problems.HasWarnings()) problems.AddWarnings(err.Message(), {});
  // Stricter than the later lists: here a warning alone is enough to fail the checks and keep the
  // main list from starting.
  if (!problems.HasWarnings()) {
    env.Io->Succeed("All checks passed successfully").Ignore();
    return {};
  }
  env.Io->Fail("Some of the checks failed").Ignore();
  return util::MakeError(problems.Render(errMsg));
}

util::Error UpgradeSteps::RunPreChecks(const util::ContextPtr& ctx, Env& env) {
  util::Error err = RunPreChecksAndRenderErrors(ctx, env, "following errors occurred during checks:");
  // Needed after success and failure alike, since Run, which would otherwise do it, is not
  // involved.
  Undo(ctx, env);
  return err;
}

// Every branch sets `result` instead of returning, so that the Undo at the end is reached in each
// case.
util::Error UpgradeSteps::Run(const util::ContextPtr& ctx, Env& env) {
  util::WarningTracker warnings;
  util::Error result;
  if (util::Error err = RunPreChecksAndRenderErrors(ctx, env, kNotStarted)) {
    result = err;
  } else if (util::Error err = mainSteps.Run(ctx, env, warnings)) {
    const UpgradeError* upgrade_error = err.As<UpgradeError>();
    // An error that is not an UpgradeError counts as retryable. Only an explicit refusal to retry
    // skips the recovery plan and is worded as an upgrade that did not start.
    if (upgrade_error && !upgrade_error->IsRetryable()) {
      std::string context = std::string(kNotStarted) + " The last error was";
      if (!upgrade_error->Aftermath().empty()) {
        // The aftermath is placed between two sentences, so it should be a full sentence with its
        // own full stop.
        context = "the upgrade cannot be started. " + upgrade_error->Aftermath() + " The last error was";
      }
      result = util::Wrap(err, context);
    } else {
      result = util::Wrap(err, kFailed);
      env.Io->Println(result.Message()).Ignore();
      if (recoverySteps) {
        env.Io->Println("Online upgrade failed, but we will try to proceed with an offline upgrade").Ignore();
        // The offline plan differs from the one confirmed before, so it is shown and confirmed
        // anew. Its Run also undoes its own steps, before the Undo below reverts those of the
        // failed plan.
        if (util::Error refused = env.Io->CommitChanges(recoverySteps->DryRunMessage())) {
          result = util::Wrap(refused, "upgrade aborted. Cluster is probably in an unhealthy state");
        } else if (util::Error failed = recoverySteps->Run(ctx, env)) {
          result = util::Wrap(failed, "could not perform offline upgrade");
        } else {
          env.Io->Println("After failed online upgrade, the offline upgrade was successful").Ignore();
          // A successful recovery counts as success: the online failure is dropped, as are the
          // warnings gathered by the main list.
          result = {};
        }
      }
    }
  } else if (util::Error err = finalSteps.Run(ctx, env, warnings)) {
    // No recovery from here: a failure in the final list ends the run whatever its retry flag
    // says.
    result = util::Wrap(err, kFailed);
    env.Io->Println(result.Message()).Ignore();
  } else if (!warnings.HasWarnings()) {
    env.Io->Succeed("Cluster is online and all databases are recovered").Ignore();
  } else {
    // All steps were executed, yet the caller still gets an error, which carries the warnings.
    result = util::MakeError(
        warnings.Render("upgrade succeeded, but some operations did not complete successfully"));
  }
  Undo(ctx, env);
  return result;
}

void UpgradeSteps::Undo(const util::ContextPtr& ctx, Env& env) {
  util::WarningTracker problems;
  // Lists go in the reverse of their run order, as do the steps within each. A list whose mark is
  // -1 contributes nothing. Failures are printed and do not change the result of the run.
  finalSteps.Undo(ctx, env, problems);
  mainSteps.Undo(ctx, env, problems);
  preliminarySteps.Undo(ctx, env, problems);
  if (problems.HasWarnings()) {
    env.Io->Println(problems.Render("errors occurred while reverting some upgrade steps:")).Ignore();
  }
}

}  // namespace upgrade_steps
