// The tables of the upgrade: version rules, the waiters' poll decisions,
// restart groups and the poll loop on a test clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "ops/upgrade/clock.h"
#include "ops/upgrade/columnstore.h"
#include "ops/upgrade/restart_steps.h"
#include "ops/upgrade/step_lists.h"
#include "ops/upgrade/wait_for_changes.h"
#include "tests/support/fake_sleep.h"

namespace traskel::ops::upgrade {
namespace {

// A text that does not parse is recorded as a failure and gives the zero version, so the test goes
// on instead of reading a value that is not there.
base::text::SemVer V(const std::string& text) {
  auto v = base::text::ParseSemVer(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : base::text::SemVer{};
}

// NeedsUpgrade is set even for equal versions; the rules tested with it are about the two version
// numbers.
CompareVersions Versions(const std::string& current, const std::string& target) {
  return {true, V(current), V(target)};
}

TEST(VersionRules, OnlineAndTwoStepRules) {
  struct Case {
    std::string current, target;
    std::string online_error;  // empty: allowed
    std::string two_step_error;
  };
  const std::string two_step =
      "direct upgrade from 6.x to 7.5+ is not supported, please do a two-step upgrade from 6.8.19 to 7.3 and then to 7.5.0";
  // The rows sit on both sides of each limit. The floor holds per minor line: 6.8.18 is refused
  // although it is above the allowed 6.7.28. The candidate 7.0.0-rc1 falls under the 7.0 block
  // although it sorts before 7.0.0. From 6.8.19, target 7.0.13 is refused and 7.0.14 allowed,
  // while a target within 6.x meets neither rule.
  const std::vector<Case> cases = {
      {"7.0.5", "7.1.0", "online upgrade is disabled from all versions from 7.0.0 and below 7.0.8", ""},
      {"7.0.0-rc1", "7.1.0", "online upgrade is disabled from all versions from 7.0.0 and below 7.0.8", ""},
      {"7.0.8", "7.1.0", "", ""},
      {"6.7.27", "7.1.0", "online upgrade from 6.x to 7.0+ is allowed only from 6.7.28+ or 6.8.19+", ""},
      {"6.7.28", "7.1.0", "", ""},
      {"6.8.18", "7.1.0", "online upgrade from 6.x to 7.0+ is allowed only from 6.7.28+ or 6.8.19+", ""},
      {"6.5.3", "7.1.0", "online upgrade from 6.x to 7.0+ is allowed only from 6.7.28+ or 6.8.19+", ""},
      {"6.8.19", "7.0.13", "online upgrade from 6.x is allowed only to 7.0.14 or greater versions", ""},
      {"6.8.19", "7.0.14", "", ""},
      {"6.8.19", "7.5.0", "", two_step},
      {"6.8.19", "6.8.30", "", ""},
      {"7.1.2", "7.5.0", "", ""},
  };
  for (const Case& c : cases) {
    auto v = Versions(c.current, c.target);
    // Each row is put to both rules, as they are independent: 6.8.19 to 7.5.0 may go online but
    // needs two steps. An empty expected text stands for no error.
    EXPECT_EQ(checkOnlineUpgradeRules(v).Message(), c.online_error) << c.current << " -> " << c.target;
    EXPECT_EQ(checkTwoStepUpgradeNeeded(v).Message(), c.two_step_error) << c.current << " -> " << c.target;
  }
}

TEST(VersionRules, LockdownAndReplicationLogCrossing) {
  struct Case {
    std::string current;
    bool lockdown;
  };
  const std::vector<Case> lockdown = {{"0.0.0", false},  {"6.5.9", false}, {"6.7.27", false}, {"6.7.28", true},
                                      {"6.8.18", false}, {"6.8.19", true}, {"7.0.15", false}, {"7.0.16", true},
                                      {"7.1.2", true},   {"6.9.0", true}};
  for (const Case& c : lockdown) EXPECT_EQ(NeedsLockdown(V(c.current)), c.lockdown) << c.current;

  // A crossing needs a current version below 7.0.0 and a target not below it. A candidate sorts
  // before its release, so 7.0.0-rc1 to 7.0.0 crosses, while 6.8.20 to 7.0.0-rc1 does not yet.
  EXPECT_TRUE(upgradingToDravik7(Versions("6.8.20", "7.1.2")));
  EXPECT_TRUE(upgradingToDravik7(Versions("7.0.0-rc1", "7.0.0")));
  EXPECT_FALSE(upgradingToDravik7(Versions("6.8.20", "7.0.0-rc1")));
  EXPECT_FALSE(upgradingToDravik7(Versions("7.0.0", "7.1.0")));
  // The zero value used for a rolling restart, 0.0.0 to 0.0.0, must not count as a crossing.
  EXPECT_FALSE(upgradingToDravik7(CompareVersions{}));
}

model::queries::DatabaseExtendedInfo Db(std::string name, std::string state) {
  model::queries::DatabaseExtendedInfo d;
  d.Database = std::move(name);
  d.State = std::move(state);
  return d;
}

TEST(Waiters, LocalRecoveryByRole) {
  using db::dravik::Role;
  struct Case {
    std::string state;
    Role role;
    Poll answer;
  };
  // The same state gives different answers by role: "pending" is enough for a leaf but not for an
  // aggregator or the master, and "replicating" is enough for those three but not for an unknown
  // role. Only "unrecoverable" ends the wait with a failure.
  const std::vector<Case> cases = {
      {"online", Role::Unknown, Poll::Reached},     {"pending", Role::Leaf, Poll::Reached},
      {"pending", Role::Aggregator, Poll::Pending}, {"pending", Role::Master, Poll::Pending},
      {"replicating", Role::Leaf, Poll::Reached},   {"replicating", Role::Master, Poll::Reached},
      {"replicating", Role::Aggregator, Poll::Reached}, {"replicating", Role::Unknown, Poll::Pending},
      {"unrecoverable", Role::Leaf, Poll::Failed},  {"recovering", Role::Leaf, Poll::Pending},
  };
  for (const Case& c : cases) {
    // The healthy database comes first on purpose: the poll must look past it and let db1 decide.
    auto [answer, err] = LocalRecoveryPoll({Db("cluster", "online"), Db("db1", c.state)}, c.role, "N1");
    EXPECT_EQ(answer, c.answer) << c.state << " " << static_cast<int>(c.role);
    if (answer == Poll::Pending) EXPECT_EQ(err.Message(), "Database db1 in node N1 is still recovering");
    if (answer == Poll::Failed) EXPECT_EQ(err.Message(), "Database db1 is unrecoverable");
  }
}

TEST(Waiters, LeafReprovision) {
  // Three different states are accepted side by side, so a leaf need not have all its databases
  // online.
  EXPECT_EQ(LeafReprovisionPoll({Db("a", "online"), Db("b", "pending"), Db("c", "replicating")}, "L").State,
            Poll::Reached);
  auto [pending, why] = LeafReprovisionPoll({Db("a", "provisioning")}, "L");
  EXPECT_EQ(pending, Poll::Pending);
  EXPECT_EQ(why.Message(), "Database a in node L is still in the 'provisioning' state");
  // A state outside the expected ones fails at once instead of being polled until the time-out;
  // "provisioning" above is the one that keeps the wait going.
  auto [failed, err] = LeafReprovisionPoll({Db("a", "offline")}, "L");
  EXPECT_EQ(failed, Poll::Failed);
  EXPECT_EQ(err.Message(), "Database a in node L was in unexpected state \"offline\"");
}

// Host and port are fixed, which is why the messages below all name the node h1:3307.
model::queries::ClusterStatus Status(std::string db, std::string role, std::string meta, std::string state) {
  model::queries::ClusterStatus s;
  s.Database = std::move(db);
  s.Host = "h1";
  s.Port = "3307";
  s.Role = std::move(role);
  s.MetadataRole = std::move(meta);
  s.State = std::move(state);
  return s;
}

TEST(Waiters, PartitionRecovery) {
  // The old entry has to be gone afterwards: each poll replaces the warnings, or repeated polls
  // would pile them up.
  std::vector<std::string> warnings = {"from an earlier poll"};
  PollAnswer got =
      PartitionRecoveryPoll({Status("d_0", "detached", "Primary", "pending"),
                             Status("d_1", "slave", "Orphan", "pending"), Status("d_2", "master", "Primary", "online")},
                            &warnings);
  // These are references into `got`, so the later assignments to `got` show through `answer` and
  // `err` without a new binding.
  auto& [answer, err] = got;
  // Two partitions are pending, yet the wait is over: the detached one is passed over, and the
  // orphan replica only gives a warning.
  EXPECT_EQ(answer, Poll::Reached);
  EXPECT_THAT(warnings, ::testing::ElementsAre("Database d_1 in node h1:3307 is orphan"));

  got = PartitionRecoveryPoll({Status("d_0", "master", "Primary", "pending")}, &warnings);
  EXPECT_EQ(answer, Poll::Pending);
  EXPECT_EQ(err.Message(), "Database d_0 in node h1:3307 is still pending");
  // Being detached and orphan excuses "pending" above, but not "recovering", which is still waited
  // for.
  got = PartitionRecoveryPoll({Status("d_0", "detached", "Orphan", "recovering")}, &warnings);
  EXPECT_EQ(answer, Poll::Pending);
  EXPECT_EQ(err.Message(), "Database d_0 in node h1:3307 is still recovering");
}

TEST(Waiters, Promotions) {
  auto leaf = [](std::string id, int64_t group, std::string state) {
    model::queries::MVNode n;
    n.ID = std::move(id);
    n.AvailabilityGroup = group;
    n.State = std::move(state);
    return n;
  };
  // The node ID ties a partition to its leaf. Host and port are there for the message, which names
  // h2:3307 from the partition.
  auto partition = [](std::string node, model::queries::PartitionFilter role) {
    model::queries::DistributedPartition p;
    p.DatabaseName = "db";
    p.Host = "h2";
    p.Port = 3307;
    p.NodeID = std::move(node);
    p.Role = role;
    return p;
  };
  const auto replica = model::queries::FilterSlave;
  const auto master = model::queries::FilterMaster;
  // An offline leaf and leaves of the other group are not examined.
  EXPECT_EQ(PromotionsPoll({leaf("1", 2, "offline"), leaf("2", 1, "online")},
                           {partition("1", replica), partition("2", replica)}, 2)
                .State,
            Poll::Reached);
  EXPECT_EQ(PromotionsPoll({leaf("1", 2, "online")}, {partition("1", master)}, 2).State, Poll::Reached);
  // The same online leaf as in the check before, now with a replica instead of a master: it has
  // not been promoted, so the poll goes on.
  auto [answer, err] = PromotionsPoll({leaf("1", 2, "online")}, {partition("1", replica)}, 2);
  EXPECT_EQ(answer, Poll::Pending);
  EXPECT_EQ(err.Message(), "Database db in node h2:3307 is still recovering");
}

TEST(Waiters, RestartGroups) {
  // Odd counts put the extra aggregator into the first group: 3 gives 2 and 1, 5 gives 3 and 2. No
  // aggregators give no group at all, not an empty one.
  for (auto [n, sizes] : std::vector<std::pair<int, std::vector<size_t>>>{
           {0, {}}, {1, {1}}, {2, {1, 1}}, {3, {2, 1}}, {4, {2, 2}}, {5, {3, 2}}}) {
    StepUpgradeAggregators step(false);
    // Default nodes will do and Init is not needed, since the split looks only at how many there
    // are.
    step.aggs.resize(static_cast<size_t>(n));
    std::vector<size_t> got;
    for (const auto& group : step.splitRestartGroups()) got.push_back(group.size());
    EXPECT_EQ(got, sizes) << n;
  }
}

// Installs a sleep that returns at once for the life of the value.
struct TestClock {
  // SetSleep hands back the function it replaces. The destructor puts that back while `sleep`
  // still exists, so the installed function does not outlast the object behind it and later tests
  // get their own sleep again.
  TestClock() { previous = SetSleep(sleep.Func()); }
  ~TestClock() { SetSleep(previous); }
  size_t sleeps() const { return sleep.Pauses().size(); }
  tests::support::FakeSleep sleep;
  base::core::SleepFunc previous;
};

TEST(Waiters, PollUntilTimesOutWithTheLastReason) {
  TestClock clock;
  int polls = 0;
  base::core::Error err =
      PollUntil(base::core::Context::Background(), std::chrono::hours(4), [&](const base::core::ContextPtr&) {
        ++polls;
        return PollAnswer{Poll::Pending, base::core::Errorf("poll {}", polls)};
      });
  // One poll for each second of the four hours, 14400 in all; the error then carries the reason of
  // the last poll, not of the first.
  EXPECT_EQ(polls, 4 * 3600);
  EXPECT_EQ(err.Message(), "timed out waiting for state to be reached: poll 14400");

  polls = 0;
  err = PollUntil(base::core::Context::Background(), std::chrono::minutes(20), [&](const base::core::ContextPtr&) {
    // The counter rises before the comparison, so polls 1 and 2 are pending and the third reaches
    // the state.
    return ++polls < 3 ? PollAnswer{Poll::Pending, base::core::MakeError("not yet")}
                       : PollAnswer{Poll::Reached, base::core::Error()};
  });
  EXPECT_FALSE(err);
  // The count runs over both calls so far: 14400 + 1 for the one that timed out and 3 for this
  // one, 14404 together. The calls below come after the check and do not enter it.
  EXPECT_EQ(clock.sleeps(), 4 * 3600 + 1 + 3);  // a wait before every poll, and the last one up to the time-out

  err = PollUntil(base::core::Context::Background(), std::chrono::minutes(20), [&](const base::core::ContextPtr&) {
    return PollAnswer{Poll::Failed, base::core::MakeError("gone")};
  });
  // A failed poll returns its own error unchanged, without the time-out text in front.
  EXPECT_EQ(err.Message(), "gone");

  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  // Cancelled before the call, so the poll function must not run even once, and the error must
  // still be recognised as a cancellation.
  cancel();
  err = PollUntil(ctx, std::chrono::minutes(20), [&](const base::core::ContextPtr&) {
    ADD_FAILURE() << "polled after the end";
    return PollAnswer{Poll::Reached, base::core::Error()};
  });
  EXPECT_TRUE(err.Is(base::core::ErrCanceled)) << err.Message();
}

}  // namespace
}  // namespace traskel::ops::upgrade

namespace traskel::ops::upgrade {
namespace {

TEST(DiskEstimate, GeneralAndColumnstoreStorage) {
  // 10 partitions of a cluster with two databases, no columnstore data.
  const double required = GeneralStorageGB(10, 2) + ColumnstoreStorageGB(0, 0);
  EXPECT_DOUBLE_EQ(required, 5.34375);
  // The free space is given in units of 1/1024 GB: 5.34375 * 1024 = 5472. One unit less is too
  // little, and an exact fit is enough.
  EXPECT_FALSE(EnoughDisk(required, 5471));
  EXPECT_TRUE(EnoughDisk(required, 5472));
  // A fixed share of 96/1024 GB remains even without partitions or databases.
  EXPECT_DOUBLE_EQ(GeneralStorageGB(0, 0), 0.09375);
  // The two arguments weigh differently: 1 GB is reached at 2^27 of the first but only at 2^39 of
  // the second, 4096 times as much. The int64_t keeps the second shift from overflowing a 32-bit
  // int.
  EXPECT_DOUBLE_EQ(ColumnstoreStorageGB(int64_t{1} << 27, 0), 1.0);
  EXPECT_DOUBLE_EQ(ColumnstoreStorageGB(0, int64_t{1} << 39), 1.0);
}

}  // namespace
}  // namespace traskel::ops::upgrade
