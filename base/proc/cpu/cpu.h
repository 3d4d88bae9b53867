// The number of CPU cores of a host.
#pragma once

#include <cstdint>

#include "base/proc/cmd.h"

namespace traskel::base::proc::cpu {

// `nproc --all` on the commander's host; when that fails in any way, the
// lines of /proc/cpuinfo that begin with "processor" (the count may be 0).
// With both failing, the error of the second.
core::Result<int64_t> CountCores(const core::ContextPtr& ctx, const proc::Commander& comm);

}  // namespace traskel::base::proc::cpu
