// The lists GetSteps builds for the three kinds of run, with the parameters
// of the steps that differ between them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "ops/upgrade/config_steps.h"
#include "ops/upgrade/package_steps.h"
#include "ops/upgrade/prechecks.h"
#include "ops/upgrade/step_lists.h"
#include "ops/upgrade/work_steps.h"

namespace traskel::ops::upgrade {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace pkg = fleet::pkg;

// Checks, without touching a cluster, which steps BuildPlan puts into the preliminary, main, final
// and recovery lists, and in what order. Each test fills in the options, the compared versions and
// a PackageInfo, hands them to BuildPlan with a package backend that only returns errors, and
// compares the step names with the texts spelled out below. Where two plans differ in a parameter
// and not in a name, the step is fetched by its type and its fields are read. No step is ever run.
base::text::SemVer StepV(const std::string& text) { return *base::text::ParseSemVer(text); }

// Reduces a list to its step names in list order, so one ElementsAre checks both which steps are
// there and how they follow one another.
std::vector<std::string> Names(const Steps& list) {
  std::vector<std::string> out;
  for (const auto& step : list.steps()) out.push_back(step->Name());
  return out;
}

// Returns the step at position nth, counted from zero, among those whose dynamic type is T or
// derives from it, or null when there are too few. Tests that expect a step to be absent rely on
// that null.
template <class T>
std::shared_ptr<T> Find(const Steps& list, size_t nth = 0) {
  for (const auto& step : list.steps()) {
    if (auto found = std::dynamic_pointer_cast<T>(step)) {
      // The count drops only on a step of the right type: with nth 1 the first match sees 1 and
      // leaves 0, and the second match is returned.
      if (nth-- == 0) return found;
    }
  }
  return nullptr;
}

// Nothing is called while the lists are built.
class NoPackages : public PackageCommands {
 public:
  // Each override answers with an error instead of an empty result, so a builder that began to
  // query hosts and passed the failure on would trip the ASSERT on plan.ok() in these tests.
  base::core::Result<pkg::Type> DetectPackageManager(const base::core::ContextPtr&, Env&,
                                                     const std::vector<fleet::system::HostPtr>&) override {
    return base::core::MakeError("unexpected");
  }
  base::core::Result<InstalledPackages> GetInstalledPackages(const base::core::ContextPtr&, Env&,
                                                             const std::vector<fleet::system::HostPtr>&,
                                                             pkg::Type) override {
    return base::core::MakeError("unexpected");
  }
  base::core::Result<PackageMetadata> InspectPackageFile(Env&, const std::string&) override {
    return base::core::MakeError("unexpected");
  }
  base::core::Result<PackageMetadata> InspectPreinstalledPath(const base::core::ContextPtr&, Env&,
                                                              const std::vector<fleet::system::HostPtr>&,
                                                              const std::string&) override {
    return base::core::MakeError("unexpected");
  }
  base::core::Error Install(const base::core::ContextPtr&, Env&, const fleet::system::HostPtr&, pkg::Type,
                            const std::string&, bool, bool) override {
    return base::core::MakeError("unexpected");
  }
  base::core::Error UninstallOne(const base::core::ContextPtr&, Env&, const fleet::system::HostPtr&, pkg::Type,
                                 const std::string&) override {
    return base::core::MakeError("unexpected");
  }
};

// These texts are compared in full with what Name() returns, down to the closing period that some
// have and others lack. Rewording a step means changing it here too.
const char* const kHealth = "Cluster health checks";
const char* const kNoRebalance = "Check that there are no pending rebalance operations";
const char* const kDurability = "Check that all nodes have the same transaction_buffer value";
const char* const kDR = "Check that there are no databases replicating across clusters.";
const char* const kColumnstore = "Check that all columnstore tables can be safely upgraded";
const char* const kPreinstalled =
    "Check the consistency of preinstalled package type and current cluster installation.";
// The snapshot before the run and the one after it share this name, so a list of names cannot tell
// them apart; their Action field does.
const char* const kSnapshot = "Take snapshots of all databases";
const char* const kLockdown = "Lockdown most DDL and clustering operations to prepare for online upgrade";
const char* const kMarker = "Write the current Traskel version to each node's config file.";
const char* const kSyncRepl = "Switch databases to the replication mode chosen by the user.";
const char* const kEscalate = "Escalate privileges on hosts that use 'plenk-systemd-client'";
const char* const kConfig = "Update node configuration";
const char* const kCluster = "Restart entire cluster";
const char* const kRecovery = "Wait for all databases to recover.";
const char* const kVariables = "Upgrade several global variables to cluster variables.";
const char* const kRebalance = "Rebalance partitions in the cluster";

// The widest set of steps: going from 6.8.20 to 7.1.2 brings in the transaction_buffer,
// cross-cluster replication and columnstore checks, the replication mode switch and the move to
// cluster variables. The 7.1.2 to 7.3.5 plans below expect none of these.
TEST(StepLists, OfflineUpgradeAcrossTheReplicationLogLine) {
  UpgradeOptions o;
  o.Version = {"", "7.1.2", true};
  PackageInfo package{StepV("7.1.2"), "/tmp/server.deb", nullptr, false};
  // The braces hold a CompareVersions in the order CheckVersions fills it: an upgrade is needed,
  // the current version, the target.
  auto plan = BuildPlan(o, std::make_shared<NoPackages>(), false, {true, StepV("6.8.20"), StepV("7.1.2")}, package);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // The first star unwraps the Result and the second the pointer it holds, hence the ASSERT above.
  const UpgradeSteps& p = **plan;
  EXPECT_THAT(Names(p.preliminarySteps), ElementsAre(kHealth, kNoRebalance, kDurability, kDR, kColumnstore, kSnapshot));
  // The restart stands last, so nodes come up again only once the new package and the updated
  // configuration are in place.
  EXPECT_THAT(Names(p.mainSteps),
              ElementsAre("Install quarneldb-server 7.1.2 on all hosts", kMarker, kSyncRepl, kEscalate, kConfig, kCluster));
  // The old package goes at the very end, after recovery and the second snapshot.
  EXPECT_THAT(Names(p.finalSteps), ElementsAre(kRecovery, kVariables, kSnapshot,
                                               "Uninstall old version of quarneldb-server 6.8.20 on all hosts"));
  // An offline run already restarts the whole cluster, the same thing the online run's fallback
  // does, and carries no fallback of its own.
  EXPECT_FALSE(p.recoverySteps);
  EXPECT_EQ(Find<StepInstallPackage>(p.mainSteps)->PackagePath, "/tmp/server.deb");
  EXPECT_FALSE(Find<StepUpgradeDatabasesToSyncReplication>(p.mainSteps)->IgnoreFailure);
  auto config = Find<StepUpdateConfig>(p.mainSteps);
  EXPECT_EQ(config->LeafFailureDetection, "OFF");
  EXPECT_EQ(config->AutoAttach, "");
  EXPECT_TRUE(Find<StepWaitForRecovery>(p.finalSteps)->ForReplLog);
  // The name alone would also fit the snapshot of the preliminary list.
  EXPECT_EQ(Find<StepSnapshotDatabases>(p.finalSteps)->Action, "after the upgrade");
}

// An online plan carries a second, offline plan in recoverySteps. This test pins both, along with
// the parameters that a preinstalled directory changes.
TEST(StepLists, OnlineUpgradeFromAPreinstalledDirectoryAndItsFallback) {
  UpgradeOptions o;
  o.Online = true;
  o.PreinstalledPath = "/opt/quarneldb-server-7.3.5";
  // The path is the preinstalled directory itself and the last field is true, where the tests with
  // a package file pass false.
  PackageInfo package{StepV("7.3.5"), o.PreinstalledPath, nullptr, true};
  auto plan = BuildPlan(o, std::make_shared<NoPackages>(), false, {true, StepV("7.1.2"), StepV("7.3.5")}, package);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  const UpgradeSteps& p = **plan;
  // The lockdown precedes even the health checks, and the consistency check of the preinstalled
  // package joins the list because of the path given.
  EXPECT_THAT(Names(p.preliminarySteps), ElementsAre(kLockdown, kHealth, kNoRebalance, kPreinstalled, kSnapshot));
  EXPECT_EQ(Find<StepCheckPreinstalledPkg>(p.preliminarySteps)->packagePath, o.PreinstalledPath);
  // Just the first main step is compared here; the order of the remaining online steps is not
  // pinned by this test.
  EXPECT_EQ(Names(p.mainSteps).front(), "Install quarneldb-server 7.3.5 on all hosts");
  EXPECT_EQ(Find<StepInstallPackage>(p.mainSteps)->PreinstalledPath, o.PreinstalledPath);
  // The rebalance appears in the online plan only, and still ahead of the uninstall.
  EXPECT_THAT(Names(p.finalSteps),
              ElementsAre(kRecovery, kSnapshot, kRebalance, "Uninstall old version of quarneldb-server 7.1.2 on all hosts"));
  EXPECT_TRUE(Find<StepUninstallPackage>(p.finalSteps)->UpgradeToPreinstalled);

  // An ASSERT, since the next line dereferences the pointer.
  ASSERT_TRUE(p.recoverySteps);
  const UpgradeSteps& r = *p.recoverySteps;
  // The fallback is an offline plan with no preliminary steps. It installs the same version again,
  // restarts the entire cluster and ends without a rebalance.
  EXPECT_FALSE(r.online);
  EXPECT_THAT(Names(r.preliminarySteps), IsEmpty());
  EXPECT_THAT(Names(r.mainSteps), ElementsAre("Install quarneldb-server 7.3.5 on all hosts", kMarker, kEscalate,
                                              kConfig, kCluster));
  // In the fallback a failed configuration update must not stop the run before the restart.
  EXPECT_TRUE(Find<StepUpdateConfig>(r.mainSteps)->IgnoreFailure);
  EXPECT_THAT(Names(r.finalSteps),
              ElementsAre(kRecovery, kSnapshot, "Uninstall old version of quarneldb-server 7.1.2 on all hosts"));
}

// The old package goes only when it is another version's: a build of the
// version the cluster runs replaces that version's package (one name per
// version), which the nodes run afterwards.
TEST(StepLists, TheOldPackageIsRemovedOnlyWhenTheVersionChanges) {
  // One row gives the two versions, the kind of run, and whether an uninstall step is expected,
  // which holds for the main plan and the fallback alike.
  struct Case {
    std::string current, target;
    bool online;
    bool uninstalls;
  };
  // The last row differs from its current version only by the build suffix +b2: the install step
  // must name 8.6.20+b2 in full, yet nothing is uninstalled.
  const Case cases[] = {
      {"8.6.10", "8.6.20", false, true}, {"8.6.10", "8.6.20", true, true},     {"8.6.20", "8.6.20", false, false},
      {"8.6.20", "8.6.20", true, false}, {"8.6.20", "8.6.20+b2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " to " + c.target + (c.online ? " online" : " offline"));
    UpgradeOptions o;
    o.FilePath = "/tmp/server.deb";
    o.Online = c.online;
    PackageInfo package{StepV(c.target), o.FilePath, nullptr, false};
    // The first field is true even for equal versions, as DecideUpgrade also asks for an upgrade
    // when only the commit differs.
    auto plan = BuildPlan(o, std::make_shared<NoPackages>(), false, {true, StepV(c.current), StepV(c.target)}, package);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    const std::string install = "Install quarneldb-server " + c.target + " on all hosts";
    EXPECT_EQ(Names((*plan)->mainSteps).front(), install);
    auto uninstall = Find<StepUninstallPackage>((*plan)->finalSteps);
    EXPECT_EQ(bool(uninstall), c.uninstalls);
    // The step must name the version being left, not the target.
    if (uninstall) EXPECT_EQ(uninstall->OldVersion.String(), c.current);
    // The fallback is built as a plan of its own, so the same rule is checked on it separately.
    if (c.online) {
      ASSERT_TRUE((*plan)->recoverySteps);
      EXPECT_EQ(Names((*plan)->recoverySteps->mainSteps).front(), install);
      EXPECT_EQ(bool(Find<StepUninstallPackage>((*plan)->recoverySteps->finalSteps)), c.uninstalls);
    }
  }
}

// Runs one version pair, 7.1.2 to 7.3.5, through the options that drop steps, then checks a
// rolling restart, which has no package at all.
TEST(StepLists, TheOptionsThatLeaveStepsOut) {
  const CompareVersions v{true, StepV("7.1.2"), StepV("7.3.5")};
  PackageInfo package{StepV("7.3.5"), "/tmp/p.deb", nullptr, false};
  auto packages = std::make_shared<NoPackages>();
  struct Case {
    std::string name;
    UpgradeOptions o;
    // The preliminary list is compared whole. The other two hold at most one name, for the first
    // main step and the last final step.
    std::vector<std::string> pre, main_first, final_last;  // empty main_first: no main list
    bool recovery;
  };
  // Starts each row from the same package file and lets the row's lambda switch on just the
  // options it is about.
  auto opts = [](auto&& set) {
    UpgradeOptions o;
    o.FilePath = "/tmp/p.deb";
    set(o);
    return o;
  };
  // Skipping the uninstall moves another step to the end: the snapshot offline, the rebalance
  // online. Pre-checks only, though online, expects no main, final or recovery steps.
  const std::vector<Case> cases = {
      {"skip uninstall", opts([](UpgradeOptions& o) { o.SkipUninstall = true; }),
       {kHealth, kNoRebalance, kSnapshot}, {"Install quarneldb-server 7.3.5 on all hosts"}, {kSnapshot}, false},
      {"skip uninstall online: neither plan removes the package",
       opts([](UpgradeOptions& o) { o.SkipUninstall = o.Online = true; }),
       {kLockdown, kHealth, kNoRebalance, kSnapshot}, {"Install quarneldb-server 7.3.5 on all hosts"}, {kRebalance},
       true},
      {"skip pre-checks online keeps the lockdown", opts([](UpgradeOptions& o) { o.SkipPreChecks = o.Online = true; }),
       {kLockdown}, {"Install quarneldb-server 7.3.5 on all hosts"},
       {"Uninstall old version of quarneldb-server 7.1.2 on all hosts"}, true},
      {"skip pre-checks offline", opts([](UpgradeOptions& o) { o.SkipPreChecks = true; }), {},
       {"Install quarneldb-server 7.3.5 on all hosts"}, {"Uninstall old version of quarneldb-server 7.1.2 on all hosts"},
       false},
      {"pre-checks only", opts([](UpgradeOptions& o) { o.PreCheckOnly = o.Online = true; }),
       {kLockdown, kHealth, kNoRebalance, kSnapshot}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = BuildPlan(c.o, packages, false, v, package);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    const UpgradeSteps& p = **plan;
    EXPECT_EQ(Names(p.preliminarySteps), c.pre);
    // Handled apart because front() and back() on an empty vector are undefined.
    if (c.main_first.empty()) {
      EXPECT_THAT(Names(p.mainSteps), IsEmpty());
      EXPECT_THAT(Names(p.finalSteps), IsEmpty());
    } else {
      EXPECT_EQ(Names(p.mainSteps).front(), c.main_first.front());
      EXPECT_EQ(Names(p.finalSteps).back(), c.final_last.front());
    }
    EXPECT_EQ(bool(p.recoverySteps), c.recovery);
    // The main plan's missing uninstall shows in its last step; the fallback needs its own look.
    if (c.o.SkipUninstall && p.recoverySteps) {
      EXPECT_FALSE(Find<StepUninstallPackage>(p.recoverySteps->finalSteps));
    }
  }

  // A rolling restart installs nothing and removes nothing.
  UpgradeOptions restart;
  restart.Online = true;
  // Versions and package are left at their defaults, for there is no version to go to.
  auto plan = BuildPlan(restart, packages, false, {}, {});
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(Find<StepInstallPackage>((*plan)->mainSteps));
  EXPECT_FALSE(Find<StepUninstallPackage>((*plan)->finalSteps));
  // The configuration step stays in a rolling restart, so it can be dereferenced here.
  EXPECT_EQ(Find<StepUpdateConfig>((*plan)->mainSteps)->LeafFailureDetection, "");
}

}  // namespace
}  // namespace traskel::ops::upgrade
