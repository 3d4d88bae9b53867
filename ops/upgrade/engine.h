// The step engine of an upgrade or a rolling restart: every piece of work is
// a Step; a plan (UpgradeSteps) runs its pre-check, main and final lists in
// order, collects warnings, falls back from a failed online run to an
// offline one, and undoes the executed steps in reverse order after every
// run. Undo is the clean-up after a success as well as the rollback after a
// failure.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/warning_tracker.h"
#include "base/core/context.h"
#include "base/core/error.h"
#include "base/text/outline/outline.h"
#include "model/journal/journal.h"
#include "ops/upgrade/records.h"

namespace traskel::ops::upgrade {


class Step {
 public:
  virtual ~Step() = default;
  // Detail lines shown under the step's title in the plan; none for a step
  // without detail.
  virtual std::optional<std::vector<base::text::outline::Item>> Description() const { return std::nullopt; }
  // Problems that must not stop the run go to `warnings`.
  virtual base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                                    base::concurrency::WarningTracker& warnings) = 0;
  // Run when the plan is built; may run more than once.
  virtual base::core::Error Init(const base::core::ContextPtr& ctx, Env& env) { return {}; }
  virtual std::string Name() const = 0;
  // The clean-up of a step whose Execute succeeded.
  virtual base::core::Error Undo(const base::core::ContextPtr& ctx, Env& env) { return {}; }
  // After a run that did not succeed, once the undo is done: what this
  // step (done, failed or stopped half-way) leaves on purpose, and the
  // commands that go on from there; empty when nothing.
  virtual std::string LeftAfterRun(const base::core::ContextPtr& ctx, Env& env) { return ""; }

  // The run's undo journal, set by the plan before it runs.
  void SetJournal(model::journal::JournalPtr journal) { journal_ = std::move(journal); }

 protected:
  // Writes down a change before the step makes it (nothing without a
  // journal); a change that cannot be written down must not be made.
  base::core::Error Note(const model::journal::Entry& entry) const;
  // The change of (kind, subject) is put back.
  void Forget(const std::string& kind, const std::string& subject) const;
  // The value to put back that the journal holds for (kind, subject) (an
  // earlier step of the run wrote it down first), else `fallback`.
  std::string Recorded(const std::string& kind, const std::string& subject, const std::string& fallback) const;
  // The journal itself, for the work a step hands on; none without one.
  model::journal::Journal* Journaled() const { return journal_.get(); }

 private:
  model::journal::JournalPtr journal_;
};
using StepPtr = std::shared_ptr<Step>;

// One ordered list of steps.
class Steps {
 public:
  void Append(std::vector<StepPtr> steps);
  void Clear();

  base::core::Error Init(const base::core::ContextPtr& ctx, Env& env);
  // Each step in order; the first error is returned (that step does not
  // count as executed).
  base::core::Error Run(const base::core::ContextPtr& ctx, Env& env, base::concurrency::WarningTracker& warnings);
  // The executed steps from the last one down, each under its own deadline
  // (printed first when `say`); each failure becomes a group title "while
  // undoing operation "<name>": <cause>". Stops once `ctx` has ended and
  // returns the quoted names of the executed steps left not undone, the
  // last one first.
  std::vector<std::string> Undo(const base::core::ContextPtr& ctx, Env& env,
                                base::concurrency::WarningTracker& warnings, bool say = false);
  void SetJournal(const model::journal::JournalPtr& journal);

  const std::vector<StepPtr>& steps() const { return steps_; }
  int lastExecutedStep() const { return last_executed_; }
  // The steps of the last run that began (done, failed or stopped), in
  // order.
  std::vector<StepPtr> begun() const;

 private:
  std::vector<StepPtr> steps_;
  int last_executed_ = -1;
  // The step an interrupt stopped half-way: its undo runs too (each step's
  // undo puts back only what it changed).
  int interrupted_ = -1;
  int began_ = -1;
};

// An error with a retry flag. A main-list failure that is not retryable left
// the running cluster unchanged; the run then does not fall back.
class UpgradeError : public base::core::ErrorInfo {
 public:
  // `aftermath` says what the failure left behind on the hosts; the run
  // says it in place of "No operations performed.".
  UpgradeError(base::core::Error err, bool retryable, std::string aftermath = "")
      : base::core::ErrorInfo(err), err_(std::move(err)), retryable_(retryable), aftermath_(std::move(aftermath)) {}
  std::string Message() const override { return err_.Message(); }
  bool IsRetryable() const { return retryable_; }
  const std::string& Aftermath() const { return aftermath_; }

 private:
  base::core::Error err_;
  bool retryable_;
  std::string aftermath_;
};

// The run's undo journal could not be written (a full or read-only data
// directory): the change it was to hold is not made, nor any other, and the
// run falls back on nothing, since a fallback would change the cluster
// without a journal too; its undo puts back what the journal holds.
class JournalNotWritten : public base::core::ErrorInfo {
 public:
  explicit JournalNotWritten(base::core::Error err) : base::core::ErrorInfo(err), err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }

 private:
  base::core::Error err_;
};

// Writes `entry` into `journal` (nothing without one) before the change it
// holds: another process's run that holds a journal of the cluster is an
// UpgradeError that is not retryable (no change made yet), any other
// failure a JournalNotWritten.
base::core::Error NoteIn(model::journal::Journal* journal, const model::journal::Entry& entry);

class UpgradeSteps {
 public:
  Steps preliminarySteps;
  Steps mainSteps;
  Steps finalSteps;
  std::shared_ptr<UpgradeSteps> recoverySteps;
  CompareVersions compareVersions;
  bool online = false;
  // The run's undo journal and how its entries are put back (the run's own
  // undo leaves some only when a step stopped half-way); unset: a journal
  // in memory and the engine's own restorers.
  model::journal::JournalPtr undo_journal;
  std::map<std::string, model::journal::Restorer> restorers;

  base::core::Error Init(const base::core::ContextPtr& ctx, Env& env);
  std::string DryRunMessage() const;
  std::string DryRunMessagePreChecks() const;
  base::core::Error Run(const base::core::ContextPtr& ctx, Env& env);
  base::core::Error RunPreChecks(const base::core::ContextPtr& ctx, Env& env);
  base::core::Error RunPreChecksAndRenderErrors(const base::core::ContextPtr& ctx, Env& env, const std::string& errMsg);
  // After the run: the executed steps' undo, then whatever the journal
  // still holds. `say` prints each undo step.
  void Undo(const base::core::ContextPtr& ctx, Env& env, bool say = false);

 private:
  // What the begun steps of a run that did not succeed leave (their
  // LeftAfterRun), printed as a warning.
  void SayWhatStays(const base::core::ContextPtr& ctx, Env& env);
  bool said_what_stays_ = false;
  // The offline plan an online run fell back on: the online run says what
  // its undo left, for both.
  bool fallback_ = false;

  void PrepareJournal(Env& env);
};

// What the undo after a run may take in all, and each of its steps.
inline constexpr auto kUndoLimit = std::chrono::minutes(4);
inline constexpr auto kUndoStepLimit = std::chrono::seconds(90);

}  // namespace traskel::ops::upgrade
