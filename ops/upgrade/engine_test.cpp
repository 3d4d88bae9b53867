// The engine over recording steps: the order of execution and undo, what is
// printed and returned for each way a run can end, the offline fallback and
// the plan texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/core/interrupt.h"
#include "base/io/exit.h"
#include "base/io/io_testing.h"
#include "model/env/env.h"
#include "ops/upgrade/engine.h"

namespace traskel::ops::upgrade {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// One log for all steps of a fixture, whichever list or plan they sit in, so a single ElementsAre
// checks the order across the three lists and across a plan and its fallback.
struct Log {
  std::vector<std::string> calls;
};

// Records "exec <name>" and "undo <name>"; fails or warns as told.
class FakeStep : public Step {
 public:
  // Keeps a reference to the log, so the Fixture that owns it must outlive the step. The tests
  // declare the Fixture before the plan, which is therefore destroyed first.
  FakeStep(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  // Takes a ready Error, not a text, as the tests also pass typed errors (UpgradeError,
  // JournalNotWritten, ErrInterrupted) that the run answers differently. Like the other setters it
  // returns the step, so that calls can be chained.
  FakeStep& FailExecute(base::core::Error err) {
    exec_err_ = std::move(err);
    return *this;
  }
  // A failing undo is still logged as "undo <name>", so a test can tell it from an undo that was
  // never tried.
  FakeStep& FailUndo(std::string msg) {
    undo_err_ = base::core::MakeError(std::move(msg));
    return *this;
  }
  // The text becomes the one line of a group titled with the step's name: Warn("disk too small")
  // on p1 is rendered as "· p1" with "- disk too small" under it. It does not make the step fail.
  FakeStep& Warn(std::string group) { warning_ = std::move(group); return *this; }
  FakeStep& Detail(std::vector<base::text::outline::Item> lines) {
    detail_ = std::move(lines);
    return *this;
  }
  FakeStep& Leaves(std::string note) {
    left_ = std::move(note);
    return *this;
  }
  // Interrupted while it runs, it only warns (as a rebalance does).
  FakeStep& HearsAnInterrupt() {
    interrupt_ = true;
    return *this;
  }
  // Runs `f` at the end of the step's undo.
  FakeStep& OnUndo(std::function<void()> f) {
    on_undo_ = std::move(f);
    return *this;
  }
  // Gives the same text whether the step succeeded, failed or never began; choosing which steps to
  // ask is left to the run, and that choice is what the tests check.
  std::string LeftAfterRun(const base::core::ContextPtr&, Env&) override { return left_; }

  std::optional<std::vector<base::text::outline::Item>> Description() const override { return detail_; }
  // Logs first, so a step that fails shows up as "exec" too. Warning and error are independent: a
  // step can warn and succeed, warn and fail, or fail without a word, and the tests need all
  // three.
  base::core::Error Execute(const base::core::ContextPtr&, Env&, base::concurrency::WarningTracker& w) override {
    log_.calls.push_back("exec " + name_);
    if (interrupt_) base::core::NoteInterrupt();
    if (!warning_.empty()) w.AddStringsGroup(name_, {warning_});
    return exec_err_;
  }
  std::string Name() const override { return name_; }
  // The hook runs after the call is logged and before the result is returned, so a hook that ends
  // the context still leaves this step counted as tried.
  base::core::Error Undo(const base::core::ContextPtr&, Env&) override {
    log_.calls.push_back("undo " + name_);
    if (on_undo_) on_undo_();
    return undo_err_;
  }

 private:
  Log& log_;
  std::string name_;
  // Default errors mean success, so a step that was told nothing passes both its Execute and its
  // Undo.
  base::core::Error exec_err_, undo_err_;
  std::string warning_;
  std::optional<std::vector<base::text::outline::Item>> detail_;
  std::string left_;
  bool interrupt_ = false;
  std::function<void()> on_undo_;
};

// The input is what the user types at the prompts, such as "y\n" to accept the offline fallback.
// Environment, captured output and call log live together here, and a fresh Fixture starts all of
// them anew.
struct Fixture {
  explicit Fixture(std::string input = "") : streams(std::move(input)) {
    // Only the manager moves into the environment; the output stream stays in `streams`, where
    // out() reads it.
    env.Io = std::shared_ptr<base::io::Manager>(std::move(streams.io));
    // Some tests compare the whole output or its end, so no spinner text may get in between.
    env.Io->SetDisableSpinner(true);
  }
  // The list and the caller share the step, so it can still be told to fail or warn after it was
  // appended. Steps go to the end: a "p2" added after Standard() runs third among the pre-checks.
  std::shared_ptr<FakeStep> Add(Steps& list, const std::string& name) {
    auto step = std::make_shared<FakeStep>(log, name);
    list.Append({step});
    return step;
  }
  // pre: p0 p1, main: m0 m1 m2, final: f0 f1.
  void Standard(UpgradeSteps& plan) {
    for (auto n : {"p0", "p1"}) Add(plan.preliminarySteps, n);
    for (auto n : {"m0", "m1", "m2"}) Add(plan.mainSteps, n);
    for (auto n : {"f0", "f1"}) Add(plan.finalSteps, n);
  }
  std::string out() const { return streams.out->str(); }
  base::io::testing::Streams streams;
  model::env::Env env;
  Log log;
  // Passed to the runs as it is; the test of an undo that runs out of time derives a cancellable
  // context from it instead.
  base::core::ContextPtr ctx = base::core::Context::Background();
};

TEST(Engine, SuccessfulRunUndoesEveryStepInReverse) {
  Fixture f;
  UpgradeSteps plan;
  f.Standard(plan);
  // The other tests leave Init out, which they can do because FakeStep keeps the base class's
  // Init, and that does nothing.
  ASSERT_FALSE(plan.Init(f.ctx, f.env));
  EXPECT_FALSE(plan.Run(f.ctx, f.env));
  // The undo runs backwards through the lists as well as within them: final, main, then
  // preliminary.
  EXPECT_THAT(f.log.calls, ElementsAre("exec p0", "exec p1", "exec m0", "exec m1", "exec m2", "exec f0", "exec f1",
                                       "undo f1", "undo f0", "undo m2", "undo m1", "undo m0", "undo p1", "undo p0"));
  // The exact match also shows that the undo after a run without problems prints nothing.
  EXPECT_EQ(f.out(), "✓ All checks passed successfully\n✓ Cluster is online and all databases are recovered\n");
}

TEST(Engine, FailedMainStepUndoesOnlyWhatRanBeforeIt) {
  Fixture f;
  UpgradeSteps plan;
  f.Standard(plan);
  // Index 2 is m2, the last main step. steps() hands out plain StepPtr, so the cast is needed to
  // reach the fake's setters.
  std::dynamic_pointer_cast<FakeStep>(plan.mainSteps.steps()[2])->FailExecute(base::core::MakeError("boom"));
  base::core::Error err = plan.Run(f.ctx, f.env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "restart failed. The cluster might be in an unhealthy state. The last error was: boom");
  // m2 appears as "exec" but not as "undo", since a step whose Execute failed does not count as
  // executed: the undo starts at m1. No final step begins.
  EXPECT_THAT(f.log.calls, ElementsAre("exec p0", "exec p1", "exec m0", "exec m1", "exec m2", "undo m1", "undo m0",
                                       "undo p1", "undo p0"));
  EXPECT_THAT(f.out(),
              HasSubstr("restart failed. The cluster might be in an unhealthy state. The last error was: boom\n"));
}

TEST(Engine, FailedFinalStepHasNoFallback) {
  Fixture f;
  UpgradeSteps plan;
  f.Standard(plan);
  // The fallback is there to be taken, and r0 writes to the same log, so its absence from the
  // exact list of calls below proves that it did not run.
  plan.recoverySteps = std::make_shared<UpgradeSteps>();
  f.Add(plan.recoverySteps->mainSteps, "r0");
  std::dynamic_pointer_cast<FakeStep>(plan.finalSteps.steps()[1])->FailExecute(base::core::MakeError("late"));
  base::core::Error err = plan.Run(f.ctx, f.env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "restart failed. The cluster might be in an unhealthy state. The last error was: late");
  // f1 failed and is not undone, while f0 before it is; the undo then goes on through the main and
  // preliminary steps.
  EXPECT_THAT(f.log.calls, ElementsAre("exec p0", "exec p1", "exec m0", "exec m1", "exec m2", "exec f0", "exec f1", "undo f0",
                                       "undo m2", "undo m1", "undo m0", "undo p1", "undo p0"));
}

TEST(Engine, PreCheckProblemsStopTheRunBeforeAnyChange) {
  Fixture f;
  UpgradeSteps plan;
  f.Standard(plan);
  // Stands behind the failing p1 and must not appear in the log.
  f.Add(plan.preliminarySteps, "p2");
  auto p1 = std::dynamic_pointer_cast<FakeStep>(plan.preliminarySteps.steps()[1]);
  // A check reports a problem and ends the list early.
  p1->Warn("disk too small").FailExecute(base::core::MakeError("ends the list"));
  base::core::Error err = plan.Run(f.ctx, f.env);
  ASSERT_TRUE(err);
  // Only the collected warning reaches the message. The text of p1's own error, "ends the list",
  // is dropped, because the warning already tells the user what is wrong.
  EXPECT_EQ(err.Message(), "the restart cannot be started. No operations performed.\n  · p1\n    - disk too small");
  // p1 returned an error, so only p0 is undone although p1 ran; neither p2 nor a main step began.
  EXPECT_THAT(f.log.calls, ElementsAre("exec p0", "exec p1", "undo p0"));
  EXPECT_EQ(f.out(), "✘ Some of the checks failed\n");
}

TEST(Engine, PreCheckErrorWithoutProblemNeverPasses) {
  Fixture f;
  UpgradeSteps plan;
  // Fails without a warning. A run that looked only at the collected warnings would take this for
  // a pass and go on to change the cluster.
  f.Add(plan.preliminarySteps, "p0")->FailExecute(base::core::MakeError("could not ask"));
  f.Add(plan.mainSteps, "m0");
  base::core::Error err = plan.Run(f.ctx, f.env);
  ASSERT_TRUE(err);
  // With no warning to list, the error itself becomes the bullet.
  EXPECT_EQ(err.Message(), "the restart cannot be started. No operations performed.\n  · could not ask");
  EXPECT_THAT(f.out(), Not(HasSubstr("All checks passed successfully")));
  EXPECT_THAT(f.log.calls, ElementsAre("exec p0"));
}

TEST(Engine, NotRetryableMainFailureSkipsTheFallback) {
  Fixture f("y\n");
  UpgradeSteps plan;
  f.Standard(plan);
  plan.online = true;
  plan.recoverySteps = std::make_shared<UpgradeSteps>();
  f.Add(plan.recoverySteps->mainSteps, "r0");
  // Not retryable means that the cluster is unchanged, so an offline fallback, which stops nodes,
  // would do harm for nothing. The message says "cannot be started" instead of "might be in an
  // unhealthy state" for the same reason.
  std::dynamic_pointer_cast<FakeStep>(plan.mainSteps.steps()[0])
      ->FailExecute(base::core::Make<UpgradeError>(base::core::MakeError("not active"), false));
  base::core::Error err = plan.Run(f.ctx, f.env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the restart cannot be started. No operations performed. The last error was: not active");
  // The pre-checks did succeed, so they are undone even though no main step did.
  EXPECT_THAT(f.log.calls, ElementsAre("exec p0", "exec p1", "exec m0", "undo p1", "undo p0"));
  EXPECT_THAT(f.out(), Not(HasSubstr("offline restart")));

  // A failure that left something on the hosts says so in place of "No
  // operations performed.".
  Fixture g;
  UpgradeSteps installed;
  // Turns the word in the messages from "restart" to "upgrade". The aftermath given to the
  // UpgradeError below takes the place of "No operations performed.".
  installed.compareVersions.NeedsUpgrade = true;
  g.Add(installed.mainSteps, "m0")
      ->FailExecute(base::core::Make<UpgradeError>(base::core::MakeError("not active"), false,
                                                   "The running nodes were not restarted."));
  err = installed.Run(g.ctx, g.env);
  EXPECT_EQ(err.Message(),
            "the upgrade cannot be started. The running nodes were not restarted. The last error was: not active");
}

// A change its journal could not hold ends the run there, online or not,
// in its main or final steps: no fallback is offered (it would change the
// cluster without a journal too), the steps that ran are undone, and the
// error says why the run stopped and whether the undo finished.
TEST(Engine, AJournalThatCannotBeWrittenStopsTheRunWithoutAFallback) {
  // JournalNotWritten passes on the message of the error it wraps, which is why this text ends the
  // expected message below.
  const base::core::Error full = base::core::Make<JournalNotWritten>(
      base::core::MakeError("could not write the undo journal /j/restart-node-1.journal.hcl: no space left on device"));
  struct Case {
    std::string failing;  // m1 or f0
    std::vector<std::string> calls;
  };
  // The failing step is logged as "exec" and never undone: with m1 failing the undo starts at m0,
  // with f0 failing it starts at m2. Neither list holds r0.
  const std::vector<Case> cases = {
      {"m1", {"exec p0", "exec p1", "exec m0", "exec m1", "undo m0", "undo p1", "undo p0"}},
      {"f0",
       {"exec p0", "exec p1", "exec m0", "exec m1", "exec m2", "exec f0", "undo m2", "undo m1", "undo m0", "undo p1",
        "undo p0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Fixture f("y\n");
    // Together with the "y" in the input this would let an offered fallback go ahead, so a wrong
    // offer would show both in the output and as "exec r0".
    f.env.Io->SetInteractive(true);
    UpgradeSteps plan;
    plan.online = true;
    f.Standard(plan);
    plan.recoverySteps = std::make_shared<UpgradeSteps>();
    f.Add(plan.recoverySteps->mainSteps, "r0");
    // Index 1 of the main list is m1, index 0 of the final list is f0.
    const Steps& list = c.failing == "m1" ? plan.mainSteps : plan.finalSteps;
    std::dynamic_pointer_cast<FakeStep>(list.steps()[c.failing == "m1" ? 1 : 0])->FailExecute(full);
    base::core::Error err = plan.Run(f.ctx, f.env);
    // The text is the same for a main and a final step. It may say "is undone" only because the
    // undo has finished by the time the error is returned.
    EXPECT_EQ(err.Message(),
              "the run stopped before its next change, as its undo journal could not be written (no change is made "
              "without it); what it had changed is undone. The last error was: could not write the undo journal "
              "/j/restart-node-1.journal.hcl: no space left on device");
    EXPECT_EQ(f.log.calls, c.calls);
    EXPECT_THAT(f.out(), AllOf(Not(HasSubstr("offline")), Not(HasSubstr("Would you like to continue"))));
  }
}

// A run refused because another run holds the cluster (before its first
// change) says so, and nothing of an upgrade: the engine runs restarts too.
TEST(Engine, ARefusalForAnotherRunNamesThatRunAndNoUpgrade) {
  Fixture f("y\n");
  UpgradeSteps plan;
  f.Standard(plan);
  // The wrap replaces the text but keeps ErrAnotherRunHolds as the cause, so the user reads which
  // run it is while code can still test for the kind of error.
  const base::core::Error held =
      base::core::WrapWithMessage(model::journal::ErrAnotherRunHolds,
                                  "another run of 'upgrade' (process 7, started noon) is changing this cluster");
  std::dynamic_pointer_cast<FakeStep>(plan.mainSteps.steps()[0])
      ->FailExecute(base::core::Make<UpgradeError>(held, false));
  base::core::Error err = plan.Run(f.ctx, f.env);
  ASSERT_TRUE(err);
  // The usual "the restart cannot be started" is missing: a refusal has a wording of its own,
  // which holds for upgrades and restarts alike.
  EXPECT_EQ(err.Message(),
            "No operations performed: another run of 'upgrade' (process 7, started noon) is changing this cluster");
  // The cause must survive both the UpgradeError and the message that the run puts around it.
  EXPECT_TRUE(err.Is(model::journal::ErrAnotherRunHolds));
}

TEST(Engine, OnlineFailureOffersTheOfflineFallback) {
  struct Case {
    std::string answer;
    bool recovery_fails;
    std::string error;  // empty: the run succeeds
    std::vector<std::string> calls;
  };
  // m1 fails in each case and is never undone. An accepted fallback runs, and undoes its own r0,
  // before the online run undoes m0. A refusal goes straight to the undo. When r0 fails too, it is
  // not undone either, and m0 still is.
  const std::vector<Case> cases = {
      {"y\n", false, "", {"exec m0", "exec m1", "exec r0", "undo r0", "undo m0"}},
      {"n\n",
       false,
       "restart aborted. Cluster is probably in an unhealthy state: Changes aborted",
       {"exec m0", "exec m1", "undo m0"}},
      {"y\n",
       true,
       "could not perform offline restart: restart failed. The cluster might be in an unhealthy state. The "
       "last error was: offline too",
       {"exec m0", "exec m1", "exec r0", "undo m0"}},
  };
  for (const Case& c : cases) {
    Fixture f(c.answer);
    // The run has to ask here, and the answer comes from the fixture's input.
    f.env.Io->SetInteractive(true);
    UpgradeSteps plan;
    plan.online = true;
    f.Add(plan.mainSteps, "m0");
    f.Add(plan.mainSteps, "m1")->FailExecute(base::core::MakeError("detach failed"));
    plan.recoverySteps = std::make_shared<UpgradeSteps>();
    auto r0 = f.Add(plan.recoverySteps->mainSteps, "r0");
    if (c.recovery_fails) r0->FailExecute(base::core::MakeError("offline too"));
    base::core::Error err = plan.Run(f.ctx, f.env);
    // A successful run has an empty message, so one comparison covers the cases with and without
    // an error.
    EXPECT_EQ(err.Message(), c.error) << c.answer;
    EXPECT_EQ(f.log.calls, c.calls) << c.answer;
    // Expected in every case, since the failure and the offline plan are printed before the
    // question is asked. The plan lists r0 alone: what the online run did is not repeated.
    EXPECT_THAT(f.out(), HasSubstr("restart failed. The cluster might be in an unhealthy state. The last error was: "
                                   "detach failed\nOnline restart failed, but we will try to proceed with an offline "
                                   "restart\nTraskel is about to perform a rolling restart, composed of the following "
                                   "actions:\n  · r0\n\nWould you like to continue?"));
    // A fallback that succeeds makes the whole run succeed; the online failure then shows only in
    // the output.
    if (c.error.empty()) {
      EXPECT_THAT(f.out(), HasSubstr("After failed online restart, the offline restart was successful"));
    }
  }
}

// An upgrade speaks of an upgrade and a rolling restart (no version change)
// of a restart; once the undo of a failed run is done, the run says what the
// undo made sure of, once, also when its offline fallback failed too.
TEST(Engine, ARunSpeaksOfWhatItIsAndOfWhatItsUndoLeft) {
  for (bool upgrade : {false, true}) {
    const std::string word = upgrade ? "upgrade" : "restart";
    SCOPED_TRACE(word);
    Fixture f("y\n");
    f.env.Io->SetInteractive(true);
    UpgradeSteps plan;
    plan.online = true;
    plan.compareVersions.NeedsUpgrade = upgrade;
    f.Add(plan.mainSteps, "m0")->FailExecute(base::core::MakeError("detach failed"));
    plan.recoverySteps = std::make_shared<UpgradeSteps>();
    // The fallback plan words its messages from its own compareVersions, so it must be set here
    // too, or an upgrade would end by speaking of a restart.
    plan.recoverySteps->compareVersions.NeedsUpgrade = upgrade;
    f.Add(plan.recoverySteps->mainSteps, "r0")->FailExecute(base::core::MakeError("offline too"));
    base::core::Error err = plan.Run(f.ctx, f.env);
    EXPECT_EQ(err.Message(),
              "could not perform offline " + word + ": " + word +
                  " failed. The cluster might be in an unhealthy state. The last error was: offline too");
    const std::string undone = "The undo is done: no node that this " + word +
                               " stopped is left stopped, no leaf that it detached is left detached, and the settings "
                               "it changed are back.\n";
    // EndsWith checks the order as well: nothing may be printed after the statement about the
    // undo, the failure of the fallback included.
    EXPECT_THAT(f.out(), AllOf(HasSubstr("Online " + word + " failed, but we will try to proceed with an offline " +
                                         word + "\n"),
                               EndsWith(undone)));
    // First and last occurrence are the same only if there is exactly one. Two plans ran and both
    // were undone, so each could have said it.
    EXPECT_EQ(f.out().find("The undo is done"), f.out().rfind("The undo is done")) << "said once";
    // The check is uneven on purpose: a restart must not mention an upgrade at all, while an
    // upgrade may use the word "restart" but not report a failed one.
    EXPECT_THAT(f.out(), Not(HasSubstr(upgrade ? "restart failed" : "upgrade")));
  }
}

TEST(Engine, WarningsAndUndoErrors) {
  Fixture f;
  UpgradeSteps plan;
  f.Standard(plan);
  // Warns but succeeds: all steps complete, and the run still returns an error that lists the
  // warning.
  std::dynamic_pointer_cast<FakeStep>(plan.finalSteps.steps()[0])->Warn("snapshot of db1 failed");
  std::dynamic_pointer_cast<FakeStep>(plan.mainSteps.steps()[1])->FailUndo("master gone");
  base::core::Error err = plan.Run(f.ctx, f.env);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Message(),
      "restart succeeded, but some operations did not complete successfully\n  · f0\n    - snapshot of db1 failed");
  // The undo goes on past the failing step and reports it after the run.
  EXPECT_THAT(f.log.calls, ::testing::Contains("undo m0"));
  // The failed undo of m1 is printed only; the returned error above holds nothing of it, as it
  // matches the warning of f0 exactly.
  EXPECT_THAT(f.out(), HasSubstr("errors occurred while reverting some upgrade steps:\n  · while undoing operation "
                                 "\"m1\": master gone\n"));
}

// Once the undo's time is up, the executed steps not yet undone are named,
// across the lists, those whose undo writes nothing down included.
TEST(Engine, AnUndoOutOfTimeNamesTheStepsNotUndone) {
  Fixture f;
  UpgradeSteps plan;
  f.Standard(plan);
  base::concurrency::WarningTracker warnings;
  // Runs the lists directly, not through plan.Run, which would do its own undo. This way all seven
  // steps count as executed and the undo can be given a context that the test controls.
  for (Steps* list : {&plan.preliminarySteps, &plan.mainSteps, &plan.finalSteps}) {
    ASSERT_FALSE(list->Run(f.ctx, f.env, warnings));
  }
  auto [undo_ctx, time_up] = base::core::WithCancel(f.ctx);
  // Ends the context at the close of m1's undo, so m1 still counts as undone and the next one, m0,
  // must not begin.
  std::dynamic_pointer_cast<FakeStep>(plan.mainSteps.steps()[1])->OnUndo(time_up);
  plan.Undo(undo_ctx, f.env);
  EXPECT_THAT(f.log.calls, ElementsAre("exec p0", "exec p1", "exec m0", "exec m1", "exec m2", "exec f0", "exec f1",
                                       "undo f1", "undo f0", "undo m2", "undo m1"));
  // The names come in the order in which they would have been undone, so m0 of the main list
  // stands before p1 and p0 of the preliminary one.
  EXPECT_THAT(f.out(), HasSubstr("errors occurred while reverting some upgrade steps:\n"
                                 "  · the undo ran out of time; these operations were not undone\n"
                                 "    - \"m0\"\n    - \"p1\"\n    - \"p0\"\n"));
}

// What the steps of a run that did not succeed leave on purpose (a package
// they installed) is said once the undo is done: by each step that began,
// the failed one too, once even after a failed fallback; never after a run
// that completed, with warnings or not, nor by steps that did not begin.
TEST(Engine, ARunThatDidNotSucceedSaysWhatItsStepsLeave) {
  struct Case {
    std::string name;
    // Also decides whether an error is expected at all, together with `warns`.
    int fails;  // the main step that fails; -1: none
    bool interrupted, warns, fallback;
    std::vector<std::string> said, not_said;
  };
  // With m1 failing, m0 is done, m1 began and m2 did not, so the first two speak, under a single
  // WARNING. After a failed fallback only its own r0 speaks, and m0 is not mentioned. The
  // completed runs say nothing, although each main step has a note ready.
  const std::vector<Case> cases = {
      {"a main step fails", 1, false, false, false, {"WARNING: m0 left\nm1 left\n"}, {"m2 left"}},
      {"interrupted", 1, true, false, false, {"WARNING: m0 left\nm1 left\n"}, {"m2 left"}},
      {"the fallback fails too", 1, false, false, true, {"WARNING: r0 left\n"}, {"m0 left"}},
      {"completed with warnings", -1, false, true, false, {}, {"left"}},
      {"completed", -1, false, false, false, {}, {"left"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("y\n");
    f.env.Io->SetInteractive(true);
    UpgradeSteps plan;
    f.Standard(plan);
    for (int i = 0; i < 3; ++i) {
      auto step = std::dynamic_pointer_cast<FakeStep>(plan.mainSteps.steps()[i]);
      step->Leaves("m" + std::to_string(i) + " left");
      // An interrupt reaches the run as an error of the step, and the notes must come out the same
      // as after a plain failure.
      if (i == c.fails) step->FailExecute(c.interrupted ? base::core::ErrInterrupted : base::core::MakeError("failed"));
    }
    if (c.warns) std::dynamic_pointer_cast<FakeStep>(plan.finalSteps.steps()[0])->Warn("snapshot failed");
    if (c.fallback) {
      // plan.online stays false here and the fallback is still taken: setting recoverySteps is
      // enough for it.
      plan.recoverySteps = std::make_shared<UpgradeSteps>();
      f.Add(plan.recoverySteps->mainSteps, "r0")->Leaves("r0 left").FailExecute(base::core::MakeError("offline too"));
    }
    base::core::Error err = plan.Run(f.ctx, f.env);
    // A run that completed with warnings returns an error too, yet says nothing of what its steps
    // leave. An error alone is therefore not the sign of a run that did not succeed.
    EXPECT_EQ(bool(err), c.fails >= 0 || c.warns);
    const std::string said = f.out();
    for (const auto& text : c.said) EXPECT_THAT(said, HasSubstr(text));
    for (const auto& text : c.not_said) EXPECT_THAT(said, Not(HasSubstr(text)));
    if (c.fallback) EXPECT_EQ(said.find("r0 left"), said.rfind("r0 left")) << "said once";
  }
}

// Interrupted in a final step that only warns when cut short: every step
// completed, but the run ends as interrupted and undoes them, so it says
// what it warned of and what its steps leave all the same. (In a child: an
// interrupt, once noted, stays noted for the program.)
TEST(EngineDeathTest, InterruptedInAStepThatOnlyWarnsSaysWhatItsStepsLeave) {
  // The checks have to be made inside the child, whose memory the parent cannot see, so they are
  // folded into the exit code: 0 only if all four hold. The output goes to stderr because gtest
  // shows a death test's stderr when it fails.
  EXPECT_EXIT(
      {
        Fixture f;
        UpgradeSteps plan;
        f.Standard(plan);
        std::dynamic_pointer_cast<FakeStep>(plan.mainSteps.steps()[0])->Leaves("m0 left");
        std::dynamic_pointer_cast<FakeStep>(plan.finalSteps.steps()[0])->Warn("rebalance cut short").HearsAnInterrupt();
        base::core::Error err = plan.Run(f.ctx, f.env);
        const std::string said = f.out();
        std::fprintf(stderr, "%s", said.c_str());
        std::exit(base::io::EndsAsInterrupted(err) &&
                          said.find("Interrupted: undoing the changes") != std::string::npos &&
                          said.find("rebalance cut short") != std::string::npos &&
                          said.find("WARNING: m0 left") != std::string::npos
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Engine, PreCheckOnlyRunUndoesTheChecks) {
  Fixture f;
  UpgradeSteps plan;
  f.Add(plan.preliminarySteps, "p0");
  // Warns without failing, so unlike a check that returns an error it counts as executed and is
  // undone.
  f.Add(plan.preliminarySteps, "p1")->Warn("bad");
  base::core::Error err = plan.RunPreChecks(f.ctx, f.env);
  EXPECT_EQ(err.Message(), "following errors occurred during checks:\n  · p1\n    - bad");
  EXPECT_THAT(f.log.calls, ElementsAre("exec p0", "exec p1", "undo p1", "undo p0"));

  // A plan without checks has nothing that could fail, so it passes and says so.
  Fixture g;
  UpgradeSteps empty;
  EXPECT_FALSE(empty.RunPreChecks(g.ctx, g.env));
  EXPECT_EQ(g.out(), "✓ All checks passed successfully\n");
}

TEST(Engine, PlanTexts) {
  Fixture f;
  UpgradeSteps plan;
  f.Add(plan.preliminarySteps, "Check A")->Detail({"line 1", "line 2"});
  f.Add(plan.mainSteps, "Do B");
  f.Add(plan.finalSteps, "Do C");
  // All three lists appear as one, in the order of execution. A title gets a colon only when
  // detail lines follow it.
  EXPECT_EQ(plan.DryRunMessage(),
            "Traskel is about to perform a rolling restart, composed of the following actions:\n"
            "  · Check A:\n    - line 1\n    - line 2\n  · Do B\n  · Do C\n\nWould you like to continue?");
  // Only the preliminary list is shown, as RunPreChecks runs nothing else.
  EXPECT_EQ(plan.DryRunMessagePreChecks(),
            "Traskel is about to perform following checks:\n  · Check A:\n    - line 1\n    - line 2\n\n"
            "Would you like to continue?");
  // The first value makes the plan an upgrade; then come the version it starts from and the one it
  // goes to. The fourth part of a version follows a dash, so {7, 3, 2, "rc1"} reads 7.3.2-rc1.
  plan.compareVersions = {true, {7, 1, 13, "", ""}, {7, 3, 2, "rc1", ""}};
  EXPECT_THAT(plan.DryRunMessage(),
              HasSubstr("Traskel is about to perform an offline upgrade, from Quarnel DB 7.1.13 to Quarnel DB "
                        "7.3.2-rc1, composed of the following actions:\n"));
  // The texts are built on each call from the plan's current fields, so the same plan can be
  // switched to online and asked again.
  plan.online = true;
  EXPECT_THAT(plan.DryRunMessage(),
              HasSubstr("Traskel is about to perform an online upgrade, from Quarnel DB 7.1.13 to Quarnel DB 7.3.2-rc1. "
                        "Online upgrade will ask for user confirmation before restarting nodes to allow proper "
                        "reconfiguration of the running applications, but cannot be safely aborted. The following "
                        "actions will be executed:\n"));
}

}  // namespace
}  // namespace traskel::ops::upgrade
