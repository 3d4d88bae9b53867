// The undo steps of a benchmark run: registered as the run changes things,
// run once in reverse order of registration, on a context of their own under
// a time limit (base::proc::UndoContext), so that an interrupt that ended the run
// does not keep them from undoing its changes; the next interrupt abandons
// them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/io/api.h"
#include "base/proc/signals.h"
#include "model/journal/journal.h"

namespace traskel::ops::report::calibrate {

// What the registered clean-up may take in all.
inline constexpr std::chrono::minutes kCleanupTimeout{5};

class Cleanups {
 public:
  using Step = std::function<void(const base::core::ContextPtr& ctx)>;
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { Run(); }

  void Add(Step step) { steps_.push_back(std::move(step)); }
  void Run() {
    if (steps_.empty()) return;
    base::core::ContextPtr ctx = undo_.Begin(kCleanupTimeout);
    std::vector<Step> steps = std::move(steps_);
    steps_.clear();
    for (auto it = steps.rbegin(); it != steps.rend() && !ctx->Done(); ++it) (*it)(ctx);
  }
  // Whether an interrupt abandoned the clean-up.
  bool Abandoned() const { return undo_.Abandoned(); }

 private:
  std::vector<Step> steps_;
  base::proc::UndoContext undo_;
};

// What a run writes down in its journal before it changes the cluster, and
// strikes out once the change is undone. Without a journal: nothing.
struct RunNotes {
  model::journal::JournalPtr journal;

  base::core::Error Note(const model::journal::Entry& entry) const {
    return journal ? journal->Record(entry) : base::core::Error();
  }
  void Forget(const std::string& kind, const std::string& subject) const {
    if (journal) journal->Done(kind, subject).Ignore();
  }
};

// Runs the clean-up of a benchmark run that ended with `err`, then says
// what the run's journal still holds, with the commands that undo it: after
// an interrupt as the run's end ("interrupted"), else as a warning beside
// `err`.
base::core::Error EndRun(base::io::API& io, Cleanups& cleanups, const model::journal::JournalPtr& journal,
                         base::core::Error err);

}  // namespace traskel::ops::report::calibrate
