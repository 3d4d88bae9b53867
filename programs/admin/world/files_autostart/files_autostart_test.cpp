// put-file, the node autostart commands and enable-systemd-client parsed and
// run as plenk-admin runs them, in process over the test world: a package
// host (h1), a tar host (h2) and a host without systemctl (h3). The files
// land in the hosts' private views, the units are enabled through the
// systemctl double, and nodes are then started and stopped through the
// installed script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/io/errors.h"
#include "base/proc/run_output.h"
#include "programs/admin/world_testing.h"

namespace traskel::programs::admin::world::files_autostart {
namespace {

using namespace ops::set_role::world_testing;
namespace privilege = host::privilege;

// The names must match the ones main gives to RunWithSshHosts. Output checks list them in this
// order, as in the put-file question "h1, h2, h3" on three lines.
const std::vector<std::string> kHosts = {"h1", "h2", "h3"};
// On h2 the config, both unit files and the installed script are looked for here, where h1 uses
// /etc/dravik, /lib/systemd/system and /usr/bin.
const std::string kTarDir = "/var/lib/dravik-tar";

// One command line against a fresh environment of all three hosts as
// `login`. Without --yes the run is interactive and reads its answers from
// `input`.
Ran Admin(const std::vector<std::string>& args, const char* login = tests::support::kSudoUser,
          const std::string& input = "") {
  return admin::Admin(kHosts, args, {.login = login}, input);
}

// Runs `script` with /bin/sh as root on `host`.
void AsRoot(const std::string& host, const std::string& script) {
  // ASSERT macros return only from this helper, so after a failed step the failure is recorded but
  // the calling test goes on. The connection must exist before the privilege level is set on it,
  // and the commander is taken only after both.
  World w(tests::support::kSudoUser, kHosts);
  ASSERT_FALSE(w.env.ConnectionManager->Connect(Long(), w.Host(host)));
  // The callback answers a password prompt with an error, so this step counts on kSudoUser
  // becoming root without one.
  ASSERT_FALSE(w.env.ConnectionManager->SetPrivilege(
      Long(), w.Host(host), privilege::Root,
      [](std::string_view) -> base::core::Result<std::string> { return base::core::MakeError("no password here"); }));
  auto conn = w.env.ConnectionManager->Connection(w.Host(host));
  ASSERT_TRUE(conn.ok());
  auto cmd = (*conn)->Commander()(ops::set_role::Long(), "sh", {"-c", script});
  base::proc::Output o = base::proc::RunAndGetOutput(*cmd);
  ASSERT_FALSE(o.err) << script << ": " << o.err.Message();
}

// Whether `path` exists on `host`, as its login user sees it.
bool ExistsOn(const std::string& host, const std::string& path) {
  // The function returns a value, so it can use only EXPECT and has to leave by hand on a failed
  // connection. False can therefore also mean that the lookup failed, but then the test is already
  // marked as failed.
  World w(tests::support::kSudoUser, kHosts);
  EXPECT_FALSE(w.env.ConnectionManager->Connect(Long(), w.Host(host)));
  auto conn = w.env.ConnectionManager->Connection(w.Host(host));
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return false;
  auto exists = (*conn)->Fs()->Exists(ops::set_role::Long(), path);
  EXPECT_TRUE(exists.ok());
  return exists.ok() && *exists;
}

// Reads a path of the local file system, so host files go through HostTmp or HostFile first. A
// file that cannot be opened reads as empty text, which makes a check for expected content fail.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular file
// of mode 0100744 gives 0744. If stat fails, the zeroed struct gives 0 and the failure is
// recorded.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The systemctl double's calls on `host` since the log had `from` lines:
// "<argv without the program> -> <status>".
std::vector<std::string> Systemctl(const std::string& host, size_t from = 0) {
  // `from` counts raw log lines, not returned calls, so it has to come from SystemctlLines. With 5
  // lines in the log before a command and 7 after it, from = 5 looks at just the last 2.
  std::vector<std::string> calls;
  std::vector<std::string> lines = SshHosts::ReadLines(SshHosts::Get()->SystemctlDir(host) + "/calls.jsonl");
  for (size_t i = from; i < lines.size(); ++i) {
    nlohmann::json call = nlohmann::json::parse(lines[i]);
    // Lines of other programs are dropped here, after indexing, so they still count towards
    // `from`.
    if (call["program"] != "systemctl") continue;
    std::string line;
    // Starts at 1 to leave out the program name: argv ["systemctl", "disable", "dravik.service"]
    // with exit status 1 becomes "disable dravik.service -> 1".
    for (size_t a = 1; a < call["argv"].size(); ++a) line += (a > 1 ? " " : "") + call["argv"][a].get<std::string>();
    calls.push_back(line + " -> " + std::to_string(call["exitStatus"].get<int>()));
  }
  return calls;
}

// Takes the mark for a later Systemctl call. It counts all lines, those of other programs
// included, because Systemctl indexes the same unfiltered list. Take it right before the command
// under test, or earlier calls end up in the result.
size_t SystemctlLines(const std::string& host) {
  return SshHosts::ReadLines(SshHosts::Get()->SystemctlDir(host) + "/calls.jsonl").size();
}

// Asks the double's own state file instead of the call log, so it tells the outcome of all calls
// so far and needs no mark.
bool Enabled(const std::string& host, const std::string& unit) {
  nlohmann::json state = nlohmann::json::parse(ReadFile(SshHosts::Get()->SystemctlDir(host) + "/state.json"));
  // A unit the double has no entry for counts as not enabled. The contains check has to come
  // first, since reading "enabled" from a missing entry would throw.
  return state["units"].contains(unit) && state["units"][unit]["enabled"].get<bool>();
}

// Rewrites the whole settings file, so each call replaces the rules set before and an empty array
// clears them. The stream is a temporary that closes at the end of the statement, so the file is
// complete before the next command runs.
void SystemctlRules(const std::string& host, const nlohmann::json& rules) {
  std::ofstream(SshHosts::Get()->SystemctlDir(host) + "/settings.json") << nlohmann::json{{"rules", rules}}.dump();
}

// The user must exist on this machine, as the looked-up entry is read without a check.
uid_t Uid(const char* user) { return ::getpwnam(user)->pw_uid; }

// The simulated dravikctl on `host` fails its next `env`.
void FailNextEnv(const std::string& host) {
  // The rule is good for one `env` call on one host. Two failing hosts need two calls, and a
  // second run that should fail needs a new one.
  ops::set_role::Sim(
      "inject", host,
      {R"({"match": {"subcommand": "env"}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})"});
}

// The four commands must refuse a missing and a doubled host selection with the same words, so one
// loop covers them. The unknown host is then tried with put-file alone.
TEST(FilesAutostartWorld, RefusedFlags) {
  REQUIRE_SSH_HOSTS();
  for (const char* command : {"put-file", "enable-nodes-autostart", "disable-nodes-autostart", "enable-systemd-client"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> paths;
    // put-file gets its source and target so that the host flags are the only thing wrong with its
    // command line.
    if (std::string(command) == "put-file") paths = {"-s", "/etc/hostname", "-t", "/tmp/x"};
    std::vector<std::string> neither = {command};
    neither.insert(neither.end(), paths.begin(), paths.end());
    Ran ran = Admin(neither);
    ASSERT_TRUE(ran.err);
    EXPECT_EQ(ran.err.Message(), "use either --host or --all to specify at least one target host");
    std::vector<std::string> both = neither;
    both.insert(both.end(), {"--all", "--host", "h1"});
    ran = Admin(both);
    ASSERT_TRUE(ran.err);
    EXPECT_EQ(ran.err.Message(), "check-flags: --host and --all may not be used together");
  }
  // h9 is not in kHosts. One unknown name refuses the whole command, even though h1 beside it is
  // fine.
  Ran unknown = Admin({"put-file", "--yes", "--host", "h1,h9", "-s", "/etc/hostname", "-t", "/tmp/x"});
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(unknown.err.Message(),
            "to ignore a failed host lookup and continue, rerun the command with the --force flag");
  // With --force the host that is not registered is named and left out; the
  // others go on.
  const std::string target = "/tmp/put-file-force-" + std::to_string(::getpid());
  Ran forced = Admin({"put-file", "--yes", "--force", "--host", "h1,h9", "-s", "/etc/hostname", "-t", target});
  ASSERT_FALSE(forced.err) << forced.err.Message() << forced.out;
  // The final count is of hosts copied to, not hosts asked for: two names were given and it says
  // 1.
  EXPECT_THAT(forced.out, AllOf(HasSubstr("h9"), HasSubstr("✓ Successfully copied to \"h1\"\n"),
                                HasSubstr("✓ Done! Successfully copied the file to 1 host(s)\n")));
}

// The steps build on each other's files: the first copy makes the target that the second run is
// refused for, and the forced run then changes it on h2 only. Reordering them changes what the
// later checks see.
TEST(FilesAutostartWorld, PutFileToThreeHosts) {
  REQUIRE_SSH_HOSTS();
  tests::support::TempDir local;
  const std::string source = local.path() + "/payload.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // put-file reads it.
  std::ofstream(source) << "first\n";
  // The process id keeps the name apart from that of earlier runs, whose leftover target would
  // make the first copy, made without --force, be refused.
  const std::string dir = "/tmp/put-file-" + std::to_string(::getpid());
  const std::string target = dir + "/sub/payload.txt";

  Ran copied = Admin({"put-file", "--yes", "--all", "-s", source, "-t", target});
  ASSERT_FALSE(copied.err) << copied.err.Message() << copied.out;
  // --yes answers the question but does not hide it, so the host list can still be checked.
  EXPECT_THAT(copied.out, AllOf(HasSubstr("Traskel is going to upload \"" + source +
                                          "\" to the following hosts:\n  · h1\n  · h2\n  · h3\n"
                                          "Would you like to continue?"),
                                HasSubstr("✓ Successfully copied to \"h2\"\n"),
                                HasSubstr("✓ Done! Successfully copied the file to 3 host(s)\n")));
  for (const std::string& host : kHosts) {
    SCOPED_TRACE(host);
    // HostTmp is the local directory behind the host's /tmp, so the four characters of "/tmp" are
    // cut off: /tmp/put-file-77/sub/payload.txt becomes HostTmp plus /put-file-77/sub/payload.txt.
    const std::string here = SshHosts::Get()->HostTmp(host) + target.substr(4);
    EXPECT_EQ(ReadFile(here), "first\n");
    // Nobody but the owner may change the directories made on the way.
    EXPECT_EQ(ModeOf(SshHosts::Get()->HostTmp(host) + (dir + "/sub").substr(4)), 0755u);
    // 022 is the write bit of group and others. 0755 & 022 is 0 and passes, while 0775 & 022 is
    // 020 and fails. The exact mode of this outer directory is left open, unlike that of sub.
    EXPECT_EQ(ModeOf(SshHosts::Get()->HostTmp(host) + dir.substr(4)) & 022, 0u);
  }

  // The file is there now: refused without --force, overwritten with it.
  std::ofstream(source) << "second\n";
  Ran refused = Admin({"put-file", "--yes", "--all", "-s", source, "-t", target});
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(),
            "If you would like to rewrite the file on these hosts: rerun put-file command with --force flag");
  EXPECT_THAT(refused.out, HasSubstr("The file exists on the following hosts:\n  · h1\n  · h2\n  · h3\n"));
  // The source already says "second", so the old text proves that the refused run wrote nothing.
  EXPECT_EQ(ReadFile(SshHosts::Get()->HostTmp("h1") + target.substr(4)), "first\n");

  // A host named twice is copied to once.
  Ran forced = Admin({"put-file", "--yes", "--force", "--host", "h2,h2", "-s", source, "-t", target});
  ASSERT_FALSE(forced.err) << forced.err.Message() << forced.out;
  EXPECT_THAT(forced.out, HasSubstr("✓ Done! Successfully copied the file to 1 host(s)\n"));
  EXPECT_EQ(ReadFile(SshHosts::Get()->HostTmp("h2") + target.substr(4)), "second\n");
  // h1 was not named in the forced run and must keep the text of the first copy.
  EXPECT_EQ(ReadFile(SshHosts::Get()->HostTmp("h1") + target.substr(4)), "first\n");

  // A target below a file cannot be made on h1: that host fails, h2 copies.
  const std::string block = dir + "-block/file";
  // Puts a regular file at `block` on h1 only. The next target needs a directory of that name,
  // which h1 cannot make, while on h2 the name is still free.
  Ran placed = Admin({"put-file", "--yes", "--host", "h1", "-s", source, "-t", block});
  ASSERT_FALSE(placed.err) << placed.err.Message() << placed.out;
  // Here --host is repeated, where other runs use a comma list. Both ways of writing it select two
  // hosts.
  Ran partial = Admin({"put-file", "--yes", "--host", "h1", "--host", "h2", "-s", source, "-t", block + "/inner.txt"});
  ASSERT_TRUE(partial.err);
  // One failed host makes the whole command an error, though the copy on h2 is done and stays, as
  // the last check shows.
  EXPECT_EQ(partial.err.Message(), "Failed to copy the file to 1 out of 2 host(s)");
  EXPECT_THAT(partial.out, AllOf(HasSubstr("✘ Failed on host \"h1\" with error \""),
                                 HasSubstr("✓ Successfully copied to \"h2\"\n"),
                                 HasSubstr("✘ Failed to copy a file on all hosts:\n  · 1 hosts succeeded\n"
                                           "  · 1 hosts failed\n")));
  EXPECT_EQ(ReadFile(SshHosts::Get()->HostTmp("h2") + (block + "/inner.txt").substr(4)), "second\n");
}

// The hosts that put-file leaves out before it asks: the local host when
// the file would be copied onto itself, and hosts that cannot be reached
// (refused, or skipped with --force).
TEST(FilesAutostartWorld, PutFileLeavesOutTheSourceAndUnreachableHosts) {
  REQUIRE_SSH_HOSTS();
  // Under /tmp here and on the hosts alike: the same text names both.
  const std::string source = "/tmp/put-file-same-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(source) << "same\n";
  // Removes the local source when the test ends, also when a failed ASSERT returns early. The file
  // cannot live in a TempDir, because its path has to be valid text on the hosts too.
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{source};
  // Calls admin::Admin directly because the two extra hosts, the local one named "here" and the
  // unreachable one named "dead", have to be added to the environment.
  auto run = [](const std::vector<std::string>& args) {
    return admin::Admin(kHosts, args,
                        {.extra = {fleet::system::NewLocalHost("here", "", "", "", ""), admin::DeadHost()}});
  };

  // The only host named is the one left out, so the list is empty and the command fails before it
  // asks anything.
  Ran onto_itself = run({"put-file", "--yes", "--host", "here", "-s", source, "-t", source});
  ASSERT_TRUE(onto_itself.err);
  EXPECT_EQ(onto_itself.err.Message(), "No hosts selected to copy the file");
  EXPECT_THAT(onto_itself.out, Not(HasSubstr("Would you like")));

  // The same path text is a different file on h1, which has a /tmp of its own, so h1 stays in the
  // list while "here" drops out.
  Ran beside = run({"put-file", "--yes", "--host", "here,h1", "-s", source, "-t", source});
  ASSERT_FALSE(beside.err) << beside.err.Message() << beside.out;
  EXPECT_THAT(beside.out,
              AllOf(HasSubstr("to the following hosts:\n  · h1\nWould you like to continue?"),
                    Not(HasSubstr("\"here\"")), HasSubstr("✓ Done! Successfully copied the file to 1 host(s)\n")));
  EXPECT_EQ(ReadFile(SshHosts::Get()->HostTmp("h1") + source.substr(4)), "same\n");

  // A target of its own, not used by the copies above, so that its absence on h2 after the refused
  // run means something.
  const std::string target = "/tmp/put-file-reach-" + std::to_string(::getpid());
  Ran refused = run({"put-file", "--yes", "--host", "h2,dead", "-s", source, "-t", target});
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(), "to ignore unavailable hosts and continue, rerun the command with the --force flag");
  EXPECT_THAT(refused.out,
              AllOf(HasSubstr("✓ Successfully connected to host h2\n"), HasSubstr("✘ Failed to connect to host dead"),
                    HasSubstr("The following hosts are unavailable:\n  · dead\n"), Not(HasSubstr("Would you like"))));
  // h2 was reachable and connected, yet it must get nothing: reachability is settled for all hosts
  // before any file is copied.
  EXPECT_FALSE(ExistsOn("h2", target));

  Ran forced = run({"put-file", "--yes", "--force", "--host", "h2,dead", "-s", source, "-t", target});
  ASSERT_FALSE(forced.err) << forced.err.Message() << forced.out;
  EXPECT_THAT(forced.out, AllOf(HasSubstr("The following hosts are unavailable:\n  · dead\n"),
                                HasSubstr("to the following hosts:\n  · h2\nWould you like to continue?"),
                                HasSubstr("✓ Done! Successfully copied the file to 1 host(s)\n")));
  EXPECT_EQ(ReadFile(SshHosts::Get()->HostTmp("h2") + target.substr(4)), "same\n");
}

// The failing runs come first and the full enable after them, since the disable at the end needs
// units that are written and enabled. Log marks are taken anew before the runs whose calls are
// checked.
TEST(FilesAutostartWorld, NodesAutostartOnPackageAndTarHosts) {
  REQUIRE_SSH_HOSTS();
  // Without systemctl on h3 the command stops unless told to skip it.
  Ran refused = Admin({"enable-nodes-autostart", "--yes", "--all"});
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(),
            "to ignore those hosts without systemctl and continue, rerun the command with the --force flag");
  EXPECT_THAT(refused.out, HasSubstr("WARNING: Starting nodes on reboot cannot be enabled on the following "
                                     "hosts as systemctl cannot be found:\n  · h3\n"));

  // A host whose unit cannot be prepared stops the command; --force leaves
  // it out.
  FailNextEnv("h2");
  // h3 is not named, so the missing systemctl cannot stop the run before the injected failure
  // does.
  Ran unprepared = Admin({"enable-nodes-autostart", "--yes", "--host", "h1,h2"});
  ASSERT_TRUE(unprepared.err);
  EXPECT_EQ(unprepared.err.Message(), "To ignore these errors and continue, rerun command with the --force flag");
  EXPECT_THAT(unprepared.out, AllOf(HasSubstr("The following errors occurred while preparing the service file on "
                                              "the available hosts:\n  · h2: "),
                                    Not(HasSubstr("Traskel will perform"))));
  // The run above used up the injected failure, so the same failure is set again for the run with
  // --force.
  FailNextEnv("h2");
  size_t h2_before = SystemctlLines("h2");
  Ran skipped = Admin({"enable-nodes-autostart", "--yes", "--force", "--host", "h1,h2"});
  ASSERT_FALSE(skipped.err) << skipped.err.Message() << skipped.out;
  EXPECT_THAT(skipped.out, AllOf(HasSubstr("on the following hosts\n    - h1\n\nWould you like"),
                                 HasSubstr("✓ Successfully enabled nodes to start on reboot on host h1\n"),
                                 Not(HasSubstr("on host h2"))));
  // Compared with an empty list, because a host left out at preparation must see no systemctl call
  // at all, not just no enable.
  EXPECT_EQ(Systemctl("h2", h2_before), std::vector<std::string>{});
  EXPECT_THAT(skipped.out, HasSubstr("Done on 1 of 2 hosts:\n  · h1: nodes start on reboot\n  · h2: not enabled\n"));
  // Every host failing its preparation: nothing done, said per host, and a
  // failure.
  FailNextEnv("h1");
  FailNextEnv("h2");
  Ran none = Admin({"enable-nodes-autostart", "--yes", "--force", "--host", "h1,h2"});
  // --force drops failing hosts, but with none left the command still reports an error instead of
  // an empty success.
  ASSERT_TRUE(none.err) << none.out;
  EXPECT_EQ(none.err.Message(), "nodes were not enabled to start on reboot on any host");
  EXPECT_THAT(none.out, AllOf(HasSubstr("Done on 0 of 2 hosts:\n  · h1: not enabled\n  · h2: not enabled\n"),
                              Not(HasSubstr("Would you like"))));

  // An older copy in /etc, and a disable that fails on h1: the older copy
  // goes, the unit just written stays and is enabled.
  AsRoot("h1", "mkdir -p /etc/systemd/system && echo '[Unit]' > /etc/systemd/system/dravik.service");
  // The rule matches one disable of this unit and is then spent, so the disable-nodes-autostart
  // run at the end of the test is not hit by it.
  SystemctlRules("h1", {{{"id", "disable-fails"},
                         {"match", {{"command", "disable"}, {"unit", "dravik.service"}}},
                         {"times", 1},
                         {"exitStatus", 1},
                         {"stderr", "Failed to disable unit: injected\n"}}});
  // Taken after the earlier runs, one of which already enabled the unit on h1. Without new marks
  // the exact list checked below would hold those calls too.
  size_t h1_from = SystemctlLines("h1"), h2_from = SystemctlLines("h2");
  Ran enabled = Admin({"enable-nodes-autostart", "--yes", "--all", "--force"});
  ASSERT_FALSE(enabled.err) << enabled.err.Message() << enabled.out;
  EXPECT_THAT(enabled.out,
              AllOf(HasSubstr("Automatically selected yes"),
                    HasSubstr("Traskel will perform the following actions\n  · Write the service file and enable "
                              "the service on the following hosts\n    - h1\n    - h2\n\nWould you like to continue?"),
                    HasSubstr("✓ Successfully wrote service file to \"h1\"\n"),
                    HasSubstr("✓ Successfully enabled nodes to start on reboot on host h1\n"),
                    HasSubstr("✓ Successfully enabled nodes to start on reboot on host h2\n")));
  // The whole list is compared, so the order counts: the disable comes first and fails with 1, and
  // the enable still follows. The enable names the full path of the unit just written.
  EXPECT_EQ(Systemctl("h1", h1_from),
            (std::vector<std::string>{"disable dravik.service -> 1", "enable /lib/systemd/system/dravik.service -> 0"}));
  EXPECT_THAT(Systemctl("h2", h2_from), Contains("enable " + kTarDir + "/dravik.service -> 0"));
  // The failed disable must not keep the older copy alive.
  EXPECT_FALSE(ExistsOn("h1", "/etc/systemd/system/dravik.service"));
  EXPECT_TRUE(Enabled("h1", "dravik.service"));
  EXPECT_TRUE(Enabled("h2", "dravik.service"));

  const std::string h1_unit = SshHosts::Get()->HostFile("h1", "/lib/systemd/system/dravik.service");
  EXPECT_EQ(ModeOf(h1_unit), 0744u);
  // The unit names its user by number, so the expected line is built from the uid and not from the
  // account name.
  EXPECT_THAT(
      ReadFile(h1_unit),
      AllOf(HasSubstr("ExecStart=/usr/bin/dravikctl start-node --config /etc/dravik/dravikctl.hcl --yes --all\n"),
            HasSubstr("User=" + std::to_string(Uid(tests::support::kDravikUser)) + "\n")));
  const std::string h2_unit = SshHosts::Get()->HostFile("h2", kTarDir + "/dravik.service");
  EXPECT_EQ(ModeOf(h2_unit), 0744u);
  // The unit on the tar host must point at the config in its own directory, not at /etc/dravik as
  // on h1.
  EXPECT_THAT(ReadFile(h2_unit), HasSubstr("--config " + kTarDir + "/dravikctl.hcl --yes --all\n"));

  // Disabling skips h3 with a warning, keeps the units on disk.
  Ran disabled = Admin({"disable-nodes-autostart", "--yes", "--all"});
  // No --force was given: a host without systemctl stops enabling, but disabling only warns and
  // goes on with the others.
  ASSERT_FALSE(disabled.err) << disabled.err.Message() << disabled.out;
  EXPECT_THAT(disabled.out, AllOf(HasSubstr("WARNING: Skipping the following hosts since node-restart on startup "
                                            "is disabled:\n  · h3\n"),
                                  HasSubstr("Traskel will perform the following actions:\n  · Disable the service "
                                            "on the following hosts:\n    - h1\n    - h2\n"),
                                  HasSubstr("✓ Disabled node-restart on startup on host h1\n"),
                                  HasSubstr("✓ Disabled node-restart on startup on host h2\n")));
  EXPECT_FALSE(Enabled("h1", "dravik.service"));
  EXPECT_FALSE(Enabled("h2", "dravik.service"));
  EXPECT_TRUE(ExistsOn("h1", "/lib/systemd/system/dravik.service"));
}

// Enabling never stops at a failing host: every host is tried, and the
// failures come together in one error, one line per host.
TEST(FilesAutostartWorld, AFailedEnableIsToldPerHostAfterEveryHostWasTried) {
  REQUIRE_SSH_HOSTS();
  // This rule has no "times", unlike the one-shot disable rule above, and names no unit, so it has
  // to be taken away again after the run.
  const nlohmann::json fails = {
      {{"match", {{"command", "enable"}}}, {"exitStatus", 1}, {"stderr", "Failed to enable unit: injected\n"}}};
  SystemctlRules("h1", fails);
  SystemctlRules("h2", fails);
  size_t h1_from = SystemctlLines("h1"), h2_from = SystemctlLines("h2");
  Ran ran = Admin({"enable-nodes-autostart", "--yes", "--host", "h1,h2"});
  // Clears the rules before the first ASSERT, which could return early and leave enable failing
  // for the tests that follow.
  SystemctlRules("h1", nlohmann::json::array());
  SystemctlRules("h2", nlohmann::json::array());
  ASSERT_TRUE(ran.err) << ran.out;
  // The hosts in the order their units were written.
  const std::string& message = ran.err.Message();
  // Either host may have been written first, so both orders pass: one host follows "hosts: "
  // directly and the other starts a new line, as in "hosts: h2: ...\nh1: ...".
  EXPECT_THAT(message,
              AllOf(::testing::StartsWith("failed to enable nodes to start on reboot on the following hosts: "),
                    ::testing::AnyOf(HasSubstr("hosts: h1: "), HasSubstr("hosts: h2: ")),
                    ::testing::AnyOf(HasSubstr("\nh1: "), HasSubstr("\nh2: "))));
  EXPECT_NE(message.find("systemctl enable /lib/systemd/system/dravik.service"), std::string::npos) << message;
  EXPECT_NE(message.find("systemctl enable " + kTarDir + "/dravik.service"), std::string::npos) << message;
  // Both units were written, which places the failure in the enable step and not before it.
  EXPECT_THAT(ran.out, AllOf(HasSubstr("✓ Successfully wrote service file to \"h1\"\n"),
                             HasSubstr("✓ Successfully wrote service file to \"h2\"\n"),
                             Not(HasSubstr("Successfully enabled nodes"))));
  // A failing enable on both hosts proves that the first failure did not end the loop.
  EXPECT_THAT(Systemctl("h1", h1_from), Contains("enable /lib/systemd/system/dravik.service -> 1"));
  EXPECT_THAT(Systemctl("h2", h2_from), Contains("enable " + kTarDir + "/dravik.service -> 1"));
  EXPECT_FALSE(Enabled("h1", "dravik.service"));
  EXPECT_FALSE(Enabled("h2", "dravik.service"));
}

// A user without sudo: the unit goes to a private directory of the user,
// the manual steps name it, and nothing is enabled.
TEST(FilesAutostartWorld, CreateServiceOnlyWritesIntoAPrivateDirectory) {
  REQUIRE_SSH_HOSTS();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  // Two ways to the same result. The flag with --yes needs no input. The second run has neither,
  // and reads "n" for the sudo question and then "y" for the plan.
  const std::vector<Case> cases = {
      {"the flag", {"enable-nodes-autostart", "--yes", "--host", "h1", "--create-service-only"}, ""},
      {"no to the sudo question", {"enable-nodes-autostart", "--host", "h1"}, "n\ny\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = SystemctlLines("h1");
    Ran ran = Admin(c.args, tests::support::kLoginUser, c.input);
    ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
    if (!c.input.empty()) {
      EXPECT_THAT(ran.out, HasSubstr("WARNING: Continue with --create-service-only flag\n"));
    }
    EXPECT_THAT(ran.out, AllOf(HasSubstr("  · Write the service file to the following hosts\n    - h1\n"),
                               Not(HasSubstr("Successfully enabled"))));
    std::smatch m;
    // The group captures the directory the unit was put in. [^/ ]+ allows exactly one path level
    // below /tmp, so the unit has to lie directly inside that directory.
    const std::regex steps(
        "WARNING: To enable the dravik.service, complete the following steps using sudo privileges:\n"
        "On host h1 run:\n"
        "  · 'sudo mv (/tmp/[^/ ]+)/dravik.service /lib/systemd/system/dravik.service'\n"
        "  · 'sudo systemctl disable /lib/systemd/system/dravik.service'\n"
        "  · 'sudo systemctl enable /lib/systemd/system/dravik.service'\n");
    ASSERT_TRUE(std::regex_search(ran.out, m, steps)) << ran.out;
    // m[1] is a path as the host sees it, so "/tmp" is cut off and replaced by the local directory
    // behind it. The match refers into ran.out, which must stay unchanged while m is used.
    const std::string private_dir = SshHosts::Get()->HostTmp("h1") + m[1].str().substr(4);
    struct stat st {};
    ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
    // Mode 0700 and the login user's uid together make the directory private: nobody else may list
    // it or swap the unit before it is moved with sudo.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, Uid(tests::support::kLoginUser));
    // The unit must not also lie directly in /tmp under its fixed name.
    EXPECT_NE(::stat((SshHosts::Get()->HostTmp("h1") + "/dravik.service").c_str(), &st), 0);
    // The text "enable" also occurs in "is-enabled" but not in "disable", so this rules out more
    // than the enable call itself and says nothing about disabling.
    EXPECT_THAT(Systemctl("h1", from), Not(Contains(HasSubstr("enable"))));
  }
}

// A host whose login user cannot become root is named, and without --force
// the command ends there, with nothing written or enabled.
TEST(FilesAutostartWorld, AHostThatCannotBecomeRootIsNamedAndNeedsForce) {
  REQUIRE_SSH_HOSTS();
  size_t from = SystemctlLines("h1");
  // The input says "y" to the sudo question and then gives a wrong password, so becoming root
  // fails on a host that is otherwise reachable.
  Ran ran = Admin({"enable-nodes-autostart", "--host", "h1"}, tests::support::kLoginUser, "y\nnot-the-password\n");
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_EQ(ran.err.Message(),
            "to ignore those hosts that failed to have their privilege level set and continue, rerun the command "
            "with the --force flag");
  EXPECT_THAT(ran.out, AllOf(HasSubstr("Failed to set the privilege level for the following hosts: h1\n"),
                             Not(HasSubstr("Successfully wrote service file"))));
  EXPECT_THAT(Systemctl("h1", from), Not(Contains(HasSubstr("enable"))));
}

// A refused create-only plan leaves nothing in the host's temporary
// directory: the private directory is made only once the plan is confirmed.
TEST(FilesAutostartWorld, RefusedCreateServiceOnlyPlanLeavesNoDirectory) {
  REQUIRE_SSH_HOSTS();
  // Collects the names in h2's temporary directory. A set makes the comparison independent of the
  // order in which the directory is listed.
  auto entries = [] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(SshHosts::Get()->HostTmp("h2"))) {
      // The simulated dravikctl's own cache, per user, comes and stays.
      if (entry.path().filename().string().starts_with("dravik-sim-pycache")) continue;
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  // Files left by other tests are in both snapshots, so only something this run adds or removes
  // can make them differ.
  const std::set<std::string> before = entries();
  Ran refused =
      Admin({"enable-nodes-autostart", "--host", "h2", "--create-service-only"}, tests::support::kLoginUser, "n\n");
  // The input "n" answers the plan, since --create-service-only is given. The error must be the
  // one for a missing confirmation, not a failure met on the way.
  EXPECT_TRUE(refused.err.Is(base::io::ErrNoConfirm)) << refused.err.Message() << refused.out;
  EXPECT_THAT(refused.out, HasSubstr("  · Write the service file to the following hosts\n    - h2\n"));
  EXPECT_EQ(entries(), before);
}

// First the user question is refused, then the client is enabled, and then nodes are started and
// stopped through it. The layout change on h2 and the installed client are not undone, so a test
// added after this one would meet them.
TEST(FilesAutostartWorld, SystemdClientThenNodesGoThroughTheScript) {
  REQUIRE_SSH_HOSTS();
  // h2's tar install as root may run a script from it: the directory is
  // root's, the node state lies in a subdirectory of the dravikctl user, and
  // the config file, the login user's, names no user.
  const std::string config = kTarDir + "/dravikctl.hcl";
  const std::string state = kTarDir + "/state";
  // set -e turns a failing step into a failed script, which AsRoot reports. nodes.hcl is moved and
  // the config then pointed at its new place, so the two must change together. Deleting the `user`
  // line is what makes the command ask its question later.
  AsRoot("h2", "set -e; cd " + kTarDir + "; mkdir -p state; mv nodes.hcl state/; chown -R dravik: state; " +
                   "chmod 750 state; sed -i -e '/^ *user *=/d' -e 's#^ *nodeMetadataFile *=.*#nodeMetadataFile = \"" +
                   state + "/nodes.hcl\"#' dravikctl.hcl; chown " + tests::support::kSudoUser +
                   " dravikctl.hcl; chmod 644 dravikctl.hcl; chown root:root .; chmod 755 .");
  // Kept for comparison: enabling the client must leave the config on h1 as it was.
  const std::string h1_config = ReadFile(SshHosts::Get()->HostFile("h1", "/etc/dravik/dravikctl.hcl"));

  // Refusing the user question ends the command before the plan.
  Ran refused = Admin({"enable-systemd-client", "--host", "h1,h2"}, tests::support::kSudoUser, "n\n");
  ASSERT_TRUE(refused.err);
  EXPECT_THAT(refused.out, AllOf(HasSubstr("Would you like to set dravik as the dravikctl user on the host h2"),
                                 Not(HasSubstr("Traskel will perform"))));
  // Setup removed the `user` line, so finding the word again would mean the refused run had
  // written to the config.
  EXPECT_THAT(ReadFile(SshHosts::Get()->HostFile("h2", config)), Not(HasSubstr("user")));

  Ran enabled = Admin({"enable-systemd-client", "--yes", "--host", "h1,h2"});
  ASSERT_FALSE(enabled.err) << enabled.err.Message() << enabled.out;
  EXPECT_THAT(enabled.out,
              AllOf(HasSubstr("Would you like to set dravik as the dravikctl user on the host h2"),
                    HasSubstr("Traskel will perform the following actions\n  · Write the template unit file, copy "
                              "the 'plenk-systemd-client' script, and enable the service on the following hosts\n"
                              "    - h1\n    - h2\n"),
                    HasSubstr("✓ Successfully wrote service file to \"h1\"\n"),
                    HasSubstr("✓ Successfully wrote service file to \"h2\"\n")));
  // --yes also accepts the user question, and the answer is stored in h2's config.
  EXPECT_THAT(ReadFile(SshHosts::Get()->HostFile("h2", config)), HasSubstr("user = \"dravik\""));
  EXPECT_EQ(ReadFile(SshHosts::Get()->HostFile("h1", "/etc/dravik/dravikctl.hcl")), h1_config);
  // The installed copies are compared with the script in the source tree byte for byte, so it must
  // reach both hosts without any host-specific change.
  const std::string script = ReadFile(tests::support::SourceDir() + "/resources/systemd_client/systemd_client.sh");
  for (const auto& [host, dir] : {std::pair<std::string, std::string>{"h1", "/usr/bin"}, {"h2", kTarDir}}) {
    SCOPED_TRACE(host);
    const std::string installed = SshHosts::Get()->HostFile(host, dir + "/plenk-systemd-client");
    EXPECT_EQ(ReadFile(installed), script);
    EXPECT_EQ(ModeOf(installed), 0744u);
    EXPECT_TRUE(Enabled(host, "dravik@.service"));
  }
  EXPECT_EQ(ModeOf(SshHosts::Get()->HostFile("h1", "/lib/systemd/system/dravik@.service")), 0744u);
  // systemd replaces %i with the text after the "@", so starting dravik@ID runs the command with
  // --dravik-id ID.
  EXPECT_THAT(ReadFile(SshHosts::Get()->HostFile("h2", kTarDir + "/dravik@.service")),
              HasSubstr("--config " + config + " --yes --dravik-id %i\n"));

  // Nodes on both hosts now start and stop as instances of the template.
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"h1", "S1SYSTEMD000000000000000000000000000000A"}, {"h2", "S2SYSTEMD000000000000000000000000000000B"}};
  {
    // The block ends this environment before Admin builds its own. The nodes are made without
    // being started, so that the start-node below has something to do.
    World admin(tests::support::kSudoUser, kHosts);
    ops::set_role::MakeNode(admin, "h1", nodes[0].second, 3391, "", /*start=*/false);
    ops::set_role::MakeNode(admin, "h2", nodes[1].second, 3392, "", /*start=*/false);
  }
  for (const auto& [host, id] : nodes) {
    SCOPED_TRACE(host);
    // The two logs are marked separately, since systemctl calls and dravikctl calls are recorded
    // and counted apart.
    size_t from = SystemctlLines(host);
    const size_t calls_from = SshHosts::Get()->DravikctlCalls(host).size();
    Ran started = Admin({"start-node", "--yes", "--ctl-host", host, "--dravik-id", id.substr(0, 12),
                         "--disable-auto-restart"});
    ASSERT_FALSE(started.err) << started.err.Message() << started.out;
    // Only the first 12 characters of the id were given, such as S1SYSTEMD000, yet the unit must
    // carry the full id.
    EXPECT_THAT(Systemctl(host, from), Contains("start dravik@" + id + " -> 0"));
    // The script's argument text reaches dravikctl through the template.
    EXPECT_THAT(SshHosts::Get()->DravikctlCalls(host, calls_from),
                Contains("start-node --dravik-id " + id + " --disable-auto-restart"));
    // Moves the mark past the start, so the list checked next holds only what stop-node caused.
    from = SystemctlLines(host);
    Ran stopped = Admin({"stop-node", "--yes", "--ctl-host", host, "--dravik-id", id});
    ASSERT_FALSE(stopped.err) << stopped.err.Message() << stopped.out;
    EXPECT_THAT(Systemctl(host, from), Contains("stop dravik@" + id + " -> 0"));
  }
  // Takes the nodes of both hosts away again, with --stop in case one is still running after a
  // failed step.
  Ran deleted = Admin({"delete-node", "--yes", "--all", "--stop"});
  EXPECT_FALSE(deleted.err) << deleted.err.Message() << deleted.out;
}

}  // namespace
}  // namespace traskel::programs::admin::world::files_autostart

int main(int argc, char** argv) {
  // Each entry is a host name with an optional setting after the colon. h1 has none and gets the
  // package layout, h2 a tar install and h3 no systemctl. Keep the names in step with kHosts.
  return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2:dravikctl=tar", "h3:systemctl=no"});
}
