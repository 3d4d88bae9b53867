#include "base/proc/numa/numa.h"

#include <algorithm>

#include "base/core/textcompat.h"

namespace util::numa {

util::Result<std::vector<int64_t>> GetNumaNodes(util::fs::Fs& fs) {
  util::Result<std::vector<util::fs::FileInfo>> entries = fs.ReadDir("/sys/devices/system/node");
  if (!entries.ok()) return entries.error();
  std::vector<int64_t> nodes;
  for (const auto& e : *entries) {
    if (!e.IsDir() || !e.name.starts_with("node")) continue;
    util::Result<int64_t> n = util::Atoi(e.name.substr(4));
    if (!n.ok()) return n.error();
    nodes.push_back(*n);
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace util::numa
