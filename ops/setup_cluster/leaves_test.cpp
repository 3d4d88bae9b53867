/*
 * Exercises the leaf placement functions on small leaf lists and compares the outcome as compact
 * text. Fixed cases pin exact pairs, groups and messages, while a seeded random test checks rules
 * that hold whatever the input: no leaf is lost, no pair shares a host and no requested group
 * lands in the wrong slot. The load-balanced cases run through SetLoadBalancedHA with scripted
 * input, so the question and its answer are covered too.
 */
#include "ops/setup_cluster/leaves.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/io/io_testing.h"

namespace traskel::ops::setup_cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Port 3307 and group 0, meaning no requested group, let a case spell out only what matters to it.
db::dravikctl::client::AddLeafArgs L(std::string host, int64_t port = 3307, int64_t group = 0) {
  db::dravikctl::client::AddLeafArgs a;
  a.Host = std::move(host);
  a.Port = port;
  a.AvailabilityGroup = group;
  return a;
}

// "host:port" of each leaf of each group, groups separated by " | ".
std::string Show(const std::vector<std::vector<db::dravikctl::client::AddLeafArgs>>& pairs) {
  // An empty list gives an empty string, and a group of one leaf shows up without a space, so
  // singles are easy to tell from pairs.
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += " | ";
    for (size_t i = 0; i < p.size(); ++i) {
      if (i) out += " ";
      out += p[i].Host + ":" + std::to_string(p[i].Port);
    }
  }
  return out;
}

TEST(GetLeafPairs, ServesTheHostsWithTheMostLeavesAndHonoursGroups) {
  struct Case {
    const char* name;
    std::vector<db::dravikctl::client::AddLeafArgs> leaves;
    const char* pairs;
  };
  // In "three and one" ha and hb pair once, which empties hb, and ha's other two leaves have no
  // other host to go to. In "requested groups" both sides hold two leaves, so only the merge runs:
  // hc goes second behind the group-1 leaf of ha, and hd goes first before the group-2 leaf of hb.
  const Case cases[] = {
      {"empty", {}, ""},
      {"four hosts", {L("h1"), L("h2"), L("h3"), L("h4")}, "h1:3307 h2:3307 | h3:3307 h4:3307"},
      {"two hosts, two ports",
       {L("hb", 3308), L("ha", 3308), L("hb", 3307), L("ha", 3307)},
       "ha:3307 hb:3307 | ha:3308 hb:3308"},
      {"three and one", {L("ha", 3309), L("ha", 3307), L("ha", 3308), L("hb")},
       "ha:3307 hb:3307 | ha:3308 | ha:3309"},
      {"one host", {L("ha", 1), L("ha", 2), L("ha", 3, 1)}, "ha:3 | ha:1 | ha:2"},
      {"requested groups", {L("ha", 1, 1), L("hb", 1, 2), L("hc", 1), L("hd", 1)},
       "ha:1 hc:1 | hd:1 hb:1"},
      {"group 1 and group 2 hosts", {L("hb", 5, 2), L("ha", 2, 1), L("hb", 4, 2), L("ha", 1, 1)},
       "ha:1 hb:4 | ha:2 hb:5"},
      // ha's front leaf is in group 2 and hb holds only group 2: ha's own
      // group-1 leaf comes forward and pairs with hb.
      {"group-1-first order", {L("ha", 1, 2), L("ha", 2, 1), L("hb", 1, 2), L("hb", 2, 2)},
       "ha:2 hb:1 | ha:1 | hb:2"},
      // Only group-1 leaves on the assigned hosts: ha's ungrouped leaves
      // stand in for group 2.
      {"zero-first order", {L("ha", 1, 1), L("ha", 2), L("ha", 3), L("hb", 1, 1), L("hb", 2, 1)},
       "hb:1 ha:2 | hb:2 ha:3 | ha:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(GetLeafPairs(c.leaves)), c.pairs) << c.name;
}

TEST(GetLeafPairs, KeepsItsPromisesOnGeneratedLeafSets) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(29);
  for (int round = 0; round < 2000; ++round) {
    std::vector<db::dravikctl::client::AddLeafArgs> leaves;
    int hosts = 1 + static_cast<int>(rng() % 6);
    for (int h = 0; h < hosts; ++h) {
      // A host may get no leaves, so the empty list can occur as input too.
      int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) {
        // Two chances in nine for a requested group, so ungrouped leaves dominate and both sides
        // of the matching get used.
        int64_t g = rng() % 3 == 0 ? static_cast<int64_t>(rng() % 3) : 0;
        leaves.push_back(L("h" + std::to_string(h), 3000 + i, g));
      }
    }
    auto pairs = GetLeafPairs(leaves);
    std::multiset<std::pair<std::string, int64_t>> in, out;
    // Ports are distinct within a host, so host and port identify a leaf. Comparing multisets
    // catches a leaf that was dropped as well as one that was used twice.
    for (const auto& l : leaves) in.insert({l.Host, l.Port});
    for (const auto& p : pairs) {
      ASSERT_TRUE(p.size() == 1 || p.size() == 2);
      for (const auto& l : p) out.insert({l.Host, l.Port});
      if (p.size() == 2) {
        EXPECT_NE(p[0].Host, p[1].Host) << Show(pairs);
        // An ungrouped leaf may stand in either slot, so only the opposite group is ruled out.
        EXPECT_NE(p[0].AvailabilityGroup, 2) << Show(pairs);
        EXPECT_NE(p[1].AvailabilityGroup, 1) << Show(pairs);
      }
    }
    EXPECT_EQ(in, out) << "round " << round;
  }
}

TEST(PairedOrder, PairsGetTheirGroupsAndSinglesAreReported) {
  NodeActions a;
  // ha:1 pairs with hb:1, and ha:2 remains. The error must not keep the list from being rebuilt,
  // and the single must keep group 0.
  a.LeavesToAdd = {L("ha", 1), L("hb", 1), L("ha", 2)};
  auto err = sortLeavesForPairedHA(a);
  EXPECT_EQ(err.Message(), "some leaves could not be paired");
  ASSERT_EQ(a.LeavesToAdd.size(), 3u);
  EXPECT_EQ(a.LeavesToAdd[0].AvailabilityGroup, 1);
  EXPECT_EQ(a.LeavesToAdd[1].AvailabilityGroup, 2);
  EXPECT_EQ(a.LeavesToAdd[2].AvailabilityGroup, 0);

  a.LeavesToAdd = {L("ha"), L("hb")};
  EXPECT_FALSE(sortLeavesForPairedHA(a));
}

TEST(PairingPossibility, NamesWhyPairsCannotBeBalanced) {
  // Each failing list breaks one rule and passes those tested before it: 3 leaves are odd, host a
  // has 3 of 4, and group 2 has 3 of 4 spread over different hosts. The last two show that exactly
  // half per host and an empty list are accepted.
  EXPECT_EQ(CheckPairingPossibility({L("a"), L("b"), L("c")}).Message(), "there is an odd number of leaves (3)");
  EXPECT_EQ(CheckPairingPossibility({L("a", 1), L("a", 2), L("a", 3), L("b")}).Message(),
            "host a contains more than half of the Leaves");
  EXPECT_EQ(CheckPairingPossibility({L("a", 1, 2), L("b", 1, 2), L("c", 1, 2), L("d")}).Message(),
            "more than half of the Leaves are allocated into Availability Group 2");
  EXPECT_FALSE(CheckPairingPossibility({L("a", 1), L("a", 2), L("b", 1), L("b", 2)}));
  EXPECT_FALSE(CheckPairingPossibility({}));
}

// Adds one leaf per entry of `groups`. An empty vector gives a host without leaves, which still
// makes the list of existing hosts non-empty.
cluster_config::Host ExistingLeafHost(std::string name, std::vector<int64_t> groups) {
  cluster_config::Host h;
  h.Hostname = std::move(name);
  for (int64_t g : groups) {
    cluster_config::Node n;
    n.Role = db::dravik::Role::Leaf;
    n.AvailabilityGroup = g;
    h.Nodes.push_back(n);
  }
  return h;
}

// Each entry ends with a space, the last one included, so the expected strings do too.
std::string Groups(const std::vector<db::dravikctl::client::AddLeafArgs>& leaves) {
  std::string out;
  for (const auto& l : leaves) out += l.Host + "=" + std::to_string(l.AvailabilityGroup) + " ";
  return out;
}

TEST(LoadBalanced, WholeHostsPerGroup) {
  struct Case {
    const char* name;
    std::vector<db::dravikctl::client::AddLeafArgs> leaves;
    std::vector<cluster_config::Host> existing;
    const char* groups;  // or the error
  };
  // In "joins the smaller group" the existing counts are 2 and 1, so the target is 1 + 2 - 1 = 2
  // with bounds 0 and 1, and c goes to group 2. The "5 and 1" text ends at the wrapping prefix, so
  // it fits whichever step of the split reports the failure. In "existing hosts without leaves" n
  // is the only host with leaves, but m's presence turns off the one-host question, and the split
  // refuses instead.
  const Case cases[] = {
      {"one new host", {L("a", 1), L("a", 2), L("a", 3), L("a", 4)}, {}, "a=1 a=2 a=1 a=2 "},
      {"two new hosts", {L("a", 1), L("b", 1), L("a", 2), L("b", 2)}, {}, "a=1 a=1 b=2 b=2 "},
      {"4, 1 and 1", {L("a", 1), L("a", 2), L("a", 3), L("a", 4), L("b"), L("c")}, {},
       "a=2 a=2 a=2 a=2 b=1 c=1 "},
      {"5 and 1", {L("a", 1), L("a", 2), L("a", 3), L("a", 4), L("a", 5), L("b")}, {},
       "could not find optimal splitting for leaf nodes for enabling high availability with load "
       "balanced mode: "},
      {"other group than the existing leaves", {L("a", 1, 2)}, {ExistingLeafHost("a", {1}), ExistingLeafHost("b", {2})},
       "setup canceled for it does not allow the presence of multiple availability groups on one host: host "
       "a has leaf nodes in different availability groups"},
      {"existing hosts without leaves", {L("n", 1), L("n", 2)}, {ExistingLeafHost("m", {})},
       "could not find optimal splitting for leaf nodes for enabling high availability with load "
       "balanced mode: too many leaves for one host."},
      {"joins the smaller group", {L("c")}, {ExistingLeafHost("a", {1, 1}), ExistingLeafHost("b", {2})},
       "c=2 "},
  };
  for (const auto& c : cases) {
    base::io::testing::Streams s("\n");  // a risky placement is answered with the default
    NodeActions a;
    a.LeavesToAdd = c.leaves;
    auto err = SetLoadBalancedHA(a, c.existing, *s.io);
    // Error and success share one string, so a case that fails unexpectedly shows its message in
    // the mismatch.
    std::string got = err ? err.Message() : Groups(a.LeavesToAdd);
    EXPECT_THAT(got, HasSubstr(c.groups)) << c.name;
  }
}

TEST(LoadBalanced, ARiskyPlacementIsAskedAboutAndMayBeDeclined) {
  // Declining returns the reason for the question wrapped as a cancellation, before any leaf is
  // split.
  base::io::testing::Streams s("n\n");
  s.io->SetInteractive(true);
  NodeActions a;
  a.LeavesToAdd = {L("a", 1), L("a", 2)};
  auto err = SetLoadBalancedHA(a, {}, *s.io);
  EXPECT_EQ(err.Message(), "setup canceled: it is unsafe to enable high availability on one host");
  EXPECT_THAT(s.out->str(),
              HasSubstr("Optimal splitting of leaf nodes is not possible for enabling High Availability with "
                        "load balanced mode: it is unsafe to enable high availability on one host\nResulting "
                        "cluster may not save data correctly.\nContinue anyway?"));

  // Three leaves in group 1 against one ungrouped give 2 * 1 < 3. The result is only a warning, so
  // the user may go on.
  auto [may, possible] = CheckLoadBalancePossibility({L("a", 1, 1), L("b", 1, 1), L("c", 1, 1), L("d")},
                                                     {});
  EXPECT_TRUE(may);
  EXPECT_EQ(possible.Message(),
            "the difference in the leaf node count in availability groups should be less than twice. You have "
            "too many leaves for availability group: 1");
}

}  // namespace
}  // namespace traskel::ops::setup_cluster
