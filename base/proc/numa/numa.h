// The NUMA nodes of this machine.
#pragma once

#include <cstdint>
#include <vector>

#include "base/fs/fs.h"

namespace traskel::base::proc::numa {

// The numbers of the "nodeN" directories in /sys/devices/system/node, in
// ascending order.
core::Result<std::vector<int64_t>> GetNumaNodes(traskel::base::fs::Fs& fs);

}  // namespace traskel::base::proc::numa
