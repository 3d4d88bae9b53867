// plenk-deploy upgrade --online as users run it, over a cluster with high
// availability that setup-cluster made from real server packages (the
// master on h1, one leaf in each availability group on h2 and h3): a Ctrl-C
// in the middle of its changes, and runs killed outright at random moments.
// What the cluster holds afterwards (the upgrade lock, the engine variables
// the run changes, each leaf's attachment, the nodes' processes and
// versions) is read back from the simulated dravikctl's state and the
// hosts; the undo journals from the tool's data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/exec.h"
#include "tests/support/https_double.h"
#include "tests/support/processes.h"
#include "tests/support/server_packages.h"
#include "tests/support/signal_loop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/world_testing.h"

namespace traskel::programs::deploy::world::upgrade_interrupt {
namespace {

using namespace tests::support::world_testing;

const std::vector<std::string> kHosts = {"h1", "h2", "h3"};
// What an online run changes for its restarts and puts back, as an operator
// left it.
const std::map<std::string, std::string> kOperatorValues = {{"leaf_failure_detection", "ON"},
                                                            {"auto_attach", "ON"},
                                                            {"attach_rebalance_delay_seconds", "120"},
                                                            {"distributed_connect_timeout", "10"}};
// Every question of an online upgrade answered yes: an unfinished run's
// undo, the production questions, the plan, each restart.
const std::string kYes = [] {
  std::string answers;
  for (int i = 0; i < 12; ++i) answers += "y\n";
  return answers;
}();

std::string Sim(const std::string& action, const std::string& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {action, "--settings", SshHosts::Get()->SimSettings(host)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Exec(SshHosts::Get()->SimProgram(), argv);
}

// Each node of `host` as "port processState version".
std::vector<std::string> Nodes(const std::string& host) {
  std::vector<std::string> nodes;
  auto json = nlohmann::json::parse(OnHost(host, "sudo -n -u dravik dravikctl --json --yes list-nodes"), nullptr,
                                    false);
  EXPECT_FALSE(json.is_discarded()) << host;
  if (json.is_discarded()) return nodes;
  for (const auto& node : json.value("nodes", nlohmann::json::array())) {
    nodes.push_back(std::to_string(node.value("port", 0)) + " " + node.value("processState", "") + " " +
                    node.value("version", ""));
  }
  return nodes;
}

// Waits (a few minutes at most: the install before it is slow under load)
// until the program runs a command holding `word`.
bool WaitForStep(tests::support::StartedProgram& program, const std::string& word) {
  for (int i = 0; i < 3; ++i) {
    if (program.WaitForChildWith(word)) return true;
  }
  return false;
}

// A line of the closing note of the form "HEAD A on x, y; B on z", by its
// keys: "The nodes run: " names nodes by version, "Active on the hosts: "
// hosts by the version active there.
std::map<std::string, std::set<std::string>> Grouped(const std::string& said, const std::string& head) {
  std::map<std::string, std::set<std::string>> out;
  size_t at = said.find(head);
  if (at == std::string::npos) return out;
  at += head.size();
  const std::string line = said.substr(at, said.find('\n', at) - at);
  for (size_t pos = 0; pos <= line.size();) {
    size_t end = line.find("; ", pos);
    std::string group = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    size_t on = group.find(" on ");
    if (on != std::string::npos) {
      std::set<std::string>& nodes = out[group.substr(0, on)];
      std::string rest = group.substr(on + 4);
      for (size_t p = 0; p <= rest.size();) {
        size_t comma = rest.find(", ", p);
        nodes.insert(rest.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
        if (comma == std::string::npos) break;
        p = comma + 2;
      }
    }
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return out;
}

std::map<std::string, std::set<std::string>> NodesRun(const std::string& said) {
  return Grouped(said, "The nodes run: ");
}

std::string ServerPackage(const std::string& dir, const std::string& version) {
  std::string path = Exec(std::filesystem::path(SshHosts::Get()->SimProgram()).parent_path() / "server-package",
                         {"--format", "deb", "--version", version, "--out", dir});
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

class UpgradeInterrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    char pattern[] = "/tmp/tupgXXXXXX";  // short: the SSH control sockets live below it
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    for (const auto& h : kHosts) Sim("clear-inject", h, {});
    // The cluster knows the hosts by the addresses the hosts file names.
    for (const auto& h : kHosts) Sim("set", h, {"aliases=[\"" + Ip(h) + "\"]"});
    // The release service knows no release: the production lookups fail at
    // once instead of reaching out.
    std::filesystem::create_directories(dir_ / "ca");
    ca_ = std::make_unique<tests::support::TestCA>(dir_ / "ca");
    ASSERT_EQ(ca_->error(), "");
    service_ = std::make_unique<tests::support::HttpsDouble>(ca_->Issue("release"));
    ASSERT_EQ(service_->Start(), "");

    const std::string user = std::string(tests::support::kSudoUser) + "@";
    const std::string hosts_file = dir_ / "hosts.ini";
    std::ofstream(hosts_file) << "[master]\n" << user << Ip("h1") << "\n[leaves]\n" << user << Ip("h2") << "\n"
                              << user << Ip("h3") << "\n";
    tests::support::Finished set_up =
        Run({"setup-cluster", "--hosts-file", hosts_file, "-i", SshHosts::Get()->PrivateKey(), "--password", "secret",
             "--dravik-port", "3306", "--file-path", Package("8.1.30"), "--skip-validate-env",
             "--high-availability=true", "--yes"});
    ASSERT_EQ(set_up.status, 0) << set_up.out << set_up.err;
    for (const auto& [name, value] : kOperatorValues) Sim("cluster", "h1", {"set-var", name, value});
    untouched_ = Held();
    ASSERT_EQ(untouched_["leaf " + Ip("h2")], "attached");
    ASSERT_EQ(untouched_["leaf " + Ip("h3")], "attached");
  }
  // Takes away the cluster the test made, its nodes and the server packages
  // installed for it, so that the next test's set-up finds clean hosts.
  void TearDown() override {
    if (SshHosts::Get()) {
      for (const auto& h : kHosts) {
        Sim("clear-inject", h, {});
        OnHost(h, tests::support::RemoveServersCommand());
      }
      Sim("cluster", "h1", {"patch", tests::support::kClusterWithoutMembers});
    }
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_);
  }

  std::string Package(const std::string& version) { return ServerPackage(dir_.path(), version); }

  std::unique_ptr<tests::support::StartedProgram> Start(const std::vector<std::string>& args,
                                                        const std::string& input = "") {
    const std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + (dir_ / "config"), "XDG_DATA_HOME=" + (dir_ / "data"),
        "XDG_CACHE_HOME=" + (dir_ / "cache"), "XDG_RUNTIME_DIR=" + runtime_,
        "TRASKEL_RELEASE_SERVICE_URL=" + service_->URL(""),
        "TRASKEL_RELEASE_SERVICE_CA_FILE=" + ca_->ca_file()};
    return std::make_unique<tests::support::StartedProgram>(tests::support::BinaryDir() + "/programs/plenk-deploy",
                                                            args, env, dir_.path(), input);
  }
  tests::support::Finished Run(const std::vector<std::string>& args, const std::string& input = "") {
    return Start(args, input)->Wait();
  }

  // What the cluster holds that an online upgrade changes: the master's
  // engine variables, the upgrade lock and each leaf's attachment.
  static std::map<std::string, std::string> Held() {
    nlohmann::json state = nlohmann::json::parse(Sim("cluster", "h1", {"show"}), nullptr, false);
    std::map<std::string, std::string> held;
    if (state.is_discarded()) return held;
    for (const auto& [name, value] : kOperatorValues) {
      // The master's own value, else the cluster's.
      std::string seen = state["variables"].value(name, "unset");
      for (const auto& [node, variables] : state["nodeVariables"].items()) {
        if (variables.contains(name)) seen = variables[name].get<std::string>();
      }
      held[name] = seen;
    }
    held["upgradeLocked"] = state.value("upgradeLocked", false) ? "yes" : "no";
    for (const auto& member : state["members"]) {
      if (member["role"] != "LEAF") continue;
      held["leaf " + member["host"].get<std::string>()] = member.value("attached", true) ? "attached" : "detached";
    }
    return held;
  }

  // The undo journals left in the data directory: the files a next run
  // reads. A run killed while it wrote its first entry leaves only the
  // temporary file of that write, which is no journal (the change it was
  // to record was never made) and which the next run removes unsaid.
  std::vector<std::string> Journals() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "data/quarneldb-traskel/journal", ec)) {
      if (entry.path().filename().string().ends_with(".journal.hcl")) found.push_back(entry.path().filename());
    }
    return found;
  }

  // Every node runs, on `version`.
  static void ExpectRunning(const std::string& version) {
    for (const auto& h : kHosts) EXPECT_THAT(Nodes(h), ::testing::ElementsAre("3306 Running " + version)) << h;
  }

  // The server packages dpkg holds on `host`, as "name status" (removed
  // ones that left their configuration files aside), and the program
  // /usr/bin/dravikctl leads to.
  static std::vector<std::string> Packages(const std::string& host) {
    std::vector<std::string> out;
    std::string listing = OnHost(host,
                                 "dpkg-query --show --showformat '${Package} ${db:Status-Abbrev}\\n' "
                                 "'quarneldb-server*'; readlink -f /usr/bin/dravikctl");
    for (size_t pos = 0; pos < listing.size();) {
      size_t end = listing.find('\n', pos);
      std::string line = listing.substr(pos, end - pos);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty() && !line.ends_with(" rc")) out.push_back(line);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  }

  void InterruptWhileTheFirstLeaf(const std::string& hangs, const std::string& leaf_version);
  std::unique_ptr<tests::support::StartedProgram> StartHeldInTheLastSteps(const std::vector<std::string>& upgrade);
  void ExpectTheNextRunRemovesTheOldVersion(const std::vector<std::string>& upgrade, bool whole);

  tests::support::TempDir dir_;
  std::string runtime_;
  std::unique_ptr<tests::support::TestCA> ca_;
  std::unique_ptr<tests::support::HttpsDouble> service_;
  std::map<std::string, std::string> untouched_;
};

// Ctrl-C in the middle of the changes, while the first leaf is being
// stopped or started again (that call hangs until then): the run stops, puts
// back on a context of its own what it changed (the leaf it stopped is
// started again, on the package now installed; the detached leaf, the
// variables, the lock), falls back on nothing and ends as interrupted; every
// node runs and no journal is left. One point a test, each in a world of its
// own.
void UpgradeInterrupted::InterruptWhileTheFirstLeaf(const std::string& hangs, const std::string& leaf_version) {
  Sim("inject", "h2", {R"({"match": {"subcommand": ")" + hangs + R"("}, "times": 1, "delaySeconds": 90})"});
  auto program = Start({"upgrade", "--online", "--file-path", Package("8.1.31")}, kYes);
  ASSERT_TRUE(WaitForStep(*program, hangs)) << program->Wait().out;
  // The call hangs once its dravikctl has begun on the host; before that, an
  // interrupt could find the leaf already stopped by a call that never hung.
  // The rule holds once: the undo's own calls do not hang.
  ASSERT_TRUE(SshHosts::Get()->WaitForInjectionTaken("h2")) << program->Wait().out;
  // The leaf is detached and the cluster locked.
  const std::map<std::string, std::string> during = Held();
  EXPECT_EQ(during.at("leaf " + Ip("h2")), "detached");
  EXPECT_EQ(during.at("upgradeLocked"), "yes");
  program->Interrupt(/*group=*/true);
  tests::support::Finished r = program->Wait();
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_THAT(r.err, EndsWith("interrupted\n")) << r.out;
  EXPECT_THAT(r.out + r.err, AllOf(Not(HasSubstr("Online upgrade failed")), Not(HasSubstr("offline upgrade")),
                                   Not(HasSubstr("errors occurred while reverting")), Not(HasSubstr("✘"))))
      << r.out << r.err;
  EXPECT_EQ(Held(), untouched_) << r.out << r.err;
  EXPECT_THAT(Journals(), IsEmpty());
  EXPECT_THAT(Nodes("h1"), ::testing::ElementsAre("3306 Running 8.1.30"));
  EXPECT_THAT(Nodes("h2"), ::testing::ElementsAre("3306 Running " + leaf_version));
  EXPECT_THAT(Nodes("h3"), ::testing::ElementsAre("3306 Running 8.1.30"));

  // The new package stays, active on every host, and the note says so:
  // where it is active, what each node runs, and how to go on or back.
  for (const auto& h : kHosts) {
    EXPECT_THAT(Packages(h), ::testing::ElementsAre("quarneldb-server8.1.30 ii", "quarneldb-server8.1.31 ii",
                                                    "/opt/quarneldb-server-8.1.31/dravikctl"))
        << h;
  }
  const std::string said = r.out + r.err;
  EXPECT_THAT(said, HasSubstr("quarneldb-server 8.1.31 stays installed on the hosts: a run keeps the packages it "
                              "installed.\nActive on the hosts: 8.1.31 on " +
                              Ip("h1") + ", " + Ip("h2") + ", " + Ip("h3") + "\nThe nodes run: "))
      << said;
  EXPECT_THAT(said, HasSubstr("\nTo finish the upgrade: plenk-deploy upgrade --online --file-path '" +
                              Package("8.1.31") + "'"));
  std::map<std::string, std::set<std::string>> nodes_by_version = NodesRun(said);
  const std::string back =
      "To go back to 8.1.30 instead (no node runs 8.1.31): plenk-deploy uninstall --version 8.1.31 --all";
  auto node = [](const std::string& host) { return "'" + Ip(host) + "':3306"; };
  if (leaf_version == "8.1.30") {
    EXPECT_EQ(nodes_by_version,
              (std::map<std::string, std::set<std::string>>{{"8.1.30", {node("h1"), node("h2"), node("h3")}}}));
    EXPECT_THAT(said, HasSubstr(back));
  } else {
    EXPECT_EQ(nodes_by_version, (std::map<std::string, std::set<std::string>>{{"8.1.30", {node("h1"), node("h3")}},
                                                                              {"8.1.31", {node("h2")}}}));
    EXPECT_THAT(said, Not(HasSubstr("To go back")));
  }
}

TEST_F(UpgradeInterrupted, InTheMiddleWhileALeafStops) { InterruptWhileTheFirstLeaf("stop-node", "8.1.30"); }

// Stopped once the first leaf runs the new version: the next upgrade, to a
// later version still, goes on from the old one and brings every node to it.
TEST_F(UpgradeInterrupted, InTheMiddleWhileALeafStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(InterruptWhileTheFirstLeaf("start-node", "8.1.31"));
  tests::support::Finished next = Run({"upgrade", "--online", "--file-path", Package("8.1.32")}, kYes);
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_THAT(next.out, HasSubstr("Some nodes already run Quarnel DB 8.1.31 (an earlier upgrade did not finish): the "
                                  "upgrade goes on from 8.1.30"));
  ExpectRunning("8.1.32");
  EXPECT_EQ(Held(), untouched_) << next.out << next.err;
  for (const auto& h : kHosts) {
    EXPECT_THAT(Packages(h), ::testing::ElementsAre("quarneldb-server8.1.31 ii", "quarneldb-server8.1.32 ii",
                                                    "/opt/quarneldb-server-8.1.32/dravikctl"))
        << h;
  }
}

// Started, the run holds in its last steps, once every node runs the new
// version: the rebalance that follows the restarts hangs until then.
std::unique_ptr<tests::support::StartedProgram> UpgradeInterrupted::StartHeldInTheLastSteps(
    const std::vector<std::string>& upgrade) {
  Sim("cluster", "h1", {"add-database", "app", "--partitions", "4"});
  Sim("inject", "h1",
      {R"({"match": {"subcommand": "query", "sql": "REBALANCE PARTITIONS on `app`"}, "times": 1, )"
       R"("delaySeconds": 90})"});
  auto program = Start(upgrade, kYes);
  // A few minutes at most: the install and the restarts before it are slow
  // under load.
  bool held = false;
  for (int i = 0; i < 3 && !held; ++i) held = SshHosts::Get()->WaitForInjectionTaken("h1");
  EXPECT_TRUE(held) << program->Wait().out;
  return held ? std::move(program) : nullptr;
}

// The next run of the same command after a run cut short once every node
// ran the new version: it removes the old version, which the cut run
// owed, from every host, before anything else (`whole`: and then goes on
// to its end).
void UpgradeInterrupted::ExpectTheNextRunRemovesTheOldVersion(const std::vector<std::string>& upgrade, bool whole) {
  Sim("clear-inject", "h1", {});
  tests::support::Finished next = Run(upgrade, kYes);
  if (whole) EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_THAT(next.out + next.err, HasSubstr("An earlier upgrade to 8.1.31 did not remove quarneldb-server 8.1.30, "
                                             "which no node runs now; it is still installed on "))
      << next.out << next.err;
  ExpectRunning("8.1.31");
  for (const auto& h : kHosts) {
    EXPECT_THAT(Packages(h),
                ::testing::ElementsAre("quarneldb-server8.1.31 ii", "/opt/quarneldb-server-8.1.31/dravikctl"))
        << h << "\n"
        << next.out;
  }
  // Nothing is owed any more: the run after removes nothing.
  tests::support::Finished after = Run(upgrade, kYes);
  if (whole) EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_THAT(after.out + after.err, Not(HasSubstr("did not remove"))) << after.out;
}

// Interrupted in its last steps, once every node runs the new version (a
// rebalance or an uninstall cut short by the interrupt is only a warning):
// the run puts back the lock and the operator's values, and ends as
// interrupted; its note says what stays: the new package, active on every
// host, and every node on it, with the command that finishes the upgrade,
// and the old version, which the next run removes.
TEST_F(UpgradeInterrupted, InItsLastStepsItSaysEveryNodeRunsTheNewVersion) {
  const std::vector<std::string> upgrade = {"upgrade", "--online", "--file-path", Package("8.1.31")};
  auto program = StartHeldInTheLastSteps(upgrade);
  ASSERT_TRUE(program);
  program->Interrupt(/*group=*/true);
  tests::support::Finished r = program->Wait();
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_THAT(r.err, EndsWith("interrupted\n")) << r.out;
  EXPECT_EQ(Held(), untouched_) << r.out << r.err;
  EXPECT_THAT(Journals(), IsEmpty());
  ExpectRunning("8.1.31");
  const std::string said = r.out + r.err;
  EXPECT_THAT(said, HasSubstr("quarneldb-server 8.1.31 stays installed on the hosts: a run keeps the packages it "
                              "installed.\nActive on the hosts: 8.1.31 on " +
                              Ip("h1") + ", " + Ip("h2") + ", " + Ip("h3") + "\nThe nodes run: "))
      << said;
  auto node = [](const std::string& host) { return "'" + Ip(host) + "':3306"; };
  EXPECT_EQ(NodesRun(said),
            (std::map<std::string, std::set<std::string>>{{"8.1.31", {node("h1"), node("h2"), node("h3")}}}))
      << said;
  // Every node runs the target: the upgrade command would only restart
  // them all again.
  EXPECT_THAT(said, AllOf(HasSubstr("\nEvery node runs 8.1.31 already: no node needs the upgrade's restart again."),
                          Not(HasSubstr("To finish the upgrade")), Not(HasSubstr("To go back"))));
  EXPECT_THAT(said, HasSubstr("quarneldb-server 8.1.30 stays installed as well, and no node runs it: the next upgrade "
                              "removes it, as does plenk-deploy uninstall --version 8.1.30 --all"));
  // The rebalance the interrupt cut short is pending: the next run refuses
  // to go on, after the removal.
  ExpectTheNextRunRemovesTheOldVersion(upgrade, /*whole=*/false);
}

// Killed outright at the same point: the next run removes the old version.
TEST_F(UpgradeInterrupted, InItsLastStepsKilledTheNextRunRemovesTheOldVersion) {
  const std::vector<std::string> upgrade = {"upgrade", "--online", "--file-path", Package("8.1.31")};
  auto program = StartHeldInTheLastSteps(upgrade);
  ASSERT_TRUE(program);
  program->Kill();
  program->Wait();
  ExpectRunning("8.1.31");
  for (const auto& h : kHosts) EXPECT_THAT(Packages(h), ::testing::Contains("quarneldb-server8.1.30 ii")) << h;
  ExpectTheNextRunRemovesTheOldVersion(upgrade, /*whole=*/true);
}

// The package of the version every node runs already (the natural next
// step after a run killed late): the run installs it again and restarts the
// nodes, and removes no package. The version the nodes run stays installed
// and active on every host.
TEST_F(UpgradeInterrupted, ARunToTheVersionTheNodesRunKeepsItsPackage) {
  tests::support::Finished same = Run({"upgrade", "--online", "--file-path", Package("8.1.30")}, kYes);
  ASSERT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_THAT(same.out, Not(HasSubstr("Uninstall old version"))) << same.out;
  EXPECT_THAT(same.out + same.err, Not(HasSubstr("uninstalled"))) << same.out;
  ExpectRunning("8.1.30");
  for (const auto& h : kHosts) {
    EXPECT_THAT(Packages(h),
                ::testing::ElementsAre("quarneldb-server8.1.30 ii", "/opt/quarneldb-server-8.1.30/dravikctl"))
        << h;
  }
  EXPECT_EQ(Held(), untouched_) << same.out << same.err;
}

// An online upgrade whose leaf on h3 fails its next two starts: the rolling
// restart's, then that of the offline restart of every node it falls back
// on. The undo starts again every node either of them stopped (the master
// included), puts back the lock, the detached leaf and the operator's
// values, and its note names no node as stopped; the same command then
// upgrades every node.
TEST_F(UpgradeInterrupted, AnUpgradeWhoseLeafDoesNotStartAgainLeavesNoNodeStopped) {
  Sim("inject", "h3",
      {R"({"match": {"subcommand": "start-node"}, "times": 2, "exitStatus": 1, )"
       R"("stderr": "Error: injected start failure\n"})"});
  const std::vector<std::string> upgrade = {"upgrade", "--online", "--file-path", Package("8.1.31")};
  const tests::support::Finished failed = Run(upgrade, kYes);
  Sim("clear-inject", "h3", {});
  const std::string said = failed.out + failed.err;
  EXPECT_EQ(failed.status, 1) << said;
  EXPECT_THAT(said, AllOf(HasSubstr("Online upgrade failed, but we will try to proceed with an offline upgrade"),
                          Not(HasSubstr(" is stopped: plenk-admin start-node"))));
  for (const auto& h : kHosts) {
    for (const std::string& node : Nodes(h)) EXPECT_THAT(node, HasSubstr(" Running ")) << h << said;
  }
  EXPECT_EQ(Held(), untouched_) << said;
  EXPECT_THAT(Journals(), IsEmpty()) << said;
  const tests::support::Finished next = Run(upgrade, kYes);
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  ExpectRunning("8.1.31");
  EXPECT_EQ(Held(), untouched_) << next.out << next.err;
  EXPECT_THAT(Journals(), IsEmpty());
}

// The nodes by the version they run, each named as the closing note names
// it.
std::map<std::string, std::set<std::string>> NodesByVersion() {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& h : kHosts) {
    for (const std::string& node : Nodes(h)) {
      out[node.substr(node.rfind(' ') + 1)].insert("'" + Ip(h) + "':" + node.substr(0, node.find(' ')));
    }
  }
  return out;
}

// Killed outright (kill -9) at a random moment of its changes (the seed is
// printed): the next run says what the killed run left, puts it back and
// completes the upgrade. Afterwards every node runs the new version, the
// operator's values and the lock are as they were, the leaves are attached
// and no journal is left. Each round kills the run in one window of its
// changes: the window opens once a host has run a given call and closes at
// a later call that hangs there. One round a world: a round is a set-up, a
// killed run and a whole online upgrade, some minutes on a busy machine.
struct KillWindow {
  std::string name;
  std::string opens_on, opens;  // host and dravikctl subcommand
  std::string hangs_on, hangs;
  std::string version;          // the upgrade's target
  std::string h2_at_kill;       // the first leaf's node as the kill left it
};

void PrintTo(const KillWindow& window, std::ostream* os) { *os << window.name; }

const std::vector<KillWindow> kKillWindows = {
    // The version stamps and variables are being written; no node has
    // stopped.
    {"BeforeAnyNodeStops", "h1", "update-config", "h2", "stop-node", "8.1.31", "3306 Running 8.1.30"},
    // The first leaf is stopped, the new package installed under it.
    {"WhileTheFirstLeafIsStopped", "h2", "stop-node", "h2", "start-node", "8.1.32", "3306 Stopped 8.1.32"},
    // The first leaf runs the new version, the rest the old one: its
    // recovery, its attach, the second group's detach and stop.
    {"OnceTheFirstLeafRunsTheNewVersion", "h2", "start-node", "h3", "stop-node", "8.1.31", "3306 Running 8.1.31"},
};

class UpgradeKilled : public UpgradeInterrupted, public ::testing::WithParamInterface<KillWindow> {};

TEST_P(UpgradeKilled, IsFinishedByTheNextRun) {
  const KillWindow& window = GetParam();
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << std::endl;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 3000);
  const std::vector<std::string> args = {"upgrade", "--online", "--file-path", Package(window.version)};
  Sim("inject", window.hangs_on,
      {R"({"match": {"subcommand": ")" + window.hangs + R"("}, "times": 1, "delaySeconds": 90})"});
  const int moment = moment_ms(random);
  const auto from = SshHosts::Get()->CallLogLengths({window.opens_on});
  auto killed = Start(args, kYes);
  // A few minutes at most: the install before it is slow under load.
  ASSERT_TRUE(SshHosts::Get()->WaitForDravikctlCall(from, window.opens, std::chrono::seconds(180)))
      << killed->Wait().out;
  // At the random moment, or once the hanging call has begun on its host
  // if that comes first: the kill falls inside the window.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(moment);
  while (std::chrono::steady_clock::now() < deadline && !SshHosts::Get()->InjectionTaken(window.hangs_on)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  killed->Kill();
  tests::support::Finished was = killed->Wait();
  Sim("clear-inject", window.hangs_on, {});
  EXPECT_THAT(Nodes("h2"), ::testing::ElementsAre(window.h2_at_kill)) << "killed " << moment << " ms in\n" << was.out;
  const bool left = Held() != untouched_;

  tests::support::Finished next = Run(args, kYes);
  ASSERT_EQ(next.status, 0) << "killed " << moment << " ms into the window\n" << was.out << next.out << next.err;
  if (left) {
    EXPECT_THAT(next.out + next.err, HasSubstr("An earlier run of 'upgrade'")) << next.out << next.err;
  }
  EXPECT_THAT(next.out, HasSubstr("Cluster is online and all databases are recovered"));
  EXPECT_EQ(Held(), untouched_) << next.out << next.err;
  EXPECT_THAT(Journals(), IsEmpty());
  ExpectRunning(window.version);
}

INSTANTIATE_TEST_SUITE_P(EachRound, UpgradeKilled, ::testing::ValuesIn(kKillWindows),
                         [](const ::testing::TestParamInfo<KillWindow>& info) { return info.param.name; });

// Signals at random moments of online upgrades, each round to a later
// version (the seed is printed): Ctrl-C to the process group, a stop
// request, a lost terminal, a kill. A run that ends upgraded, or
// interrupted with its undo done, leaves the lock released, the leaves
// attached, the operator's values back and every node running, on the
// versions its note names (the package it leaves active on the hosts it
// names); any other run's leftovers are found and finished by the next run
// of the same command. A round is a signalled run and a whole one, half a
// minute and more on a busy machine: two rounds a world.
class SignalledUpgrades : public UpgradeInterrupted, public ::testing::WithParamInterface<std::string> {};

TEST_P(SignalledUpgrades, NeverLeaveWhatAnUndoSaysItPutBack) {
  tests::support::SignalLoop loop;
  SCOPED_TRACE(::testing::Message() << "seed " << loop.seed());
  // A whole run first, for the moments to signal at.
  const std::vector<std::string> upgrade = {"upgrade", "--online", "--file-path", Package("8.1.31")};
  const auto begun = std::chrono::steady_clock::now();
  tests::support::Finished first = Run(upgrade, kYes);
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::string current = "8.1.31";
  for (int i = 0; i < 2; ++i) {
    const tests::support::LoopSignal& sig = loop.NextSignal();
    const int after = loop.NextMoment(static_cast<int>(whole.count() / 10), static_cast<int>(whole.count() * 9 / 10));
    const std::string target = "8.1." + std::to_string(32 + i);
    SCOPED_TRACE(::testing::Message() << "round " << i << ": " << sig.name << " after " << after << " ms, " << current
                                      << " to " << target);
    const std::vector<std::string> args = {"upgrade", "--online", "--file-path", Package(target)};
    std::map<std::string, std::vector<std::string>> packages;
    for (const auto& h : kHosts) packages[h] = Packages(h);
    auto program = Start(args, kYes);
    const tests::support::Finished r = tests::support::SignalLoop::SignalAt(*program, sig, after);
    const std::string said = r.out + r.err;
    const std::string outcome = tests::support::SignalLoop::Outcome(sig, r, {"What is left"}, !Journals().empty());
    loop.Count(i, sig, after, outcome);
    if (outcome == "said what it left") {
      // The undo did not finish: what it names stays in the journal, for
      // the next run.
      std::cout << r.err << std::endl;
      EXPECT_THAT(Journals(), Not(IsEmpty())) << said;
    }
    if (outcome == "finished first" || outcome == "undid its changes") {
      // Its SSH masters end with it (a bounded wait).
      for (int wait = 0; wait < 100 && tests::support::SshMastersUnder(runtime_) > 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(tests::support::SshMastersUnder(runtime_), 0);
    }
    if (outcome == "finished first") {
      EXPECT_THAT(r.out, HasSubstr("Cluster is online and all databases are recovered"));
      ExpectRunning(target);
      EXPECT_EQ(Held(), untouched_) << said;
      EXPECT_THAT(Journals(), IsEmpty()) << said;
      current = target;
      continue;
    }
    if (outcome == "undid its changes") {
      // Stopped by the signal, and said so: nothing it did is left.
      EXPECT_EQ(r.status, 130) << said;
      EXPECT_THAT(r.err, EndsWith("interrupted\n")) << said;
      EXPECT_EQ(Held(), untouched_) << said;
      EXPECT_THAT(Journals(), IsEmpty()) << said;
      EXPECT_THAT(said, AllOf(Not(HasSubstr("Online upgrade failed")), Not(HasSubstr("✘"))));
      for (const auto& h : kHosts) {
        for (const std::string& node : Nodes(h)) EXPECT_THAT(node, HasSubstr(" Running ")) << h << said;
      }
      if (said.find("stays installed on the hosts") == std::string::npos) {
        // Nothing said of packages: none changed, and every node runs the
        // version it ran.
        for (const auto& h : kHosts) EXPECT_EQ(Packages(h), packages[h]) << h << said;
        ExpectRunning(current);
      } else {
        EXPECT_EQ(NodesRun(said), NodesByVersion()) << said;
        std::map<std::string, std::set<std::string>> active;
        for (const auto& h : kHosts) {
          // The last line: where /usr/bin/dravikctl leads.
          const std::vector<std::string> held = Packages(h);
          const std::string head = "/opt/quarneldb-server-";
          const std::string path = held.empty() ? "" : held.back();
          active[path.starts_with(head) ? path.substr(head.size(), path.find('/', head.size()) - head.size()) : path]
              .insert(Ip(h));
        }
        EXPECT_EQ(Grouped(said, "Active on the hosts: "), active) << said;
      }
    }
    // Whatever it left, the same command finishes.
    const tests::support::Finished next = Run(args, kYes);
    ASSERT_EQ(next.status, 0) << next.out << next.err << "\nThe signalled run:\n" << said;
    if (outcome == "said what it left" || outcome == "left its journal") {
      EXPECT_THAT(next.out + next.err, HasSubstr("An earlier run of 'upgrade'"));
    }
    EXPECT_THAT(next.out, HasSubstr("Cluster is online and all databases are recovered"));
    ExpectRunning(target);
    EXPECT_EQ(Held(), untouched_) << next.out << next.err;
    EXPECT_THAT(Journals(), IsEmpty());
    current = target;
  }
  loop.PrintCounts();
}

INSTANTIATE_TEST_SUITE_P(OfOnlineUpgrades, SignalledUpgrades, ::testing::Values("First", "Second", "Third"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace traskel::programs::deploy::world::upgrade_interrupt

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv,
                                                  {"h1:dravikctl=later", "h2:dravikctl=later", "h3:dravikctl=later"});
}
