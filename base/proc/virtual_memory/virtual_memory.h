// The total memory of a host.
#pragma once

#include <cstdint>

#include "base/proc/cmd.h"

namespace util::virtual_memory {

// Bytes of memory, from the "total memory" line of `vmstat -s -S K` on the
// commander's host.
util::Result<uint64_t> GetTotalMemory(const util::ContextPtr& ctx,
                                      const commander::Commander& comm);

}  // namespace util::virtual_memory
