/*
 * Decides the availability group and the adding order of new leaves. For paired mode, GetLeafPairs
 * splits the hosts into those with requested groups and those without, pairs leaves inside the
 * larger side until the sides are close in size, and then merges the two sides leaf against leaf;
 * these steps share one State, whose counts must follow each removal. sortLeavesForPairedHA writes
 * that result back. For load-balanced mode, SetLoadBalancedHA checks, asks if the placement is
 * risky, and then splits; the split does not look for hosts with conflicting groups, so the check
 * has to come first.
 */
#include "ops/setup_cluster/leaves.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/io/api.h"
#include "db/dravik/ha_grouping.h"

namespace traskel::ops::setup_cluster {

namespace {

using Leaf = db::dravikctl::client::AddLeafArgs;
using Pair = std::vector<Leaf>;
using HostLeaves = std::map<std::string, std::vector<Leaf>>;

// Higher group first, then lower port.
bool GroupOrder(const Leaf& a, const Leaf& b) {
  // A requested group thus sorts ahead of 0, so the front leaf alone tells whether a host asks for
  // any group.
  if (a.AvailabilityGroup != b.AvailabilityGroup) return a.AvailabilityGroup > b.AvailabilityGroup;
  return a.Port < b.Port;
}

// Group 1 first, then higher group, then lower port.
bool GroupOneFirst(const Leaf& a, const Leaf& b) {
  // Groups {0, 2, 1} come out as 1, 2, 0. Ungrouped leaves still end up last, so the front-leaf
  // test in Reassign also works on a list in this order.
  bool a1 = a.AvailabilityGroup == 1, b1 = b.AvailabilityGroup == 1;
  if (a1 != b1) return a1;
  return GroupOrder(a, b);
}

// Group 0 first, then higher group, then lower port.
bool ZeroFirst(const Leaf& a, const Leaf& b) {
  // Groups {1, 0, 2} come out as 0, 2, 1. The front leaf no longer shows whether the host has
  // requested groups, so a list in this order must not be passed to Reassign.
  bool a0 = a.AvailabilityGroup == 0, b0 = b.AvailabilityGroup == 0;
  if (a0 != b0) return a0;
  return GroupOrder(a, b);
}

// More leaves left first, then hostname.
void SizeOrder(std::vector<std::string>& hosts, const HostLeaves& leaves) {
  // `at` throws for an unknown host, so each listed host needs a map entry, even if its leaf list
  // is empty. The hostname tie-break keeps the result repeatable.
  std::sort(hosts.begin(), hosts.end(), [&](const std::string& a, const std::string& b) {
    size_t na = leaves.at(a).size(), nb = leaves.at(b).size();
    if (na != nb) return na > nb;
    return a < b;
  });
}

// Between steps a host is in at most one of the two lists, and each count is the sum of the leaves
// left on the hosts of its list. An assigned host counts with its ungrouped leaves too: one
// group-1 leaf and two ungrouped ones add 3 to `non_zero_leaves`. References into the map stay
// valid while other entries change, and the matching steps depend on that.
struct State {
  HostLeaves leaves;
  std::vector<std::string> non_zero;
  std::vector<std::string> zero;
  int64_t non_zero_leaves = 0;
  int64_t zero_leaves = 0;
  std::vector<Pair> pairs;
};

// Last resort of matchNonZeroHosts: the largest assigned host offers its own ungrouped leaves to
// the next host. If ha has port 1 in group 1 and ports 2 and 3 ungrouped, and hb has two group-1
// leaves, this gives hb:1 ha:2 and hb:2 ha:3, and ha:1 is left for the merge.
void matchZerosFirstHost(State& s) {
  auto& h0 = s.leaves[s.non_zero[0]];
  std::sort(h0.begin(), h0.end(), ZeroFirst);
  while (s.zero_leaves < s.non_zero_leaves && s.non_zero_leaves > 1 && s.non_zero.size() >= 2 &&
         !h0.empty() && h0.front().AvailabilityGroup == 0) {
    auto& h1 = s.leaves[s.non_zero[1]];
    Leaf p = h1.front();
    Leaf z = h0.front();
    s.pairs.push_back(p.AvailabilityGroup == 1 ? Pair{p, z} : Pair{z, p});
    h0.erase(h0.begin());
    // Only the second host is ever removed, so index 0 keeps naming the host behind `h0`. An
    // emptied `h0` stays listed, which ends the loop and adds nothing to the merge.
    if (h1.size() == 1) {
      h1.clear();
      s.non_zero.erase(s.non_zero.begin() + 1);
    } else {
      h1.erase(h1.begin());
    }
    s.non_zero_leaves -= 2;
  }
}

// A host whose leaves ran out, or whose front leaf asks for no group,
// leaves the assigned side; its leaves move to the unassigned side.
void Reassign(State& s, const std::string& host) {
  auto& list = s.leaves[host];
  if (!list.empty() && list.front().AvailabilityGroup != 0) return;
  auto it = std::find(s.non_zero.begin(), s.non_zero.end(), host);
  if (it == s.non_zero.end()) return;
  s.non_zero.erase(it);
  if (!list.empty()) {
    s.zero.push_back(host);
    s.non_zero_leaves -= static_cast<int64_t>(list.size());
    s.zero_leaves += static_cast<int64_t>(list.size());
  }
}

// Each turn takes the front leaf of the largest assigned host and looks for a partner on the other
// assigned hosts. When none fits, one more rule is relaxed per turn: first the host's group-1
// leaves come forward, then ungrouped partners are accepted, and finally matchZerosFirstHost runs.
// Both flags stay set once raised, so a turn without a pair cannot repeat forever. The loop also
// stops when the assigned side is no longer larger, because the merge can pair the rest.
void matchNonZeroHosts(State& s) {
  bool resorted = false;
  bool zero_ok = false;
  while (s.zero_leaves < s.non_zero_leaves && s.non_zero_leaves > 1 && s.non_zero.size() >= 2) {
    // A copy, because Reassign and SizeOrder below change the vector that holds the name.
    const std::string h0 = s.non_zero[0];
    Leaf l = s.leaves[h0].front();
    std::optional<std::pair<std::string, size_t>> found;
    for (size_t i = 1; i < s.non_zero.size() && !found; ++i) {
      const auto& list = s.leaves[s.non_zero[i]];
      for (size_t j = 0; j < list.size(); ++j) {
        int64_t g = list[j].AvailabilityGroup;
        bool fits = (l.AvailabilityGroup == 1 && g == 2) || (l.AvailabilityGroup == 2 && g == 1) ||
                    (l.AvailabilityGroup != 0 && zero_ok && g == 0);
        if (fits) {
          found = {s.non_zero[i], j};
          break;
        }
      }
    }
    // The search starts at host 1, so the partner is on a different host and erasing the front of
    // `h0` does not shift the partner's index.
    if (found) {
      auto& partner_list = s.leaves[found->first];
      Leaf p = partner_list[found->second];
      s.pairs.push_back(l.AvailabilityGroup == 1 ? Pair{l, p} : Pair{p, l});
      s.leaves[h0].erase(s.leaves[h0].begin());
      partner_list.erase(partner_list.begin() + static_cast<std::ptrdiff_t>(found->second));
      // Both leaves must be off the count before Reassign runs, as it transfers only the leaves
      // that remain in a list.
      s.non_zero_leaves -= 2;
      Reassign(s, h0);
      Reassign(s, found->first);
      SizeOrder(s.non_zero, s.leaves);
      continue;
    }
    // With ha holding groups 2 and 1 and hb only group 2, ha's group-2 leaf finds nothing. After
    // this sort ha's group-1 leaf is in front and pairs with hb.
    if (l.AvailabilityGroup == 2 && !resorted) {
      auto& list = s.leaves[h0];
      std::sort(list.begin(), list.end(), GroupOneFirst);
      resorted = true;
      continue;
    }
    if (!zero_ok) {
      zero_ok = true;
      continue;
    }
    matchZerosFirstHost(s);
    break;
  }
}

// Pairs the front leaves of the two largest unassigned hosts, which keeps one big host from being
// left with only its own leaves. Expects `zero` in size order and free of empty hosts; four hosts
// with one leaf each give two pairs and a count going 4, 2, 0.
void matchZeroHosts(State& s) {
  while (s.non_zero_leaves < s.zero_leaves && s.zero_leaves > 1 && s.zero.size() >= 2) {
    auto& z0 = s.leaves[s.zero[0]];
    auto& z1 = s.leaves[s.zero[1]];
    s.pairs.push_back({z0.front(), z1.front()});
    z0.erase(z0.begin());
    z1.erase(z1.begin());
    // The first host has at least as many leaves as the second, so when it is empty the second is
    // empty too and both go.
    if (!z0.empty()) {
      if (z1.empty()) s.zero.erase(s.zero.begin() + 1);
    } else {
      s.zero.erase(s.zero.begin(), s.zero.begin() + 2);
    }
    SizeOrder(s.zero, s.leaves);
    s.zero_leaves -= 2;
  }
}

// Pairs across the two sides. A host is on one side only, so no pair made here shares a host. The
// larger side is flattened in host order and consumed by `cursor`; what it has beyond the smaller
// side becomes singles. With equal counts the assigned side is taken as the larger.
void mergeZeroNonZero(State& s) {
  bool non_zero_larger = s.non_zero_leaves >= s.zero_leaves;
  const auto& larger = non_zero_larger ? s.non_zero : s.zero;
  const auto& smaller = non_zero_larger ? s.zero : s.non_zero;
  std::vector<Leaf> rest;
  for (const auto& h : larger) {
    for (const auto& l : s.leaves[h]) rest.push_back(l);
  }
  size_t cursor = 0;
  for (const auto& h : smaller) {
    for (const auto& small : s.leaves[h]) {
      if (cursor >= rest.size()) {
        s.pairs.push_back({small});
        continue;
      }
      const Leaf& big = rest[cursor++];
      // The unassigned side has no requested groups, so at most one of the two leaves has a wish.
      // A small ungrouped leaf goes first against a big group-2 leaf and second against a big
      // group-1 leaf.
      bool small_first = small.AvailabilityGroup == 1 || big.AvailabilityGroup == 2;
      s.pairs.push_back(small_first ? Pair{small, big} : Pair{big, small});
    }
  }
  for (; cursor < rest.size(); ++cursor) s.pairs.push_back({rest[cursor]});
}

}  // namespace

std::vector<std::vector<db::dravikctl::client::AddLeafArgs>> GetLeafPairs(
    const std::vector<db::dravikctl::client::AddLeafArgs>& leaves) {
  State s;
  for (const auto& l : leaves) s.leaves[l.Host].push_back(l);
  for (auto& [host, list] : s.leaves) {
    std::sort(list.begin(), list.end(), GroupOrder);
    if (list.front().AvailabilityGroup != 0) {
      s.non_zero.push_back(host);
      s.non_zero_leaves += static_cast<int64_t>(list.size());
    } else {
      s.zero.push_back(host);
      s.zero_leaves += static_cast<int64_t>(list.size());
    }
  }
  SizeOrder(s.non_zero, s.leaves);
  // With a difference below 2 the merge leaves at most one single anyway, so pairing inside a side
  // gains nothing.
  if (s.non_zero_leaves >= s.zero_leaves + 2) matchNonZeroHosts(s);
  // Has to follow the step above, which can append hosts to `zero` and raise its count.
  SizeOrder(s.zero, s.leaves);
  if (s.zero_leaves >= s.non_zero_leaves + 2) matchZeroHosts(s);
  mergeZeroNonZero(s);
  return s.pairs;
}

base::core::Error CheckPairingPossibility(const std::vector<db::dravikctl::client::AddLeafArgs>& leaves) {
  int64_t total = static_cast<int64_t>(leaves.size());
  if (total % 2 == 1) return base::core::Errorf("there is an odd number of leaves ({})", total);
  std::vector<std::pair<std::string, int64_t>> per_host;
  int64_t groups[3] = {0, 0, 0};
  for (const auto& l : leaves) {
    auto it = std::find_if(per_host.begin(), per_host.end(), [&](auto& e) { return e.first == l.Host; });
    if (it == per_host.end()) {
      per_host.emplace_back(l.Host, 1);
    } else {
      ++it->second;
    }
    if (l.AvailabilityGroup >= 0 && l.AvailabilityGroup <= 2) ++groups[l.AvailabilityGroup];
  }
  for (const auto& [host, n] : per_host) {
    // Doubling avoids the rounding of `total / 2`. Exactly half passes: 2 of 4 leaves is fine, 3
    // of 4 gives 6 > 4 and fails. An empty list passes as well.
    if (2 * n > total) return base::core::Errorf("host {} contains more than half of the Leaves", host);
  }
  for (int g : {1, 2}) {
    if (2 * groups[g] > total) {
      return base::core::Errorf("more than half of the Leaves are allocated into Availability Group {}", g);
    }
  }
  return {};
}

base::core::Error sortLeavesForPairedHA(NodeActions& actions) {
  auto pairs = GetLeafPairs(actions.LeavesToAdd);
  std::vector<db::dravikctl::client::AddLeafArgs> ordered;
  bool singles = false;
  for (auto& p : pairs) {
    if (p.size() == 2) {
      p[0].AvailabilityGroup = 1;
      p[1].AvailabilityGroup = 2;
      ordered.push_back(p[0]);
      ordered.push_back(p[1]);
    } else {
      // A single keeps the group it asked for, or 0.
      ordered.push_back(p[0]);
      singles = true;
    }
  }
  actions.LeavesToAdd = std::move(ordered);
  if (singles) return base::core::MakeError("some leaves could not be paired");
  return {};
}

LoadBalanceCheck CheckLoadBalancePossibility(const std::vector<db::dravikctl::client::AddLeafArgs>& leaves,
                                             const std::vector<cluster_config::Host>& existing) {
  int64_t total = static_cast<int64_t>(leaves.size());
  std::map<std::string, int64_t> host_count;
  std::map<std::string, int64_t> host_group;
  int64_t groups[3] = {0, 0, 0};
  auto count_group = [&](int64_t g) {
    if (g >= 0 && g <= 2) ++groups[g];
  };
  for (const auto& h : existing) {
    for (const auto& n : h.Nodes) {
      if (n.Role != db::dravik::Role::Leaf) continue;
      ++host_count[h.Hostname];
      count_group(n.AvailabilityGroup);
      host_group[h.Hostname] = n.AvailabilityGroup;
      ++total;
    }
  }
  // Kept for later instead of returned at once, because the one-host result below takes precedence
  // and lets the user go on. With several conflicts the last one is reported.
  base::core::Error remembered;
  for (const auto& l : leaves) {
    ++host_count[l.Host];
    if (l.AvailabilityGroup == 0) continue;
    count_group(l.AvailabilityGroup);
    auto it = host_group.find(l.Host);
    if (it != host_group.end() && it->second != l.AvailabilityGroup) {
      remembered = base::core::Errorf("host {} has leaf nodes in different availability groups", l.Host);
    }
    host_group[l.Host] = l.AvailabilityGroup;
  }
  if (host_count.size() == 1 && existing.empty()) {
    return {true, base::core::MakeError("it is unsafe to enable high availability on one host")};
  }
  if (remembered) return {false, remembered};
  for (int g : {1, 2}) {
    // Ungrouped leaves count as the other side, since they can still be placed there. Three leaves
    // in group 1 and one ungrouped give 2 * 1 < 3, which is too uneven; with two ungrouped, 4 < 3
    // does not hold.
    if (2 * (total - groups[g]) < groups[g]) {
      return {true, base::core::Errorf("the difference in the leaf node count in availability groups should "
                                       "be less than twice. You have too many leaves for availability group: {}",
                                       g)};
    }
  }
  return {true, {}};
}

base::core::Error splitLeavesForLoadBalancedHA(NodeActions& actions,
                                               const std::vector<cluster_config::Host>& existing) {
  struct Rec {
    int64_t group = 0;
    std::optional<size_t> requested;  // index into LeavesToAdd; none for an existing leaf
  };
  auto& requested = actions.LeavesToAdd;
  std::vector<std::string> order;
  std::map<std::string, std::vector<Rec>> host_leaves;
  std::map<std::string, int64_t> host_group;
  // `order` keeps hosts by first appearance, existing ones first, which the map would lose; it
  // decides the later adding order.
  auto add = [&](const std::string& host, Rec r) {
    if (!host_leaves.count(host)) order.push_back(host);
    host_leaves[host].push_back(r);
  };
  for (const auto& h : existing) {
    for (const auto& n : h.Nodes) {
      if (n.Role != db::dravik::Role::Leaf) continue;
      add(h.Hostname, {n.AvailabilityGroup, std::nullopt});
      host_group[h.Hostname] = n.AvailabilityGroup;
    }
  }
  for (size_t i = 0; i < requested.size(); ++i) {
    if (requested[i].AvailabilityGroup != 0) host_group[requested[i].Host] = requested[i].AvailabilityGroup;
    add(requested[i].Host, {requested[i].AvailabilityGroup, i});
  }

  int64_t counts[3] = {0, 0, 0};
  std::vector<db::dravikctl::client::AddLeafArgs> result;
  std::vector<std::pair<std::string, int64_t>> ungrouped;
  int64_t ungrouped_total = 0;
  auto group_of = [&](const std::string& host) -> int64_t {
    auto it = host_group.find(host);
    return it == host_group.end() ? 0 : it->second;
  };
  // Existing leaves only add to the counts, while requested ones also go to `result` in the order
  // of placement. The group is written into `LeavesToAdd` right away, so after a later error the
  // groups there may have changed although the order has not.
  auto place = [&](Rec& r, int64_t g) {
    r.group = g;
    if (g >= 0 && g <= 2) ++counts[g];
    if (r.requested) {
      requested[*r.requested].AvailabilityGroup = g;
      result.push_back(requested[*r.requested]);
    }
  };
  bool one_host = order.size() == 1;
  for (const auto& host : order) {
    int64_t g = group_of(host);
    auto& list = host_leaves[host];
    if (g == 0) {
      ungrouped.emplace_back(host, static_cast<int64_t>(list.size()));
      ungrouped_total += static_cast<int64_t>(list.size());
      continue;
    }
    for (auto& r : list) {
      // A leaf's own group wins over its host's group. On a single host, ungrouped leaves wait for
      // the balancing below, as following the host would put them all in one group.
      if (r.group != 0) {
        place(r, r.group);
      } else if (!one_host) {
        place(r, g);
      }
    }
  }
  // Fixed here on purpose of the steps below: later placements change the counts but not which
  // group is called small. A tie makes group 1 the small one.
  int64_t small = counts[1] <= counts[2] ? 1 : 2;
  int64_t big = small == 1 ? 2 : 1;

  if (one_host) {
    const std::string& host = order[0];
    auto& list = host_leaves[host];
    if (!existing.empty() && group_of(host) == 0) {
      // Two new leaves with both counts at 0 give 0 < 2, so they are refused.
      if (2 * counts[big] < static_cast<int64_t>(list.size()) + counts[small]) {
        return base::core::MakeError("too many leaves for one host.");
      }
      for (auto& r : list) place(r, small);
    } else {
      for (auto& r : list) {
        if (!r.requested || r.group != 0) continue;
        // Alternates once the groups are level: four new leaves on an empty start get 1, 2, 1, 2.
        place(r, counts[big] >= counts[small] ? small : big);
      }
    }
  } else {
    // If the small group receives x leaves, both groups are equal at x = target / 2, and the big
    // one is at most twice the small one from about target / 3. New hosts with 4, 1 and 1 leaves
    // give a target of 6 and bounds of 2 and 3, so the two single leaves form group 1 against the
    // four in group 2.
    int64_t target = ungrouped_total + counts[big] - counts[small];
    std::vector<int64_t> sizes;
    for (const auto& u : ungrouped) sizes.push_back(u.second);
    auto chosen = db::dravik::GetSelectedHostsInds(sizes, target / 3, target / 2);
    if (!chosen.ok()) return chosen.error();
    for (size_t i = 0; i < ungrouped.size(); ++i) {
      bool in_small = std::find(chosen->begin(), chosen->end(), i) != chosen->end();
      for (auto& r : host_leaves[ungrouped[i].first]) place(r, in_small ? small : big);
    }
  }
  // Exactly double passes: 4 and 2 is accepted, 5 and 1 is not. An empty group fails as soon as
  // the other has a leaf.
  if (std::max(counts[1], counts[2]) > 2 * std::min(counts[1], counts[2])) {
    return base::core::MakeError(
        "Failed to divide the leaf nodes in two availability groups in a way that one availability "
        "group is less than twice the size of the other availability group.");
  }
  requested = std::move(result);
  return {};
}

base::core::Error SetLoadBalancedHA(NodeActions& actions, const std::vector<cluster_config::Host>& existing,
                                    base::io::API& io) {
  auto [may_continue, err] = CheckLoadBalancePossibility(actions.LeavesToAdd, existing);
  if (err && !may_continue) {
    return base::core::Wrap(err,
                            "setup canceled for it does not allow the presence of multiple availability "
                            "groups on one host");
  }
  // Agreeing only skips the warning. The split can still fail, for example with one leaf on one
  // host, where the counts are 1 and 0.
  if (err) {
    auto yes = io.Confirm(fmt::format("Optimal splitting of leaf nodes is not possible for enabling High "
                                      "Availability with load balanced mode: {}\nResulting cluster may not "
                                      "save data correctly.\nContinue anyway?",
                                      err.Message()),
                          true);
    if (!yes.ok()) return yes.error();
    if (!*yes) return base::core::Wrap(err, "setup canceled");
  }
  if (auto split = splitLeavesForLoadBalancedHA(actions, existing)) {
    return base::core::Wrap(split,
                            "could not find optimal splitting for leaf nodes for enabling high availability "
                            "with load balanced mode");
  }
  return {};
}

}  // namespace traskel::ops::setup_cluster
