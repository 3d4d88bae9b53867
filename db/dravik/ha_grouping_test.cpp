/*
 * Checks how leaves are chosen for availability group 2, in paired and load-balanced mode, and how
 * a host and port travel through JSON. Hand-written tables pin the exact leaves, their order and
 * the error text for small clusters. Two further tests draw 2000 shuffled clusters each and check
 * properties instead: the paired one rebuilds the pairs from the answer, the load-balanced one
 * compares its size with the best sum found by trying every set of hosts. The generated tests
 * share the helpers that build clusters, count leaves per host and check that moved leaves come
 * from the input.
 */
#include "db/dravik/ha_grouping.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace traskel::db::dravik {
namespace {

using ::testing::ElementsAreArray;

// Compared in full for both functions, so the selection has to pass on the message of the host
// search unchanged.
const char kNoDivision[] =
    "Failed to divide the leaf nodes in two availability groups in a way that all leaf nodes of a "
    "host are in the same availability group and one availability group is less than twice the size "
    "of the other availability group.";

// "A1" is the first leaf of host A (port 3301), "B2" the second of host B.
HostPort L(const std::string& name) {
  // All characters after the first form the number, so "A12" is host "A" with port 3312; a name
  // without digits there makes std::stoi throw.
  return {name.substr(0, 1), 3300 + std::stoi(name.substr(1))};
}
std::vector<HostPort> Ls(std::initializer_list<const char*> names) {
  std::vector<HostPort> out;
  for (const char* n : names) out.push_back(L(n));
  return out;
}

// One row of the selection table. The order of `leaves` is part of the input, and an empty `error`
// marks a row that must succeed with exactly `want`.
struct Case {
  std::string name;
  std::vector<HostPort> leaves;
  bool load_balanced;
  std::vector<HostPort> want;
  std::string error;
};

TEST(SelectLeavesForAvailabilityGroup2Test, Cases) {
  // Two rows traced: 3+3+2 has 8 leaves, so the bounds are 8/3 = 2 and 8/2 = 4; whole hosts reach
  // 2, 3, 5, 6 or 8, and the best fit is 3. In the paired 3+1 row A1 pairs with B1, which leaves
  // A2 and A3 on one host, so B1 and A3 move.
  const std::vector<Case> cases = {
      {"load-balanced, one host of 5: its first 2", Ls({"A1", "A2", "A3", "A4", "A5"}), true, Ls({"A1", "A2"}), ""},
      {"load-balanced, one host of 1: none", Ls({"A1"}), true, {}, ""},
      {"load-balanced, two hosts of 4: one whole host", Ls({"A1", "A2", "A3", "A4", "B1", "B2", "B3", "B4"}), true,
       Ls({"A1", "A2", "A3", "A4"}), ""},
      {"load-balanced, 3+3+2: sum 4 unreachable, the earlier 3-leaf host",
       Ls({"A1", "A2", "A3", "B1", "B2", "B3", "C1", "C2"}), true, Ls({"A1", "A2", "A3"}), ""},
      {"load-balanced, 3+3+2 met in another order", Ls({"C1", "B1", "C2", "B2", "A1", "B3", "A2", "A3"}), true,
       Ls({"B1", "B2", "B3"}), ""},
      {"load-balanced, 5+1: no sum between 2 and 3", Ls({"A1", "A2", "A3", "A4", "A5", "B1"}), true, {}, kNoDivision},
      {"load-balanced, 2+1+1: the host of two", Ls({"A1", "A2", "B1", "C1"}), true, Ls({"A1", "A2"}), ""},
      {"load-balanced, no leaves", {}, true, {}, ""},
      {"paired, 2+2 in input order", Ls({"A1", "A2", "B1", "B2"}), false, Ls({"B1", "B2"}), ""},
      {"paired, 3+1: the second pair shares host A", Ls({"A1", "A2", "A3", "B1"}), false, Ls({"B1", "A3"}), ""},
      {"paired, equal counts: the smaller host name gives the first leaf", Ls({"B1", "A1", "B2", "A2"}), false,
       Ls({"A1", "A2"}), ""},
      {"paired, one host", Ls({"A1", "A2", "A3", "A4"}), false, Ls({"A2", "A4"}), ""},
      {"paired, later input order decides which leaf moves", Ls({"B1", "B2", "A1", "A2"}), false,
       Ls({"A1", "A2"}), ""},
      {"paired, no leaves", {}, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SelectLeavesForAvailabilityGroup2(c.leaves, c.load_balanced);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    // ASSERT ends the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_THAT(*got, ElementsAreArray(c.want));
  }
}

TEST(GetSelectedHostsIndsTest, Cases) {
  // `want` lists host indexes in descending order, and the comparison is sensitive to that order;
  // it is ignored when `fails` is set.
  struct Sel {
    std::vector<int64_t> counts;
    int64_t lower, upper;
    std::vector<size_t> want;
    bool fails;
  };
  const std::vector<Sel> cases = {
      {{}, 0, 0, {}, false},
      {{4, 4}, 2, 4, {0}, false},
      {{3, 3, 2}, 2, 4, {0}, false},
      {{5, 1}, 2, 3, {}, true},
      {{1, 2, 3}, 2, 3, {1, 0}, false},  // 3 from hosts 0 and 1 (host 2 left out: reachable without it)
      {{2}, 3, 2, {}, true},             // bounds that cross
  };
  for (const Sel& c : cases) {
    auto got = GetSelectedHostsInds(c.counts, c.lower, c.upper);
    if (c.fails) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), kNoDivision);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_THAT(*got, ElementsAreArray(c.want));
    }
  }
}

TEST(HostPortTest, JsonKeys) {
  base::core::Json json = ToJson(HostPort{"h1", 3307});
  EXPECT_EQ(json.dump(), R"({"host":"h1","port":3307})");
  HostPort back;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the decoding
  // succeeded.
  ASSERT_FALSE(UnmarshalJSON(json, &back));
  EXPECT_EQ(back, (HostPort{"h1", 3307}));
  // A host of the wrong JSON kind has to be reported, not skipped.
  EXPECT_TRUE(UnmarshalJSON(base::core::Json::parse(R"({"host":1})"), &back));
}

// Generated clusters: up to 6 hosts of up to 7 leaves each, in shuffled order.
std::vector<HostPort> RandomLeaves(std::mt19937& rng, bool even) {
  // A host may draw 0 leaves and then does not appear in the cluster at all, so clusters with no
  // leaves or a single host occur as well.
  std::uniform_int_distribution<int> hosts_d(1, 6), leaves_d(0, 7);
  std::vector<HostPort> leaves;
  int hosts = hosts_d(rng);
  for (int h = 0; h < hosts; ++h) {
    int n = leaves_d(rng);
    for (int i = 0; i < n; ++i) leaves.push_back({std::string(1, static_cast<char>('a' + h)), 3300 + i});
  }
  // Paired mode requires an even number of leaves. Dropping one before the shuffle takes it from
  // the last host that has any.
  if (even && leaves.size() % 2 == 1) leaves.pop_back();
  // Mixes the hosts, so that the input order does not simply follow host and port.
  std::shuffle(leaves.begin(), leaves.end(), rng);
  return leaves;
}

// Only hosts with at least one leaf get an entry, so the size of the map is the number of hosts in
// use.
std::map<std::string, int64_t> CountByHost(const std::vector<HostPort>& leaves) {
  std::map<std::string, int64_t> counts;
  for (const auto& l : leaves) ++counts[l.Host];
  return counts;
}

// Fails when a leaf is moved twice or was not in the input. Leaves go into the set as pairs
// because HostPort defines equality but no ordering.
void ExpectEachOnceFromInput(const std::vector<HostPort>& got, const std::vector<HostPort>& leaves) {
  std::set<std::pair<std::string, int64_t>> seen;
  for (const auto& l : got) {
    EXPECT_TRUE(seen.insert({l.Host, l.Port}).second) << "moved twice: " << l.Host << ":" << l.Port;
    EXPECT_NE(std::find(leaves.begin(), leaves.end(), l), leaves.end());
  }
}

TEST(SelectLeavesForAvailabilityGroup2Test, PairedInvariantsOnGeneratedClusters) {
  // The fixed seed repeats the same clusters on each run of a build, so the round number in a
  // failure message leads back to its cluster.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    auto leaves = RandomLeaves(rng, true);
    auto got = SelectLeavesForAvailabilityGroup2(leaves, false);
    ASSERT_TRUE(got.ok());
    ExpectEachOnceFromInput(*got, leaves);
    // Exactly one leaf of each pair moves. The loop below relies on this: it takes two leaves out
    // of `work` per moved leaf, so front() never meets an empty list.
    ASSERT_EQ(got->size(), leaves.size() / 2);

    // The pairs, rebuilt: each moved leaf's partner is the earliest leaf
    // left, which stays in group 1.
    auto counts = CountByHost(leaves);
    int64_t max = 0;
    for (const auto& [h, n] : counts) max = std::max(max, n);
    // True when one host holds more than half of the leaves, so that some pair must fall on it
    // alone: 3+1 gives 6 > 4, while 2+2 gives 4 > 4, which is false.
    const bool dominant = 2 * max > static_cast<int64_t>(leaves.size());
    std::vector<HostPort> work = leaves;
    for (const HostPort& moved : *got) {
      // Copied before the erase, which would invalidate a reference. For A1 A2 B1 B2 with B1 and
      // B2 moved, the partners come out as A1 and then A2.
      HostPort partner = work.front();
      work.erase(work.begin());
      auto it = std::find(work.begin(), work.end(), moved);
      ASSERT_NE(it, work.end()) << "round " << round << ": a moved leaf comes before its partner";
      work.erase(it);
      if (partner.Host == moved.Host) {  // only on a host that holds more than half
        EXPECT_TRUE(dominant && counts[moved.Host] == max) << "round " << round << ": a pair shares a host";
      }
    }
    EXPECT_TRUE(work.empty());
  }
}

TEST(SelectLeavesForAvailabilityGroup2Test, LoadBalancedInvariantsOnGeneratedClusters) {
  std::mt19937 rng(7);
  int failures = 0;
  for (int round = 0; round < 2000; ++round) {
    auto leaves = RandomLeaves(rng, false);
    auto counts = CountByHost(leaves);
    const int64_t total = static_cast<int64_t>(leaves.size());
    auto got = SelectLeavesForAvailabilityGroup2(leaves, true);

    // The sums of whole hosts, by brute force.
    std::vector<int64_t> sizes;
    for (const auto& [h, n] : counts) sizes.push_back(n);
    std::set<int64_t> sums;
    // Each bit of the mask stands for one host, so at most 6 hosts give 64 sets. Mask 0 adds the
    // sum 0, which is the answer for an empty cluster.
    for (unsigned mask = 0; mask < (1u << sizes.size()); ++mask) {
      int64_t s = 0;
      for (size_t i = 0; i < sizes.size(); ++i) {
        if (mask & (1u << i)) s += sizes[i];
      }
      sums.insert(s);
    }
    // Starts at -1 because 0 is itself a valid sum when total/3 is 0.
    int64_t best = -1;
    for (int64_t s : sums) {
      if (s >= total / 3 && s <= total / 2) best = std::max(best, s);
    }

    // Has to come before the failure check: a single host of 5 reaches only 0 or 5, outside 1 to
    // 2, yet it succeeds by splitting the host and moving its first 2 leaves.
    if (counts.size() == 1) {
      ASSERT_TRUE(got.ok());
      std::vector<HostPort> want(leaves.begin(), leaves.begin() + leaves.size() / 2);
      EXPECT_THAT(*got, ElementsAreArray(want));
      continue;
    }
    if (best < 0 && !counts.empty()) {
      ASSERT_FALSE(got.ok()) << "round " << round;
      EXPECT_EQ(got.error().Message(), kNoDivision);
      ++failures;
      continue;
    }
    ASSERT_TRUE(got.ok()) << "round " << round << ": " << got.error().Message();
    ExpectEachOnceFromInput(*got, leaves);
    EXPECT_EQ(static_cast<int64_t>(got->size()), counts.empty() ? 0 : best) << "round " << round;
    // Whole hosts: a host is moved with all its leaves or none.
    for (const auto& [h, n] : CountByHost(*got)) EXPECT_EQ(n, counts[h]) << "round " << round;
  }
  EXPECT_GT(failures, 0);  // the generator reaches the failure too
}

}  // namespace
}  // namespace traskel::db::dravik
