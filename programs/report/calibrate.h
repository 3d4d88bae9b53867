// `plenk-report calibrate`: times loads and queries of a fixed dataset on the
// cluster and grades it.
#pragma once

#include "traskel/cmd/shape.h"
#include "traskel/config/env/env.h"

namespace report::cmd {

traskel::cmd::Command Calibrate(traskel::config::Env& env);

}  // namespace report::cmd
