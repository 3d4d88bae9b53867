// The NUMA nodes of this machine.
#pragma once

#include <cstdint>
#include <vector>

#include "base/fs/fs.h"

namespace util::numa {

// The numbers of the "nodeN" directories in /sys/devices/system/node, in
// ascending order.
util::Result<std::vector<int64_t>> GetNumaNodes(util::fs::Fs& fs);

}  // namespace util::numa
