// `plenk-report calibrate`: times loads and queries of a fixed dataset on the
// cluster and grades it.
#pragma once

#include "cli/shape.h"
#include "model/env/env.h"

namespace report::cmd {

traskel::cmd::Command Calibrate(traskel::config::Env& env);

}  // namespace report::cmd
