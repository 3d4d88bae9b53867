// Alert texts from check results: one alert for failures, one for warnings.
#pragma once

#include <string>
#include <vector>

#include "report/check/check.h"
#include "util/core/result.h"

namespace report::driver {

struct Alert {
  std::string Subject;
  std::string Message;
};

// type: "failures" or "warnings".
Alert MakeAlert(const std::string& type, const std::string& cluster, const std::vector<std::string>& messages);

// The failures alert (failed checkers, then erroneous ones, which fail the
// check too) and, unless `fail_only`, the warnings alert (warnings, then
// checkers that could not check). Each checker contributes its summary line
// and, unless `summary_only`, its results.
util::Result<std::vector<Alert>> MakeAlerts(const std::vector<check::Formatter>& results, const std::string& cluster,
                                            bool fail_only, bool summary_only);

}  // namespace report::driver
