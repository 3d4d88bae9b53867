// plenk-systemd-client itself, run as root against the test world's systemctl
// double, each run in a mount namespace of its own whose /etc is an overlay
// over the machine's: the script writes /etc/dravik there, and the test reads
// what it left in the overlay's upper directory. The machine's own /etc is
// never touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/proc/exec.h"
#include "base/resources_packer/resources_packer.h"
#include "fleet/system/service.h"
#include "fleet/systemd_client/systemd_client.h"
#include "tests/support/temp_dir.h"

namespace traskel::fleet::systemd_client {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

base::core::ContextPtr Bg() { return base::core::Context::Background(); }

constexpr uint32_t kNobody = 65534;

// Mounts the overlay over /etc ($1 upper, $2 work dir), then runs the rest.
constexpr const char* kEnterNamespace =
    R"(mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc || exit 97
shift 2
exec "$@")";

void WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int code = 0;
  std::string out;
};

class ScriptTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
    fs::permissions(dir_.path(), fs::perms(0755));
    for (const char* sub : {"bin", "state", "units", "upper"}) fs::create_directory(dir_ / sub);
    fs::permissions(dir_ / "state", fs::perms(0777));
    std::string doubles = tests::support::SourceDir() + "/tests/world/systemctl";
    for (const char* tool : {"systemctl", "journalctl"}) {
      WriteFile(dir_ / "bin/" + tool,
                "#!/usr/bin/python3\nimport sys\nsys.dont_write_bytecode = True\n"
                "sys.path.insert(0, '" + doubles + "')\nimport systemctl_double\n"
                "sys.exit(systemctl_double.main_" + tool + "(sys.argv, '" + dir_ / "state" +
                    "'))\n",
                fs::perms(0755));
    }
    // The units' dravikctl: notes each call with the ARGS the unit gave it.
    WriteFile(dir_ / "bin/dravikctl",
              "#!/bin/sh\necho \"$* ARGS=$ARGS\" >> " + dir_ / "nodes.log" + "\n",
              fs::perms(0755));
    auto units = system::GetDravikServiceFileContent(
        {dir_ / "bin/dravikctl", "/etc/dravik/dravikctl.hcl", ""});
    ASSERT_TRUE(units.ok()) << units.error().Message();
    WriteFile(dir_ / "units/dravik@.service", units->template_unit, fs::perms(0644));
    Settings({});
    auto script = base::resources_packer::Resources().Find("systemd_client/systemd_client.sh");
    ASSERT_TRUE(script.ok());
    WriteFile(script_, std::string(*script), fs::perms(0755));

    Outcome probe = Exec({"/bin/true"});
    if (probe.code == 97) GTEST_SKIP() << "no overlay mounts here: " << probe.out;
    ASSERT_EQ(probe.code, 0) << probe.out;
  }

  // The double's settings (chosen answers); the unit directory is always ours.
  void Settings(nlohmann::json settings) {
    settings["unitDirs"] = {dir_ / "units"};
    WriteFile(dir_ / "state/settings.json", settings.dump(), fs::perms(0666));
  }

  // A command on this machine, in a fresh namespace, as `uid`.
  base::proc::CmdPtr Command(const base::core::ContextPtr& ctx, const std::vector<std::string>& argv, uint32_t uid) {
    std::string work = dir_ / ("work" + std::to_string(++runs_));
    fs::create_directory(work);
    std::vector<std::string> args = {"-m", "/bin/sh", "-c", kEnterNamespace, "ns",
                                     dir_ / "upper", work};
    if (uid != 0) {
      args.insert(args.end(), {"setpriv", "--reuid=" + std::to_string(uid),
                               "--regid=" + std::to_string(uid), "--clear-groups"});
    }
    args.insert(args.end(), argv.begin(), argv.end());
    auto cmd = std::make_unique<base::proc::ExecCmd>(ctx, "unshare", args);
    cmd->SetEnv("PATH", dir_ / "bin" + ":/usr/sbin:/usr/bin:/sbin:/bin");
    return cmd;
  }

  Outcome Exec(const std::vector<std::string>& argv, uint32_t uid = 0) {
    base::proc::CmdPtr cmd = Command(Bg(), argv, uid);
    auto out = std::make_shared<base::core::StringWriter>();
    cmd->SetStdout(out);
    cmd->SetStderr(out);
    return {cmd->Run().code, out->str()};
  }

  // The script under the shell of the test's parameter.
  Outcome Script(const std::vector<std::string>& args, uint32_t uid = 0) {
    std::vector<std::string> argv = {GetParam(), script_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(argv, uid);
  }

  // A runner for the client: the script (by its own "#!") and systemctl
  // inside a namespace.
  base::proc::Commander Commander(uint32_t uid = 0) {
    return [this, uid](const base::core::ContextPtr& ctx, const std::string& program,
                       const std::vector<std::string>& args) {
      std::vector<std::string> argv = {program};
      argv.insert(argv.end(), args.begin(), args.end());
      return Command(ctx, argv, uid);
    };
  }

  // Every systemctl and journalctl call so far, as command lines.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "state/calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      std::string joined;
      nlohmann::json call = nlohmann::json::parse(line);
      for (const auto& word : call["argv"]) {
        joined += (joined.empty() ? "" : " ") + word.get<std::string>();
      }
      lines.push_back(joined);
    }
    return lines;
  }

  std::string NodesLog() const { return ReadFile(dir_ / "nodes.log"); }

  // What the script left in /etc/dravik; absent when it never made it.
  std::vector<std::string> EtcDravik() const {
    std::vector<std::string> names;
    if (!fs::exists(dir_ / "upper/dravik")) return {"(absent)"};
    for (const auto& entry : fs::directory_iterator(dir_ / "upper/dravik")) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  tests::support::TempDir dir_;
  std::string script_ = dir_ / "plenk-systemd-client";
  int runs_ = 0;
};

const std::string kNodeLine = "--config /etc/dravik/dravikctl.hcl --yes --dravik-id ABC";

TEST_P(ScriptTest, StartsAndStopsThroughSystemd) {
  Outcome start = Script({"start", "ABC", "\"--disable-auto-restart\""});
  EXPECT_EQ(start.code, 0) << start.out;
  // The argument text reaches start-node through the unit's environment.
  EXPECT_EQ(NodesLog(),
            "start-node " + kNodeLine + " --disable-auto-restart ARGS=--disable-auto-restart\n");
  EXPECT_THAT(Calls(), ElementsAre("systemctl is-active dravik@ABC -q",
                                   "systemctl start dravik@ABC"));
  EXPECT_THAT(EtcDravik(), IsEmpty());  // the argument file lives for one run only

  // An active instance is not started again; an inactive one is not stopped.
  Outcome again = Script({"start", "ABC", "\"\""});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(Calls().size(), 3u);

  // A stop that does not come through the script (shutdown, by hand) finds
  // no argument file and still runs the unit's stop.
  Outcome by_hand = Exec({"systemctl", "stop", "dravik@ABC"});
  EXPECT_EQ(by_hand.code, 0) << by_hand.out;
  EXPECT_EQ(NodesLog(), "start-node " + kNodeLine + " --disable-auto-restart ARGS=--disable-auto-restart\n" +
                            "stop-node " + kNodeLine + " ARGS=\n");
  for (const char* command : {"stop", "restart"}) {
    Outcome refused = Script({command, "ABC", "\"\""});
    EXPECT_EQ(refused.code, 1) << command;
    EXPECT_EQ(refused.out, "");
  }
}

TEST_P(ScriptTest, RefusesBadRequestsBeforeTouchingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string bad_id = "invalid node ID: only ASCII letters and digits are allowed\n";
  const std::string bad_args = "invalid arguments: control characters are not allowed\n";
  const Case cases[] = {
      {{"kill", "ABC", "\"\""},
       "invalid command: kill. Allowed commands: 'start', 'stop' and 'restart'\n"},
      {{"", "ABC", "\"\""}, "invalid command: . Allowed commands: 'start', 'stop' and 'restart'\n"},
      {{"start", "../../tmp/x", "\"\""}, bad_id},
      {{"start", "a/b", "\"\""}, bad_id},
      {{"start", "..", "\"\""}, bad_id},
      {{"start", "", "\"\""}, bad_id},
      {{"start", "A B", "\"\""}, bad_id},
      {{"start", "AB-C", "\"\""}, bad_id},
      {{"start", "AB_C", "\"\""}, bad_id},
      {{"start", "ABC*", "\"\""}, bad_id},
      {{"start", "ABC\n", "\"\""}, bad_id},
      {{"start", "\xc3\x89T\xc3\x89", "\"\""}, bad_id},
      {{"start", "$(id)", "\"\""}, bad_id},
      {{"start", "ABC", "\"--x\"\nEVIL=1"}, bad_args},
      {{"start", "ABC", "\"--x\"\rEVIL=1"}, bad_args},
      {{"start", "ABC", "\t"}, bad_args},
      {{"start", "ABC", "\x01"}, bad_args},
      {{"stop", "ABC", "a\x7f"}, bad_args},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome run = Script(c.args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(EtcDravik(), ElementsAre("(absent)"));
}

TEST_P(ScriptTest, APlantedLinkIsReplacedNotFollowed) {
  fs::create_directory(dir_ / "upper/dravik");
  WriteFile(dir_ / "victim", "keep\n", fs::perms(0644));
  fs::create_symlink(dir_ / "victim", dir_ / "upper/dravik/dravik_node_service_ABC.args");

  Outcome start = Script({"start", "ABC", "\"--x\""});
  EXPECT_EQ(start.code, 0) << start.out;
  EXPECT_EQ(ReadFile(dir_ / "victim"), "keep\n");
  EXPECT_EQ(NodesLog(), "start-node " + kNodeLine + " --x ARGS=--x\n");
  EXPECT_THAT(EtcDravik(), IsEmpty());
}

// `mv -f` would follow a link to a directory and leave the file inside it.
TEST_P(ScriptTest, APlantedLinkToADirectoryIsReplacedNotEntered) {
  fs::create_directory(dir_ / "upper/dravik");
  fs::create_directory(dir_ / "victimdir");
  fs::create_directory_symlink(dir_ / "victimdir", dir_ / "upper/dravik/dravik_node_service_ABC.args");

  Outcome start = Script({"start", "ABC", "\"--x\""});
  EXPECT_EQ(start.code, 0) << start.out;
  EXPECT_TRUE(fs::is_empty(dir_ / "victimdir"));
  EXPECT_EQ(NodesLog(), "start-node " + kNodeLine + " --x ARGS=--x\n");
  EXPECT_THAT(EtcDravik(), IsEmpty());
}

TEST_P(ScriptTest, FailedStartShowsTheJournal) {
  Settings({{"rules", {{{"match", {{"command", "start"}}}, {"exitStatus", 3}}}},
            {"journal", {{"dravik@ABC.service", {"line 1", "line 2"}}}}});
  Outcome start = Script({"start", "ABC", "\"\""});
  EXPECT_EQ(start.code, 3);
  EXPECT_EQ(start.out,
            "failed to start node ABC\nLatest errors from system logs:\nline 1\nline 2\n");
  EXPECT_THAT(Calls(), ElementsAre("systemctl is-active dravik@ABC -q",
                                   "systemctl start dravik@ABC",
                                   "journalctl --unit dravik@ABC -n 20"));
  EXPECT_THAT(EtcDravik(), IsEmpty());
}

TEST_P(ScriptTest, OnlyRootMayRunIt) {
  Outcome run = Script({"start", "ABC", "\"\""}, kNobody);
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(run.out, "insufficient permissions to run the script\n");
  EXPECT_THAT(Calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Shells, ScriptTest, ::testing::Values("/bin/dash", "/bin/bash"),
                         [](const auto& info) {
                           return std::string(fs::path(info.param).filename());
                         });

// The client over the script by its own "#!" line.
class ClientOverScriptTest : public ScriptTest {};

TEST_P(ClientOverScriptTest, StartAndStop) {
  Client client(script_, Commander());
  CommandArgs args{"ABC", {"--disable-auto-restart"}};
  ASSERT_FALSE(IsServiceRunning(Bg(), client.Comm, "ABC"));
  base::core::Error start = client.StartNode(Bg(), false, false, args);
  ASSERT_TRUE(start.ok()) << start.Message();
  EXPECT_TRUE(IsServiceRunning(Bg(), client.Comm, "ABC"));

  // A second start of the now active instance: the script refuses silently.
  base::core::Error refused = client.StartNode(Bg(), false, false, args);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.Message(), StartsWith("error running plenk-systemd-client: \n: "));

  base::core::Error stop = client.StopNode(Bg(), true, true, {"ABC", {}});
  ASSERT_TRUE(stop.ok()) << stop.Message();
  // A node that runs outside systemd: brought under it, then stopped.
  base::core::Error outside = client.StopNode(Bg(), true, false, {"ABC", {}});
  ASSERT_TRUE(outside.ok()) << outside.Message();
  EXPECT_EQ(NodesLog(), "start-node " + kNodeLine + " --disable-auto-restart ARGS=--disable-auto-restart\n" +
                            "stop-node " + kNodeLine + " ARGS=\n" +
                            "start-node " + kNodeLine + " ARGS=\n" +
                            "stop-node " + kNodeLine + " ARGS=\n");
}

TEST_P(ClientOverScriptTest, NonRootIsPermissionDenied) {
  Client client(script_, Commander(kNobody));
  base::core::Error err = client.StartNode(Bg(), false, false, {"ABC", {}});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.As<SystemCtlPermissionsDenied>(), nullptr) << err.Message();
  EXPECT_THAT(Calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(OwnShebang, ClientOverScriptTest, ::testing::Values("/bin/sh"));

}  // namespace
}  // namespace traskel::fleet::systemd_client
