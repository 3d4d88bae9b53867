/*
 * Chooses the leaves that go to availability group 2 and converts leaf addresses to and from JSON.
 * The input is first grouped by host. Load-balanced mode then moves whole hosts, picked by a
 * subset-sum search, and fails when no split fits the bounds. Paired mode instead couples leaves,
 * across hosts as long as two hosts have leaves left, and takes one leaf of each pair.
 */
#include "db/dravik/ha_grouping.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace traskel::db::dravik {

namespace {

const char kNoDivision[] =
    "Failed to divide the leaf nodes in two availability groups in a way that all leaf nodes of a "
    "host are in the same availability group and one availability group is less than twice the size "
    "of the other availability group.";

// Host name -> its leaves in input order; hosts in order of first appearance.
struct HostLeaves {
  std::string host;
  std::vector<HostPort> leaves;
};
using HostMap = std::vector<HostLeaves>;

// A linear search over a vector keeps the hosts in input order, which a sorted map would lose.
HostMap BuildHostMap(const std::vector<HostPort>& leaves) {
  HostMap map;
  for (const HostPort& leaf : leaves) {
    auto it = std::find_if(map.begin(), map.end(), [&](const HostLeaves& h) { return h.host == leaf.Host; });
    if (it == map.end()) {
      map.push_back({leaf.Host, {}});
      // `push_back` may move the elements, so the iterator has to be taken anew.
      it = map.end() - 1;
    }
    it->leaves.push_back(leaf);
  }
  return map;
}

base::core::Result<std::vector<HostPort>> GetLeavesAG2LoadBalancedMode(const HostMap& map) {
  if (map.empty()) return std::vector<HostPort>{};
  // A single host cannot be kept whole and still give two groups, so its leaves are split: of
  // five, the first two are returned.
  if (map.size() == 1) {
    const auto& leaves = map.front().leaves;
    return std::vector<HostPort>(leaves.begin(), leaves.begin() + leaves.size() / 2);
  }
  std::vector<int64_t> counts;
  int64_t total = 0;
  for (const HostLeaves& h : map) {
    counts.push_back(static_cast<int64_t>(h.leaves.size()));
    total += counts.back();
  }
  // Group 2 gets between a third and half of the leaves, both rounded down. Hosts with 3, 2 and 2
  // leaves give bounds 2 to 3, and the first host alone is chosen, a split of 3 to 4. Hosts with 5
  // and 1 give the same bounds but no fitting sum, so the call fails.
  auto selected = GetSelectedHostsInds(counts, total / 3, total / 2);
  if (!selected.ok()) return selected.error();
  std::vector<HostPort> out;
  for (size_t i : *selected) out.insert(out.end(), map[i].leaves.begin(), map[i].leaves.end());
  return out;
}

using Pair = std::pair<HostPort, HostPort>;

// Goes through the leaves in input order and returns the partner of whichever member of a pair
// comes first. For a1, a2, b1, b2 with pairs (a1, b1) and (a2, b2) the result is b1, b2.
std::vector<HostPort> OrderLeafRemovals(const std::vector<HostPort>& leaves, const std::vector<Pair>& pairs) {
  std::vector<HostPort> work = leaves;
  std::vector<HostPort> out;
  while (!work.empty()) {
    HostPort x = work.front();
    work.erase(work.begin());
    auto pair = std::find_if(pairs.begin(), pairs.end(),
                             [&](const Pair& p) { return p.first == x || p.second == x; });
    if (pair == pairs.end()) continue;  // an unpaired leaf stays where it is
    const HostPort& partner = pair->first == x ? pair->second : pair->first;
    auto it = std::find(work.begin(), work.end(), partner);
    if (it == work.end()) continue;  // its partner was met first already
    out.push_back(partner);
    // Removing the partner keeps it from being visited later, which would return the other half of
    // the pair too.
    work.erase(it);
  }
  return out;
}

// Uses up its own copy of the map, two leaves a round. With a1, a2, a3 and b1 the pairs are (a1,
// b1) and (a2, a3), so b1 and a3 are returned. With an odd count one leaf stays unpaired.
std::vector<HostPort> GetLeavesAG2PairedMode(const std::vector<HostPort>& leaves, HostMap map) {
  auto sort_hosts = [&map] {
    std::sort(map.begin(), map.end(), [](const HostLeaves& a, const HostLeaves& b) {
      // The fullest hosts come first, so that they are paired with others while others remain; the
      // name breaks ties and makes the result repeatable.
      if (a.leaves.size() != b.leaves.size()) return a.leaves.size() > b.leaves.size();
      return a.host < b.host;
    });
  };
  sort_hosts();
  std::vector<Pair> pairs;
  for (size_t n = 0; n < leaves.size() / 2; ++n) {
    if (map.size() >= 2) {
      pairs.emplace_back(map[0].leaves.front(), map[1].leaves.front());
      map[0].leaves.erase(map[0].leaves.begin());
      map[1].leaves.erase(map[1].leaves.begin());
      // Emptied hosts must go before the next round, which calls `front()` on the first two.
      std::erase_if(map, [](const HostLeaves& h) { return h.leaves.empty(); });
      sort_hosts();
    } else if (map.size() == 1 && map[0].leaves.size() >= 2) {
      pairs.emplace_back(map[0].leaves[0], map[0].leaves[1]);
      map[0].leaves.erase(map[0].leaves.begin(), map[0].leaves.begin() + 2);
      if (map[0].leaves.empty()) map.clear();
    } else {
      break;
    }
  }
  return OrderLeafRemovals(leaves, pairs);
}

}  // namespace

base::core::Json ToJson(const HostPort& leaf) {
  base::core::Json json = base::core::Json::object();
  json["host"] = leaf.Host;
  json["port"] = leaf.Port;
  return json;
}

base::core::Error UnmarshalJSON(const base::core::Json& json, HostPort* leaf) {
  if (!json.is_object()) return base::core::MakeError("json: cannot unmarshal a non-object into a leaf address");
  // Filled separately so that `*leaf` stays unchanged on failure. A missing or null field keeps
  // the default of `HostPort`.
  HostPort out;
  if (auto it = json.find("host"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return base::core::MakeError("json: leaf address field \"host\" is not a string");
    out.Host = it->get<std::string>();
  }
  if (auto it = json.find("port"); it != json.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::core::MakeError("json: leaf address field \"port\" is not an integer");
    out.Port = it->get<int64_t>();
  }
  *leaf = std::move(out);
  return {};
}

// Finds hosts whose counts add up to the largest reachable sum within the bounds. The table has
// one row for each number of hosts considered and one column for each sum from 0 to `upperBound`,
// so time and memory grow with their product.
base::core::Result<std::vector<size_t>> GetSelectedHostsInds(const std::vector<int64_t>& counts, int64_t lowerBound,
                                                             int64_t upperBound) {
  const size_t n = counts.size();
  if (n == 0) return std::vector<size_t>{};
  // A negative upper bound must be caught before the cast below turns it into a huge width.
  if (upperBound < 0 || lowerBound > upperBound) return base::core::MakeError(kNoDivision);
  const size_t width = static_cast<size_t>(upperBound) + 1;
  // reachable[i * width + s]: some set of the first i hosts holds exactly s leaves.
  std::vector<char> reachable((n + 1) * width, 0);
  auto cell = [&](size_t i, int64_t s) -> char& { return reachable[i * width + static_cast<size_t>(s)]; };
  for (size_t i = 0; i <= n; ++i) cell(i, 0) = 1;
  int64_t running = 0;
  for (size_t k = 0; k < n; ++k) {
    const int64_t w = counts[k];
    running += w;
    // Sums reachable without host k stay reachable; the loop below adds those that include it.
    std::copy_n(&cell(k, 0), width, &cell(k + 1, 0));
    for (int64_t s = std::max<int64_t>(w, 0); s <= std::min(upperBound, running); ++s) {
      // A host with no leaves adds no sums, so the walk back does not choose it.
      if (w > 0 && cell(k, s - w)) cell(k + 1, s) = 1;
    }
  }
  // Going down from the top makes the first hit the split closest to even.
  for (int64_t s = upperBound; s >= std::max<int64_t>(lowerBound, 0); --s) {
    if (!cell(n, s)) continue;
    std::vector<size_t> chosen;
    for (size_t i = n; i >= 1 && s > 0; --i) {
      // A difference between the rows means that `s` needs host i - 1, so it is taken and its
      // count subtracted. The indices therefore come out from highest to lowest.
      if (cell(i - 1, s) != cell(i, s)) {
        chosen.push_back(i - 1);
        s -= counts[i - 1];
      }
    }
    return chosen;
  }
  return base::core::MakeError(kNoDivision);
}

base::core::Result<std::vector<HostPort>> SelectLeavesForAvailabilityGroup2(const std::vector<HostPort>& leaves,
                                                                            bool isLoadBalanced) {
  HostMap map = BuildHostMap(leaves);
  if (isLoadBalanced) return GetLeavesAG2LoadBalancedMode(map);
  return GetLeavesAG2PairedMode(leaves, std::move(map));
}

}  // namespace traskel::db::dravik
