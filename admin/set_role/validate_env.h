// Environment validation of a node's host before it joins the cluster: a
// plenk-report of this build collects the host, this program's checkers
// check it (report/driver/validate_env.h). Without such a program it is
// skipped with a warning.
#pragma once

#include <string>
#include <vector>

#include "traskel/config/env/env.h"
#include "util/core/error.h"
#include "util/text/outline/outline.h"

namespace admin::set_role {

// Validates the given hosts; a user's refusal to continue after reported
// problems is the error.
util::Error ValidateEnv(traskel::config::Env& env, const std::vector<std::string>& hostnames);

// What a validation collects, as shown in a plan.
outline::Tree ValidateEnvDryRun();

}  // namespace admin::set_role
