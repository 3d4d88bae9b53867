// `plenk-report calibrate-blob-storage`: measures the cluster's upload to
// and download from unlimited storage and rates the store.
#pragma once

#include "cli/shape.h"
#include "model/env/env.h"

namespace report::cmd {

traskel::cmd::Command CalibrateBlobStorage(traskel::config::Env& env);

}  // namespace report::cmd
