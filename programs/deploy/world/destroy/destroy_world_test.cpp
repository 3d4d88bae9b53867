// destroy-cluster and uninstall over two world hosts that start without a
// server (a real deb package of the world's simulated dravikctl is
// installed on them): in process, what they refuse, plan and leave; as the
// built program, interrupted by a real signal to its process group (as
// Ctrl-C sends it) or killed, at points held by the simulated dravikctl or
// by a package removal held on a host. What the hosts hold afterwards (nodes
// in the simulated dravikctl's state, packages in dpkg's database,
// registrations) is read back from the hosts and the state file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/exec.h"
#include "model/journal/journal_testing.h"
#include "ops/set_role/world_testing.h"
#include "programs/deploy/root.h"
#include "tests/support/processes.h"
#include "tests/support/program_session.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::deploy::world::destroy {
namespace {

using namespace ops::set_role::world_testing;
using tests::support::Ran;
using Json = nlohmann::json;

const std::vector<std::string> kHosts = {"h1", "h2"};
const std::string kNode1 = "DWNODE1000000000000000000000000000000000";
const std::string kNode2 = "DWNODE2000000000000000000000000000000000";

// The IDs of the nodes on `host`, as its dravikctl lists them (none without
// a dravikctl).
std::vector<std::string> Nodes(const std::string& host) {
  std::vector<std::string> ids;
  auto json = Json::parse(OnHost(host, "if command -v dravikctl >/dev/null; then sudo -n -u dravik dravikctl --json "
                                       "--yes list-nodes; else echo {}; fi"),
                          nullptr, false);
  EXPECT_FALSE(json.is_discarded());
  if (json.is_discarded()) return ids;
  for (const auto& node : json.value("nodes", Json::array())) ids.push_back(node.value("dravikId", ""));
  return ids;
}

// Server packages on `host` that are neither absent nor removed, with their
// dpkg state ("quarneldb-server8.1.30 ii").
std::string Packages(const std::string& host) {
  return OnHost(host, "dpkg-query --show --showformat '${Package} ${db:Status-Abbrev}\\n' 'quarneldb-server*' "
                      "2>/dev/null | awk '$2 !~ /^.[nc]/' || true");
}

// Waits (a minute at most) until no process on `host` has `word` in its
// command line: a step that outlived its program has ended. Only this
// world's host counts: other worlds on the machine run the same steps.
bool NoneOnHost(const std::string& host, const std::string& word) {
  return tests::support::WaitForProcessWith(word, /*present=*/false, SshHosts::Get()->HostMounts(host));
}

// The package removal on `host` waits `seconds` in its last step, as a slow
// package program would.
void HoldRemoval(const std::string& host, int seconds) {
  OnHost(host, "sudo -n sed -i '1a sleep " + std::to_string(seconds) +
                   "' /var/lib/dpkg/info/quarneldb-server8.1.30.postrm");
}

void Hold(const std::string& host, const std::string& subcommand, int seconds) {
  ops::set_role::Sim("inject", host,
                     {Json{{"match", {{"subcommand", subcommand}}}, {"times", 1}, {"delaySeconds", seconds}}.dump()});
}

class DestroyWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshHosts::Get()) return;
    packages_ = new tests::support::TempDir();
    auto built = Exec(std::filesystem::path(SshHosts::Get()->SimProgram()).parent_path() / "server-package",
                      {"--format", "deb", "--version", "8.1.30", "--out", packages_->path()});
    package_ = built.substr(0, built.find('\n'));
    built = Exec(std::filesystem::path(SshHosts::Get()->SimProgram()).parent_path() / "server-package",
                 {"--format", "deb", "--version", "8.1.31", "--out", packages_->path()});
    newer_ = built.substr(0, built.find('\n'));
  }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    for (const auto& h : kHosts) ops::set_role::Sim("clear-inject", h, {});
  }
  void TearDown() override {
    if (!SshHosts::Get()) return;
    for (const auto& h : kHosts) ops::set_role::Sim("clear-inject", h, {});
  }

  // 8.1.30 on both hosts and, with `nodes`, a running node on each.
  static void Install(bool nodes) {
    tests::support::ProgramSession s("plenk-deploy", AddCommands, kHosts);
    Ran ran = s.Run({"--yes", "install", "--all", "--file-path", package_});
    ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
    if (!nodes) return;
    ops::set_role::World w(tests::support::kSudoUser, kHosts);
    ops::set_role::MakeNode(w, "h1", kNode1, 3306);
    ops::set_role::MakeNode(w, "h2", kNode2, 3306);
  }

  static inline tests::support::TempDir* packages_ = nullptr;
  static inline std::string package_, newer_;
};

// destroy-cluster over two hosts with a server and a running node each: one
// plan under one heading, warning and question; after the yes no node, no
// package, no dravikctl and no registered host is left, and no command to
// register them again is printed. Run again it finds no hosts: with
// --skip-uninstall there is no cluster, without it the package format
// cannot be found.
TEST_F(DestroyWorld, DestroyClusterTakesNodesPackagesAndRegistrationsAway) {
  Install(/*nodes=*/true);
  tests::support::ProgramSession s("plenk-deploy", AddCommands, kHosts);
  Ran ran = s.Run({"destroy-cluster"}, "y\n");
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  EXPECT_THAT(ran.out, AllOf(HasSubstr("Traskel is about to destroy the cluster:\n  · Traskel is about to stop and "
                                       "then delete the following nodes:"),
                             HasSubstr(kNode1), HasSubstr(kNode2),
                             HasSubstr("Traskel will uninstall all versions of quarneldb-server on the following hosts:"),
                             HasSubstr("WARNING: This action is irreversible.\n\nWould you like to continue?"),
                             HasSubstr("Successfully deleted the nodes"),
                             HasSubstr("Successfully uninstalled all versions of quarneldb-server from 2 hosts"),
                             Not(HasSubstr("register-host"))));
  for (const auto& h : kHosts) {
    EXPECT_THAT(Nodes(h), IsEmpty()) << h;
    EXPECT_EQ(Packages(h), "") << h;
    EXPECT_EQ(OnHost(h, "test -e /usr/bin/dravikctl && echo present || true"), "") << h;
  }
  EXPECT_THAT(s.world().env.State->Read(), IsEmpty());

  // No hosts at all (a session over none: this one's snapshot keeps the
  // hosts it was made with).
  tests::support::ProgramSession none("plenk-deploy", AddCommands, {});
  Ran skip = none.Run({"--yes", "destroy-cluster", "--skip-uninstall"});
  ASSERT_FALSE(skip.err) << skip.err.Message();
  EXPECT_THAT(skip.out, HasSubstr("No cluster available"));
  Ran detect = none.Run({"--yes", "destroy-cluster"});
  ASSERT_TRUE(detect.err) << detect.out;
  EXPECT_THAT(detect.err.Message(), HasSubstr("unable to determine package type: no hosts"));
}

// destroy-cluster while another run is changing the cluster (a rolling
// restart that holds a node stopped, say) is refused naming that run,
// before it plans or deletes anything; once that run has ended it destroys
// the cluster.
TEST_F(DestroyWorld, DestroyClusterIsRefusedWhileAnotherRunHoldsTheCluster) {
  Install(/*nodes=*/true);
  tests::support::ProgramSession s("plenk-deploy", AddCommands, kHosts);
  ASSERT_FALSE(s.world().env.JournalDir.empty());
  model::journal::testing::HeldByAnotherRun other(
      s.world().env.JournalDir, "restart-node", s.world().env.Paths.StateFilePath,
      {"stopped-node", kNode2, "", "h2", "node " + kNode2 + " on h2 is stopped",
       "plenk-admin start-node --dravik-id " + kNode2});
  ASSERT_TRUE(other.ok());
  const pid_t child = other.pid();

  Ran refused = s.Run({"--yes", "destroy-cluster"});
  ASSERT_TRUE(refused.err) << refused.out;
  EXPECT_THAT(refused.err.Message(),
              AllOf(StartsWith("another run of 'restart-node' (process " + std::to_string(child) + ", "),
                    HasSubstr("is changing this cluster: wait until it ends, then run this command again")));
  EXPECT_THAT(refused.out, Not(HasSubstr("Traskel is about to destroy the cluster")));
  EXPECT_EQ(Nodes("h1").size(), 1u);
  EXPECT_EQ(Nodes("h2").size(), 1u);
  EXPECT_EQ(s.world().env.State->Read().size(), 2u);

  other.Release();
  Ran destroyed = s.Run({"--yes", "destroy-cluster"});
  ASSERT_FALSE(destroyed.err) << destroyed.err.Message() << "\n" << destroyed.out;
  for (const auto& h : kHosts) EXPECT_THAT(Nodes(h), IsEmpty()) << h;
}

// uninstall refuses before it removes anything: nodes on the hosts, the
// last version under a node, a version a running node uses. Its plans list
// the hosts (all versions) or one line per host (one version); refused,
// nothing is removed.
TEST_F(DestroyWorld, UninstallRefusesAndPlans) {
  Install(/*nodes=*/true);
  tests::support::ProgramSession s("plenk-deploy", AddCommands, kHosts);
  // A second version beside the first on h2, whose node runs the first.
  {
    // install refuses while a version is active: by hand, as an operator would.
    const std::string file = std::filesystem::path(newer_).filename();
    const std::string copy = SshHosts::Get()->HostTmp("h2") + "/" + file;
    std::filesystem::copy_file(newer_, copy);
    OnHost("h2", "sudo -n dpkg --install /tmp/" + file + " >/dev/null 2>&1 || true");
    std::filesystem::remove(copy);
    ops::set_role::Sim("set", "h2", {"dravikdPath=\"/opt/quarneldb-server-8.1.30/dravikd\""});
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;  // none: --yes
    std::string out;    // in the output (the plan)
    std::vector<std::string> err;  // the error's lines, in any order; none: refused at the question
  };
  const Case cases[] = {
      {"all versions while nodes exist",
       {"uninstall", "--all", "--all-versions"}, "", "",
       {"nodes still exist on host h1: " + kNode1, "nodes still exist on host h2: " + kNode2}},
      {"the last version under a node",
       {"uninstall", "--host", "h1", "--version", "8.1.30"}, "", "",
       {"cannot uninstall quarneldb-server version 8.1.30 on host h1 because it is the last version installed and "
        "nodes still exist",
        "To delete the nodes before uninstalling, use the plenk-admin delete-node command"}},
      {"a version a running node uses",
       {"uninstall", "--host", "h2", "--version", "8.1.30"}, "", "",
       {"cannot uninstall quarneldb-server version 8.1.30: the following nodes are still using it: " + kNode2,
        "To delete the nodes before uninstalling, use the plenk-admin delete-node command"}},
      {"the plan of one version",
       {"uninstall", "--host", "h2", "--version", "8.1.31"}, "n\n",
       "Traskel will perform the following actions:\n  · Uninstall quarneldb-server version 8.1.31 on h2\n\n"
       "Would you like to continue?", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (c.input.empty()) args.insert(args.begin(), "--yes");
    Ran ran = s.Run(args, c.input);
    ASSERT_TRUE(ran.err) << ran.out;
    if (!c.err.empty()) {
      std::vector<std::string> lines;
      std::istringstream in(ran.err.Message());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      EXPECT_THAT(lines, ::testing::UnorderedElementsAreArray(c.err)) << ran.out;
    }
    EXPECT_THAT(ran.out, HasSubstr(c.out));
    EXPECT_THAT(Packages("h1"), HasSubstr("quarneldb-server8.1.30 ii"));
    EXPECT_THAT(Packages("h2"), AllOf(HasSubstr("quarneldb-server8.1.30 ii"), HasSubstr("quarneldb-server8.1.31 ii")));
  }

  // Without nodes: the plan of all versions, refused, then agreed to.
  Ran destroyed = s.Run({"--yes", "destroy-cluster", "--skip-uninstall"});
  ASSERT_FALSE(destroyed.err) << destroyed.err.Message() << destroyed.out;
  tests::support::ProgramSession again("plenk-deploy", AddCommands, kHosts);
  Ran refused = again.Run({"uninstall", "--all", "--all-versions"}, "n\n");
  ASSERT_TRUE(refused.err);
  EXPECT_THAT(refused.out, HasSubstr("Traskel will uninstall all versions of quarneldb-server on the following "
                                     "hosts:\n  · h1\n  · h2\n\nWould you like to continue?"));
  EXPECT_THAT(Packages("h1"), HasSubstr("quarneldb-server8.1.30 ii"));
  Ran removed = again.Run({"--yes", "uninstall", "--all", "--all-versions"});
  ASSERT_FALSE(removed.err) << removed.err.Message() << removed.out;
  for (const auto& h : kHosts) EXPECT_EQ(Packages(h), "") << h;
  ops::set_role::Sim("set", "h2", {"dravikdPath=\"\""});
}

// ---------------------------------------------------------------- interrupted

// One user's per-user directories for the built program, with both hosts
// registered by name; the runtime directory stays short for the SSH control
// sockets.
class ProgramUser {
 public:
  ProgramUser() {
    char pattern[] = "/tmp/tdwXXXXXX";
    if (::mkdtemp(pattern) != nullptr) runtime_ = pattern;
    const std::string data = dir_.path() + "/data/quarneldb-traskel";
    std::filesystem::create_directories(data);
    std::ofstream(data + "/traskel-state.hcl").close();
    std::vector<fleet::system::HostPtr> hosts;
    for (const auto& name : kHosts) hosts.push_back(tests::support::WorldEnv::Remote(name, tests::support::kSudoUser));
    std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
    model::config::StateManager state;
    state.LinkToDisk(fs.get(), data + "/traskel-state.hcl", base::fs::UserInfo{::getuid(), ::getgid()});
    ok_ = !runtime_.empty() && !state.Transaction([&](const auto&) { return hosts; });
  }
  ~ProgramUser() {
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_);
  }
  bool ok() const { return ok_; }
  std::unique_ptr<tests::support::StartedProgram> Start(const std::vector<std::string>& args) {
    return std::make_unique<tests::support::StartedProgram>(
        tests::support::BinaryDir() + "/programs/plenk-deploy", args,
        std::vector<std::string>{"XDG_CONFIG_HOME=" + dir_.path() + "/config", "XDG_DATA_HOME=" + dir_.path() + "/data",
                                 "XDG_CACHE_HOME=" + dir_.path() + "/cache", "XDG_RUNTIME_DIR=" + runtime_},
        dir_.path());
  }
  tests::support::Finished Run(const std::vector<std::string>& args) { return Start(args)->Wait(); }
  std::string StateFile() const {
    std::ifstream in(dir_.path() + "/data/quarneldb-traskel/traskel-state.hcl");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  tests::support::TempDir dir_;
  std::string runtime_;
  bool ok_ = false;
};

// An interrupted uninstall (one host at a time) does not cut a package
// removal short: before its first change it changes nothing; in the middle
// the removal under way ends, the host not begun keeps its package and is
// named with the command that finishes; interrupted again while it waits,
// it names every host it could not see through with that command. The
// command it names finishes the work.
struct UninstallPoint {
  std::string name;
  std::string hold;   // "list-nodes" (a check) or "--remove" (h1's package removal)
  bool second;        // interrupted again while the removal under way ends
  std::string err;    // the whole standard error
  std::vector<std::string> left;  // hosts that keep their package
};
void PrintTo(const UninstallPoint& p, std::ostream* os) { *os << p.name; }

class AnInterruptedUninstall : public DestroyWorld, public ::testing::WithParamInterface<UninstallPoint> {};

TEST_P(AnInterruptedUninstall, FinishesTheRemovalUnderWayAndNamesTheRest) {
  {
    const UninstallPoint& p = GetParam();
    Install(/*nodes=*/false);
    ProgramUser user;
    ASSERT_TRUE(user.ok());
    if (p.hold == "--remove") {
      HoldRemoval("h1", p.second ? 8 : 4);
    } else {
      Hold("h1", p.hold, 30);
    }
    auto program = user.Start({"--yes", "--parallelism", "1", "uninstall", "--all", "--all-versions"});
    ASSERT_TRUE(program->WaitForChildWith(p.hold)) << program->Wait().out;
    // As a terminal's Ctrl-C comes: to the whole process group.
    program->Interrupt(/*group=*/true);
    if (p.second) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      program->Interrupt(/*group=*/false);
    }
    const tests::support::Finished ended = program->Wait();
    EXPECT_EQ(ended.status, 130) << ended.out << ended.err;
    EXPECT_EQ(ended.err, p.err) << ended.out;
    EXPECT_THAT(ended.out, Not(HasSubstr("✘"))) << ended.out;
    ASSERT_TRUE(NoneOnHost("h1", "dpkg"));
    for (const auto& h : kHosts) {
      // Abandoned, h1's removal goes on or stops on the host: the next run
      // sees it through.
      if (p.second && h == "h1") continue;
      const bool keeps = std::find(p.left.begin(), p.left.end(), h) != p.left.end();
      // Whole or gone: never half removed.
      EXPECT_EQ(Packages(h), keeps ? "quarneldb-server8.1.30 ii \n" : "") << h;
    }
    ops::set_role::Sim("clear-inject", "h1", {});
    tests::support::Finished finished = user.Run({"--yes", "uninstall", "--all", "--all-versions"});
    EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
    for (const auto& h : kHosts) EXPECT_EQ(Packages(h), "") << h;
  }
}

// An uninstall of one version interrupted while its first host removes it:
// the note names only the hosts that still hold that version (a host that
// holds another is done), and the command it names, run as it stands,
// finishes the removal and keeps the other version.
TEST_F(DestroyWorld, AnInterruptedUninstallOfOneVersionNamesTheCommandThatFinishesIt) {
  Install(/*nodes=*/false);
  // A second version beside it, as a tar site or a preinstalled one keeps
  // (install refuses it where one is active).
  for (const auto& h : kHosts) {
    Exec("/usr/bin/scp",
         {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", SshHosts::Get()->PrivateKey(), newer_,
          std::string(tests::support::kSudoUser) + "@" + SshHosts::Get()->Host(h).ipv4 + ":/tmp/newer.deb"});
    OnHost(h, "sudo -n dpkg -i /tmp/newer.deb >/dev/null && rm /tmp/newer.deb");
  }
  ProgramUser user;
  ASSERT_TRUE(user.ok());
  OnHost("h1", "sudo -n sed -i '1a sleep 4' /var/lib/dpkg/info/quarneldb-server8.1.31.postrm");
  auto program = user.Start({"--yes", "--parallelism", "1", "uninstall", "--all", "--version", "8.1.31"});
  if (!program->WaitForChildWith("--remove")) {
    tests::support::Finished early = program->Wait();
    FAIL() << early.status << early.out << early.err;
  }
  program->Interrupt(/*group=*/true);
  const tests::support::Finished ended = program->Wait();
  EXPECT_EQ(ended.status, 130) << ended.out << ended.err;
  EXPECT_EQ(ended.err,
            "Interrupted: these hosts still hold quarneldb-server 8.1.31:\n"
            "  · h2: quarneldb-server8.1.31 8.1.31\n"
            "Run 'plenk-deploy uninstall --version 8.1.31 --host h2' to finish.\ninterrupted\n")
      << ended.out;
  ASSERT_TRUE(NoneOnHost("h1", "dpkg"));
  EXPECT_EQ(Packages("h1"), "quarneldb-server8.1.30 ii \n");

  // The named command, word for word.
  const std::string begin = "Run 'plenk-deploy ", end = "' to finish.";
  size_t from = ended.err.find(begin);
  ASSERT_NE(from, std::string::npos) << ended.err;
  from += begin.size();
  std::istringstream words(ended.err.substr(from, ended.err.find(end, from) - from));
  std::vector<std::string> args = {"--yes"};
  for (std::string word; words >> word;) args.push_back(word);
  tests::support::Finished finished = user.Run(args);
  EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
  for (const auto& h : kHosts) EXPECT_EQ(Packages(h), "quarneldb-server8.1.30 ii \n") << h;
  EXPECT_EQ(user.Run({"--yes", "uninstall", "--all", "--all-versions"}).status, 0);
}

// The table, one test per row, so that the runs spread over shards.
INSTANTIATE_TEST_SUITE_P(
    Points, AnInterruptedUninstall,
    ::testing::Values(
        UninstallPoint{"BeforeTheFirstChange", "list-nodes", false, "interrupted\n", {"h1", "h2"}},
        UninstallPoint{"InTheMiddle", "--remove", false,
                       "Interrupted: these hosts still hold quarneldb-server:\n  · h2: quarneldb-server8.1.30 8.1.30\n"
                       "Run 'plenk-deploy uninstall --all-versions --host h2' to finish.\ninterrupted\n",
                       {"h2"}},
        UninstallPoint{"AgainWhileTheRemovalEnds", "--remove", true,
                       "Interrupted: these hosts still hold quarneldb-server:\n"
                       "  · h1: not read again (the look was abandoned)\n"
                       "  · h2: not read again (the look was abandoned)\n"
                       "Run 'plenk-deploy uninstall --all-versions --host h1 --host h2' to finish.\ninterrupted\n",
                       {"h2"}}),
    [](const ::testing::TestParamInfo<UninstallPoint>& info) { return info.param.name; });

// An install interrupted once the package program has installed the package
// on every host (its end held back) says so, with the command that takes it
// back: the same install again would be refused as an upgrade's work.
TEST_F(DestroyWorld, AnInterruptedInstallNamesTheHostsThatHoldThePackage) {
  const std::string hold =
      "sudo -n mv /usr/bin/dpkg /usr/bin/dpkg.held && printf '%s\\n' '#!/bin/sh' "
      "'/usr/bin/dpkg.held \"$@\"; s=$?; [ \"$1\" != --install ] || sleep 20; exit $s' | sudo -n tee /usr/bin/dpkg "
      ">/dev/null && sudo -n chmod 755 /usr/bin/dpkg && echo held";
  for (const auto& h : kHosts) ASSERT_EQ(OnHost(h, hold), "held\n") << h;
  ProgramUser user;
  ASSERT_TRUE(user.ok());
  auto program = user.Start({"--yes", "install", "--all", "--file-path", package_});
  bool waiting = true;
  for (const auto& h : kHosts) {
    waiting = waiting && tests::support::WaitForProcessWith("sleep 20", true, SshHosts::Get()->HostMounts(h));
  }
  if (waiting) program->Interrupt(/*group=*/true);
  const tests::support::Finished ended = program->Wait();
  for (const auto& h : kHosts) OnHost(h, "sudo -n mv -f /usr/bin/dpkg.held /usr/bin/dpkg");
  ASSERT_TRUE(waiting) << ended.out << ended.err;
  EXPECT_EQ(ended.status, 130) << ended.out << ended.err;
  EXPECT_THAT(ended.err, HasSubstr("Interrupted: quarneldb-server 8.1.30 is installed on h1, h2.\n"
                                   "To take it back, run 'plenk-deploy uninstall --version 8.1.30 --host h1 --host "
                                   "h2'.\ninterrupted\n"))
      << ended.out;
  for (const auto& h : kHosts) EXPECT_EQ(Packages(h), "quarneldb-server8.1.30 ii \n") << h;
  tests::support::Finished removed = user.Run({"--yes", "uninstall", "--all", "--all-versions"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
}

// Interrupted while its uninstall removes the packages, destroy-cluster lets
// the removals under way end; the hosts then have no server, so no node is
// left and none can be listed: what is left is the registrations alone, and
// the failed listings are not named as things left.
TEST_F(DestroyWorld, InterruptedAsTheServersGoItNamesOnlyWhatIsLeft) {
  Install(/*nodes=*/false);
  ProgramUser user;
  ASSERT_TRUE(user.ok());
  for (const auto& h : kHosts) HoldRemoval(h, 4);
  auto program = user.Start({"--yes", "destroy-cluster"});
  for (const auto& h : kHosts) {
    if (!tests::support::WaitForProcessWith("sleep 4", true, SshHosts::Get()->HostMounts(h))) {
      const tests::support::Finished r = program->Wait();
      FAIL() << h << ": status " << r.status << ": " << r.out << r.err;
    }
  }
  program->Interrupt(/*group=*/true);
  const tests::support::Finished ended = program->Wait();
  EXPECT_EQ(ended.status, 130) << ended.out << ended.err;
  EXPECT_EQ(ended.err,
            "Interrupted: the cluster is destroyed only in part. What is left:\n"
            "  · registered hosts: h1, h2\n"
            "Run 'plenk-traskel-config unregister-host --all' to finish.\ninterrupted\n")
      << ended.out;
  for (const auto& h : kHosts) EXPECT_EQ(Packages(h), "") << h;
}

// An interrupted destroy-cluster has nothing to put back: before its first
// change it changes nothing; in the middle of the node deletions it names
// what is left (read again from the hosts) and that the same command
// finishes it; interrupted again during that look, it says so. Killed, it
// leaves what the next run takes away. The next run always finishes.
struct DestroyPoint {
  std::string name;
  std::string hold;  // the subcommand of h2's dravikctl held
  int interrupts;    // 0: kill -9
  std::vector<std::string> err;  // parts of the standard error, in order
  bool changed;      // the node deletions had begun
};
void PrintTo(const DestroyPoint& p, std::ostream* os) { *os << p.name; }

class AnInterruptedOrKilledDestroy : public DestroyWorld, public ::testing::WithParamInterface<DestroyPoint> {};

TEST_P(AnInterruptedOrKilledDestroy, SaysWhatIsLeftAndTheNextRunFinishes) {
  {
    const DestroyPoint& p = GetParam();
    Install(/*nodes=*/true);
    ProgramUser user;
    ASSERT_TRUE(user.ok());
    // The plan lists h2 before the hold on its deletion begins.
    Hold("h2", p.hold, p.hold == "delete-node" ? 6 : 30);
    auto program = user.Start({"--yes", "destroy-cluster"});
    ASSERT_TRUE(program->WaitForChildWith(p.hold)) << program->Wait().out;
    // The program's ssh with the subcommand may be h1's, or h2's before its
    // dravikctl has begun: the step is under way once h2's has taken the hold.
    ASSERT_TRUE(SshHosts::Get()->WaitForInjectionTaken("h2")) << program->Wait().out;
    if (p.interrupts == 0) {
      program->Kill();
    } else {
      // The look at what is left lists the nodes again: held on h2 too.
      if (p.interrupts == 2) Hold("h2", "list-nodes", 30);
      program->Interrupt(/*group=*/true);
      if (p.interrupts == 2) {
        ASSERT_TRUE(program->WaitForChildWith("list-nodes")) << program->Wait().out;
        program->Interrupt(/*group=*/true);
      }
    }
    const tests::support::Finished ended = program->Wait();
    ops::set_role::Sim("clear-inject", "h2", {});
    if (p.interrupts > 0) {
      EXPECT_EQ(ended.status, 130) << ended.out << ended.err;
      size_t at = 0;
      for (const std::string& part : p.err) {
        size_t found = ended.err.find(part, at);
        EXPECT_NE(found, std::string::npos) << part << "\nin:\n" << ended.err;
        if (found != std::string::npos) at = found + part.size();
      }
      EXPECT_THAT(ended.err, EndsWith("interrupted\n"));
    }
    // Nothing is uninstalled or unregistered before every node is gone.
    EXPECT_THAT(user.StateFile(), AllOf(HasSubstr("\"h1\""), HasSubstr("\"h2\"")));
    for (const auto& h : kHosts) EXPECT_THAT(Packages(h), HasSubstr("quarneldb-server8.1.30 ii")) << h;
    if (!p.changed) {
      EXPECT_EQ(Nodes("h1").size(), 1u);
      EXPECT_EQ(Nodes("h2").size(), 1u);
    }
    // A held deletion that outlived its program ends first.
    ASSERT_TRUE(NoneOnHost("h2", "delete-node"))
        << tests::support::ProcessesWith("delete-node", SshHosts::Get()->HostMounts("h2"));
    tests::support::Finished next = user.Run({"--yes", "destroy-cluster"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    for (const auto& h : kHosts) {
      EXPECT_THAT(Nodes(h), IsEmpty()) << h;
      EXPECT_EQ(Packages(h), "") << h;
    }
    EXPECT_THAT(user.StateFile(), Not(HasSubstr("\"h1\"")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, AnInterruptedOrKilledDestroy,
    ::testing::Values(
        DestroyPoint{"BeforeTheFirstChange", "list-nodes", 1, {"interrupted\n"}, false},
        DestroyPoint{"InTheMiddleOfTheNodeDeletions", "delete-node", 1,
                     {"Interrupted: the cluster is destroyed only in part. What is left:\n",
                      "  · quarneldb-server on h1: quarneldb-server8.1.30 8.1.30\n",
                      "  · quarneldb-server on h2: quarneldb-server8.1.30 8.1.30\n", "  · registered hosts: h1, h2\n",
                      "Run 'plenk-deploy destroy-cluster' again to finish.\ninterrupted\n"},
                     true},
        DestroyPoint{"AgainDuringTheLookAtWhatIsLeft", "delete-node", 2,
                     {"Interrupted again: the look at what is left was abandoned. What is left:\n",
                      "  · registered hosts: h1, h2\nRun 'plenk-deploy destroy-cluster' again to finish.\ninterrupted\n"},
                     true},
        DestroyPoint{"KilledInTheMiddleOfTheNodeDeletions", "delete-node", 0, {}, true}),
    [](const ::testing::TestParamInfo<DestroyPoint>& info) { return info.param.name; });

}  // namespace
}  // namespace traskel::programs::deploy::world::destroy

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1:dravikctl=later", "h2:dravikctl=later"});
}
