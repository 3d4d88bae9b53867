// The host-statistics reader: memory, processor counts, block-device
// counters and network interfaces of this machine, read from /proc and /sys
// through a filesystem.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/fs/fs.h"

namespace traskel::ops::report::collectors::hoststat {

// /proc/meminfo in bytes, as the 34 keys of the memory statistics record.
base::core::Result<base::core::Json> VirtualMemory(base::fs::Fs& fs);
// Distinct (physical id, core id) pairs of /proc/cpuinfo.
base::core::Result<int64_t> PhysicalCores(base::fs::Fs& fs);
// Processors of /proc/cpuinfo.
base::core::Result<int64_t> LogicalCpus(base::fs::Fs& fs);
// /proc/diskstats: device name to its 14-key counters record.
base::core::Result<base::core::Json> DiskIOCounters(base::fs::Fs& fs);
// The entries of /sys/class/net, sorted.
base::core::Result<std::vector<std::string>> NetInterfaces(base::fs::Fs& fs);

}  // namespace traskel::ops::report::collectors::hoststat
