/*
 * Turns host names given on a command line into open connections and prints the outcome of work
 * done on each host. HostNamesFlag splits flag text into a vector it reaches through a pointer.
 * SelectHostConnections takes such names through lookup, removal of duplicates and connection
 * checks, and PrintHostReports reads the per-host results from a channel while the work runs.
 */
#include "admin/cmd/files_autostart.h"

#include <algorithm>

#include <fmt/format.h>

#include "io/api.h"
#include "util/commander_util/output.h"
#include "util/core/textcompat.h"

namespace admin::cmd {

using traskel::config::Env;

std::string HostNamesFlag::String() const {
  std::string out;
  for (const std::string& name : *names_) {
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

// Appends to the list instead of replacing it, so a repeated flag accumulates names. "h1, h2" adds
// "h1" and then "h2", because each piece is trimmed.
util::Error HostNamesFlag::Set(std::string_view text) {
  while (true) {
    size_t comma = text.find(',');
    // Without a comma left, substr(0, npos) takes the whole rest, so the last name is stored
    // before the loop returns.
    names_->emplace_back(commander_util::TrimSpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
}

std::vector<std::string> Hostnames(const HostConnections& hosts) {
  std::vector<std::string> names;
  for (const auto& [host, conn] : hosts) names.push_back(host->Hostname());
  return names;
}

// Keeps the first occurrence of each host, so the order in which the hosts were given survives.
std::vector<HostPtr> UniqueHosts(const std::vector<HostPtr>& hosts) {
  std::vector<HostPtr> unique;
  for (const HostPtr& host : hosts) {
    if (std::find(unique.begin(), unique.end(), host) == unique.end()) unique.push_back(host);
  }
  return unique;
}

std::vector<HostPtr> PrintHostReports(io::API& io, util::Channel<HostReport>& reports,
                                      const util::ParallelDoneChan& finished, std::string_view success,
                                      const std::function<std::string(int reported, int succeeded)>& progress) {
  std::vector<HostPtr> succeeded;
  int reported = 0;
  // The loop ends when Receive gives no report. Failed hosts count as reported but not as
  // succeeded, and both totals feed the progress text.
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

// Duplicates go before FilterHosts connects, so a host named twice is handled once. An error from
// one stage ends the selection.
util::Result<HostConnections> SelectHostConnections(Env& env, const std::vector<std::string>& hostnames,
                                                    bool all, bool force) {
  util::Result<std::vector<HostPtr>> fetched = FetchHosts(env, all, hostnames, force);
  if (!fetched.ok()) return fetched.error();
  util::Result<std::vector<HostPtr>> reachable = FilterHosts(env.BackgroundCtx, env, UniqueHosts(*fetched), force);
  if (!reachable.ok()) return reachable.error();
  return FilterConnections(env, *reachable, force);
}

}  // namespace admin::cmd
