#include "ops/report/calibrate/cleanups.h"

#include <string>
#include <vector>

#include "base/core/interrupt.h"
#include "base/io/exit.h"

namespace report::calibrate {

util::Error EndRun(io::API& io, Cleanups& cleanups, const traskel::journal::JournalPtr& journal, util::Error err) {
  cleanups.Run();
  if (!journal) return err;
  const std::vector<traskel::journal::Entry> left = journal->Entries();
  if (left.empty()) return err;
  const std::string what = "What is left, and the commands that undo it:\n" + traskel::journal::DescribeLeft(left);
  if (io::EndsAsInterrupted(err)) {
    return util::Make<util::InterruptedLeaving>(
        (cleanups.Abandoned() ? "Interrupted again: the clean-up was abandoned. "
                              : "Interrupted: the clean-up did not finish. ") + what);
  }
  io.Warn("The clean-up did not finish. " + what).Ignore();
  return err;
}

}  // namespace report::calibrate
