/*
 * Checks SyncLDAP with hand-written cases, invalid input and generated input. S and Side build
 * string sets and sides from standard containers, and the Sorted overloads turn results back into
 * them, so that expected and actual values compare by content. The generated test has no expected
 * output; it applies the computed changes to a copy of the database side and checks the
 * memberships that result.
 */
#include "ops/sync_ldap/algo/algo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace traskel::ops::sync_ldap::algo {
namespace {

using Sets = std::map<std::string, std::set<std::string>>;

base::text::StringSet S(const std::set<std::string>& names) {
  return base::text::NewStringSet({names.begin(), names.end()});
}

// Users come from the map and groups from the second argument, with no check that they agree;
// InvalidSides relies on that to build bad sides.
state::UsersGroups Side(const Sets& userToGroups, const std::set<std::string>& groups) {
  state::UsersGroups side;
  for (const auto& [user, g] : userToGroups) side.UserToGroups[user] = S(g);
  side.Groups = S(groups);
  return side;
}

// An ordered std::set makes the comparison independent of the order Elements returns.
std::set<std::string> Sorted(const base::text::StringSet& set) {
  auto e = set.Elements();
  return {e.begin(), e.end()};
}

// An entry whose set is empty is kept, so a user left in the output with nothing to grant would
// show up as a mismatch.
Sets Sorted(const base::text::StringSetMap& map) {
  Sets out;
  for (const auto& [k, v] : map) out[k] = Sorted(v);
  return out;
}

// The cases fill this by position: users to create and drop, groups to create and drop, then
// grants and revokes per user. A plain {} expects no change at all.
struct Want {
  std::set<std::string> create, drop, createGroups, dropGroups;
  Sets grant, revoke;
};

void ExpectOutput(const SyncOutput& got, const Want& want, const std::string& name) {
  EXPECT_EQ(Sorted(got.UsersToCreate), want.create) << name;
  EXPECT_EQ(Sorted(got.UsersToDrop), want.drop) << name;
  EXPECT_EQ(Sorted(got.GroupsToCreate), want.createGroups) << name;
  EXPECT_EQ(Sorted(got.GroupsToDrop), want.dropGroups) << name;
  EXPECT_EQ(Sorted(got.UserToGroupsToGrant), want.grant) << name;
  EXPECT_EQ(Sorted(got.UserToGroupsToRevoke), want.revoke) << name;
}

const std::string kI = kInternalGroup;

TEST(SyncLDAPTest, Cases) {
  struct Case {
    std::string name;
    SyncInput input;
    Want want;
  };
  // Inputs are positional too: the drop switch, listed groups, database side, directory side, SQL
  // user and pending users, with trailing fields left at their defaults. Even empty input yields
  // the internal group to create, so cases that expect no new group put kI on the database side.
  // In the case with a new member, u1 exists and gains only g, while u2 is created and gains g and
  // kI.
  const std::vector<Case> cases = {
      {"both sides empty", {}, {{}, {}, {kI}, {}, {}, {}}},
      {"in step", {false, S({"g"}), Side({{"u", {"g", kI}}}, {"g", kI}), Side({{"u", {"g"}}}, {"g"})}, {}},
      {"a new group and a new member",
       {false, S({"g"}), Side({{"u1", {}}}, {}), Side({{"u1", {"g"}}, {"u2", {"g"}}}, {"g"})},
       {{"u2"}, {}, {"g", kI}, {}, {{"u1", {"g"}}, {"u2", {"g", kI}}}, {}}},
      {"a listed group neither side holds", {false, S({"x"}), Side({}, {kI}), Side({}, {})}, {}},
      {"a listed group only the database holds is dropped, its members keep it",
       {false, S({"g"}), Side({{"u", {"g"}}}, {"g", kI}), Side({{"u", {}}}, {})},
       {{}, {}, {}, {"g"}, {}, {}}},
      {"the internal group is never dropped", {false, S({kI}), Side({}, {kI}), Side({}, {})}, {}},
      {"drop-unmanaged drops every user the directory lacks but root and the SQL user",
       {true,
        {},
        Side({{"root", {}}, {"Root", {}}, {"sync", {}}, {"ldap", {}}}, {kI}),
        Side({{"ldap", {}}}, {}),
        "sync"},
       {{}, {"Root"}, {}, {}, {}, {}}},
      {"without drop-unmanaged only managed users go",
       {false, {}, Side({{"managed", {kI}}, {"other", {}}, {"root", {kI}}}, {kI}), Side({}, {})},
       {{}, {"managed"}, {}, {}, {}, {}}},
      {"revokes reach every member the directory lacks, but no dropped user",
       {false, S({"g"}), Side({{"a", {"g", kI}}, {"b", {"g"}}, {"c", {"g", kI}}}, {"g", kI}),
        Side({{"a", {}}, {"b", {}}}, {"g"})},
       {{}, {"c"}, {}, {}, {}, {{"a", {"g"}}, {"b", {"g"}}}}},
      {"memberships of unlisted groups are never touched",
       {false, S({"g"}), Side({{"u", {"other", kI}}}, {"other", kI}), Side({{"u", {"g", "other2"}}}, {"g", "other2"})},
       {{}, {}, {"g"}, {}, {{"u", {"g"}}}, {}}},
      {"names compare exactly",
       {false, S({"G"}), Side({{"u", {}}}, {kI}), Side({{"U", {"G"}}}, {"G"})},
       {{"U"}, {}, {"G"}, {}, {{"U", {"G", kI}}}, {}}},
      // Users an interrupted run made before its grants: managed, and given
      // the internal group; one it never made, or that has the group, needs
      // nothing.
      {"users an interrupted run made get the internal group",
       {false, S({"g"}), Side({{"made", {"g"}}, {"also", {}}, {"done", {"g", kI}}}, {"g", kI}),
        Side({{"made", {"g"}}, {"also", {"g"}}, {"done", {"g"}}, {"never", {"g"}}}, {"g"}), "",
        S({"made", "also", "done", "never"})},
       {{"never"}, {}, {}, {}, {{"made", {kI}}, {"also", {"g", kI}}, {"never", {"g", kI}}}, {}}},
      {"users an interrupted run made are dropped once the directory lacks them",
       {false, S({"g"}), Side({{"made", {"g"}}, {"other", {"g"}}}, {"g", kI}), Side({}, {"g"}), "", S({"made"})},
       {{}, {"made"}, {}, {}, {}, {{"other", {"g"}}}}},
  };
  for (const Case& c : cases) {
    auto got = SyncLDAP(c.input);
    // Stops before `*got` is read from a failed result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    ExpectOutput(*got, c.want, c.name);
  }
}

TEST(SyncLDAPTest, InvalidSides) {
  // Both sides are invalid, so the message also shows which one is checked first.
  SyncInput bad{false, {}, Side({{"u", {"missing"}}}, {}), Side({{"v", {"gone"}}}, {})};
  auto got = SyncLDAP(bad);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "invalid input for SQL users/groups");
  // Mending only the database side lets the directory check be reached.
  bad.SQL = Side({{"u", {}}}, {});
  got = SyncLDAP(bad);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "invalid input for LDAP users/groups");
  // A side without users has no membership that could break the rule.
  EXPECT_TRUE(IsValid({}));
}

// Random sides over a few names: whatever they hold, root, the SQL user and
// the internal group are never dropped, only listed groups are touched, and
// applying the output brings the listed groups' memberships in line.
TEST(SyncLDAPTest, InvariantsOnGeneratedInputs) {
  // The fixed seed gives the same inputs on every run, so a failing round can be repeated.
  std::mt19937 rng(20240601);
  const std::vector<std::string> users = {"root", "sync", "a", "b", "c", "d"};
  const std::vector<std::string> groups = {"g1", "g2", "g3", kI};
  auto pick = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  for (int round = 0; round < 500; ++round) {
    auto side = [&](bool internal) {
      Sets map;
      std::set<std::string> all;
      for (const auto& g : groups) {
        // With `internal` false, kI is left out before pick is called, so no random number is used
        // for it.
        if ((g != kI || internal) && pick(60)) all.insert(g);
      }
      for (const auto& u : users) {
        if (!pick(60)) continue;
        // The subscript adds the user even if no group is picked, which gives users without
        // memberships.
        auto& mine = map[u];
        for (const auto& g : all) {
          if (pick(50)) mine.insert(g);
        }
      }
      return Side(map, all);
    };
    // Braced initialisers are evaluated left to right, which fixes the order of the random draws.
    SyncInput input{pick(50), {}, side(true), side(false), "sync"};
    std::set<std::string> listed;
    for (const auto& g : groups) {
      if (pick(50)) listed.insert(g);
    }
    input.LDAPGroupsToSync = S(listed);
    auto got = SyncLDAP(input);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_FALSE(got->UsersToDrop.Has("root"));
    EXPECT_FALSE(got->UsersToDrop.Has("sync"));
    EXPECT_FALSE(got->GroupsToDrop.Has(kI));
    for (const auto& g : Sorted(got->GroupsToDrop)) EXPECT_TRUE(listed.count(g)) << g;
    for (const auto& g : Sorted(got->GroupsToCreate)) EXPECT_TRUE(listed.count(g) || g == kI) << g;
    for (const auto& [u, gs] : Sorted(got->UserToGroupsToGrant)) {
      ASSERT_FALSE(gs.empty());
      // PendingUsers is empty in these inputs, so an unlisted kI can be granted only to users
      // being created.
      for (const auto& g : gs) EXPECT_TRUE(listed.count(g) || (g == kI && got->UsersToCreate.Has(u))) << g;
    }
    for (const auto& [u, gs] : Sorted(got->UserToGroupsToRevoke)) {
      ASSERT_FALSE(gs.empty());
      EXPECT_FALSE(got->UsersToDrop.Has(u));
      for (const auto& g : gs) EXPECT_TRUE(listed.count(g)) << g;
    }
    // After the changes, each listed group the directory holds has exactly
    // the directory's members among the remaining database users.
    Sets after = Sorted(input.SQL.UserToGroups);
    // The bare subscript adds the new user with no groups.
    for (const auto& u : Sorted(got->UsersToCreate)) after[u];
    for (const auto& u : Sorted(got->UsersToDrop)) after.erase(u);
    for (const auto& [u, gs] : Sorted(got->UserToGroupsToGrant)) after[u].insert(gs.begin(), gs.end());
    // Dropped users are absent from the revokes, as checked above; otherwise this subscript would
    // bring them back.
    for (const auto& [u, gs] : Sorted(got->UserToGroupsToRevoke)) {
      for (const auto& g : gs) after[u].erase(g);
    }
    const Sets ldap = Sorted(input.LDAP.UserToGroups);
    for (const auto& g : listed) {
      // A listed group the directory lacks is dropped rather than aligned, so its members are not
      // compared.
      if (!input.LDAP.Groups.Has(g)) continue;
      for (const auto& [u, gs] : ldap) {
        // The count comes first so that the subscript does not add a missing user to `after`.
        if (gs.count(g)) EXPECT_TRUE(after.count(u) && after[u].count(g)) << u << " lacks " << g;
      }
      for (const auto& [u, gs] : after) {
        // `at` would throw for a user the directory lacks, so the count guards it.
        if (gs.count(g)) EXPECT_TRUE(ldap.count(u) && ldap.at(u).count(g)) << u << " keeps " << g;
      }
    }
  }
}

}  // namespace
}  // namespace traskel::ops::sync_ldap::algo
