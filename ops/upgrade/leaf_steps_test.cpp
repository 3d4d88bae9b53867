// The retries of a leaf's DETACH and ATTACH against simulated hosts whose
// master answers the server errors first: which errors are retried, the
// questions and pauses of the detach and where they end, the attach's wait
// for the leaf's reprovisioning and its single second try.
#include "ops/upgrade/leaf_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/proc/exec.h"
#include "ops/package_utils/hosts_testing.h"
#include "ops/upgrade/clock.h"
#include "tests/support/fake_sleep.h"
#include "tests/support/sim_world.h"

namespace traskel::ops::upgrade {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

const base::core::ContextPtr& Ctx() {
  static const base::core::ContextPtr ctx = base::core::Context::Background();
  return ctx;
}

// A master on h1 and a leaf on h2 with a database; the leaf's host is
// reached through this machine's processes, as the node connectors reach a
// host. Pauses are recorded, not waited.
struct LeafWorld {
  explicit LeafWorld(std::string input) : t(std::move(input)) {
    problem = sim.Start({{"hosts",
                          {{{"name", "h1"}, {"nodes", {{{"key", "m"}, {"port", 3306}, {"join", "Master"}}}}},
                           {{"name", "h2"},
                            {"nodes", {{{"key", "l"}, {"port", 3307}, {"join", "Leaf"}, {"group", 1}}}}}}},
                         {"databases", {{{"name", "db"}, {"partitions", 2}}}}});
    if (!problem.empty()) return;
    const std::string h2 = sim.Dir() + "/h2";
    leaf.Host =
        fleet::system::NewRemoteHost("h2", h2 + "/bin/dravikctl", h2 + "/etc/dravikctl.hcl", "", "", std::nullopt);
    t.manager->connections["h2"] = host::connection::Local(base::proc::NewCommander({base::proc::Execer}),
                                                           std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
    t.env.BackgroundCtx = Ctx();
    leaf.Port = 3307;
    leaf.DravikID = sim.ID("l");
    leaf.Role = db::dravik::Role::Leaf;
    leaf.AvailabilityGroup = 1;
    previous_sleep = SetSleep(sleep.Func());
  }
  ~LeafWorld() {
    if (previous_sleep) SetSleep(previous_sleep);
  }

  // The master answers the statements holding `sql` with `error`, `times`
  // times (0: always); an earlier rule that has not run out comes first.
  std::string Inject(const std::string& sql, const std::string& error, int times) {
    nlohmann::json rule = {{"match", {{"subcommand", "query"}, {"sqlContains", sql}}},
                           {"exitStatus", 1},
                           {"stderr", error + "\n"}};
    if (times > 0) rule["times"] = times;
    return sim.Control("h1", "inject", {rule.dump()});
  }
  // The statements holding `sql` that `host` received since the last look.
  int Sent(const std::string& host, const std::string& sql) {
    int n = 0;
    for (const std::string& s : sim.TakeStatements(host)) n += s.find(sql) != std::string::npos;
    return n;
  }
  // How often the output asks `question`.
  size_t Asked(const std::string& question) const {
    size_t n = 0;
    const std::string out = t.Out();
    for (size_t at = out.find(question); at != std::string::npos; at = out.find(question, at + 1)) ++n;
    return n;
  }

  tests::support::SimWorld sim;
  std::string problem;
  package_utils::testing::TestEnv t;
  model::cluster::Node leaf;
  tests::support::FakeSleep sleep;
  base::core::SleepFunc previous_sleep;
};

// Error 1772 is retried only for a promotion lock; each retry is asked for
// (yes is the default) and waits 1, 2, 4 and 8 s; after the fourth the last
// error is returned without a fifth question. No ends the retries at once.
TEST(LeafRetries, DetachRetriesALockPromoteAfterAskingAndWaitingLonger) {
  const std::string kLock = "Error 1772: Leaf cannot be detached while LOCK PROMOTE is held";
  struct Case {
    const char* name;
    std::string error;
    int times;
    const char* answer;  // typed; empty: the default answer
    int statements;
    std::vector<base::core::Clock::duration> pauses;
    size_t questions;
    bool fails;
  };
  const Case cases[] = {
      {"two lock errors, then detached", kLock, 2, "", 3, {1s, 2s}, 2, false},
      {"lock errors to the end", kLock, 0, "", 5, {1s, 2s, 4s, 8s}, 4, true},
      {"no at the first question", kLock, 0, "n\n", 1, {}, 1, true},
      {"another 1772", "Error 1772: Availability group 3 is out of range (1 to 2)", 0, "", 1, {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeafWorld w(c.answer);
    ASSERT_EQ(w.problem, "");
    w.t.env.Io->SetInteractive(*c.answer != '\0');
    ASSERT_EQ(w.Inject("DETACH LEAF", c.error, c.times), "");
    w.Sent("h1", "");
    base::core::Error err = RetryDetachLeaf(Ctx(), w.t.env, w.sim.Connector("m"), w.leaf);
    EXPECT_EQ(w.Sent("h1", "DETACH LEAF 'h2':3307"), c.statements);
    EXPECT_THAT(w.sleep.Pauses(), ElementsAreArray(c.pauses));
    EXPECT_EQ(w.Asked("The 'Detach Leaf' query failed with a retryable error: " + c.error +
                      ". Do you want to retry after"),
              c.questions)
        << w.t.Out();
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

// ATTACH is sent again, once, after the leaf has no database left in
// provisioning, when the master refuses it with 1811 for a leaf being
// provisioned or recovered; a second refusal returns the first. Any other
// 1811 is returned without a wait.
TEST(LeafRetries, AttachWaitsForTheReprovisioningAndTriesOnceMore) {
  const std::string kProvisioning =
      "Error 1811: Leaf 'h2':3307 cannot be attached because it is in the 'provisioning' state";
  const std::string kAgain = "Error 1811: Leaf 'h2':3307 cannot be attached during its reprovisioning";
  struct Case {
    const char* name;
    std::string error;
    std::string second;  // the second ATTACH's answer; empty: the real one
    int statements;
    bool waited;
    bool fails;
  };
  const Case cases[] = {
      {"provisioning, then attached", kProvisioning, "", 2, true, false},
      {"recovering, then attached", "Error 1811: Leaf 'h2':3307 is in the recovering state", "", 2, true, false},
      {"refused twice: the first refusal", kProvisioning, kAgain, 2, true, true},
      {"another 1811", "Error 1811: Leaf 'h2':3307 is offline", "", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeafWorld w("");
    ASSERT_EQ(w.problem, "");
    ASSERT_FALSE(RetryDetachLeaf(Ctx(), w.t.env, w.sim.Connector("m"), w.leaf));
    ASSERT_EQ(w.Inject("ATTACH LEAF", c.error, 1), "");
    if (!c.second.empty()) {
      ASSERT_EQ(w.Inject("ATTACH LEAF", c.second, 0), "");
    }
    w.Sent("h1", "");
    w.Sent("h2", "");
    base::core::Error err = RetryAttachLeaf(Ctx(), w.t.env, w.leaf, w.sim.Connector("m"));
    EXPECT_EQ(w.Sent("h1", "ATTACH LEAF 'h2':3307 NO REBALANCE"), c.statements);
    EXPECT_EQ(w.Sent("h2", "SHOW DATABASES EXTENDED") > 0, c.waited);
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
      if (!c.second.empty()) {
        EXPECT_THAT(err.Message(), Not(HasSubstr(c.second)));
      }
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

}  // namespace
}  // namespace traskel::ops::upgrade
