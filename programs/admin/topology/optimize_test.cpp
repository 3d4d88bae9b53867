// The planning of optimize: partition counts, the memory uniformity check,
// command texts, the plan text, and the plan built from a role map over
// probed hosts.
#include "programs/admin/topology/optimize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/core/stream.h"
#include "base/io/manager.h"

namespace traskel::programs::admin::topology {
namespace {

using fleet::system::HostPtr;
using ::testing::HasSubstr;
using ::testing::Not;

// The two vectors run in parallel, one entry per leaf host. A value comes back only when the leaf
// counts agree and the core counts agree; it is cores divided by leaves, so 16 cores over 2 leaves
// give 8. The quotient is raised to at least 1, as the row with 2 cores and 4 leaves shows.
TEST(Optimize, DefaultPartitionsPerLeaf) {
  struct Case {
    std::vector<int64_t> leaves, cores;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {{2, 2}, {16, 16}, 8},
      {{2, 2}, {16, 32}, std::nullopt},  // cores differ
      {{1, 2}, {16, 16}, std::nullopt},  // leaf counts differ
      {{4, 4}, {2, 2}, 1},               // 2 / 4 truncates to 0
      {{3}, {16}, 5},                    // truncation toward zero
      {{}, {}, std::nullopt},            // no leaf host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.leaves) + " " + ::testing::PrintToString(c.cores));
    EXPECT_EQ(ops::optimize::ComputeDefaultPartitionsPerLeaf(c.leaves, c.cores), c.want);
  }
}

// The check compares memory per leaf, host by host, with the mean of those values and allows 5
// percent either way. For 200 over 2 leaves and 96 over 1 the shares are 100 and 96, the mean is
// 98, and both lie between 93.1 and 102.9.
TEST(Optimize, MemoryAllocUniform) {
  struct Case {
    std::vector<int64_t> leaves;
    std::vector<uint64_t> memory;
    bool uniform;
  };
  // The rows near the top of the 64-bit range guard the arithmetic: adding the two largest values
  // as uint64_t would wrap, halve the mean and make two equal hosts look uneven.
  const std::vector<Case> cases = {
      {{1, 1}, {100, 96}, true},   // mean 98: bounds 93.1 and 102.9
      {{1, 1}, {100, 90}, false},  // mean 95: 100 is above 99.75
      {{2, 1}, {200, 96}, true},   // per leaf, not per host
      {{1}, {5}, true},
      {{}, {}, true},
      // Unsigned: the largest sizes still compare as positive amounts.
      {{1, 1}, {18446744073709551615ull, 18446744073709551615ull}, true},
      {{1, 1}, {18446744073709551615ull, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.memory));
    EXPECT_EQ(ops::optimize::IsMemoryAllocUniform(c.leaves, c.memory), c.uniform);
  }
}

// One args record is changed step by step, so each expectation builds on the earlier ones. The
// order of the flags is fixed by the builder: --no-numa comes first although the percentage was
// set before it.
TEST(Optimize, CommandString) {
  db::dravikctl::client::OptimizeArgs args;
  EXPECT_EQ(ops::optimize::MakeOptimizeCommandString(args), "dravikctl optimize");
  args.MemoryPercentage = 50;
  EXPECT_EQ(ops::optimize::MakeOptimizeCommandString(args), "dravikctl optimize --memory-percentage 50");
  args.NoNuma = true;
  EXPECT_EQ(ops::optimize::MakeOptimizeCommandString(args), "dravikctl optimize --no-numa --memory-percentage 50");
  args.MemoryPercentage = 0;  // given as 0: still named
  EXPECT_EQ(ops::optimize::MakeOptimizeCommandString(args), "dravikctl optimize --no-numa --memory-percentage 0");
}

// Makes a host record without connecting. The plan's entry for it is looked up as name:22, which
// is why the port here must stay 22.
HostPtr UnreachedHost(const std::string& name) {
  return fleet::system::NewRemoteHost(name, "", "", "", "", fleet::system::Credentials{22, "u", name, ""});
}

// The canned answers of one host. Tests fill it by position, as in {16, 1000}, so cores must stay
// first and memory second. A failure flag wins over the number beside it.
struct Probed {
  int64_t cores = 0;
  uint64_t memory = 0;
  bool cores_fail = false;
  bool memory_fail = false;
};

class DryOptimizeTest : public ::testing::Test {
 protected:
  // io_ takes copies of out_ and log_, so both must be declared before it below: members are
  // initialized in the order of declaration, not in the order of this list.
  DryOptimizeTest() : io_(base::io::NewManager(std::make_shared<base::core::StringReader>(""), out_, log_)) {
    io_->SetDisableSpinner(true);
    io_->SetVerbosity(1);
    for (const char* name : {"h1", "h2", "h3"}) hosts_[name] = UnreachedHost(name);
    for (auto role :
         {db::dravik::Role::Master, db::dravik::Role::Aggregator, db::dravik::Role::Leaf, db::dravik::Role::Unknown}) {
      // The subscript alone creates an empty entry, so the role map names all four roles even when
      // a test gives a role no host.
      roles_[role];
    }
  }

  // Appends count IDs made of the host name and an index: Leaves("h2", 2) adds h20 and h21. Use
  // only h1 to h3, since the subscript on hosts_ would quietly add an empty HostPtr for another
  // name.
  void Leaves(const std::string& host, int count) {
    for (int i = 0; i < count; ++i) roles_[db::dravik::Role::Leaf][hosts_[host]].push_back(host + std::to_string(i));
  }

  // Plans with probes that answer from probed_ instead of asking a host, so the tests control each
  // reading and see who was asked. The lambdas hold this and are used only during the call.
  base::core::Result<OptimizePlan> Plan(bool no_partition_change = false) {
    LeafHostProbe probe;
    probe.CountCores = [this](const HostPtr& host) -> base::core::Result<int64_t> {
      // Noted before the failure check, so a host whose read fails still counts as asked. The
      // lists are not cleared between plans of one test.
      asked_cores_.push_back(host->Hostname());
      // A host without an entry gets a default one here, that is 0 cores and no failure.
      const Probed& p = probed_[host->Hostname()];
      if (p.cores_fail) return base::core::MakeError("nproc: not found");
      return p.cores;
    };
    probe.TotalMemory = [this](const HostPtr& host) -> base::core::Result<uint64_t> {
      asked_memory_.push_back(host->Hostname());
      const Probed& p = probed_[host->Hostname()];
      if (p.memory_fail) return base::core::MakeError("vmstat: not found");
      return p.memory;
    };
    return ops::optimize::DryOptimize(*io_, probe, roles_, args_, no_partition_change);
  }

  std::shared_ptr<base::core::StringWriter> out_ = std::make_shared<base::core::StringWriter>();
  std::shared_ptr<base::core::StringWriter> log_ = std::make_shared<base::core::StringWriter>();
  std::shared_ptr<base::io::Manager> io_;
  std::map<std::string, HostPtr> hosts_;
  model::cluster::RoleMap roles_;
  std::map<std::string, Probed> probed_;
  std::vector<std::string> asked_cores_, asked_memory_;
  // The plan is expected to carry this very pointer, so the tests compare addresses and not
  // contents.
  std::shared_ptr<const db::dravikctl::client::OptimizeArgs> args_ =
      std::make_shared<db::dravikctl::client::OptimizeArgs>();
};

TEST_F(DryOptimizeTest, PartitionsGoToTheMastersHostOnly) {
  roles_[db::dravik::Role::Master][hosts_["h1"]] = {"m"};
  Leaves("h2", 2);
  Leaves("h3", 2);
  probed_["h2"] = {16, 1000};
  probed_["h3"] = {16, 1000};
  auto plan = Plan();
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // Two leaf hosts to optimize plus the master's host, which has no leaves and is here solely for
  // the partition setting of 16 / 2 = 8.
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ(plan->at("h1:22").OptimizeArgs, nullptr);
  EXPECT_EQ(plan->at("h1:22").DefaultPartitionsPerLeaf, 8);
  for (const char* leaf_host : {"h2:22", "h3:22"}) {
    EXPECT_EQ(plan->at(leaf_host).OptimizeArgs, args_);  // one shared record
    EXPECT_EQ(plan->at(leaf_host).DefaultPartitionsPerLeaf, std::nullopt);
  }
  EXPECT_EQ(out_->str(), "");
  EXPECT_EQ(OptimizeCommitMessage(*plan),
            "traskel will perform the following actions:\n"
            "  · On host h1:22:\n"
            "    - Run 'dravikctl update-config --set-global --key default_partitions_per_leaf --value 8'\n"
            "  · On host h2:22:\n"
            "    - Run 'dravikctl optimize'\n"
            "  · On host h3:22:\n"
            "    - Run 'dravikctl optimize'\n"
            "\n"
            "Would you like to continue?");

  // A master beside leaves gets both steps in one entry; the refusal of a
  // partition change leaves the master out.
  roles_[db::dravik::Role::Master].clear();
  // The role's map was emptied first, so h1 no longer has a part in the cluster and drops out: the
  // plan shrinks from three entries to two.
  roles_[db::dravik::Role::Master][hosts_["h2"]] = {"m"};
  plan = Plan();
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->size(), 2u);
  EXPECT_EQ(plan->at("h2:22").OptimizeArgs, args_);
  EXPECT_EQ(plan->at("h2:22").DefaultPartitionsPerLeaf, 8);
  plan = Plan(/*no_partition_change=*/true);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->at("h2:22").DefaultPartitionsPerLeaf, std::nullopt);
}

// A host counts as a leaf host only when it lists at least one leaf ID. With none, the plan is
// empty despite the master, and no core count is even asked for.
TEST_F(DryOptimizeTest, NoLeavesGiveAnEmptyPlan) {
  roles_[db::dravik::Role::Master][hosts_["h1"]] = {"m"};
  roles_[db::dravik::Role::Leaf][hosts_["h2"]] = {};  // a host listed without IDs
  auto plan = Plan();
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->empty());
  EXPECT_TRUE(asked_cores_.empty());
}

// h2 has 1000 / 2 = 500 per leaf and h3 has 1000. The mean is 750, the bounds are 712.5 and 787.5,
// and both hosts fall outside. The plan is still made, with a warning, because uneven memory is no
// error.
TEST_F(DryOptimizeTest, MemoryWarnings) {
  roles_[db::dravik::Role::Master][hosts_["h1"]] = {"m"};
  Leaves("h2", 2);
  Leaves("h3", 1);
  probed_["h2"] = {8, 1000};
  probed_["h3"] = {8, 1000};  // twice h2's memory per leaf
  auto plan = Plan();
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(out_->str(),
            "WARNING: Cluster is not optimal as there is no uniform optimal memory allocation per leaf. "
            "This is likely due to having a different number of leaves per host, or hosts having "
            "different amounts of memory.\n");
  EXPECT_EQ(plan->count("h1:22"), 0u) << "leaf counts differ";

  // A failed read names its host, is logged and stops the reads and the
  // check; the cores are still counted everywhere.
  out_->clear();
  probed_["h2"].memory_fail = true;
  plan = Plan();
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(out_->str(),
            "WARNING: Getting virtual memory for host h2 failed. Leaf memory allocation uniformity "
            "check will not be performed.\n");
  EXPECT_THAT(log_->str(), HasSubstr("vmstat: not found"));
  // The lists still hold the first plan's hosts, so the last entries tell where the second plan
  // ended: memory stopped at h2, while the core counts went on to h3.
  EXPECT_EQ(asked_memory_.back(), "h2");
  EXPECT_EQ(asked_cores_.back(), "h3");
}

// Unlike a failed memory read, which costs a warning, a failed core count fails the whole plan,
// and its message arrives without any wrapping.
TEST_F(DryOptimizeTest, FailedCoreCountEndsThePlanning) {
  Leaves("h2", 1);
  probed_["h2"].cores_fail = true;
  auto plan = Plan();
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(), "nproc: not found");
}

}  // namespace
}  // namespace traskel::programs::admin::topology
