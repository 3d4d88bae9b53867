#include "programs/admin/nodes/files_autostart.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/io/api.h"
#include "base/proc/run_output.h"

namespace admin::cmd {

using traskel::config::Env;

std::vector<HostPtr> PrintHostReports(io::API& io, util::Channel<HostReport>& reports,
                                      const util::ParallelDoneChan& finished, std::string_view success,
                                      const std::function<std::string(int reported, int succeeded)>& progress) {
  std::vector<HostPtr> succeeded;
  int reported = 0;
  while (std::optional<HostReport> report = reports.Receive(finished.Context())) {
    const std::string hostname = util::Quote(report->Host->Hostname());
    if (report->Err) {
      io.Fail(fmt::format("Failed on host {} with error {}", hostname, util::Quote(report->Err.Message())))
          .Ignore();
    } else {
      io.Succeed(fmt::format("{}{}", success, hostname)).Ignore();
      succeeded.push_back(report->Host);
    }
    ++reported;
    io.Spin(progress(reported, static_cast<int>(succeeded.size()))).Ignore();
  }
  finished.Wait();
  io.StopSpin();
  return succeeded;
}

}  // namespace admin::cmd
