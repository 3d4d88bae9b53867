/*
 * Builds action and plan pairs by wrapping closures in closures, so nothing but an action wrapper
 * runs until CommitAndExecute. That call computes the plan first, lets the absent or present tree
 * decide whether to ask, and only then runs the action. Errors travel back as return values and
 * stop whichever chain they arise in.
 */
#include "base/io/action_with_plan.h"

#include "base/io/api.h"

namespace traskel::base::io {

namespace {

constexpr const char* kStandardQuestion = "Would you like to continue?";

// Both lines are added as separate elements, so an empty first one renders as a blank line. An
// absent tree passes through untouched; adding to it would turn "nothing to do" into a question.
PlanWrapper AppendLines(std::string first, std::string second) {
  return [first = std::move(first), second = std::move(second)](text::outline::MaybeTree tree) {
    if (tree) tree->Add(first).Add(second);
    return tree;
  };
}

}  // namespace

ActionWithPlan ActionWithPlan::WithAppendedAction(Action further) const {
  return ActionWithPlan(
      [first = a_, further = std::move(further)]() -> core::Error {
        if (core::Error err = first()) return err;
        return further();
      },
      p_);
}

ActionWithPlan ActionWithPlan::WithAppendedPlan(Plan further) const {
  return ActionWithPlan(a_, [first = p_, further = std::move(further)]() -> core::Result<text::outline::MaybeTree> {
    auto old_tree = first();
    if (!old_tree.ok()) return old_tree.error();
    auto new_tree = further();
    if (!new_tree.ok()) return new_tree.error();
    return text::outline::ConcatTrees(*old_tree, {*new_tree});
  });
}

ActionWithPlan ActionWithPlan::WithWrappedAction(const ActionWrapper& wrapper) const {
  return ActionWithPlan(wrapper(a_), p_);
}

ActionWithPlan ActionWithPlan::WithWrappedPlan(PlanWrapper wrapper) const {
  return ActionWithPlan(a_, [plan = p_, wrapper = std::move(wrapper)]() -> core::Result<text::outline::MaybeTree> {
    auto tree = plan();
    if (!tree.ok()) return tree.error();
    return wrapper(std::move(tree).value());
  });
}

ActionWithPlan ActionWithPlan::WithMessage(std::string text) const {
  return WithWrappedPlan([text = std::move(text)](text::outline::MaybeTree tree) -> text::outline::MaybeTree {
    // Wrapping an absent tree in the message would make it present, and CommitAndExecute would
    // then ask about nothing.
    if (!tree) return tree;
    return text::outline::Outline({text, *tree});
  });
}

ActionWithPlan ActionWithPlan::WithWarning(std::string text) const {
  return WithWrappedPlan(AppendLines("", "WARNING: " + text));
}

ActionWithPlan ActionWithPlan::WithQuestion(std::string text) const {
  return WithWrappedPlan(AppendLines("", std::move(text)));
}

ActionWithPlan ActionWithPlan::WithStandardQuestion() const {
  return WithQuestion(kStandardQuestion);
}

ActionWithPlanAndIOManager ActionWithPlan::WithIOManager(io::API& m) const {
  return ActionWithPlanAndIOManager(*this, m);
}

ActionWithPlanAndIOManager ActionWithPlanAndIOManager::WithOutputOnSuccess(
    std::shared_ptr<const output::Formatter> record) const {
  // A local copy of the pointer goes into the lambda; naming m_ there would capture this, which
  // may be a temporary in a call chain.
  io::API* m = m_;
  ActionWithPlan pair =
      WithAppendedAction([m, record = std::move(record)]() { return m->Output(*record); });
  // The appended pair comes back unbound, so the manager and the no-plan record are carried over
  // by hand.
  return ActionWithPlanAndIOManager(std::move(pair), *m_, no_plan_output_);
}

ActionWithPlanAndIOManager ActionWithPlanAndIOManager::WithOutputOnNoPlan(
    std::shared_ptr<const output::Formatter> record) const {
  return ActionWithPlanAndIOManager(*this, *m_, std::move(record));
}

core::Error ActionWithPlanAndIOManager::CommitAndExecute() const {
  auto tree = plan()();
  if (!tree.ok()) return tree.error();
  // Tests presence, not content: an empty but present tree goes on to CommitChanges.
  if (!tree->has_value()) {
    if (no_plan_output_) return m_->Output(*no_plan_output_);
    return {};
  }
  if (core::Error err = m_->CommitChanges((*tree)->Render())) return err;
  return action()();
}

ActionWithPlan MakeEmptyActionWithPlan() {
  return ActionWithPlan([] { return core::Error(); },
                        []() -> core::Result<text::outline::MaybeTree> { return text::outline::MaybeTree(); });
}

ActionWithPlan MakeCombinedActionWithPlan(const std::vector<ActionWithPlan>& list) {
  // Starting from an absent plan makes an empty list yield nothing to do.
  ActionWithPlan combined = MakeEmptyActionWithPlan();
  for (const ActionWithPlan& entry : list) {
    combined = combined.WithAppendedAction(entry.action()).WithAppendedPlan(entry.plan());
  }
  return combined;
}

std::string DryRunMessage(std::string message, const text::outline::MaybeTree& tree) {
  // An absent tree counts as an empty one here, so the question is still shown.
  return text::outline::Outline({std::move(message), tree.value_or(text::outline::Tree()), "", kStandardQuestion})
      .Render();
}

void OutputExecutionResult(io::API& m, const std::vector<core::Error>* errors, std::string_view success,
                           std::string_view failure) {
  bool failed = false;
  if (errors != nullptr) {
    // A null or empty list leaves failed false and reports success.
    for (const core::Error& err : *errors) failed = failed || static_cast<bool>(err);
  }
  (failed ? m.Fail(failure) : m.Succeed(success)).Ignore();
}

}  // namespace traskel::base::io
