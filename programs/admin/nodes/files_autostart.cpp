/*
 * Turns per-host results into output while the workers are still running: each report gives a
 * result line and a spinner update worded by the caller. Once the done channel's context ends the
 * loop, it waits for the workers and stops the spinner before returning the hosts that succeeded.
 */
#include "programs/admin/nodes/files_autostart.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/io/api.h"
#include "base/proc/run_output.h"

namespace traskel::programs::admin::nodes {

using model::env::Env;

std::vector<HostPtr> PrintHostReports(base::io::API& io, base::core::Channel<HostReport>& reports,
                                      const base::concurrency::ParallelDoneChan& finished, std::string_view success,
                                      const std::function<std::string(int reported, int succeeded)>& progress) {
  std::vector<HostPtr> succeeded;
  int reported = 0;
  while (std::optional<HostReport> report = reports.Receive(finished.Context())) {
    const std::string hostname = base::core::Quote(report->Host->Hostname());
    if (report->Err) {
      io.Fail(fmt::format("Failed on host {} with error {}", hostname, base::core::Quote(report->Err.Message())))
          .Ignore();
    } else {
      io.Succeed(fmt::format("{}{}", success, hostname)).Ignore();
      succeeded.push_back(report->Host);
    }
    ++reported;
    // Called after both counters are updated: a failure followed by a success gives progress(1,
    // 0), then progress(2, 1).
    io.Spin(progress(reported, static_cast<int>(succeeded.size()))).Ignore();
  }
  finished.Wait();
  io.StopSpin();
  return succeeded;
}

}  // namespace traskel::programs::admin::nodes
