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

namespace report::collectors::hoststat {

// /proc/meminfo in bytes, as the 34 keys of the memory statistics record.
util::Result<util::Json> VirtualMemory(util::fs::Fs& fs);
// Distinct (physical id, core id) pairs of /proc/cpuinfo.
util::Result<int64_t> PhysicalCores(util::fs::Fs& fs);
// Processors of /proc/cpuinfo.
util::Result<int64_t> LogicalCpus(util::fs::Fs& fs);
// /proc/diskstats: device name to its 14-key counters record.
util::Result<util::Json> DiskIOCounters(util::fs::Fs& fs);
// The entries of /sys/class/net, sorted.
util::Result<std::vector<std::string>> NetInterfaces(util::fs::Fs& fs);

}  // namespace report::collectors::hoststat
