// `plenk-report calibrate-blob-storage`: measures the cluster's upload to
// and download from unlimited storage and rates the store.
#pragma once

#include "cli/shape.h"
#include "model/env/env.h"

namespace traskel::programs::report {

cli::Command CalibrateBlobStorage(model::env::Env& env);

}  // namespace traskel::programs::report
