/*
 * Finds how many leading characters of the node IDs a table must show to keep them distinct, and
 * returns a function that cuts to that length. The returned function holds only the number, so it
 * can outlive the list.
 */
#include "db/dravikctl/outputv1/dravik_id_prefix.h"

#include <string_view>
#include <unordered_set>

namespace traskel::db::dravikctl::outputv1 {

namespace {

constexpr size_t kMinPrefix = 10;

bool PrefixesDiffer(const std::vector<std::string>& ids, size_t length) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const auto& id : ids) {
    if (!seen.insert(std::string_view(id).substr(0, length)).second) return false;
  }
  return true;
}

}  // namespace

std::function<std::string(const std::string&)> DravikIDPrefix(const std::vector<std::string>& ids) {
  auto identity = [](const std::string& id) { return id; };
  if (ids.empty() || ids.front().size() < kMinPrefix) return identity;
  const size_t length = ids.front().size();
  for (const auto& id : ids) {
    if (id.size() != length) return identity;
  }

  size_t m = kMinPrefix;
  // Prefixes that differ at one length differ at every greater one, so a binary search works. With
  // 12 shared characters out of 40, the middles 25, 17, 13, 11 and 12 end at 13. Equal IDs drive
  // low up to the full length.
  if (!PrefixesDiffer(ids, kMinPrefix)) {
    size_t low = kMinPrefix, high = length;
    while (low < high) {
      size_t middle = (low + high) / 2;
      if (PrefixesDiffer(ids, middle)) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    m = low;
  }
  return [m](const std::string& id) { return id.size() < m ? id : id.substr(0, m); };
}

}  // namespace traskel::db::dravikctl::outputv1
