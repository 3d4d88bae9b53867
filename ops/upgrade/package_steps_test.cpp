/*
 * Tests the package work of an upgrade and the checks around it: raising hosts to root, installing
 * the target, checking a preinstalled directory, removing the old version, and the notes that keep
 * an unfinished removal owed. A test builds a TestEnv with fake hosts, usually puts them in the
 * state with Register, then runs a step or free function directly or, in one case, through
 * UpgradeSteps. FakePackages stands in for the package manager: the test fills its tables first,
 * the step reads them, and the recorded calls are compared afterwards. What the operator would see
 * is checked in the captured output, the returned error or the WarningTracker.
 */
#include "ops/upgrade/package_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "base/core/stream.h"
#include "base/proc/exec.h"
#include "model/config/state.h"
#include "ops/package_utils/hosts_testing.h"
#include "ops/upgrade/config_steps.h"
#include "ops/upgrade/prechecks.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::upgrade {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace pkg = fleet::pkg;
using fleet::system::HostPtr;
using package_utils::testing::TestEnv;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Puts `hosts` into a new state manager through a transaction that ignores the list it is given,
// so the state holds exactly these hosts. Steps get no host list in their arguments, so this has
// to run before Execute. It also sets BackgroundCtx, which the tests pass on as the context. A
// failed ASSERT here leaves only this helper, not the test that called it.
void Register(TestEnv& t, std::vector<HostPtr> hosts) {
  auto state = std::make_shared<model::config::StateManager>();
  ASSERT_FALSE(
      state->Transaction([&](const std::vector<HostPtr>&) { return base::core::Result<std::vector<HostPtr>>(hosts); }));
  t.env.State = state;
  t.env.BackgroundCtx = base::core::Context::Background();
}

// Answers any command with exit code 1 and no output. Hosts get it where the package work goes
// through FakePackages, so a test does not depend on a command succeeding on a host.
base::proc::FakeReply Refuse(const base::proc::FakeCall&) { return {"", "", 1}; }

// Package operations that answer from tables and record what was done.
class FakePackages : public PackageCommands {
 public:
  // What DetectPackageManager answers. The install steps are given a package file and take the
  // type from `file` instead, so this one matters to the removal.
  pkg::Type detected = pkg::Dpkg;
  // The answer to both inspections, of a package file and of a preinstalled path, whatever path is
  // asked about. A test that needs another package type replaces it before the step runs.
  PackageMetadata file{"quarneldb-server7.3.5", "7.3.5", pkg::Dpkg};
  // Keyed by the host's ID, unlike uninstall_errors, which is keyed by hostname. Install and
  // UninstallOne leave it alone, so a listing before an install and one after it give the same
  // answer.
  InstalledPackages installed;  // what the hosts list, after any install
  std::map<std::string, base::core::Error> uninstall_errors;

  // Returns a copy made under the lock, so a caller can walk it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  base::core::Result<pkg::Type> DetectPackageManager(const base::core::ContextPtr&, Env&,
                                                     const std::vector<HostPtr>&) override {
    Record("detect");
    return detected;
  }
  base::core::Result<InstalledPackages> GetInstalledPackages(const base::core::ContextPtr&, Env&,
                                                             const std::vector<HostPtr>&, pkg::Type) override {
    Record("list");
    return installed;
  }
  base::core::Result<PackageMetadata> InspectPackageFile(Env&, const std::string& path) override {
    Record("inspect " + path);
    return file;
  }
  base::core::Result<PackageMetadata> InspectPreinstalledPath(const base::core::ContextPtr&, Env&,
                                                              const std::vector<HostPtr>&,
                                                              const std::string& path) override {
    Record("inspect-preinstalled " + path);
    return file;
  }
  // Succeeds on any host and changes no table. Whether the target counts as active afterwards is
  // decided by `installed` alone, which lets a test play a host where the install worked but the
  // activation did not.
  base::core::Error Install(const base::core::ContextPtr&, Env&, const HostPtr& host, pkg::Type,
                            const std::string& path, bool preinstalled, bool make_active) override {
    Record(fmt::format("install {} {} preinstalled={} active={}", host->Hostname(), path, preinstalled, make_active));
    return {};
  }
  base::core::Error UninstallOne(const base::core::ContextPtr&, Env&, const HostPtr& host, pkg::Type,
                                 const std::string& version) override {
    // Recorded before the error is looked up, so a host whose removal fails still appears among
    // the calls.
    Record(fmt::format("uninstall {} {}", host->Hostname(), version));
    auto it = uninstall_errors.find(host->Hostname());
    return it == uninstall_errors.end() ? base::core::Error() : it->second;
  }

 private:
  // The lock allows hosts to be worked on from several threads. The order of entries from
  // different hosts is therefore not fixed, and tests sort them or match them unordered.
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The target (7.3.5) and the old version (7.1.2) throughout these tests. The last two fields stay
// empty, so String() gives the plain "7.1.2" that the recorded calls and messages are compared
// with.
const base::text::SemVer k735{7, 3, 5, "", ""};
const base::text::SemVer k712{7, 1, 2, "", ""};

// The hosts are connected, set to any user and raised to root side by
// side: each host's step waits, within a bound, until every host's has
// begun, so steps taken one host after another fail. Of several failures the
// first host's in the hosts' order is returned, whichever came first.
TEST(HostSetUp, EachHostsStepRunsSideBySideAndTheFirstHostsFailureIsReturned) {
  struct Case {
    std::string name;
    std::string stage;  // "connect" or "privilege": the hook that waits and fails
    bool root;          // PromptSudoForHosts, else ConnectAtAnyPrivilege
    std::set<std::string> failing;
    std::string error;  // empty: success
  };
  // In the failing cases both h2 and h4 fail and h2's error is expected, because h2 comes before
  // h4 in `hosts`. The order inside the `failing` set plays no part.
  const std::vector<Case> cases = {
      {"connecting", "connect", false, {}, ""},
      {"connecting, two hosts fail", "connect", false, {"h4", "h2"}, "cannot reach h2"},
      {"setting any user", "privilege", false, {}, ""},
      {"setting any user, two hosts fail", "privilege", false, {"h4", "h2"}, "cannot reach h2"},
      {"raising to root", "privilege", true, {}, ""},
      {"raising to root, two hosts fail", "privilege", true, {"h4", "h2"}, "cannot reach h2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv t;
    std::vector<HostPtr> hosts;
    for (const char* name : {"h1", "h2", "h3", "h4"}) hosts.push_back(t.AddHost(name, Refuse));
    std::mutex mu;
    std::condition_variable all_begun;
    size_t begun = 0;
    // Counts the hosts whose step has begun and waits until the count reaches 4; waiting gives up
    // the mutex, so the other steps can enter. If the hosts were taken in turn, h1 would wait with
    // begun == 1 for five seconds and return "one host after another", which fails both the
    // success cases and the expected error text.
    auto step = [&](const base::core::ContextPtr&, const HostPtr& host) -> base::core::Error {
      std::unique_lock lock(mu);
      ++begun;
      all_begun.notify_all();
      if (!all_begun.wait_for(lock, std::chrono::seconds(5), [&] { return begun == hosts.size(); })) {
        return base::core::MakeError("one host after another");
      }
      // The later host fails first.
      if (host->Hostname() == "h2") all_begun.wait_for(lock, std::chrono::milliseconds(100));
      if (c.failing.count(host->Hostname())) return base::core::Errorf("cannot reach {}", host->Hostname());
      return {};
    };
    (c.stage == "connect" ? t.manager->on_connect : t.manager->on_set_privilege) = step;
    // The hosts are passed in directly, so nothing is registered in the state here.
    base::core::Error err = c.root ? PromptSudoForHosts(base::core::Context::Background(), t.env, hosts)
                                   : ConnectAtAnyPrivilege(base::core::Context::Background(), t.env, hosts);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

TEST(InstallPackage, InstallsEverywhereThenChecksTheActiveVersion) {
  TestEnv t;
  auto h1 = t.AddHost("h1", Refuse), h2 = t.AddHost("h2", Refuse);
  Register(t, {h1, h2});
  auto packages = std::make_shared<FakePackages>();
  // Both hosts already list 7.3.5 as active before the install, and the step is still expected to
  // install on each of them. The same table then satisfies the check that follows.
  packages->installed = {
      {h1->ID().String(), {{"quarneldb-server7.3.5", "7.3.5", true}, {"quarneldb-server7.1.2", "7.1.2", false}}},
      {h2->ID().String(), {{"quarneldb-server7.3.5", "7.3.5", true}}}};
  StepInstallPackage step("/pkgs/server.deb", k735, "", packages);
  EXPECT_EQ(step.Name(), "Install quarneldb-server 7.3.5 on all hosts");
  base::concurrency::WarningTracker warnings;
  ASSERT_FALSE(step.Execute(t.env.BackgroundCtx, t.env, warnings));
  // Matched unordered, so this fixes how often each call is made and not the sequence: one
  // inspection, one install per host and two listings. preinstalled=false follows from the empty
  // preinstalled path given to the step.
  EXPECT_THAT(packages->calls(),
              UnorderedElementsAre("inspect /pkgs/server.deb", "list",
                                   "install h1 /pkgs/server.deb preinstalled=false "
                                   "active=true",
                                   "install h2 /pkgs/server.deb preinstalled=false active=true", "list"));
  EXPECT_THAT(t.Out(), HasSubstr("The dravikctl binary now has version 7.3.5"));
  EXPECT_FALSE(warnings.HasWarnings());
}

TEST(InstallPackage, AHostLeftOnTheOldVersionStopsTheRunAndSaysWhatWasInstalled) {
  TestEnv t;
  auto h1 = t.AddHost("h1", Refuse), h2 = t.AddHost("h2", Refuse);
  Register(t, {h1, h2});
  auto packages = std::make_shared<FakePackages>();
  // h2 has 7.3.5 installed, but its active version is 7.1.2. Being installed is not enough: h2
  // must be named in the error, while h1 must not.
  packages->installed = {
      {h1->ID().String(), {{"quarneldb-server7.3.5", "7.3.5", true}}},
      {h2->ID().String(), {{"quarneldb-server7.1.2", "7.1.2", true}, {"quarneldb-server7.3.5", "7.3.5", false}}}};

  // Through the engine: the pre-check ran, the install is the main list's
  // first step.
  UpgradeSteps plan;
  plan.compareVersions = {true, k712, k735};
  auto install = std::make_shared<StepInstallPackage>("/pkgs/server.deb", k735, "", packages);
  install->FromVersion = k712;
  // Printed word for word after "To finish the upgrade: " in the note, so it has to be a command
  // the operator can run as it stands.
  install->FinishCommand = "plenk-deploy upgrade --file-path /pkgs/server.deb";
  // The second node carries an error and an empty version. It must still be listed in the note, as
  // "no version it could tell", and not be left out or taken for a node on either version.
  install->NodeRuns = [](const base::core::ContextPtr&, Env&) {
    return base::core::Result<std::vector<NodeRun>>(
        std::vector<NodeRun>{{"'h1':3306", "7.1.2", {}}, {"'h2':3306", "", base::core::MakeError("offline")}});
  };
  plan.mainSteps.Append({install});
  base::core::Error err = plan.Run(t.env.BackgroundCtx, t.env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "the upgrade cannot be started. The running nodes were not restarted, but quarneldb-server 7.3.5 was "
            "installed on the hosts where that worked, and it is not the active version on host(s) h2. The last error "
            "was: failed to activate version 7.3.5 on host(s) h2: "
            "the dravikctl binary is not linked to the target version.\nYou must reset dravikctlPath in the Traskel "
            "stateFile by either removing it or pointing it to the newly installed version.\nAlso check that the "
            "target version is marked as current in the tarInstallState file");
  // Both hosts were installed to by the time the check fails, so a message that nothing was
  // performed would be false.
  EXPECT_THAT(err.Message(), Not(HasSubstr("No operations performed")));
  EXPECT_THAT(t.Out(), Not(HasSubstr("offline upgrade")));
  // The package stays: where it is active, what the nodes run and the way
  // on. A node that did not say what it runs keeps the way back unsaid.
  EXPECT_THAT(t.Out(), HasSubstr("WARNING: quarneldb-server 7.3.5 stays installed on the hosts: a run keeps the "
                                 "packages it installed.\nActive on the hosts: 7.1.2 on h2; 7.3.5 on h1\nThe nodes "
                                 "run: 7.1.2 on 'h1':3306; no version it could tell on 'h2':3306\nTo finish the "
                                 "upgrade: plenk-deploy upgrade --file-path /pkgs/server.deb\n"));
  EXPECT_THAT(t.Out(), Not(HasSubstr("To go back")));
}

// After a run cut short, the way on is the upgrade command only while a
// node does not run the target version: once every node runs it, that
// command would restart every node again for nothing.
TEST(InstallPackage, TheWayOnIsTheUpgradeOnlyWhileANodeIsNotOnTheTarget) {
  struct Case {
    std::string name;
    std::vector<NodeRun> runs;
    bool finish;  // the upgrade command is offered
  };
  // A node that returns an error counts as not on the target. The upgrade command is withheld only
  // when each node has answered with 7.3.5.
  const std::vector<Case> cases = {
      {"one node on the old version", {{"'h1':3306", "7.3.5", {}}, {"'h2':3306", "7.1.2", {}}}, true},
      {"one node that does not say", {{"'h1':3306", "7.3.5", {}}, {"'h2':3306", "", base::core::MakeError("x")}}, true},
      {"every node on the target", {{"'h1':3306", "7.3.5", {}}, {"'h2':3306", "7.3.5", {}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv t;
    auto h1 = t.AddHost("h1", Refuse);
    Register(t, {h1});
    auto packages = std::make_shared<FakePackages>();
    // The host has the target active in all three cases, so the difference in the note comes from
    // the nodes' versions alone.
    packages->installed = {{h1->ID().String(), {{"quarneldb-server7.3.5", "7.3.5", true}}}};
    StepInstallPackage install("/pkgs/server.deb", k735, "", packages);
    install.FromVersion = k712;
    install.FinishCommand = "plenk-deploy upgrade --online --file-path /pkgs/server.deb";
    install.NodeRuns = [&c](const base::core::ContextPtr&, Env&) {
      return base::core::Result<std::vector<NodeRun>>(c.runs);
    };
    // Called without Execute: the note is put together from the package listing, NodeRuns and the
    // two fields set above, not from anything the step remembers of its run.
    const std::string note = install.LeftAfterRun(t.env.BackgroundCtx, t.env);
    if (c.finish) {
      EXPECT_THAT(note, AllOf(HasSubstr("\nTo finish the upgrade: plenk-deploy upgrade --online --file-path "
                                        "/pkgs/server.deb"),
                              Not(HasSubstr("already"))));
    } else {
      // Nodes on the same version are grouped behind it, here 'h1':3306 and 'h2':3306 behind
      // 7.3.5. The way back is not offered either, since nodes already run the target.
      EXPECT_THAT(note, AllOf(HasSubstr("\nThe nodes run: 7.3.5 on 'h1':3306, 'h2':3306\nEvery node runs 7.3.5 "
                                        "already: no node needs the upgrade's restart again."),
                              Not(HasSubstr("To finish")), Not(HasSubstr("To go back"))));
    }
  }
}

TEST(InstallPackage, NoHostsOrATarHostWithoutItsDirectory) {
  {
    TestEnv t;
    Register(t, {});
    auto packages = std::make_shared<FakePackages>();
    base::concurrency::WarningTracker warnings;
    // An empty host list is a success, not an error, and the step ends before it even inspects the
    // package file.
    ASSERT_FALSE(StepInstallPackage("/p.deb", k735, "", packages).Execute(t.env.BackgroundCtx, t.env, warnings));
    EXPECT_THAT(t.Out(), HasSubstr("There are no hosts to install quarneldb-server on"));
    EXPECT_THAT(packages->calls(), IsEmpty());
  }
  TestEnv t;
  // Only h1 has a tar install directory. The "1/2" expected below counts the hosts that lack one,
  // so it stands for h2.
  auto h1 = t.AddHost("h1", Refuse, "/var/lib/dravik-tar"), h2 = t.AddHost("h2", Refuse);
  Register(t, {h1, h2});
  auto packages = std::make_shared<FakePackages>();
  // The directory is needed because the inspected file is a tar package. The type comes from this
  // metadata: the calls expected below contain no "detect".
  packages->file = {"quarneldb-server-7.3.5-0123456789", "7.3.5", pkg::Tar};
  base::concurrency::WarningTracker warnings;
  base::core::Error err =
      StepInstallPackage("/p.tar.gz", k735, "", packages).Execute(t.env.BackgroundCtx, t.env, warnings);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("on 1/2 hosts because they are missing a \"tar-install-dir\""));
  // The error comes after the inspection, which reveals the package type, and before any listing
  // or install, so h1 is left untouched although it has its directory.
  EXPECT_THAT(packages->calls(), ElementsAre("inspect /p.tar.gz"));
}

TEST(UninstallPackage, AsksOnlyForRootAfterAPreinstalledUpgradeAndOnlyWarns) {
  struct Case {
    std::string name;
    pkg::Type type;
    bool preinstalled;
    // What the operator types. It is empty in the cases where no question is expected.
    std::string answer;
    bool fails_on_h2;
    std::vector<std::string> uninstalls;
    std::string printed;  // empty: nothing expected
    bool warned;
    // The nodes that run the old version, or the error of asking them.
    base::core::Result<std::vector<std::string>> on_old = std::vector<std::string>{};
    // The default joins the step's own prefix and the error that FakePackages gives for h2. Cases
    // that warn for another reason replace it.
    std::string warning = "failed to uninstall server: package is held";
  };
  // Refusing is a choice and not a failure, so it gives no warning. When h2 fails, the removal on
  // h1 is still expected. A node on the old version, or one that does not answer, keeps the
  // package on both hosts, since an unknown answer is treated like a node that still runs it.
  const std::vector<Case> cases = {
      {"deb, preinstalled, refused", pkg::Dpkg, true, "n\n", false, {}, "Skipped uninstalling the old package", false},
      {"deb, preinstalled, accepted",
       pkg::Dpkg,
       true,
       "y\n",
       false,
       {"uninstall h1 7.1.2", "uninstall h2 7.1.2"},
       "Would you like to uninstall the old version of dravik-server(7.1.2)? This action will require root privileges",
       false},
      {"tar, preinstalled: nobody is asked",
       pkg::Tar,
       true,
       "",
       false,
       {"uninstall h1 7.1.2", "uninstall h2 7.1.2"},
       "",
       false},
      {"deb, one host fails", pkg::Dpkg, false, "", true, {"uninstall h1 7.1.2", "uninstall h2 7.1.2"}, "", true},
      // A node that came back on the old version keeps its server.
      {"a node still runs the old version",
       pkg::Dpkg,
       false,
       "",
       false,
       {},
       "",
       true,
       std::vector<std::string>{"'h2':3306"},
       "quarneldb-server 7.1.2 was not uninstalled: these nodes still run it: 'h2':3306"},
      {"a node does not answer",
       pkg::Dpkg,
       false,
       "",
       false,
       {},
       "",
       true,
       base::core::MakeError("node is offline"),
       "quarneldb-server 7.1.2 was not uninstalled: could not check that no node runs it: node is offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv t(c.answer);
    t.env.Io->SetInteractive(true);
    auto h1 = t.AddHost("h1", Refuse), h2 = t.AddHost("h2", Refuse);
    Register(t, {h1, h2});
    auto packages = std::make_shared<FakePackages>();
    packages->detected = c.type;
    if (c.fails_on_h2) packages->uninstall_errors["h2"] = base::core::MakeError("package is held");
    // Removal stays unset, so the step must also work when there is no note to drop.
    StepUninstallPackage step(k712, c.preinstalled, packages);
    std::vector<std::string> asked;
    step.NodesOnVersion = [&](const base::core::ContextPtr&, Env&, const base::text::SemVer& v) {
      asked.push_back(v.String());
      return c.on_old;
    };
    base::concurrency::WarningTracker warnings;
    // The step returns no error in any of the cases, even when a removal fails or the nodes cannot
    // be asked. The trouble shows only in `warnings`.
    ASSERT_FALSE(step.Execute(t.env.BackgroundCtx, t.env, warnings));
    std::vector<std::string> uninstalls;
    for (const auto& call : packages->calls()) {
      if (call.starts_with("uninstall")) uninstalls.push_back(call);
    }
    std::sort(uninstalls.begin(), uninstalls.end());
    EXPECT_EQ(uninstalls, c.uninstalls);
    if (!c.printed.empty()) EXPECT_THAT(t.Out(), HasSubstr(c.printed));
    if (c.type == pkg::Tar) EXPECT_THAT(t.Out(), Not(HasSubstr("Would you like")));
    // The nodes are asked exactly once and about the old version, also when the operator then
    // refuses the removal.
    EXPECT_THAT(asked, ElementsAre("7.1.2"));
    EXPECT_EQ(warnings.HasWarnings(), c.warned);
    if (c.warned) EXPECT_THAT(warnings.Render("w"), HasSubstr(c.warning));
  }
}

// A host whose `stat` answers with the modes of `modes` (octal, by path).
base::proc::FakeCommander::Handler StatHost(std::map<std::string, unsigned> modes) {
  // The handler holds its own copy of `modes`, so it can outlive the caller's map. A command other
  // than stat gets exit code 1, which also means that no package program reports anything on such
  // a host.
  return [modes](const base::proc::FakeCall& call) -> base::proc::FakeReply {
    if (call.program != "stat" || call.args.size() < 3) return {"", "", 1};
    const std::string& path = call.args.back();
    auto it = modes.find(path);
    if (it == modes.end()) return {"", "stat: cannot statx '" + path + "': No such file or directory", 1};
    // A path counts as a directory when it lacks "dravik" or ends with the digits of the install
    // directory's name. So /opt/quarneldb-server-7.3.5-0123456789 is a directory and the dravikd
    // below it is a file.
    const bool dir = path.find("dravik") == std::string::npos || path.ends_with("0123456789");
    if (call.args[1] == "%a") return {fmt::format("{:o}\n", it->second), "", 0};
    // The owner and the raw mode in hex, with the file type bits added. For a mode of 0755 a file
    // gives "root,81ed" and a directory "root,41ed"; the "%a" form above gives "755" for both.
    return {fmt::format("root,{:x}\n", it->second | (dir ? 040000u : 0100000u)), "", 0};
  };
}

// Privileges are raised only where the systemd client is installed: with no
// host registered the step says so; a host without the client is passed by.
TEST(EscalatePrivilegesSystemd, NoHostsIsSaidAndHostsWithoutTheClientArePassedBy) {
  // Shared by both runs, so the check at the end covers the run without hosts as well.
  base::concurrency::WarningTracker warnings;
  TestEnv none;
  Register(none, {});
  EXPECT_FALSE(StepEscalatePrivilegesSystemd().Execute(none.env.BackgroundCtx, none.env, warnings));
  EXPECT_EQ(none.Out(), "There are no hosts to escalate privileges on\n");

  TestEnv one;
  // h1 fails every command. That has to be taken as the client not being installed, which gives
  // neither output nor a warning, and not as an error.
  HostPtr h1 = one.AddHost("h1", Refuse);
  Register(one, {h1});
  EXPECT_FALSE(StepEscalatePrivilegesSystemd().Execute(one.env.BackgroundCtx, one.env, warnings));
  EXPECT_EQ(one.Out(), "");
  EXPECT_FALSE(warnings.HasWarnings());
}

TEST(CheckPreinstalledPkg, TheProgramsMustBeRunnableAndChangeableByTheirOwnerAlone) {
  const std::string dir = "/opt/quarneldb-server-7.3.5-0123456789";
  struct Case {
    std::string name;
    std::map<std::string, unsigned> changed;  // over 0755 everywhere
    bool tar_dir;
    std::string problem;  // empty: none
  };
  // Two rules are tried. Too few rights fail: 0750 shuts out other users. Too many fail with
  // another message: 0775 lets the group write and 0757 lets others write. The directory falls
  // under the second rule too, and the sticky bit in 01777 does not excuse it.
  const std::vector<Case> cases = {
      {"all 0755", {}, true, ""},
      {"dravikd_safe 0750", {{dir + "/dravikd_safe", 0750}}, true,
       "invalid permissions for " + dir + "/dravikd_safe (expected rwxr-xr-x, got rwxr-x---)"},
      {"dravikd group-writable", {{dir + "/dravikd", 0775}}, true,
       dir + "/dravikd can be changed by users other than its owner (mode 0775); remove the group and other write "
             "permissions with 'chmod go-w " + dir + "/dravikd'"},
      {"dravikctl world-writable", {{dir + "/dravikctl", 0757}}, true, dir + "/dravikctl can be changed"},
      {"the directory world-writable", {{dir, 01777}}, true, dir + " can be changed by users other than its owner (mode 1777)"},
      {"a missing program", {{dir + "/dravikd", 0}}, true, "unable to check permissions for " + dir + "/dravikd"},
      {"neither a package nor a tar install", {}, false, "tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, unsigned> modes = {
        {dir, 0755}, {dir + "/dravikctl", 0755}, {dir + "/dravikd", 0755}, {dir + "/dravikd_safe", 0755}};
    for (const auto& [path, mode] : c.changed) {
      // Mode 0 stands for a missing path: with the entry gone, StatHost answers with exit code 1
      // and "No such file or directory".
      if (mode == 0) {
        modes.erase(path);
      } else {
        modes[path] = mode;
      }
    }
    TestEnv t;
    // No package program answers on this host, so the directory can only be accepted as a tar
    // install, for which the host needs a tar directory. The last case leaves that empty and
    // expects a problem that mentions tar.
    auto h1 = t.AddHost("h1", StatHost(modes), c.tar_dir ? "/var/lib/dravik-tar" : "");
    Register(t, {h1});
    StepCheckPreinstalledPkg step(dir);
    base::concurrency::WarningTracker problems;
    // What the check finds goes into `problems`, under the step's name. Execute itself succeeds
    // even when the directory is unfit.
    ASSERT_FALSE(step.Execute(t.env.BackgroundCtx, t.env, problems));
    if (c.problem.empty()) {
      EXPECT_FALSE(problems.HasWarnings()) << problems.Render("problems");
    } else {
      ASSERT_TRUE(problems.HasWarnings());
      EXPECT_THAT(problems.Render("problems"), HasSubstr(c.problem));
      EXPECT_THAT(problems.Render("problems"), HasSubstr(step.Name()));
    }
  }
}

// A host whose commands run on this machine (the real shell, stat and
// package programs), its copy of the preinstalled directory `dir` at
// `local`.
base::proc::FakeCommander::Handler RunHere(const std::string& dir, const std::string& local) {
  return [dir, local](const base::proc::FakeCall& call) -> base::proc::FakeReply {
    std::vector<std::string> args = call.args;
    for (std::string& arg : args) {
      // Goes on after the inserted text and not at its start, so the loop ends even if `local`
      // were to contain `dir`. The output is not mapped back, which is why the expected problems
      // name `dir`, the path the step was given.
      for (size_t at = arg.find(dir); at != std::string::npos; at = arg.find(dir, at + local.size())) {
        arg.replace(at, dir.size(), local);
      }
    }
    auto cmd = base::proc::NewCommander({base::proc::Execer})(base::core::Context::Background(), call.program, args);
    auto out = std::make_shared<base::core::StringWriter>(), err = std::make_shared<base::core::StringWriter>();
    cmd->SetStdout(out);
    cmd->SetStderr(err);
    const base::proc::RunResult ran = cmd->Run();
    // A run that failed without an exit code of its own is reported as 1, so that it cannot pass
    // for a success.
    return {out->str(), err->str(), ran.ok() ? 0 : (ran.code ? ran.code : 1)};
  };
}

// Each host answers the preinstalled check in one command (its package
// programs' listings and the modes), the hosts side by side; of several
// hosts with a problem the first one's in the hosts' order is reported,
// with the text of the check made host after host.
TEST(CheckPreinstalledPkg, EachHostAnswersInOneCommandAndTheFirstHostsProblemIsReported) {
  const std::string dir = "/opt/quarneldb-server-7.3.5-0123456789";
  struct Case {
    std::string name;
    std::map<std::string, std::map<std::string, unsigned>> changed;  // host: path under the directory: mode (0: none)
    std::string problem;                                             // empty: none
  };
  // A host's changes are laid over modes of 0755, and the empty path is the install directory
  // itself. Where two hosts are unfit, their problems differ, so the text shows which host was
  // reported: with h2 and h3 it is h2's missing dravikd_safe, not h3's directory open to all.
  const std::vector<Case> cases = {
      {"every host sound", {}, ""},
      {"h3's dravikd group-writable",
       {{"h3", {{"dravikd", 0775}}}},
       dir + "/dravikd can be changed by users other than its owner (mode 0775)"},
      {"h2 and h3: h2's",
       {{"h3", {{"", 0777}}}, {"h2", {{"dravikd_safe", 0}}}},
       "unable to check permissions for " + dir + "/dravikd_safe: "},
      {"h1 and h2: h1's",
       {{"h2", {{"dravikctl", 0775}}}, {"h1", {{"dravikd", 0700}}}},
       "invalid permissions for " + dir + "/dravikd (expected rwxr-xr-x, got rwx------)"},
  };
  const std::vector<std::string> names = {"h1", "h2", "h3"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::support::TempDir here;
    TestEnv t;
    std::vector<HostPtr> hosts;
    for (const auto& name : names) {
      const std::string local = here.path() + "/" + name + "/quarneldb-server-7.3.5-0123456789";
      std::filesystem::create_directories(local);
      std::map<std::string, unsigned> modes = {
          {"", 0755}, {"dravikctl", 0755}, {"dravikd", 0755}, {"dravikd_safe", 0755}};
      if (auto it = c.changed.find(name); it != c.changed.end()) {
        for (const auto& [path, mode] : it->second) modes[path] = mode;
      }
      // The map is sorted, so the empty path comes first and the directory gets its mode before
      // files are created in it. The modes used for the directory, 0755 and 0777, let the owner
      // write; one that did not could stop the files from being made.
      for (const auto& [path, mode] : modes) {
        if (mode == 0) continue;
        const std::string file = path.empty() ? local : local + "/" + path;
        if (!path.empty()) std::ofstream(file) << "#!/bin/sh\n";
        // Set explicitly because the mode of a newly created file depends on the umask of the
        // process running the test.
        std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
      }
      hosts.push_back(t.AddHost(name, RunHere(dir, local), "/var/lib/dravik-tar"));
    }
    Register(t, hosts);
    StepCheckPreinstalledPkg step(dir);
    base::concurrency::WarningTracker problems;
    ASSERT_FALSE(step.Execute(t.env.BackgroundCtx, t.env, problems));
    if (c.problem.empty()) {
      EXPECT_FALSE(problems.HasWarnings()) << problems.Render("problems");
    } else {
      ASSERT_TRUE(problems.HasWarnings());
      // The text must follow the step's name as the first entry, so a problem of a later host
      // listed ahead of it fails the test.
      EXPECT_THAT(problems.Render("problems"), HasSubstr(step.Name() + "\n    - " + c.problem));
    }
    // The number of commands is checked only where all hosts are sound; a case with a problem
    // makes no claim about it.
    if (!c.problem.empty()) continue;
    for (const auto& name : names) {
      EXPECT_EQ(t.fakes.at(name).CommandLines().size(), 1u)
          << name << " took more than one command:\n"
          << ::testing::PrintToString(t.fakes.at(name).CommandLines());
    }
  }
}

// The notes of owed removals in `dir`.
std::vector<std::string> NotesIn(const std::string& dir) {
  // With an error code, a directory that does not exist gives an empty list instead of an
  // exception. The order of the entries is unspecified, so callers only look at their number.
  std::vector<std::string> notes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) notes.push_back(entry.path().filename());
  return notes;
}

// An old version that an upgrade of this cluster owed and whose run is gone
// (its note unlocked) is removed from the hosts that hold it, once no node
// runs it; what nodes still run, or what another cluster owes, stays owed.
TEST(OwedRemovals, AreFinishedOnceNoNodeRunsTheOldVersion) {
  struct Case {
    // Most fields have defaults that describe the plain case: the same cluster, no node on the old
    // version, both hosts holding it and the default answer. An entry below names just what
    // differs.
    std::string name;
    std::string cluster = "/state/a.hcl";  // the note's
    base::core::Result<std::vector<std::string>> on_old = std::vector<std::string>{};
    std::vector<std::string> holding = {"h1", "h2"};
    std::string answer = "\n";  // the default, as --yes gives it
    bool fails_on_h2 = false;
    std::vector<std::string> uninstalls;
    bool owed;            // the note stays
    std::string printed;  // empty: nothing expected
  };
  const std::string warned =
      "WARNING: An earlier upgrade to 7.3.5 did not remove quarneldb-server 7.1.2, which no node runs now; it is "
      "still installed on ";
  // The note goes when the removal succeeded and also when no host holds the version any more,
  // which needs no uninstall. When h2 fails, the note stays although h1's removal was made, so a
  // later run can try again.
  const std::vector<Case> cases = {
      {.name = "on both hosts",
       .uninstalls = {"uninstall h1 7.1.2", "uninstall h2 7.1.2"},
       .owed = false,
       .printed = warned + "h1, h2"},
      {.name = "on one host",
       .holding = {"h2"},
       .uninstalls = {"uninstall h2 7.1.2"},
       .owed = false,
       .printed = warned + "h2"},
      {.name = "a node still runs it", .on_old = std::vector<std::string>{"'h1':3306"}, .owed = true},
      {.name = "the nodes do not answer", .on_old = base::core::MakeError("node is offline"), .owed = true},
      {.name = "no host holds it", .holding = {}, .owed = false},
      {.name = "another cluster's", .cluster = "/state/b.hcl", .owed = true},
      {.name = "the removal fails on a host",
       .fails_on_h2 = true,
       .uninstalls = {"uninstall h1 7.1.2", "uninstall h2 7.1.2"},
       .owed = true,
       .printed = "quarneldb-server 7.1.2 was not uninstalled: "},
      {.name = "the operator keeps it",
       .answer = "n\n",
       .owed = false,
       .printed = "quarneldb-server 7.1.2 stays installed; plenk-deploy uninstall --version 7.1.2 --all removes it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::support::TempDir dir;
    TestEnv t(c.answer);
    t.env.JournalDir = dir / "journal";
    t.env.Paths.StateFilePath = "/state/a.hcl";
    auto h1 = t.AddHost("h1", Refuse), h2 = t.AddHost("h2", Refuse);
    Register(t, {h1, h2});
    auto packages = std::make_shared<FakePackages>();
    for (const auto& h : {h1, h2}) {
      // Both hosts list the target as active; 7.1.2 is added only for the hosts named in
      // `holding`. The hosts to uninstall from are expected to come from this listing, not from
      // the full set of registered hosts.
      auto& listed = packages->installed[h->ID().String()];
      listed.push_back({"quarneldb-server7.3.5", "7.3.5", true});
      if (std::count(c.holding.begin(), c.holding.end(), h->Hostname())) {
        listed.push_back({"quarneldb-server7.1.2", "7.1.2", false});
      }
    }
    if (c.fails_on_h2) packages->uninstall_errors["h2"] = base::core::MakeError("package is held");
    {
      // The run that owed it, gone.
      Env cut;
      cut.Io = t.env.Io;
      cut.JournalDir = t.env.JournalDir;
      cut.Paths.StateFilePath = c.cluster;
      OldVersionRemoval removal;
      removal.Note(cut, k712, k735);
      ASSERT_TRUE(removal.Noted());
    }
    const std::string notes = OwedRemovalsDir(t.env);
    // The note must outlive the object that wrote it, or the cases below would have nothing to
    // take up.
    ASSERT_EQ(NotesIn(notes).size(), 1u);
    FinishOwedRemovals(t.env.BackgroundCtx, t.env, *packages,
                       [&](const base::core::ContextPtr&, Env&, const base::text::SemVer& v) {
                         // The version asked about has to come out of the note, since nothing else
                         // passed to FinishOwedRemovals names 7.1.2 as owed.
                         EXPECT_EQ(v.String(), "7.1.2");
                         return c.on_old;
                       });
    std::vector<std::string> uninstalls;
    for (const auto& call : packages->calls()) {
      if (call.starts_with("uninstall")) uninstalls.push_back(call);
    }
    std::sort(uninstalls.begin(), uninstalls.end());
    EXPECT_EQ(uninstalls, c.uninstalls);
    EXPECT_EQ(NotesIn(notes).size(), c.owed ? 1u : 0u);
    if (!c.printed.empty()) EXPECT_THAT(t.Out(), HasSubstr(c.printed));
    // Cases without an expected text must stay free of warnings: a version that is still in use,
    // or owed by another cluster, is no reason to alarm the operator.
    if (c.printed.empty()) EXPECT_THAT(t.Out(), Not(HasSubstr("WARNING"))) << t.Out();
  }
}

// The install notes the removal before it installs anything, the run's
// last step drops the note once the old version is gone, and a note whose
// run lives is left alone by another run; a run cut short before that last
// step leaves its note owed (FinishOwedRemovals takes it up).
TEST(OwedRemovals, TheInstallNotesAndTheLastStepDrops) {
  tests::support::TempDir dir;
  TestEnv t;
  t.env.JournalDir = dir / "journal";
  t.env.Paths.StateFilePath = "/state/a.hcl";
  auto h1 = t.AddHost("h1", Refuse);
  Register(t, {h1});
  auto packages = std::make_shared<FakePackages>();
  packages->installed = {
      {h1->ID().String(), {{"quarneldb-server7.3.5", "7.3.5", true}, {"quarneldb-server7.1.2", "7.1.2", false}}}};
  // One object shared by both steps: the install writes the note through it and the uninstall
  // drops that same note. While it lives, it also holds the note against other runs.
  auto removal = std::make_shared<OldVersionRemoval>();
  StepInstallPackage install("/pkgs/server.deb", k735, "", packages);
  install.FromVersion = k712;
  install.Removal = removal;
  base::concurrency::WarningTracker warnings;
  ASSERT_FALSE(install.Execute(t.env.BackgroundCtx, t.env, warnings));
  const std::string notes = OwedRemovalsDir(t.env);
  ASSERT_EQ(NotesIn(notes).size(), 1u);
  // Its run lives: another run leaves it alone.
  FinishOwedRemovals(t.env.BackgroundCtx, t.env, *packages,
                     [](const base::core::ContextPtr&, Env&, const base::text::SemVer&) {
                       return base::core::Result<std::vector<std::string>>(std::vector<std::string>{});
                     });
  EXPECT_EQ(NotesIn(notes).size(), 1u);
  EXPECT_THAT(packages->calls(), Not(::testing::Contains(HasSubstr("uninstall"))));

  StepUninstallPackage uninstall(k712, false, packages);
  // Without the shared object the step could remove the package but not the note, and a later
  // upgrade would take the removal up again.
  uninstall.Removal = removal;
  uninstall.NodesOnVersion = [](const base::core::ContextPtr&, Env&, const base::text::SemVer&) {
    return base::core::Result<std::vector<std::string>>(std::vector<std::string>{});
  };
  ASSERT_FALSE(uninstall.Execute(t.env.BackgroundCtx, t.env, warnings));
  EXPECT_THAT(NotesIn(notes), IsEmpty());
  EXPECT_THAT(packages->calls(), ::testing::Contains("uninstall h1 7.1.2"));
}

// Cut short once every node runs the target, before the old version went:
// the note says that it stays, and how it goes.
TEST(OwedRemovals, ARunCutShortAfterTheRestartsNamesTheOldVersion) {
  for (bool planned : {true, false}) {
    SCOPED_TRACE(planned ? "removal planned" : "--skip-uninstall");
    TestEnv t;
    auto h1 = t.AddHost("h1", Refuse);
    Register(t, {h1});
    auto packages = std::make_shared<FakePackages>();
    packages->installed = {
        {h1->ID().String(), {{"quarneldb-server7.3.5", "7.3.5", true}, {"quarneldb-server7.1.2", "7.1.2", false}}}};
    StepInstallPackage install("/pkgs/server.deb", k735, "", packages);
    install.FromVersion = k712;
    // The object is set but Note() is never called on it, so it is the planned removal, not a
    // written note, that brings the line about the old version. With --skip-uninstall it stays
    // null and the line must be absent, since no upgrade owes that removal.
    if (planned) install.Removal = std::make_shared<OldVersionRemoval>();
    // The only node runs the target, so no node needs 7.1.2 any more, although h1 still lists it.
    install.NodeRuns = [](const base::core::ContextPtr&, Env&) {
      return base::core::Result<std::vector<NodeRun>>(std::vector<NodeRun>{{"'h1':3306", "7.3.5", {}}});
    };
    const std::string line =
        "quarneldb-server 7.1.2 stays installed as well, and no node runs it: the next upgrade removes it, as does "
        "plenk-deploy uninstall --version 7.1.2 --all";
    if (planned) {
      EXPECT_THAT(install.LeftAfterRun(t.env.BackgroundCtx, t.env), HasSubstr(line));
    } else {
      EXPECT_THAT(install.LeftAfterRun(t.env.BackgroundCtx, t.env), Not(HasSubstr(line)));
    }
  }
}

}  // namespace
}  // namespace traskel::ops::upgrade
