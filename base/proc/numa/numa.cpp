/*
 * Lists a sysfs directory and turns the names of its node directories into sorted numbers.
 */
#include "base/proc/numa/numa.h"

#include <algorithm>

#include "base/core/textcompat.h"

namespace traskel::base::proc::numa {

core::Result<std::vector<int64_t>> GetNumaNodes(traskel::base::fs::Fs& fs) {
  core::Result<std::vector<traskel::base::fs::FileInfo>> entries = fs.ReadDir("/sys/devices/system/node");
  if (!entries.ok()) return entries.error();
  std::vector<int64_t> nodes;
  for (const auto& e : *entries) {
    if (!e.IsDir() || !e.name.starts_with("node")) continue;
    // Dropping the four letters of "node" leaves the number, so "node12" gives 12; a rest that is
    // no number fails the whole call.
    core::Result<int64_t> n = core::Atoi(e.name.substr(4));
    if (!n.ok()) return n.error();
    nodes.push_back(*n);
  }
  // Sorted as numbers, so 2 comes before 10, unlike in an order by name.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace traskel::base::proc::numa
