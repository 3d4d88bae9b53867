// The client against a scripted host: argument vectors, the start/stop
// decisions, failure texts, and the trust check of a found script (scripted
// and against the real `stat` of this machine).
#include "fleet/systemd_client/systemd_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"
#include "tests/support/temp_dir.h"

namespace traskel::fleet::systemd_client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

base::core::ContextPtr BgCtx() { return base::core::Context::Background(); }

// The builders only assemble a vector, so no host takes part. The arguments always come back as
// one third element with its own double quotes: two arguments give "--a --b" inside one pair, and
// none still gives the pair, so the script is handed three words in every case.
TEST(SystemdClientTest, ArgumentVectors) {
  struct Case {
    std::vector<std::string> got;
    std::vector<std::string> want;
  } cases[] = {
      {StartNodeService({"ABC", {"--disable-auto-restart"}}),
       {"start", "ABC", "\"--disable-auto-restart\""}},
      {StopNodeService({"ABC", {}}), {"stop", "ABC", "\"\""}},
      {RestartNodeService({"ABC", {"--a", "--b"}}), {"restart", "ABC", "\"--a --b\""}},
      // Quotes, backslashes and control characters are escaped, so the text
      // is always one line.
      {StartNodeService({"ABC", {"say \"hi\"", "C:\\x", "a\nb\t\x01"}}),
       {"start", "ABC", R"("say \"hi\" C:\\x a\nb\t\x01")"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A host whose script answers each command with a chosen exit code.
struct ScriptHost {
  std::map<std::string, int> codes;  // by command word; missing: 0
  // Both texts are printed only with a nonzero code; a command that exits 0 answers with two empty
  // streams.
  std::string out;
  std::string err;
  // The lambda holds `this`, so a ScriptHost must stay where it was built; a copy's or moved
  // object's fake would go on reading the first object. Codes and texts are looked up at each
  // call, which lets a test change them between two commands.
  base::proc::FakeCommander fake{[this](const base::proc::FakeCall& call) -> base::proc::FakeReply {
    // The existence probe of NewSystemdClient arrives as program "test" and succeeds, so its "-f"
    // is never looked up as a command word.
    if (call.program == "test") return {};
    // The map's operator[] adds a 0 for an unlisted word: with {{"stop", 3}}, a start exits 0 and
    // a stop exits 3.
    int code = call.args.empty() ? 0 : codes[call.args[0]];
    return {code == 0 ? "" : out, code == 0 ? "" : err, code};
  }};
  // Declared after `fake` because members are initialized in declaration order and this one takes
  // its runner from it.
  Client client{"/usr/bin/plenk-systemd-client", fake.Get()};

  // The first argument of each recorded call, in the order made. at(0) throws for a call without
  // arguments, and a probe by "test" would show up here as "-f".
  std::vector<std::string> Commands() const {
    std::vector<std::string> words;
    for (const auto& call : fake.Calls()) words.push_back(call.args.at(0));
    return words;
  }
};

// Each case fixes what the caller believes about the node and its unit, and expects an exact
// series of script commands. A running node with an inactive unit gives "start", "stop"; when that
// start exits 1, the list ends at "start" and the error is returned.
TEST(SystemdClientTest, StartAndStopDecisions) {
  struct Case {
    const char* name;
    bool stop;
    bool node_running;
    bool service_running;
    std::map<std::string, int> codes;
    std::vector<std::string> want;
    bool fails;
  } cases[] = {
      {"start a running node", false, true, false, {}, {}, false},
      {"start a running node with an active unit", false, true, true, {}, {}, false},
      {"start a stopped node", false, false, false, {}, {"start"}, false},
      {"start a stopped node whose unit is active", false, false, true, {}, {"restart"}, false},
      {"stop a stopped node", true, false, true, {}, {}, false},
      {"stop a running node", true, true, true, {}, {"stop"}, false},
      {"stop a running node whose unit is inactive", true, true, false, {}, {"start", "stop"},
       false},
      {"failed start: no stop", true, true, false, {{"start", 1}}, {"start"}, true},
      {"failed stop", true, true, true, {{"stop", 3}}, {"stop"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host per case, so the recorded calls start out empty.
    ScriptHost host;
    host.codes = c.codes;
    CommandArgs args{"ABC", {}};
    base::core::Error err = c.stop ? host.client.StopNode(BgCtx(), c.node_running, c.service_running, args)
                                   : host.client.StartNode(BgCtx(), c.node_running, c.service_running, args);
    EXPECT_EQ(err.ok(), !c.fails) << err.Message();
    // The whole ordered list is compared, so an extra command or a swapped order fails the case
    // even when the returned error is as expected.
    EXPECT_EQ(host.Commands(), c.want);
  }
}

// Exit 4 becomes its own error type with a fixed message, and what the script printed is left out
// of it. Exit 1 takes the general path, where both output streams go into the message.
TEST(SystemdClientTest, ExecFailures) {
  ScriptHost host;
  host.codes = {{"start", 4}, {"stop", 1}};
  host.out = "  insufficient permissions to run the script\n";
  auto denied = host.client.Exec(BgCtx(), StartNodeService({"ABC", {}}));
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().As<SystemCtlPermissionsDenied>(), nullptr);
  EXPECT_EQ(denied.error().Message(),
            "the user does not have sufficient permissions to use systemctl");

  host.out = "failed to stop node ABC\n";
  // Line ends on both sides here, and one at the end of `out`, show that each text is trimmed by
  // itself before a single line end joins them.
  host.err = "\njournal line\n";
  auto failed = host.client.Exec(BgCtx(), StopNodeService({"ABC", {}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().As<SystemCtlPermissionsDenied>(), nullptr);
  // The trimmed output, a line end, the trimmed error output, then the cause.
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith("error running plenk-systemd-client: failed to stop node "
                                    "ABC\njournal line: error running command: `"));
  // Start and end are matched separately, which leaves the command line between the backquotes
  // unchecked.
  EXPECT_THAT(failed.error().Message(), ::testing::EndsWith("`: exit status 1"));
}

// The script is looked for in the directory of the given path. One `test` command asks both
// questions, regular file and executable, and any failure of it turns into the lookup error that
// quotes the path.
TEST(SystemdClientTest, NewClientLooksBesideThePath) {
  ScriptHost host;
  auto client = NewSystemdClient(BgCtx(), "/opt/q/plenk-systemd-client", host.fake.Get());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->Path, "/opt/q/plenk-systemd-client");
  EXPECT_THAT(host.fake.CommandLines(),
              ElementsAre("test -f /opt/q/plenk-systemd-client -a -x /opt/q/plenk-systemd-client"));

  base::proc::FakeCommander missing([](const base::proc::FakeCall&) -> base::proc::FakeReply { return {"", "", 1}; });
  auto none = NewSystemdClient(BgCtx(), "/usr/bin/plenk-systemd-client", missing.Get());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "unable to lookup path to the file \"/usr/bin/plenk-systemd-client\"");
}

TEST(SystemdClientTest, IsServiceRunning) {
  // systemctl is-active exits 3 for an inactive unit; the answer comes from the exit status alone,
  // since the fake prints nothing in either round.
  for (int code : {0, 3}) {
    base::proc::FakeCommander fake([code](const base::proc::FakeCall&) -> base::proc::FakeReply {
      return {"", "", code};
    });
    EXPECT_EQ(IsServiceRunning(BgCtx(), fake.Get(), "ABC"), code == 0);
    EXPECT_THAT(fake.CommandLines(), ElementsAre("systemctl is-active dravik@ABC.service -q"));
  }
}

// The trust check over scripted `stat` answers for
// /opt/q/plenk-systemd-client, /opt/q, /opt and /.
TEST(FindTrustedClientTest, OwnersAndModes) {
  // Fields as `stat -c "%u %a %F"` prints them: owner ID, octal mode, file type. The type can hold
  // blanks ("regular empty file"), so it is the rest of the line and not a third word.
  const std::string ok_file = "0 744 regular file";
  const std::string ok_dir = "0 755 directory";
  // Each bad case but the last spoils one entry, and the reason names that path. A write bit is a
  // 2 in the group or others digit: 774 has it for the group, 746 for others, 744 for neither.
  // Mode 1777 passes on /opt but not on /opt/q, because the sticky bit keeps others from replacing
  // entries yet still lets them add new ones beside the script.
  struct Case {
    const char* name;
    std::vector<std::string> stat;  // file, /opt/q, /opt, /
    std::string why;                // empty: trusted
  } cases[] = {
      {"all root, nobody else writes", {ok_file, ok_dir, ok_dir, ok_dir}, ""},
      {"empty script file", {"0 700 regular empty file", ok_dir, ok_dir, ok_dir}, ""},
      {"sticky world-writable ancestor", {ok_file, ok_dir, "0 1777 directory", ok_dir}, ""},
      {"script owned by a user", {"1001 744 regular file", ok_dir, ok_dir, ok_dir},
       "/opt/q/plenk-systemd-client is owned by user ID 1001, not root"},
      {"script writable by the group", {"0 774 regular file", ok_dir, ok_dir, ok_dir},
       "/opt/q/plenk-systemd-client is writable by group or others (mode 774)"},
      {"script writable by others", {"0 746 regular file", ok_dir, ok_dir, ok_dir},
       "/opt/q/plenk-systemd-client is writable by group or others (mode 746)"},
      {"script is a link", {"0 777 symbolic link", ok_dir, ok_dir, ok_dir},
       "/opt/q/plenk-systemd-client is a symbolic link"},
      {"install directory owned by a user", {ok_file, "1001 755 directory", ok_dir, ok_dir},
       "/opt/q is owned by user ID 1001, not root"},
      {"install directory writable by others", {ok_file, "0 757 directory", ok_dir, ok_dir},
       "/opt/q is writable by group or others (mode 757)"},
      {"install directory sticky but world-writable", {ok_file, "0 1777 directory", ok_dir, ok_dir},
       "/opt/q is writable by group or others (mode 1777)"},
      {"ancestor writable by the group", {ok_file, ok_dir, "0 775 directory", ok_dir},
       "/opt is writable by group or others (mode 775)"},
      {"ancestor owned by a user", {ok_file, ok_dir, "1000 755 directory", ok_dir},
       "/opt is owned by user ID 1000, not root"},
      {"ancestor is a link", {ok_file, ok_dir, "0 777 symbolic link", ok_dir},
       "/opt is a symbolic link"},
      {"short stat output", {ok_file, ok_dir}, "its owner and mode cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    for (const auto& line : c.stat) out += line + "\r\n";  // a remote terminal's line ends
    base::proc::FakeCommander fake([&](const base::proc::FakeCall& call) -> base::proc::FakeReply {
      // One command covers the script and every directory up to the root, so the answers are
      // matched to paths by their order. The "--" ends the options before the paths.
      if (call.program == "stat") {
        EXPECT_THAT(call.args, ElementsAre("-c", "%u %a %F", "--", "/opt/q/plenk-systemd-client",
                                           "/opt/q", "/opt", "/"));
        return {out};
      }
      return {};
    });
    auto client = FindTrustedClient(BgCtx(), fake.Get(), "/opt/q");
    if (c.why.empty()) {
      ASSERT_TRUE(client.ok()) << client.error().Message();
      EXPECT_EQ(client->Path, "/opt/q/plenk-systemd-client");
      continue;
    }
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT checks
    // let the loop go on.
    ASSERT_FALSE(client.ok());
    ASSERT_NE(client.error().As<UntrustedClientError>(), nullptr) << client.error().Message();
    // Only the beginning is compared, which leaves room for detail after the reason.
    EXPECT_THAT(client.error().Message(),
                ::testing::StartsWith("not running /opt/q/plenk-systemd-client as root: " + c.why));
  }
}

TEST(FindTrustedClientTest, WithoutTarInstallDirectoryAndWithoutScript) {
  base::proc::FakeCommander fake([](const base::proc::FakeCall& call) -> base::proc::FakeReply {
    // Four answers for the script, /usr/bin, /usr and /. They end in a plain line feed, where the
    // table above uses carriage return and line feed, so both endings have to be accepted.
    if (call.program == "stat") return {"0 755 regular file\n0 755 directory\n0 755 directory\n0 755 directory\n"};
    return {};
  });
  auto client = FindTrustedClient(BgCtx(), fake.Get(), "");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ(client->Path, "/usr/bin/plenk-systemd-client");

  base::proc::FakeCommander missing([](const base::proc::FakeCall&) -> base::proc::FakeReply { return {"", "", 1}; });
  auto none = FindTrustedClient(BgCtx(), missing.Get(), "/opt/q");
  ASSERT_FALSE(none.ok());
  // No UntrustedClientError here: an absent script gives the lookup error, so a caller can tell
  // "not there" from "there but refused".
  EXPECT_EQ(none.error().As<UntrustedClientError>(), nullptr);
  EXPECT_EQ(missing.CommandLines().size(), 1u);  // no stat without a script

  // The fake would approve every command, so this refusal comes from the path itself; a relative
  // path does not name the chain of directories up to the root that has to be checked.
  auto relative = FindTrustedClient(BgCtx(), fake.Get(), "opt/q");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().Message(),
            "not running opt/q/plenk-systemd-client as root: its path is not absolute");
}

// The same check against this machine's own `stat`.
TEST(FindTrustedClientTest, RealFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  // The directories above this one are checked too, so the test also depends on where the machine
  // keeps its temporary files: a sticky world-writable parent passes, one without the sticky bit
  // does not.
  tests::support::TempDir tmp;
  std::string dir = tmp / "tar";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string script = dir + "/plenk-systemd-client";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // script is made executable and probed.
  std::ofstream(script) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // This directory is an ancestor of the script, so its mode counts and is set here explicitly.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  base::proc::Commander local = base::proc::NewCommander({base::proc::Execer});

  // The accepted state has to be tested first, since the steps below change these same files.
  auto trusted = FindTrustedClient(BgCtx(), local, dir);
  EXPECT_TRUE(trusted.ok()) << trusted.error().Message();

  // The steps build on each other and must keep their order: each one first undoes the change
  // before it, so that only one thing is wrong at a time. Without that, the script's leftover
  // fault could be reported in place of the directory's.
  struct Step {
    const char* name;
    // Two calls joined by | both run, and the result is nonzero if either fails (0 | -1 is -1).
    // Their order is not fixed, so neither may depend on the other.
    std::function<int()> change;
    std::string why;
  } steps[] = {
      {"group-writable script", [&] { return chmod(script.c_str(), 0775); },
       script + " is writable by group or others (mode 775)"},
      {"script of another user",
       [&] { return chmod(script.c_str(), 0755) | chown(script.c_str(), 65534, 65534); },
       script + " is owned by user ID 65534, not root"},
      {"directory of another user",
       [&] { return chown(script.c_str(), 0, 0) | chown(dir.c_str(), 65534, 65534); },
       dir + " is owned by user ID 65534, not root"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(step.change(), 0);
    auto client = FindTrustedClient(BgCtx(), local, dir);
    ASSERT_FALSE(client.ok());
    // Here the full message is compared, so nothing may follow the reason for these three
    // refusals.
    EXPECT_EQ(client.error().Message(),
              "not running " + script + " as root: " + step.why);
  }
}

}  // namespace
}  // namespace traskel::fleet::systemd_client
