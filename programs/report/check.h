// The `check` and `collect-and-check` commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/flags/paths.h"
#include "cli/shape.h"
#include "model/env/env.h"
#include "model/host_selection/host_selection.h"
#include "ops/report/driver/check.h"

namespace traskel::programs::report {

cli::Command Check(model::env::Env& env);
cli::Command CollectAndCheck(model::env::Env& env, const std::string& executable_path);

// The closing step of both: the "could not be checked" paragraph, then the
// error "some checks failed: ..." when a checker failed or erred.
base::core::Error CheckStats(base::io::API& io, const ops::report::driver::CheckStatus& stats);
// "10 PASS, 1 WARN, 2 FAIL": the count of each status present.
std::string FormatStatsMap(const ops::report::driver::CheckStatus& stats);

}  // namespace traskel::programs::report
