/*
 * Runs the checks, the main steps and the final steps in turn, then undoes what was meant to be
 * temporary, after a success as well as after a failure. Steps::Run records how far each list came
 * and Steps::Undo walks back from there; what a step left half-way is restored from the undo
 * journal, which the lists share with the offline fallback. PrepareJournal therefore has to come
 * before the first step. UpgradeSteps::Run tells interrupts, another run's hold, an unwritten
 * journal and a refused start from other failures, and only those others in the main steps can
 * start the fallback.
 */
#include "ops/upgrade/engine.h"

#include <fmt/format.h>

#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/io/exit.h"
#include "base/proc/signals.h"
#include "model/env/env.h"
#include "ops/upgrade/prechecks.h"
#include "ops/upgrade/undo_journal.h"

namespace traskel::ops::upgrade {
namespace {

constexpr const char* kRefusedForAnotherRun = "No operations performed";

// The run's own words: an upgrade's, or a rolling restart's (a plan without
// a version change) with "restart" for "upgrade".
std::string Worded(const CompareVersions& versions, const char* upgrade_text) {
  std::string text = upgrade_text;
  if (versions.NeedsUpgrade) return text;
  // Both words have seven letters, so the text keeps its length, and the search can go on from the
  // replaced spot because "restart" does not contain "upgrade". The match is case-sensitive: a
  // capitalised "Upgrade" would stay.
  for (size_t at = text.find("upgrade"); at != std::string::npos; at = text.find("upgrade", at)) {
    text.replace(at, 7, "restart");
  }
  return text;
}
// After the undo of a run whose journal could not be written.
constexpr const char* kJournalUndone =
    "the run stopped before its next change, as its undo journal could not be written (no change is made "
    "without it); what it had changed is undone. The last error was";
// Run chooses between this text and the one above by whether the journal still has entries after
// the undo.
constexpr const char* kJournalLeft =
    "the run stopped before its next change, as its undo journal could not be written (no change is made "
    "without it); its undo did not finish. The last error was";

void AddPlanItems(const Steps& list, base::text::outline::Tree& tree) {
  for (const StepPtr& step : list.steps()) {
    auto description = step->Description();
    // A missing description and an empty one look the same in the plan, a bare name; otherwise the
    // items go one level below it.
    if (description && !description->empty()) {
      tree.Add(step->Name() + ":");
      base::text::outline::Tree nested;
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

// The indexes point into the list and must be reset with it: a stale began_ of 3 over an empty
// list would make begun() read past its end.
void Steps::Clear() {
  steps_.clear();
  last_executed_ = -1;
  interrupted_ = -1;
  began_ = -1;
}

base::core::Error Steps::Init(const base::core::ContextPtr& ctx, Env& env) {
  last_executed_ = -1;
  for (const StepPtr& step : steps_) {
    if (base::core::Error err = step->Init(ctx, env)) return err;
  }
  return {};
}

// Stops at the first error and leaves behind the indexes that the undo starts from. With a failure
// at index 3, last_executed_ is 2, began_ is 3 and interrupted_ stays -1; if the error was an
// interrupt, interrupted_ is 3 as well.
base::core::Error Steps::Run(const base::core::ContextPtr& ctx, Env& env, base::concurrency::WarningTracker& warnings) {
  last_executed_ = -1;
  interrupted_ = -1;
  began_ = -1;
  for (size_t i = 0; i < steps_.size(); ++i) {
    // Set before Execute, so that begun() also counts a step that fails half-way.
    began_ = static_cast<int>(i);
    if (base::core::Error err = steps_[i]->Execute(ctx, env, warnings)) {
      if (base::io::EndsAsInterrupted(err)) interrupted_ = static_cast<int>(i);
      return err;
    }
    last_executed_ = static_cast<int>(i);
  }
  return {};
}

// With no journal attached this reports success and records nothing. Otherwise a step must make
// its change after this has succeeded, and hand any error on, as its type decides how
// UpgradeSteps::Run ends.
base::core::Error NoteIn(model::journal::Journal* journal, const model::journal::Entry& entry) {
  if (!journal) return {};
  base::core::Error err = journal->Record(entry);
  if (!err) return {};
  // Refused before this run's first change: nothing to fall back from.
  if (err.Is(model::journal::ErrAnotherRunHolds)) return base::core::Make<UpgradeError>(err, false);
  // A type of its own lets UpgradeSteps::Run stop without the offline fallback, which would need
  // the same journal.
  return base::core::Make<JournalNotWritten>(err);
}

base::core::Error Step::Note(const model::journal::Entry& entry) const { return NoteIn(journal_.get(), entry); }

// To be called once the change is undone or known not to have been made: RestoreLeft works from
// the journal, so an entry dropped too early is a change it no longer knows of.
void Step::Forget(const std::string& kind, const std::string& subject) const {
  if (journal_) journal_->Done(kind, subject).Ignore();
}

// The fallback stands for no journal as well as for no such entry, and the first entry that
// matches both kind and subject decides.
std::string Step::Recorded(const std::string& kind, const std::string& subject, const std::string& fallback) const {
  if (!journal_) return fallback;
  for (const model::journal::Entry& e : journal_->Entries()) {
    if (e.Kind == kind && e.Subject == subject) return e.Original;
  }
  return fallback;
}

// began_ is an index, so the end of the range is one further: -1, nothing started, gives an empty
// list, and 3 gives the first four steps.
std::vector<StepPtr> Steps::begun() const {
  return std::vector<StepPtr>(steps_.begin(), steps_.begin() + (began_ + 1));
}

// Reaches the steps that are in the list now. A step appended later gets no journal from this
// call, and without one its Note succeeds but records nothing.
void Steps::SetJournal(const model::journal::JournalPtr& journal) {
  for (const StepPtr& step : steps_) step->SetJournal(journal);
}

// Walks backwards from the last step that ran, and returns the quoted names of those it did not
// get to. An interrupted step is included, as its change may have been made; one that failed
// otherwise is not, and what it wrote down is left to RestoreLeft. Interrupted at index 3 the walk
// starts at 3, after another failure there it starts at 2.
std::vector<std::string> Steps::Undo(const base::core::ContextPtr& ctx, Env& env,
                                     base::concurrency::WarningTracker& warnings, bool say) {
  for (int i = std::max(last_executed_, interrupted_); i >= 0; --i) {
    if (ctx->Done()) {
      std::vector<std::string> left;
      // Uses up the outer loop's index, so the list holds this step and those before it, in undo
      // order.
      for (; i >= 0; --i) left.push_back(base::core::Quote(steps_[static_cast<size_t>(i)]->Name()));
      return left;
    }
    const StepPtr& step = steps_[static_cast<size_t>(i)];
    if (say) env.Io->Println("Undoing " + base::core::Quote(step->Name())).Ignore();
    // Derived from the undo's context: the step is cut short by its own limit or by the end of the
    // whole undo, whichever comes first.
    auto [step_ctx, cancel] = base::core::WithTimeout(ctx, kUndoStepLimit);
    base::core::Error err = step->Undo(step_ctx, env);
    cancel();
    // A failed undo is only a warning, because the changes of earlier steps have to be taken back
    // all the same.
    if (err) {
      warnings.AddWarnings(
          base::core::Wrap(err, "while undoing operation " + base::core::Quote(step->Name())).Message(), {});
    }
  }
  return {};
}

base::core::Error UpgradeSteps::Init(const base::core::ContextPtr& ctx, Env& env) {
  for (Steps* list : {&preliminarySteps, &mainSteps, &finalSteps}) {
    if (base::core::Error err = list->Init(ctx, env)) return err;
  }
  // Calls itself for the fallback, so that its steps are ready if Run has to switch to them.
  if (recoverySteps) return recoverySteps->Init(ctx, env);
  return {};
}

// NeedsUpgrade is asked first, so `online` makes no difference to the title of a restart. The
// fallback's steps are not listed; Run shows them as a plan of their own when it needs them.
std::string UpgradeSteps::DryRunMessage() const {
  base::text::outline::Tree tree;
  AddPlanItems(preliminarySteps, tree);
  AddPlanItems(mainSteps, tree);
  AddPlanItems(finalSteps, tree);
  std::string title;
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
  return base::io::DryRunMessage(title, tree);
}

std::string UpgradeSteps::DryRunMessagePreChecks() const {
  base::text::outline::Tree tree;
  AddPlanItems(preliminarySteps, tree);
  return base::io::DryRunMessage("Traskel is about to perform following checks:", tree);
}

// Judges by the collected warnings as well as by the returned error: a list that ran to its end
// but left one warning has failed the checks.
base::core::Error UpgradeSteps::RunPreChecksAndRenderErrors(const base::core::ContextPtr& ctx, Env& env,
                                                            const std::string& errMsg) {
  base::concurrency::WarningTracker problems;
  base::core::Error err;
  {
    // Lives for this block, so it is gone again before the outcome is judged.
    PreCheckRun checks;
    err = preliminarySteps.Run(ctx, env, problems);
  }
  // An interrupt is no failed check.
  if (base::io::EndsAsInterrupted(err)) return err ? err : base::core::ErrInterrupted;
  // A step that ends the list with an error has normally reported it; one
  // that did not must not let the checks pass.
  if (err && !problems.HasWarnings()) problems.AddWarnings(err.Message(), {});
  if (!problems.HasWarnings()) {
    env.Io->Succeed("All checks passed successfully").Ignore();
    return {};
  }
  env.Io->Fail("Some of the checks failed").Ignore();
  return base::core::MakeError(problems.Render(errMsg));
}

void UpgradeSteps::PrepareJournal(Env& env) {
  // The journal and the restorers are filled in where they are not set yet. The fallback is handed
  // this run's journal below, so when its own Run comes through here it does not open a second
  // one.
  if (!undo_journal) undo_journal = model::journal::Journal::Open(*env.Fs, "", "upgrade", "");
  if (restorers.empty()) restorers = Restorers(env);
  for (Steps* list : {&preliminarySteps, &mainSteps, &finalSteps}) list->SetJournal(undo_journal);
  if (recoverySteps) {
    recoverySteps->undo_journal = undo_journal;
    recoverySteps->restorers = restorers;
  }
}

base::core::Error UpgradeSteps::RunPreChecks(const base::core::ContextPtr& ctx, Env& env) {
  base::proc::UndoContext undo;
  PrepareJournal(env);
  base::core::Error err = RunPreChecksAndRenderErrors(ctx, env, "following errors occurred during checks:");
  // The checks may have changed something as well, so they are undone whatever their outcome. The
  // main and final lists are not run here and add nothing while their indexes stand at -1.
  Undo(undo.Begin(kUndoLimit), env, base::io::EndsAsInterrupted(err));
  return err;
}

base::core::Error UpgradeSteps::Run(const base::core::ContextPtr& ctx, Env& env) {
  // From the start, so that an interrupt during the undo is heard.
  base::proc::UndoContext undo;
  PrepareJournal(env);
  base::concurrency::WarningTracker warnings;
  base::core::Error result;
  bool completed = false;  // every step ran, with warnings
  base::core::Error unjournalled;  // the journal could not be written
  const std::string not_started = Worded(compareVersions, "the upgrade cannot be started. No operations performed.");
  const std::string failed =
      Worded(compareVersions, "upgrade failed. The cluster might be in an unhealthy state. The last error was");
  // A failure after the run began to change the cluster: once its undo is
  // done, what it left (or that it left nothing) is said.
  bool failed_changing = false;
  if (base::core::Error err = RunPreChecksAndRenderErrors(ctx, env, not_started)) {
    result = err;
  } else if (base::core::Error err = undo_journal->RefuseWhileAnotherRunHolds()) {
    // Another run began its changes while this one checked the cluster. The
    // refusal names that run; this one may be a restart as well as an
    // upgrade.
    result = base::core::Wrap(err, kRefusedForAnotherRun);
  } else if (base::core::Error err = mainSteps.Run(ctx, env, warnings)) {
    // The order of the tests below matters. NoteIn wraps another run's hold in an UpgradeError
    // that is not retryable, so without the earlier test it would get the words for a refused
    // start; an interrupt or an unwritten journal, tested later, could end up starting the
    // fallback.
    const UpgradeError* upgrade_error = err.As<UpgradeError>();
    if (base::io::EndsAsInterrupted(err)) {
      // Stopped by the operator: no failure, and no fallback.
      result = err;
    } else if (err.Is(model::journal::ErrAnotherRunHolds)) {
      result = base::core::Wrap(err, kRefusedForAnotherRun);
    } else if (err.As<JournalNotWritten>()) {
      // Kept apart from `result`, since its final words depend on whether the undo empties the
      // journal.
      unjournalled = err;
      result = err;
    } else if (upgrade_error && !upgrade_error->IsRetryable()) {
      // An error that is not retryable means a refused start. A step that did leave something
      // behind says so in Aftermath, which then takes the place of "No operations performed".
      std::string context = not_started + " The last error was";
      if (!upgrade_error->Aftermath().empty()) {
        context = Worded(compareVersions, "the upgrade cannot be started. ") + upgrade_error->Aftermath() +
                  " The last error was";
      }
      result = base::core::Wrap(err, context);
    } else {
      result = base::core::Wrap(err, failed);
      failed_changing = true;
      env.Io->Println(result.Message()).Ignore();
      if (recoverySteps) {
        env.Io
            ->Println(
                Worded(compareVersions, "Online upgrade failed, but we will try to proceed with an offline upgrade"))
            .Ignore();
        // Keeps the nested Run from announcing that the undo is done while this run's own undo is
        // still to come.
        recoverySteps->fallback_ = true;
        // The operator has to agree to the new plan. A refusal becomes the result, and the undo
        // further down still runs.
        if (base::core::Error refused = env.Io->CommitChanges(recoverySteps->DryRunMessage())) {
          result = base::core::Wrap(
              refused, Worded(compareVersions, "upgrade aborted. Cluster is probably in an unhealthy state"));
        } else if (base::core::Error offline = recoverySteps->Run(ctx, env)) {
          result = base::core::Wrap(offline, Worded(compareVersions, "could not perform offline upgrade"));
          // An interrupted fallback is the operator's stop and not a failure, so the closing
          // message for failures does not apply.
          failed_changing = !base::io::EndsAsInterrupted(offline);
        } else {
          env.Io->Println(Worded(compareVersions, "After failed online upgrade, the offline upgrade was successful"))
              .Ignore();
          // The fallback reached the goal, so the online failure is dropped. The steps of this run
          // still go through the undo below, after the fallback's own.
          result = {};
          failed_changing = false;
        }
      }
    }
  } else if (base::core::Error err = finalSteps.Run(ctx, env, warnings)) {
    if (base::io::EndsAsInterrupted(err)) {
      result = err;
    } else if (err.As<JournalNotWritten>()) {
      unjournalled = err;
      result = err;
    } else {
      // A failure this late starts no fallback, as the main steps are already through.
      result = base::core::Wrap(err, failed);
      failed_changing = true;
      env.Io->Println(result.Message()).Ignore();
    }
  } else if (!warnings.HasWarnings()) {
    env.Io->Succeed("Cluster is online and all databases are recovered").Ignore();
  } else {
    // Warnings make even a finished run return an error; this flag keeps it from being treated
    // below as one that broke off.
    completed = true;
    result = base::core::MakeError(warnings.Render(
        Worded(compareVersions, "upgrade succeeded, but some operations did not complete successfully")));
  }
  const bool interrupted = base::io::EndsAsInterrupted(result);
  // The run's context may have ended with the interrupt; the undo has one
  // of its own, which the next interrupt ends.
  base::core::ContextPtr undo_ctx = undo.Begin(kUndoLimit);
  if (interrupted) env.Io->Println("Interrupted: undoing the changes made so far").Ignore();
  // Needed after a success too: this is where the upgrade lock is lifted and the changed variables
  // get their former values.
  Undo(undo_ctx, env, interrupted);
  // A run interrupted in its last steps, which only warn when cut short,
  // has completed them, but ends as interrupted: what it warned of and what
  // stays are said all the same, as the exit says only "interrupted".
  if (completed && interrupted) env.Io->Println(result.Message()).Ignore();
  // The offline fallback, when it ran, has said it for both.
  if (result && (!completed || interrupted) && !undo_ctx->Done() &&
      !(recoverySteps && recoverySteps->said_what_stays_)) {
    SayWhatStays(undo_ctx, env);
  }
  // Read after the undo, so it holds what neither the steps' Undo nor RestoreLeft has settled. The
  // endings below depend on whether it is empty.
  std::vector<model::journal::Entry> left = undo_journal->Entries();
  if (unjournalled && !interrupted)
    result = base::core::Wrap(unjournalled, left.empty() ? kJournalUndone : kJournalLeft);
  if (interrupted) {
    // With nothing left this is a plain interrupt, and `result` may hold no error at all, hence
    // the stand-by. With entries left, the error itself carries the list and the commands.
    if (left.empty()) return result ? result : base::core::ErrInterrupted;
    std::string note = undo.Abandoned() ? "Interrupted again: the undo was abandoned." : "Interrupted: the undo did not finish.";
    note += " What is left, and the commands that undo it:\n" + model::journal::DescribeLeft(left);
    if (!undo_journal->Path().empty()) {
      note += "\nThe next run of this command offers to undo it (" + undo_journal->Path() + ").";
    }
    return base::core::Make<base::core::InterruptedLeaving>(note);
  }
  if (!left.empty()) {
    // Only a warning: `result` is returned as it is, so a run that succeeded can end with this
    // notice too.
    env.Io
        ->Warn("The undo did not finish. What is left, and the commands that undo it:\n" +
               model::journal::DescribeLeft(left))
        .Ignore();
  } else if (failed_changing && !fallback_ && !undo_ctx->Done()) {
    // The failure's words say what might be; this is what the undo made
    // sure of.
    env.Io
        ->Println(Worded(compareVersions,
                         "The undo is done: no node that this upgrade stopped is left stopped, no leaf that it "
                         "detached is left detached, and the settings it changed are back."))
        .Ignore();
  }
  return result;
}

// Asks the steps that were begun, a failed one included, what they leave behind. It belongs after
// the undo; earlier it could name things that are about to be put back.
void UpgradeSteps::SayWhatStays(const base::core::ContextPtr& ctx, Env& env) {
  std::string note;
  for (const Steps* list : {&mainSteps, &finalSteps}) {
    for (const StepPtr& step : list->begun()) {
      std::string left = step->LeftAfterRun(ctx, env);
      if (!left.empty()) note += (note.empty() ? "" : "\n") + left;
    }
  }
  if (note.empty()) return;
  env.Io->Warn(note).Ignore();
  // Set once something has been printed. If the fallback had nothing to say, the outer run still
  // asks its own steps.
  said_what_stays_ = true;
}

void UpgradeSteps::Undo(const base::core::ContextPtr& ctx, Env& env, bool say) {
  base::concurrency::WarningTracker problems;
  std::vector<std::string> not_undone;
  // Lists go last to first and each is walked backwards, so changes are taken back in the reverse
  // of the order they were made. Once the context has ended, each further list returns its
  // remaining names at once. RestoreLeft follows the loop so that a step's own Undo gets the first
  // go at its entries.
  for (Steps* list : {&finalSteps, &mainSteps, &preliminarySteps}) {
    std::vector<std::string> left = list->Undo(ctx, env, problems, say);
    not_undone.insert(not_undone.end(), left.begin(), left.end());
  }
  // Steps whose undo writes nothing down would otherwise go unsaid.
  problems.AddStringsGroup("the undo ran out of time; these operations were not undone", not_undone);
  // What a step changed before it stopped half-way.
  if (undo_journal && !ctx->Done()) model::journal::RestoreLeft(ctx, *env.Io, *undo_journal, restorers);
  // Problems are printed here and not returned; Run learns what is left from the journal.
  if (problems.HasWarnings()) {
    env.Io->Println(problems.Render("errors occurred while reverting some upgrade steps:")).Ignore();
  }
}

}  // namespace traskel::ops::upgrade
