// Alerts from check results (one for failures, one for warnings) and
// send-alert's run: collect, check, mail what the checks found.
#pragma once

#include <string>
#include <vector>

#include "base/core/result.h"
#include "model/env/env.h"
#include "ops/report/alerting/alert.h"
#include "ops/report/alerting/sender.h"
#include "ops/report/check/check.h"
#include "ops/report/schema/registry.h"

namespace traskel::ops::report::driver {

using alerting::Alert;

// type: "failures" or "warnings".
Alert MakeAlert(const std::string& type, const std::string& cluster, const std::vector<std::string>& messages);

// The failures alert (failed checkers, then erroneous ones, which fail the
// check too) and, unless `fail_only`, the warnings alert (warnings, then
// checkers that could not check). Each checker contributes its summary line
// and, unless `summary_only`, its results.
base::core::Result<std::vector<Alert>> MakeAlerts(const std::vector<check::Formatter>& results,
                                                  const std::string& cluster, bool fail_only, bool summary_only);

// Collects a report of every registered host with `collectors`, checks it
// with `checkers` and sends the alerts through `sender`; prints nothing (the
// output turns quiet, logging keeps its verbosity).
base::core::Error SendAlert(model::env::Env& tool, schema::Registry& collectors, schema::Registry& checkers,
                            bool fail_only, bool summary_only, const std::string& cluster, alerting::Sender& sender,
                            const std::string& executable);

}  // namespace traskel::ops::report::driver
