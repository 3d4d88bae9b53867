// Plan, confirm and execute: the shape of every command that changes a
// cluster.
//
//   base::io::ActionWithPlan(stop_node, plan_stop_node)
//       .WithMessage("The following changes will be made:")
//       .WithStandardQuestion()
//       .WithIOManager(io)
//       .WithOutputOnSuccess(result_record)
//       .CommitAndExecute();
//
// A plan computes an outline of the planned changes without changing
// anything. An absent tree means there is nothing to do (the action does not
// run); a present tree, even an empty one, is shown and must be confirmed.
// Combinators build new functions over the old ones and leave their receiver
// usable; nothing runs when a combinator is called (except the wrapper given
// to WithWrappedAction).
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/core/result.h"
#include "base/io/output/formatter.h"
#include "base/text/outline/outline.h"

namespace traskel::base::io {

class API;

using Action = std::function<core::Error()>;
using Plan = std::function<core::Result<text::outline::MaybeTree>()>;
using ActionWrapper = std::function<Action(Action)>;
using PlanWrapper = std::function<text::outline::MaybeTree(text::outline::MaybeTree)>;

class ActionWithPlanAndIOManager;

class ActionWithPlan {
 public:
  ActionWithPlan(Action a, Plan p) : a_(std::move(a)), p_(std::move(p)) {}

  // Runs the further action after this one succeeded.
  ActionWithPlan WithAppendedAction(Action further) const;
  // This plan's elements followed by the further plan's; the first error wins.
  ActionWithPlan WithAppendedPlan(Plan further) const;
  // The action becomes wrapper(action), computed now.
  ActionWithPlan WithWrappedAction(const ActionWrapper& wrapper) const;
  // The plan's tree goes through the wrapper (absent trees included).
  ActionWithPlan WithWrappedPlan(PlanWrapper wrapper) const;
  // The text, with the plan nested one level below it.
  ActionWithPlan WithMessage(std::string text) const;
  // An empty line and "WARNING: <text>" at the end of the plan.
  ActionWithPlan WithWarning(std::string text) const;
  // An empty line and the question at the end of the plan.
  ActionWithPlan WithQuestion(std::string text) const;
  // WithQuestion("Would you like to continue?").
  ActionWithPlan WithStandardQuestion() const;
  // Binds the I/O manager, which must outlive the result.
  ActionWithPlanAndIOManager WithIOManager(io::API& m) const;

  const Action& action() const { return a_; }
  const Plan& plan() const { return p_; }

 private:
  Action a_;
  Plan p_;
};

// The pair bound to an I/O manager. The combinators of ActionWithPlan act on
// the pair alone and return a plain ActionWithPlan.
class ActionWithPlanAndIOManager : public ActionWithPlan {
 public:
  ActionWithPlanAndIOManager(ActionWithPlan pair, io::API& m,
                             std::shared_ptr<const output::Formatter> no_plan_output = nullptr)
      : ActionWithPlan(std::move(pair)), m_(&m), no_plan_output_(std::move(no_plan_output)) {}

  // Prints the record with Output after every earlier action succeeded.
  ActionWithPlanAndIOManager WithOutputOnSuccess(
      std::shared_ptr<const output::Formatter> record) const;
  // Prints the record instead of asking when the plan is absent.
  ActionWithPlanAndIOManager WithOutputOnNoPlan(
      std::shared_ptr<const output::Formatter> record) const;

  template <class F>
    requires std::derived_from<std::decay_t<F>, output::Formatter>
  ActionWithPlanAndIOManager WithOutputOnSuccess(F&& record) const {
    return WithOutputOnSuccess(std::make_shared<const std::decay_t<F>>(std::forward<F>(record)));
  }
  template <class F>
    requires std::derived_from<std::decay_t<F>, output::Formatter>
  ActionWithPlanAndIOManager WithOutputOnNoPlan(F&& record) const {
    return WithOutputOnNoPlan(std::make_shared<const std::decay_t<F>>(std::forward<F>(record)));
  }

  // Runs the plan; with nothing to do prints the no-plan record (if any);
  // otherwise shows the rendered plan through CommitChanges and, once
  // confirmed, runs the action. A plan error, a refusal or the action's error
  // is returned.
    core::Error CommitAndExecute() const;

   private:
    io::API* m_;
    std::shared_ptr<const output::Formatter> no_plan_output_;
};

// Does nothing and succeeds; its plan is absent.
ActionWithPlan MakeEmptyActionWithPlan();
// The actions in list order, stopping at the first error; the plans in list
// order, concatenated (absent unless some plan yields an element).
ActionWithPlan MakeCombinedActionWithPlan(const std::vector<ActionWithPlan>& list);

// The message, the tree one level below it, an empty line and "Would you like
// to continue?", for commands that ask through the I/O manager themselves.
std::string DryRunMessage(std::string message, const text::outline::MaybeTree& tree);

// One status line after a batch of work: Fail with `failure` when `errors`
// holds an error, else Succeed with `success`.
void OutputExecutionResult(io::API& m, const std::vector<core::Error>* errors, std::string_view success,
                           std::string_view failure);

}  // namespace traskel::base::io
