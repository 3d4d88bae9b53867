/*
 * Turns the kernel's text files under /proc and /sys into memory, processor, disk and network
 * figures. The functions read through the filesystem they are given and keep no state between
 * calls, so tests can pass another one. If the main file or directory cannot be read, that error
 * is returned, while lines that do not have the expected form are skipped. The two processor
 * counts share one parser of /proc/cpuinfo and differ in how they count its entries.
 */
#include <nlohmann/json.hpp>

#include "ops/report/collectors/hoststat.h"

#include <set>

#include "base/core/textcompat.h"
#include "ops/report/collectors/helpers/text.h"

namespace traskel::ops::report::collectors::hoststat {

base::core::Result<base::core::Json> VirtualMemory(base::fs::Fs& fs) {
  auto text = base::fs::ReadFile(fs, "/proc/meminfo");
  if (!text.ok()) return text.error();
  std::map<std::string, uint64_t> values;
  for (const std::string& line : helpers::SplitLines(*text)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> fields = helpers::Fields(std::string_view(line).substr(colon + 1));
    if (fields.empty()) continue;
    auto n = base::core::ParseUint(fields[0]);
    if (!n.ok()) continue;
    uint64_t value = *n;
    // Values marked kB become bytes, so 16384 kB is stored as 16777216. The HugePages counts carry
    // no unit and stay plain counts.
    if (fields.size() > 1 && fields[1] == "kB") value *= 1024;
    values[line.substr(0, colon)] = value;
  }
  // A field the kernel does not report reads as 0. The count check also keeps the lookup from
  // inserting the key, which matters for the MemAvailable test below.
  auto v = [&](const char* key) { return values.count(key) ? values[key] : uint64_t{0}; };
  uint64_t total = v("MemTotal"), free = v("MemFree"), buffers = v("Buffers");
  uint64_t cached = v("Cached") + v("SReclaimable");
  // Kernels without MemAvailable get an estimate from free, buffers and cached memory.
  uint64_t available = values.count("MemAvailable") ? v("MemAvailable") : free + buffers + cached;
  // The values are unsigned, so the comparison guards against wrapping to a huge number. With a
  // total of 1000, 200 free, 50 in buffers and 150 cached, used is 600 and usedPercent is 60.
  uint64_t used = total > free + buffers + cached ? total - free - buffers - cached : 0;
  base::core::Json m = base::core::Json::object();
  m["total"] = total;
  m["available"] = available;
  m["used"] = used;
  m["usedPercent"] = total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0;
  m["free"] = free;
  m["active"] = v("Active");
  m["inactive"] = v("Inactive");
  // Linux reports no such values; the keys are kept at 0 so that the object has the same keys on
  // every machine.
  m["wired"] = uint64_t{0};
  m["laundry"] = uint64_t{0};
  m["buffers"] = buffers;
  m["cached"] = cached;
  m["writeback"] = v("Writeback");
  m["dirty"] = v("Dirty");
  m["writebacktmp"] = v("WritebackTmp");
  m["shared"] = v("Shmem");
  m["slab"] = v("Slab");
  m["sreclaimable"] = v("SReclaimable");
  m["pagetables"] = v("PageTables");
  m["swapcached"] = v("SwapCached");
  m["commitlimit"] = v("CommitLimit");
  m["committedas"] = v("Committed_AS");
  m["hightotal"] = v("HighTotal");
  m["highfree"] = v("HighFree");
  m["lowtotal"] = v("LowTotal");
  m["lowfree"] = v("LowFree");
  m["swaptotal"] = v("SwapTotal");
  m["swapfree"] = v("SwapFree");
  m["mapped"] = v("Mapped");
  m["vmalloctotal"] = v("VmallocTotal");
  m["vmallocused"] = v("VmallocUsed");
  m["vmallocchunk"] = v("VmallocChunk");
  m["hugepagestotal"] = v("HugePages_Total");
  m["hugepagesfree"] = v("HugePages_Free");
  m["hugepagesize"] = v("Hugepagesize");
  return m;
}

namespace {
// Builds one key-value map per processor, in file order.
base::core::Result<std::vector<std::map<std::string, std::string>>> CpuInfo(base::fs::Fs& fs) {
  auto text = base::fs::ReadFile(fs, "/proc/cpuinfo");
  if (!text.ok()) return text.error();
  std::vector<std::map<std::string, std::string>> processors;
  for (const std::string& line : helpers::SplitLines(*text)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = helpers::Trim(line.substr(0, colon), " \t");
    std::string value = helpers::Trim(line.substr(colon + 1), " \t");
    // A "processor" line opens a new map, and the lines after it fill that map. Lines before the
    // first one are dropped, and trailing lines that belong to no processor end up in the last
    // map.
    if (key == "processor") processors.emplace_back();
    if (!processors.empty()) processors.back()[key] = value;
  }
  return processors;
}
}  // namespace

base::core::Result<int64_t> PhysicalCores(base::fs::Fs& fs) {
  auto processors = CpuInfo(fs);
  if (!processors.ok()) return processors.error();
  std::set<std::pair<std::string, std::string>> cores;
  for (auto& p : *processors) {
    // Core ids repeat between sockets, so a core is identified by the pair. Two sockets with two
    // cores of two threads each give 8 processors but 4 pairs. A missing physical id counts as an
    // empty string.
    if (p.count("core id")) cores.insert({p["physical id"], p["core id"]});
  }
  // Where no processor lists a core id, as on some architectures, the logical count is used
  // instead.
  return static_cast<int64_t>(cores.empty() ? processors->size() : cores.size());
}

base::core::Result<int64_t> LogicalCpus(base::fs::Fs& fs) {
  auto processors = CpuInfo(fs);
  if (!processors.ok()) return processors.error();
  return static_cast<int64_t>(processors->size());
}

base::core::Result<base::core::Json> DiskIOCounters(base::fs::Fs& fs) {
  auto text = base::fs::ReadFile(fs, "/proc/diskstats");
  if (!text.ok()) return text.error();
  base::core::Json out = base::core::Json::object();
  for (const std::string& line : helpers::SplitLines(*text)) {
    std::vector<std::string> f = helpers::Fields(line);
    // A line needs major, minor, name and 11 counters. Further columns of newer kernels are
    // ignored.
    if (f.size() < 14) continue;
    auto n = [&](size_t i) { return base::core::ParseUint(f[i]).value_or(0); };
    std::string name = f[2];
    std::string serial;
    // The udev record is named after the device numbers, such as b8:0. Without it the serial stays
    // empty.
    auto udev = base::fs::ReadFile(fs, "/run/udev/data/b" + f[0] + ":" + f[1]);
    if (udev.ok()) {
      for (const std::string& entry : helpers::SplitLines(*udev)) {
        // The prefix is 12 characters long, and its equals sign keeps ID_SERIAL_SHORT from
        // matching.
        if (entry.rfind("E:ID_SERIAL=", 0) == 0) serial = entry.substr(12);
      }
    }
    // Only device-mapper devices have this file, so other disks get an empty label.
    auto label = base::fs::ReadFile(fs, "/sys/block/" + name + "/dm/name");
    base::core::Json c = base::core::Json::object();
    c["readCount"] = n(3);
    c["mergedReadCount"] = n(4);
    c["writeCount"] = n(7);
    c["mergedWriteCount"] = n(8);
    // The kernel counts sectors of 512 bytes here whatever the device's own block size, so 8
    // sectors are 4096 bytes.
    c["readBytes"] = n(5) * 512;
    c["writeBytes"] = n(9) * 512;
    c["readTime"] = n(6);
    c["writeTime"] = n(10);
    c["iopsInProgress"] = n(11);
    c["ioTime"] = n(12);
    c["weightedIO"] = n(13);
    c["name"] = name;
    c["serialNumber"] = serial;
    c["label"] = label.ok() ? helpers::Trim(*label, "\n") : "";
    out[name] = std::move(c);
  }
  return out;
}

// The entry names of this directory are the interface names, returned in the order ReadDir gives
// them.
base::core::Result<std::vector<std::string>> NetInterfaces(base::fs::Fs& fs) {
  auto entries = fs.ReadDir("/sys/class/net");
  if (!entries.ok()) return entries.error();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  return names;
}

}  // namespace traskel::ops::report::collectors::hoststat
