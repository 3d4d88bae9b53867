// The `check` and `collect-and-check` commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "report/driver/check.h"
#include "traskel/cmd/shape.h"
#include "traskel/config/env/env.h"
#include "traskel/host_selection/host_selection.h"
#include "util/flags/paths.h"

namespace report::cmd {

traskel::cmd::Command Check(traskel::config::Env& env);
traskel::cmd::Command CollectAndCheck(traskel::config::Env& env, const std::string& executable_path);

// The closing step of both: the "could not be checked" paragraph, then the
// error "some checks failed: ..." when a checker failed or erred.
util::Error CheckStats(io::API& io, const driver::CheckStatus& stats);
// "10 PASS, 1 WARN, 2 FAIL": the count of each status present.
std::string FormatStatsMap(const driver::CheckStatus& stats);

}  // namespace report::cmd
