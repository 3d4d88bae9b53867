// `plenk-report calibrate`: times loads and queries of a fixed dataset on the
// cluster and grades it.
#pragma once

#include "cli/shape.h"
#include "model/env/env.h"

namespace traskel::programs::report {

cli::Command Calibrate(model::env::Env& env);

}  // namespace traskel::programs::report
