// Several questions for a host asked as one command: each step a shell
// snippet, run in order by one `sh -c` through the runner, its standard
// output and exit status parsed apart from the one output. Every round trip
// to a host counts; a batch costs one session where its steps cost one each.
// A caller that needs a failed step's own error text runs that step again on
// its own: the batch drops standard error (a terminal would mix it in).
#pragma once

#include <string>
#include <vector>

#include "base/proc/cmd.h"

namespace traskel::base::proc {

struct BatchStep {
  // Shell text; it may read the batch's positional parameters ($1, ...) and
  // the shell variables set by the steps before it, and must not `exit`.
  std::string shell;
  // A failure of this step ends the batch: the steps after it do not run.
  bool stops = true;
};

struct BatchAnswer {
  bool ran = false;  // false for the steps after one that stopped the batch
  int code = 0;      // its exit status
  std::string out;   // its standard output, as it wrote it
  bool ok() const { return ran && code == 0; }
};

// The steps as one script (`sh -c SCRIPT sh ARGS...`) whose output
// ParseBatch reads; `mark` begins each step's closing line.
std::string BatchScript(const std::vector<BatchStep>& steps, const std::string& mark);
// The answers of the steps in that output; an error when a step that should
// have run has no closing line.
core::Result<std::vector<BatchAnswer>> ParseBatch(std::string_view output, const std::vector<BatchStep>& steps,
                                                  const std::string& mark);

// Runs the steps through `comm` with `args` as the script's positional
// parameters. An error: the command itself failed, or its output is not
// the batch's; then no step's answer is known (some may have run).
core::Result<std::vector<BatchAnswer>> RunBatch(const core::ContextPtr& ctx, const Commander& comm,
                                                const std::vector<BatchStep>& steps,
                                                const std::vector<std::string>& args);

}  // namespace traskel::base::proc
