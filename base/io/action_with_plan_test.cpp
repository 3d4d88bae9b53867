/*
 * Checks the combinators in two layers. Tables first call the built plan or action functions
 * directly and compare rendered trees, run logs and error messages. Later tests bind pairs to a
 * real manager over string streams and compare what CommitAndExecute prints, returns and runs.
 * Small helpers supply fixed plans, logging actions and a printable record, so each case differs
 * only in its inputs and expected text.
 */
#include "base/io/action_with_plan.h"

#include <gtest/gtest.h>

#include "base/core/stream.h"
#include "base/io/errors.h"
#include "base/io/manager.h"
#include "base/io/output/error.h"

namespace traskel::base::io {
namespace {

using text::outline::MaybeTree;
using text::outline::Outline;
using text::outline::Tree;

// Holds its own copy of the tree, so the plan can be called repeatedly and gives the same answer
// each time.
Plan PlanOf(MaybeTree tree) {
  return [tree]() -> core::Result<MaybeTree> { return tree; };
}

// Folds the three outcomes of a plan into one string for the tables. An absent tree becomes
// "<absent>", which keeps it apart from a present empty tree, rendered as "".
std::string Show(const core::Result<MaybeTree>& tree) {
  if (!tree.ok()) return "error: " + tree.error().Message();
  return tree->has_value() ? (*tree)->Render() : "<absent>";
}

// The log is held by reference and must outlive the action, while name and result are copied. The
// name is logged before the result is returned, so a failing action still shows up as having run.
Action Record(std::vector<std::string>& log, std::string name, core::Error result = {}) {
  return [&log, name = std::move(name), result] {
    log.push_back(name);
    return result;
  };
}

const MaybeTree kAbsent;

TEST(ActionWithPlan, PlanCombinators) {
  const core::Error boom = core::MakeError("boom");
  // The action is an empty std::function, which would throw if called. That is fine here because
  // these cases call plan() only.
  const ActionWithPlan two_lines({}, PlanOf(text::outline::Outline({"a", "b"})));
  struct Case {
    const char* name;
    ActionWithPlan got;
    std::string want;
  };
  const Case cases[] = {
      {"message over the plan", two_lines.WithMessage("Plan:"), "Plan:\n  · a\n  · b"},
      {"message keeps an absent plan absent", ActionWithPlan({}, PlanOf(kAbsent)).WithMessage("x"), "<absent>"},
      {"warning at the end", two_lines.WithWarning("slow"), "a\nb\n\nWARNING: slow"},
      {"warning keeps absent", ActionWithPlan({}, PlanOf(kAbsent)).WithWarning("x"), "<absent>"},
      {"question at the end", two_lines.WithQuestion("Go on?"), "a\nb\n\nGo on?"},
      {"standard question", ActionWithPlan({}, PlanOf(Tree())).WithStandardQuestion(), "\nWould you like to continue?"},
      {"question keeps absent", ActionWithPlan({}, PlanOf(kAbsent)).WithStandardQuestion(), "<absent>"},
      {"appended plan", two_lines.WithAppendedPlan(PlanOf(text::outline::Outline({{"c"}}))), "a\nb\n  · c"},
      {"absent then elements",
       ActionWithPlan({}, PlanOf(kAbsent)).WithAppendedPlan(PlanOf(text::outline::Outline({"c"}))), "c"},
      {"absent then empty stays absent", ActionWithPlan({}, PlanOf(kAbsent)).WithAppendedPlan(PlanOf(Tree())),
       "<absent>"},
      {"empty then absent stays present", ActionWithPlan({}, PlanOf(Tree())).WithAppendedPlan(PlanOf(kAbsent)), ""},
      {"first plan error wins",
       ActionWithPlan({}, [&]() -> core::Result<MaybeTree> { return boom; })
           .WithAppendedPlan([]() -> core::Result<MaybeTree> { return core::MakeError("second"); }),
       "error: boom"},
      {"later plan error", two_lines.WithAppendedPlan([&]() -> core::Result<MaybeTree> { return boom; }),
       "error: boom"},
      {"wrapped plan error passes the wrapper by",
       ActionWithPlan({}, [&]() -> core::Result<MaybeTree> { return boom; }).WithMessage("x"), "error: boom"},
      {"wrapper sees absent trees", ActionWithPlan({}, PlanOf(kAbsent)).WithWrappedPlan([](MaybeTree t) -> MaybeTree {
         // Replacing an absent tree proves the wrapper was called with it; a combinator that
         // skipped absent trees would give "<absent>".
         return t ? t : text::outline::Outline({"was absent"});
       }),
       "was absent"},
      {"all of them", two_lines.WithMessage("Plan:").WithWarning("w").WithStandardQuestion(),
       "Plan:\n  · a\n  · b\n\nWARNING: w\n\nWould you like to continue?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the plan for the first time here, since building the table only composed functions.
    // For "warning at the end", a and b are followed by an empty element and the warning, giving
    // "a\nb\n\nWARNING: slow".
    EXPECT_EQ(Show(c.got.plan()()), c.want);
  }
  // The receiver is left as it was.
  EXPECT_EQ(Show(two_lines.plan()()), "a\nb");
}

// Rendered text cannot tell one element holding a line break from two elements, so this test looks
// at the elements themselves.
TEST(ActionWithPlan, WarningOnTwoLinesGivesFourElements) {
  auto tree = ActionWithPlan({}, PlanOf(text::outline::Outline({"a", "b"}))).WithWarning("w").plan()();
  ASSERT_TRUE(tree.ok() && tree->has_value());
  std::vector<std::string> texts;
  for (const auto& e : (*tree)->Elements()) {
    // The cast to a reference throws if an element is not a String, so the kind of each element is
    // checked along with its text.
    texts.push_back(dynamic_cast<const text::outline::String&>(*e).Text());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "", "WARNING: w"}));
}

TEST(ActionWithPlan, ActionCombinators) {
  // Shared by every case: the recording actions in the table hold a reference to it, so it has to
  // be declared before them.
  std::vector<std::string> ran;
  const core::Error fails = core::MakeError("first failed");
  struct Case {
    const char* name;
    ActionWithPlan got;
    std::vector<std::string> want_ran;
    std::string want_err;
  };
  const Case cases[] = {
      {"appended action runs after",
       ActionWithPlan(Record(ran, "a"), PlanOf(kAbsent)).WithAppendedAction(Record(ran, "b")),
       {"a", "b"},
       ""},
      {"appended action skipped after a failure",
       ActionWithPlan(Record(ran, "a", fails), PlanOf(kAbsent)).WithAppendedAction(Record(ran, "b")),
       {"a"},
       "first failed"},
      {"appended action's error",
       ActionWithPlan(Record(ran, "a"), PlanOf(kAbsent))
           .WithAppendedAction(Record(ran, "b", core::MakeError("b failed"))),
       {"a", "b"},
       "b failed"},
      {"empty", MakeEmptyActionWithPlan(), {}, ""},
      {"combined of none", MakeCombinedActionWithPlan({}), {}, ""},
      {"combined in order",
       MakeCombinedActionWithPlan(
           {ActionWithPlan(Record(ran, "1"), PlanOf(kAbsent)), ActionWithPlan(Record(ran, "2"), PlanOf(kAbsent))}),
       {"1", "2"},
       ""},
      {"combined stops at the first error",
       MakeCombinedActionWithPlan({ActionWithPlan(Record(ran, "1", fails), PlanOf(kAbsent)),
                                   ActionWithPlan(Record(ran, "2"), PlanOf(kAbsent))}),
       {"1"},
       "first failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the names logged by the previous case; otherwise the second case would see "a", "b",
    // "a" instead of "a".
    ran.clear();
    core::Error err = c.got.action()();
    EXPECT_EQ(ran, c.want_ran);
    // Success is written as an empty want_err, which relies on a default Error having an empty
    // message.
    EXPECT_EQ(err.Message(), c.want_err);
  }
}

// Separates the two moments of wrapping: the wrapper itself is called once while the pair is
// built, but the action it returns runs only when action() is called.
TEST(ActionWithPlan, WrappedActionIsBuiltAtOnce) {
  std::vector<std::string> ran;
  int wrapped = 0;
  ActionWithPlan pair = ActionWithPlan(Record(ran, "inner"), PlanOf(kAbsent))
                            .WithWrappedAction([&](Action inner) -> Action {
                              ++wrapped;
                              return [&ran, inner] {
                                ran.push_back("before");
                                return inner();
                              };
                            });
  EXPECT_EQ(wrapped, 1);
  // Neither "before" nor "inner" may be logged yet, which shows that wrapping did not run the
  // inner action.
  EXPECT_TRUE(ran.empty());
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the action succeeded.
  EXPECT_FALSE(pair.action()());
  EXPECT_EQ(ran, (std::vector<std::string>{"before", "inner"}));
}

// Folding begins with an absent plan, and absent followed by an empty tree stays absent. That is
// why {Tree(), kAbsent} gives "<absent>", although an empty tree followed by an absent one stays
// present when the two are joined directly.
TEST(ActionWithPlan, CombinedPlans) {
  struct Case {
    const char* name;
    std::vector<MaybeTree> plans;
    std::string want;
  };
  const Case cases[] = {
      {"none", {}, "<absent>"},
      {"all absent", {kAbsent, kAbsent}, "<absent>"},
      {"empty ones bring no element", {Tree(), kAbsent}, "<absent>"},
      {"concatenated in order",
       {text::outline::Outline({"a"}), kAbsent, text::outline::Outline({"b", {"c"}})},
       "a\nb\n  · c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ActionWithPlan> list;
    // Each plan gets an action that simply succeeds, since only the combined plan is called.
    for (const auto& p : c.plans) list.emplace_back([] { return core::Error(); }, PlanOf(p));
    EXPECT_EQ(Show(MakeCombinedActionWithPlan(list).plan()()), c.want);
  }
}

TEST(DryRunMessage, Cases) {
  EXPECT_EQ(DryRunMessage("Will stop:", text::outline::Outline({"n1", "n2"})),
            "Will stop:\n  · n1\n  · n2\n\nWould you like to continue?");
  EXPECT_EQ(DryRunMessage("Will stop:", Tree()), "Will stop:\n\nWould you like to continue?");
  // Gives the same text as the empty tree above: the message, a blank line and the question.
  EXPECT_EQ(DryRunMessage("Will stop:", kAbsent), "Will stop:\n\nWould you like to continue?");
}

// A result record that prints a fixed text in text output.
class Done final : public output::Formatter {
 public:
  explicit Done(std::string text) : text_(std::move(text)) {}
  // Handles the two formats the tests select and returns an error for others, so a wrong format
  // would surface as a failed action rather than as odd output.
  core::Result<std::string> Format(output::Format format) const override {
    if (format == output::JSONFormat) return "{\"done\": \"" + text_ + "\"}\n";
    if (format == output::TextFormat) return text_ + "\n";
    return output::ErrUnsupportedFormat;
  }

 private:
  std::string text_;
};

// A real I/O manager over strings: `answers` is what the user types.
struct Terminal {
  explicit Terminal(std::string answers = "")
      : out(std::make_shared<core::StringWriter>()),
        log(std::make_shared<core::StringWriter>()),
        m(std::make_shared<core::StringReader>(std::move(answers)), out, log) {}
  // The global flags as the tool environment applies them.
  void Yes() {
    // Without these two settings the manager would read an answer from the input; with them it
    // picks yes by itself, as the expected "[Y/n]" output shows.
    m.SetInteractive(false);
    m.SetCommitChanges(true);
  }
  // The writers are shared with the manager so a test can read them afterwards. They must stay
  // declared above m, because members are initialised in declaration order and m is built from
  // them.
  std::shared_ptr<core::StringWriter> out;
  std::shared_ptr<core::StringWriter> log;
  io::Manager m;
};

// Follows each way through CommitAndExecute by three signs: whether the action ran, the error
// returned and the exact output. A refusal, for example, leaves "Stop n1 [y/N]: " in the output,
// returns "Changes aborted" and never sets ran.
TEST(CommitAndExecute, Cases) {
  const std::string kRefusalJSON =
      "Changes aborted. --json must be used with --yes to skip user prompts and proceed with "
      "changes.";
  struct Case {
    const char* name;
    MaybeTree plan;
    std::string answers;
    bool yes;
    output::Format format;
    bool no_plan_record;
    bool want_ran;
    // Empty means success and "*" accepts any error, used where the input ends during the
    // question.
    std::string want_err;
    std::string want_out;
  };
  const Case cases[] = {
      {"absent plan prints the no-plan record and asks nothing", kAbsent, "y\n", false, output::TextFormat, true, false,
       "", "Nothing to do\n"},
      {"absent plan without record is quiet success", kAbsent, "y\n", false, output::TextFormat, false, false, "", ""},
      {"present empty plan is asked with an empty text", Tree(), "y\n", false, output::TextFormat, true, true, "",
       " [y/N]: Done\n"},
      {"plan confirmed", text::outline::Outline({"Stop n1", {"on h1"}}), "yes\n", false, output::TextFormat, false,
       true, "", "Stop n1\n  · on h1 [y/N]: Done\n"},
      {"plan refused", text::outline::Outline({"Stop n1"}), "n\n", false, output::TextFormat, false, false,
       "Changes aborted", "Stop n1 [y/N]: "},
      {"end of input while asking", text::outline::Outline({"Stop n1"}), "", false, output::TextFormat, false, false,
       "*", "Stop n1 [y/N]: "},
      {"--yes answers by itself", text::outline::Outline({"Stop n1"}), "", true, output::TextFormat, false, true, "",
       "Stop n1 [Y/n]: \nAutomatically selected yes, non-interactive mode enabled\n\nDone\n"},
      {"--json without --yes ends with the refusal record", text::outline::Outline({"Stop n1"}), "y\n", false,
       output::JSONFormat, false, false, kRefusalJSON, ""},
      {"--json with --yes runs and prints the record", text::outline::Outline({"Stop n1"}), "", true,
       output::JSONFormat, false, true, "", "{\"done\": \"Done\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t(c.answers);
    // Format and flags have to be set before CommitAndExecute, which is where the manager first
    // asks or prints.
    t.m.SetFormat(c.format);
    if (c.yes) t.Yes();
    bool ran = false;
    auto bound = ActionWithPlan(
                     [&] {
                       ran = true;
                       return core::Error();
                     },
                     PlanOf(c.plan))
                     .WithIOManager(t.m)
                     .WithOutputOnSuccess(Done("Done"));
    // Assigning over bound keeps the success record, because the new pair is made from the old one
    // with its action intact.
    if (c.no_plan_record) bound = bound.WithOutputOnNoPlan(Done("Nothing to do"));
    core::Error err = bound.CommitAndExecute();
    EXPECT_EQ(ran, c.want_ran);
    if (c.want_err == "*") {
      EXPECT_TRUE(err);
    } else {
      // Comparing messages also covers success, where both sides are empty.
      EXPECT_EQ(err.Message(), c.want_err);
    }
    EXPECT_EQ(t.out->str(), c.want_out);
  }
}

// Without --yes a JSON run cannot ask, so even an empty plan is refused. The error must match the
// sentinel through Is and also be reachable as an output::Error through As.
TEST(CommitAndExecute, RefusalsAreOutputRecords) {
  Terminal t;
  t.m.SetFormat(output::JSONFormat);
  core::Error err = ActionWithPlan([] { return core::Error(); }, PlanOf(Tree())).WithIOManager(t.m).CommitAndExecute();
  EXPECT_TRUE(err.Is(io::ErrNoConfirmJSON));
  ASSERT_NE(err.As<output::Error>(), nullptr);
}

TEST(CommitAndExecute, PlanErrorAsksNothing) {
  // A "y" is waiting in the input, so an action that stays unrun is due to the plan error and not
  // to a missing answer.
  Terminal t("y\n");
  bool ran = false;
  core::Error err = ActionWithPlan(
                        [&] {
                          ran = true;
                          return core::Error();
                        },
                        []() -> core::Result<MaybeTree> { return core::MakeError("cannot list nodes"); })
                        .WithIOManager(t.m)
                        .CommitAndExecute();
  EXPECT_EQ(err.Message(), "cannot list nodes");
  EXPECT_FALSE(ran);
  // Empty output shows that the question was never printed.
  EXPECT_EQ(t.out->str(), "");
}

// Two records are interleaved with two actions: first, "one", second, "Done". If second fails,
// "one" has already been printed and "Done" is skipped; if first fails, neither appears.
TEST(CommitAndExecute, OutputOnSuccessOnlyAfterEveryEarlierAction) {
  // Printed while confirming, before any action runs, so it opens the expected output even when
  // the first action fails.
  const std::string kAsked =
      "p [Y/n]: \nAutomatically selected yes, non-interactive mode enabled\n\n";
  struct Case {
    core::Error first, second;
    std::string want_printed;
  };
  const Case cases[] = {
      {core::Error(), core::Error(), "one\nDone\n"},
      {core::MakeError("x"), core::Error(), ""},
      {core::Error(), core::MakeError("y"), "one\n"},
  };
  for (const auto& c : cases) {
    Terminal t;
    // Lets the manager confirm by itself, since this terminal has no typed answers.
    t.Yes();
    // WithAppendedAction on a bound pair returns the plain pair: bind it again.
    core::Error err = ActionWithPlan([&] { return c.first; }, PlanOf(text::outline::Outline({"p"})))
                          .WithIOManager(t.m)
                          .WithOutputOnSuccess(Done("one"))
                          .WithAppendedAction([&] { return c.second; })
                          .WithIOManager(t.m)
                          .WithOutputOnSuccess(Done("Done"))
                          .CommitAndExecute();
    // Expects the first failure in order; when both succeed, second is chosen and its message is
    // empty.
    EXPECT_EQ(err.Message(), (c.first ? c.first : c.second).Message());
    EXPECT_EQ(t.out->str(), kAsked + c.want_printed);
  }
}

// Null, an empty list and a list of successes must all print the success line.
TEST(OutputExecutionResult, OneStatusLine) {
  // The failure comes after a success, so a check that looked only at the first entry would not
  // pass.
  const std::vector<core::Error> failed = {core::Error(), core::MakeError("h2 unreachable")};
  const std::vector<core::Error> all_ok = {core::Error(), core::Error()};
  const std::vector<core::Error> none;
  struct Case {
    const std::vector<core::Error>* errors;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "✓ all hosts done\n"},
      {&none, "✓ all hosts done\n"},
      {&all_ok, "✓ all hosts done\n"},
      {&failed, "✘ some hosts failed\n"},
  };
  for (const auto& c : cases) {
    Terminal t;
    OutputExecutionResult(t.m, c.errors, "all hosts done", "some hosts failed");
    EXPECT_EQ(t.out->str(), c.want);
  }
}

}  // namespace
}  // namespace traskel::base::io
