// The number of CPU cores of a host.
#pragma once

#include <cstdint>

#include "base/proc/cmd.h"

namespace util::cpu {

// `nproc --all` on the commander's host; when that fails in any way, the
// lines of /proc/cpuinfo that begin with "processor" (the count may be 0).
// With both failing, the error of the second.
util::Result<int64_t> CountCores(const util::ContextPtr& ctx, const commander::Commander& comm);

}  // namespace util::cpu
