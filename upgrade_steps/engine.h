// The step engine of an upgrade or a rolling restart: every piece of work is
// a Step; a plan (UpgradeSteps) runs its pre-check, main and final lists in
// order, collects warnings, falls back from a failed online run to an
// offline one, and undoes the executed steps in reverse order after every
// run. Undo is the clean-up after a success as well as the rollback after a
// failure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "upgrade_steps/records.h"
#include "util/core/context.h"
#include "util/core/error.h"
#include "util/outline/outline.h"
#include "util/warning_tracker.h"

namespace upgrade_steps {

class Step {
 public:
  virtual ~Step() = default;
  // Detail lines shown under the step's title in the plan; none for a step
  // without detail.
  virtual std::optional<std::vector<outline::Item>> Description() const { return std::nullopt; }
  // Problems that must not stop the run go to `warnings`.
  virtual util::Error Execute(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings) = 0;
  // Run when the plan is built; may run more than once.
  virtual util::Error Init(const util::ContextPtr& ctx, Env& env) { return {}; }
  virtual std::string Name() const = 0;
  // The clean-up of a step whose Execute succeeded.
  virtual util::Error Undo(const util::ContextPtr& ctx, Env& env) { return {}; }
};
using StepPtr = std::shared_ptr<Step>;

// One ordered list of steps.
class Steps {
 public:
  void Append(std::vector<StepPtr> steps);
  void Prepend(std::vector<StepPtr> steps);
  void Clear();

  util::Error Init(const util::ContextPtr& ctx, Env& env);
  // Each step in order; the first error is returned (that step does not
  // count as executed).
  util::Error Run(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings);
  // The executed steps from the last one down; each failure becomes a group
  // title "while undoing operation "<name>": <cause>".
  void Undo(const util::ContextPtr& ctx, Env& env, util::WarningTracker& warnings);

  const std::vector<StepPtr>& steps() const { return steps_; }
  int lastExecutedStep() const { return last_executed_; }

 private:
  std::vector<StepPtr> steps_;
  int last_executed_ = -1;
};

// An error with a retry flag. A main-list failure that is not retryable left
// the running cluster unchanged; the run then does not fall back.
class UpgradeError : public util::ErrorInfo {
 public:
  // `aftermath` says what the failure left behind on the hosts; the run
  // says it in place of "No operations performed.".
  UpgradeError(util::Error err, bool retryable, std::string aftermath = "")
      : util::ErrorInfo(err), err_(std::move(err)), retryable_(retryable), aftermath_(std::move(aftermath)) {}
  std::string Message() const override { return err_.Message(); }
  bool IsRetryable() const { return retryable_; }
  const std::string& Aftermath() const { return aftermath_; }

 private:
  util::Error err_;
  bool retryable_;
  std::string aftermath_;
};

class UpgradeSteps {
 public:
  Steps preliminarySteps;
  Steps mainSteps;
  Steps finalSteps;
  std::shared_ptr<UpgradeSteps> recoverySteps;
  CompareVersions compareVersions;
  bool online = false;

  util::Error Init(const util::ContextPtr& ctx, Env& env);
  std::string DryRunMessage() const;
  std::string DryRunMessagePreChecks() const;
  util::Error Run(const util::ContextPtr& ctx, Env& env);
  util::Error RunPreChecks(const util::ContextPtr& ctx, Env& env);
  util::Error RunPreChecksAndRenderErrors(const util::ContextPtr& ctx, Env& env, const std::string& errMsg);
  void Undo(const util::ContextPtr& ctx, Env& env);
};

}  // namespace upgrade_steps
