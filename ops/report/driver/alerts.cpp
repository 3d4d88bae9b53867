/*
 * Turns check results into at most two alerts, one for failures and one for warnings, and hands
 * them to a sender. SendAlert silences the output, collects and checks, then passes the results to
 * MakeAlerts, which groups the messages by status before it builds the texts. The first error ends
 * the run and is returned.
 */
#include "ops/report/driver/alerts.h"

#include <map>

#include <fmt/format.h>

#include "base/io/manager.h"
#include "ops/report/driver/check.h"

namespace traskel::ops::report::driver {

Alert MakeAlert(const std::string& type, const std::string& cluster, const std::vector<std::string>& messages) {
  return Alert{fmt::format("Quarnel DB Cluster Alert: Cluster check {}", type),
               fmt::format("Quarnel DB cluster {} has generated the following {}:\n{}", cluster, type,
                           fmt::join(messages, "\n"))};
}

base::core::Result<std::vector<Alert>> MakeAlerts(const std::vector<check::Formatter>& results,
                                                  const std::string& cluster, bool fail_only, bool summary_only) {
  std::map<check::Status, std::vector<std::string>> by_status;
  for (const check::Formatter& f : results) {
    // Formatted even when summary_only leaves the text out, so a formatting error ends the call in
    // both modes.
    auto pretty = f.FormatPretty();
    if (!pretty.ok()) return pretty.error();
    std::string message = CheckMsg(f.Checker, f.OverallStatus);
    if (!summary_only) message += "\n" + *pretty;
    by_status[f.OverallStatus].push_back(std::move(message));
  }
  // Returns a copy, so moving strings out of it further down leaves by_status intact; a status
  // without messages gives an empty list.
  auto list = [&](check::Status s) { return by_status[s]; };
  std::vector<Alert> alerts;
  // Checkers that ended in Error (as those that passed or were skipped)
  // give no alert text.
  std::vector<std::string> failures = list(check::Status::Failure);
  if (!failures.empty()) alerts.push_back(MakeAlert("failures", cluster, failures));
  if (fail_only) return alerts;
  std::vector<std::string> warnings = list(check::Status::Warning);
  // Unavailable checkers share the warnings alert and come after those that ended in Warning.
  for (std::string& m : list(check::Status::Unavailable)) warnings.push_back(std::move(m));
  if (!warnings.empty()) alerts.push_back(MakeAlert("warnings", cluster, warnings));
  return alerts;
}

base::core::Error SendAlert(model::env::Env& tool, schema::Registry& collectors, schema::Registry& checkers,
                            bool fail_only, bool summary_only, const std::string& cluster, alerting::Sender& sender,
                            const std::string& executable) {
  tool.Io->SetFormat(base::io::output::QuietFormat);
  CollectAndCheckOptions options;
  options.CollectorsRegistry = &collectors;
  options.CheckersRegistry = &checkers;
  options.IgnoreStatusBelow = check::Status::Unknown;
  auto results = CollectAndCheck(tool, options, executable);
  if (!results.ok()) return results.error();
  auto alerts = MakeAlerts(*results, cluster, fail_only, summary_only);
  if (!alerts.ok()) return alerts.error();
  // Called with an empty list too when there is nothing to report.
  if (base::core::Error err = sender.Send(*alerts)) {
    return base::core::Wrap(err, "sending alert failed. Please check your alert location endpoint");
  }
  return {};
}

}  // namespace traskel::ops::report::driver
