// The total memory of a host.
#pragma once

#include <cstdint>

#include "base/proc/cmd.h"

namespace traskel::base::proc::virtual_memory {

// Bytes of memory, from the "total memory" line of `vmstat -s -S K` on the
// commander's host.
core::Result<uint64_t> GetTotalMemory(const core::ContextPtr& ctx, const proc::Commander& comm);

}  // namespace traskel::base::proc::virtual_memory
