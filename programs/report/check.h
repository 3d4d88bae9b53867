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

namespace report::cmd {

traskel::cmd::Command Check(traskel::config::Env& env);
traskel::cmd::Command CollectAndCheck(traskel::config::Env& env, const std::string& executable_path);

// The closing step of both: the "could not be checked" paragraph, then the
// error "some checks failed: ..." when a checker failed or erred.
util::Error CheckStats(io::API& io, const driver::CheckStatus& stats);
// "10 PASS, 1 WARN, 2 FAIL": the count of each status present.
std::string FormatStatsMap(const driver::CheckStatus& stats);

}  // namespace report::cmd
