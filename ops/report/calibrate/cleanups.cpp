/*
 * Ends a benchmark run by undoing its changes and then reporting what the journal still lists. The
 * clean-up has to come first, because entries are struck out as changes are undone. Without a
 * journal, or with nothing left in it, the caller's error comes back unchanged; after an
 * interrupt, leftovers replace it.
 */
#include "ops/report/calibrate/cleanups.h"

#include <string>
#include <vector>

#include "base/core/interrupt.h"
#include "base/io/exit.h"

namespace traskel::ops::report::calibrate {

base::core::Error EndRun(base::io::API& io, Cleanups& cleanups, const model::journal::JournalPtr& journal,
                         base::core::Error err) {
  cleanups.Run();
  if (!journal) return err;
  const std::vector<model::journal::Entry> left = journal->Entries();
  if (left.empty()) return err;
  const std::string what = "What is left, and the commands that undo it:\n" + model::journal::DescribeLeft(left);
  if (base::io::EndsAsInterrupted(err)) {
    return base::core::Make<base::core::InterruptedLeaving>((cleanups.Abandoned()
                                                                 ? "Interrupted again: the clean-up was abandoned. "
                                                                 : "Interrupted: the clean-up did not finish. ") +
                                                            what);
  }
  // A failure to print the warning is dropped, so it cannot hide the run's own result.
  io.Warn("The clean-up did not finish. " + what).Ignore();
  return err;
}

}  // namespace traskel::ops::report::calibrate
