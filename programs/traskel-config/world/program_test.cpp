// plenk-traskel-config as users run it: the built program against the
// simulated hosts of the test world, one state file per test.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/stream.h"
#include "base/fs/fs.h"
#include "base/proc/cmd.h"
#include "base/proc/exec.h"
#include "base/text/shellquote.h"
#include "model/config/state.h"
#include "tests/support/processes.h"
#include "tests/support/program_on_terminal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_testing.h"

namespace traskel::programs::traskel_config::world {
namespace {

using namespace tests::support::world_testing;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ProgramPath() { return tests::support::BinaryDir() + "/programs/plenk-traskel-config"; }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// One user's per-user directories: a state file of its own for each test.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session directory goes into the runtime directory, whose path
    // must stay short for the SSH control sockets.
    char pattern[] = "/tmp/tcrtXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(runtime_); }

  Ran Run(const std::vector<std::string>& args, const std::string& input = "") {
    return Exec(ProgramPath(), args, input, "");
  }

  // Runs `script` with /bin/sh, where plenk-traskel-config is this program
  // answering yes to every question (and leaving the hosts' systems alone).
  Ran Shell(const std::string& script) {
    std::string bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream wrapper(bin + "/plenk-traskel-config");
      wrapper << "#!/bin/sh\nexec " << ProgramPath() << " --yes \"$@\" --skip-auto-config\n";
    }
    std::filesystem::permissions(bin + "/plenk-traskel-config", std::filesystem::perms(0755));
    const char* path = std::getenv("PATH");
    return Exec("/bin/sh", {"-c", script}, "", bin + ":" + (path ? path : "/usr/bin:/bin"));
  }

  // Runs a program with this user's directories, bounded in time.
  Ran Exec(const std::string& program, const std::vector<std::string>& args,
           const std::string& input, const std::string& path) {
    auto exec = base::proc::NewCommander({base::proc::Execer});
    auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(120));
    auto cmd = exec(ctx, program, args);
    cmd->SetEnv("XDG_CONFIG_HOME", dir_ / "config");
    cmd->SetEnv("XDG_DATA_HOME", data_);
    cmd->SetEnv("XDG_CACHE_HOME", dir_ / "cache");
    cmd->SetEnv("XDG_RUNTIME_DIR", runtime_);
    if (!path.empty()) cmd->SetEnv("PATH", path);
    auto out = std::make_shared<base::core::StringWriter>();
    auto err = std::make_shared<base::core::StringWriter>();
    cmd->SetStdin(std::make_shared<base::core::StringReader>(input));
    cmd->SetStdout(out);
    cmd->SetStderr(err);
    base::proc::RunResult r = cmd->Run();
    cancel();
    return Ran{r.code, out->str(), err->str()};
  }

  // The variables that Exec gives a program: this user's directories.
  std::vector<std::string> UserEnv() {
    return {"XDG_CONFIG_HOME=" + (dir_ / "config"), "XDG_DATA_HOME=" + data_,
            "XDG_CACHE_HOME=" + (dir_ / "cache"), "XDG_RUNTIME_DIR=" + runtime_};
  }

  std::string StatePath() { return data_ + "/quarneldb-traskel/traskel-state.hcl"; }
  // A new data directory: no host registered.
  void Fresh() { data_ = dir_ / ("data" + std::to_string(++data_count_)); }

  // Registers hosts straight into the state file.
  void WriteState(std::vector<fleet::system::HostPtr> hosts) {
    std::filesystem::create_directories(data_ + "/quarneldb-traskel");
    std::ofstream(StatePath()).close();
    std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
    model::config::StateManager state;
    state.LinkToDisk(fs.get(), StatePath(), base::fs::UserInfo{::getuid(), ::getgid()});
    ASSERT_FALSE(state.Transaction([&](const auto&) { return hosts; }));
  }

  std::string Hostnames() { return Run({"list-hosts", "--quiet"}).out; }

  tests::support::TempDir dir_;
  std::string data_ = dir_ / "data";
  int data_count_ = 0;
  std::string runtime_;
};

// The flags that the command refuses before it runs, with the entry point's
// status and standard error.
TEST_F(Program, RefusalsBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"register-host"}, "--host or --localhost must be specified\n"},
      {{"register-host", "--ssh", "h1", "--localhost"},
       "Flag --ssh has been deprecated, Use --host and --cluster-hostname instead\n"
       "--ssh flag cannot be used with --localhost\n"},
      {{"register-host", "--host", "h1", "--tar-install-state", "/t/p.hcl"},
       "the --tar-install-dir flag is required when using --tar-install-state\n"},
      {{"register-host", "--host", "h1:0"},
       "invalid argument \"h1:0\" for \"--host\" flag: invalid ssh address: ssh port invalid\n"},
      {{"register-host", "--host", "h1", "extra"},
       "unknown command \"extra\" for \"plenk-traskel-config register-host\"\n"
       "Run 'plenk-traskel-config register-host --help' for usage.\n"},
      {{"unregister-host"}, "one of --host or --all is required\n"},
      {{"unregister-host", "--host", "h1", "--all"},
       "unregister-host: --host and --all may not be used together\n"},
      {{"list-hosts", "x"}, "unknown command \"x\" for \"plenk-traskel-config list-hosts\"\n"
                            "Run 'plenk-traskel-config list-hosts --help' for usage.\n"},
      {{"describe-host", "--host", "nope"}, "no host found with hostname nope\n"},
      {{"describe-host"}, "required flag(s) \"host\" not set\n"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
  Ran bare = Run({});
  EXPECT_EQ(bare.status, 0);
  for (const char* name : {"list-hosts", "register-host", "unregister-host", "describe-host"}) {
    EXPECT_THAT(bare.out, HasSubstr(name));
  }
}

TEST_F(Program, NoHostsRegistered) {
  EXPECT_EQ(Run({"list-hosts"}).out, "No hosts registered\n");
  EXPECT_EQ(Run({"list-hosts", "--quiet"}).out, "");
  EXPECT_EQ(Run({"list-hosts", "--quiet", "--json"}).out, "{\n  \"hosts\": []\n}\n");
  Ran all = Run({"unregister-host", "--all"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, "There are no hosts to delete\n");
}

TEST_F(Program, LoopbackWithLocalhostIsQuestioned) {
  const std::vector<std::string> args = {"register-host", "--localhost", "--host", "127.0.0.1",
                                         "--skip-auto-config"};
  Ran refused = Run(args, "n\n");
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.out, AllOf(StartsWith("WARNING: Specifying both --localhost and --host 127.0.0.1"),
                                 EndsWith("✘ Changes aborted\n")));
  EXPECT_EQ(Hostnames(), "");

  Ran agreed = Run(args, "y\ny\n");
  ASSERT_EQ(agreed.status, 0) << agreed.out << agreed.err;
  EXPECT_THAT(agreed.out, HasSubstr("Traskel is about to register the following host:\n"
                                    "  · Host: 127.0.0.1\n  · Localhost: true\n"));
  EXPECT_THAT(agreed.out, HasSubstr("✓ Successfully registered host 127.0.0.1\n"));
  EXPECT_EQ(Hostnames(), "127.0.0.1\n");

  // Only one local host.
  Ran second = Run({"register-host", "--localhost", "--cluster-hostname", "adm", "--skip-auto-config",
                    "--yes"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "failed to register host: host already exists: existing local host found: 127.0.0.1. "
            "Traskel only supports having a single host designated as \"localhost\". Use "
            "`plenk-traskel-config list-hosts` to get the list of registered hosts\n");
}

// What the program left in its runtime directory (its session directories).
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// A question on the user's terminal: Ctrl-C ends the command at once, as
// interrupted, with the terminal as it was and nothing left behind; with
// standard output in a file the question still shows on the terminal.
TEST_F(Program, QuestionsOnTheTerminal) {
  const std::vector<std::string> args = {"register-host", "--localhost", "--host", "127.0.0.1",
                                         "--skip-auto-config"};
  {
    tests::support::ProgramOnTerminal program(ProgramPath(), args, UserEnv());
    ASSERT_TRUE(program.Tty().Expect("[y/N]: ", std::chrono::seconds(30)));
    program.Tty().Type("\x03");
    tests::support::Finished ended = program.Wait(20);
    EXPECT_EQ(ended.status, 130) << ended.err;
    EXPECT_THAT(ended.err, EndsWith("interrupted\r\n"));
    EXPECT_TRUE(tests::support::SameTerminalModes(program.Attributes(), program.Initial()));
    EXPECT_THAT(Entries(runtime_), ::testing::IsEmpty());
  }
  {
    std::string out = dir_ / "out";
    tests::support::ProgramOnTerminal program(ProgramPath(), args, UserEnv(), out);
    ASSERT_TRUE(program.Tty().Expect("[y/N]: ", std::chrono::seconds(30)));
    program.Tty().Type("n\n");
    tests::support::Finished ended = program.Wait(20);
    EXPECT_EQ(ended.status, 2) << ended.err;
    EXPECT_EQ(ended.out, "✘ Changes aborted\n");
    EXPECT_THAT(ended.err, HasSubstr("WARNING: Specifying both --localhost and --host"));
  }
  EXPECT_EQ(Hostnames(), "");
}

TEST_F(Program, DescribeHost) {
  WriteState({fleet::system::NewRemoteHost("dead", "", "", "", "", fleet::system::Credentials{1, "", "127.0.0.1", ""}),
              fleet::system::NewLocalHost("adm", "", "", "", "")});
  // This machine has no dravikctl: the paths stay empty.
  Ran local = Run({"describe-host", "--host", "adm", "--json"});
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.out, "{\n  \"host\": \"adm\",\n  \"localhost\": true\n}\n");
  EXPECT_THAT(Run({"describe-host", "--host", "adm"}).out,
              AllOf(HasSubstr("Local Host"), HasSubstr("Yes"), HasSubstr("Dravikctl Path")));

  // An unreachable host gives one failure line and no record.
  Ran text = Run({"describe-host", "--host", "dead"});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.out, AllOf(StartsWith("✘ Could not connect to host dead: "),
                              HasSubstr("Connection refused"), Not(HasSubstr("Dravikctl Path"))));
  EXPECT_EQ(text.err, "");
  Ran json = Run({"describe-host", "--host", "dead", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "");
}

class ProgramOnHosts : public Program {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    Program::SetUp();
  }
  const std::string& Ip(const char* name) { return SshHosts::Get()->Host(name).ipv4; }
  std::string Key() { return SshHosts::Get()->PrivateKey(); }
  // register-host of a host by its address as `user`, named `name`.
  std::vector<std::string> Register(const std::string& user, const char* host, std::string name,
                                    std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"register-host", "--host", user + "@" + Ip(host),
                                     "--cluster-hostname", name, "-i", Key()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

// Host `name` as before any configuration of its operating system: the
// files a registration writes are gone, the limits are the machine's again
// (the host's /etc shows the machine's until the host writes its own).
void Unconfigure(const char* name) {
  std::ifstream in("/etc/security/limits.conf");
  std::stringstream limits;
  limits << in.rdbuf();
  OnHost(name,
         "sudo -n rm -f /etc/sysctl.d/90-quarnel.conf /etc/systemd/system/quarnelConfigOS.service "
         "/etc/quarnelConfigOS && printf %s " +
             base::text::Shellquote(limits.str()) + " | sudo -n tee /etc/security/limits.conf >/dev/null");
}

TEST_F(ProgramOnHosts, RegisterListDescribeAndUnregisterAgain) {
  SshHosts& w = *SshHosts::Get();
  // What a registration runs depends on what an earlier one left.
  Unconfigure("h1");
  // h1 with its operating system configured as root; h2 as a plain user
  // without configuration.
  Ran h1 = Run(Register("trsudo", "h1", "h1", {"--yes", "-vvv"}));
  ASSERT_EQ(h1.status, 0) << h1.out << h1.err;
  // One round trip for each file written: the login's probe, the sudo
  // check, two program look-ups, six existence tests, two reads for merges
  // and the distribution, two kernel settings, three systemctl calls and
  // five files (the sysctl drop-in created, then merged, the boot unit, its
  // script and the limits).
  size_t remote = 0;
  std::istringstream log(h1.err);
  for (std::string line; std::getline(log, line);) {
    if (line.find("Running command #") != std::string::npos && line.find("-oControlPath=") != std::string::npos &&
        line.find("-oControlMaster=yes") == std::string::npos) {
      ++remote;
    }
  }
  EXPECT_EQ(remote, 22u) << h1.err;
  EXPECT_THAT(h1.out, HasSubstr("Traskel is about to register the following host:\n"
                                "  · Host: h1\n  · Localhost: false\n  · Username: trsudo\n"
                                "  · Identity File: " + Key() + "\n"));
  EXPECT_THAT(h1.out, HasSubstr("✓ Successfully registered host h1\n"));
  EXPECT_TRUE(Exists(w.HostFile("h1", "/etc/sysctl.d/90-quarnel.conf")));
  EXPECT_TRUE(Exists(w.HostFile("h1", "/etc/quarnelConfigOS")));

  Ran h2 = Run(Register("trlogin", "h2", "h2", {"--skip-auto-config", "--yes"}));
  ASSERT_EQ(h2.status, 0) << h2.out << h2.err;
  EXPECT_FALSE(Exists(w.HostFile("h2", "/etc/sysctl.d/90-quarnel.conf")));
  EXPECT_FALSE(Exists(w.HostFile("h2", "/etc/quarnelConfigOS")));

  EXPECT_EQ(Hostnames(), "h1\nh2\n");
  Ran table = Run({"list-hosts"});
  EXPECT_THAT(table.out, AllOf(HasSubstr("Host"), HasSubstr("Local Host"), HasSubstr("SSH address"),
                               HasSubstr("Identity File"), HasSubstr("trsudo@" + Ip("h1")),
                               HasSubstr("trlogin@" + Ip("h2")), HasSubstr("No")));
  std::string before = Run({"list-hosts", "--json"}).out;
  nlohmann::json listed = nlohmann::json::parse(before);
  ASSERT_EQ(listed["hosts"].size(), 2u);
  EXPECT_EQ(listed["hosts"][0]["host"], "h1");
  EXPECT_EQ(listed["hosts"][0]["ssh"]["username"], "trsudo");
  EXPECT_EQ(listed["hosts"][0]["ssh"]["identityFile"], Key());

  Ran described = Run({"describe-host", "--host", "h1"});
  EXPECT_EQ(described.status, 0) << described.err;
  EXPECT_THAT(described.out, AllOf(HasSubstr("Dravikctl Path"), HasSubstr("/usr/bin/dravikctl")));

  // One host, then all; each removal prints the lines that bring the hosts
  // back, and a real shell runs them.
  Ran one = Run({"unregister-host", "--host", "h2", "--yes"});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_THAT(one.out, AllOf(HasSubstr("Traskel will unregister the following hosts:\n  · h2 ("),
                             HasSubstr("✓ Successfully unregistered 1 host\n"),
                             HasSubstr("Operation completed successfully\n")));
  EXPECT_EQ(Hostnames(), "h1\n");
  auto lines_of = [](const std::string& out) {
    std::istringstream in(out);
    std::string line, script;
    while (std::getline(in, line)) {
      if (line.rfind("plenk-traskel-config register-host ", 0) == 0) script += line + "\n";
    }
    return script;
  };
  std::string again = lines_of(one.out);
  EXPECT_EQ(again, "plenk-traskel-config register-host '--host' 'trlogin@" + Ip("h2") +
                       "' '--cluster-hostname' 'h2' '--identity-file' '" + Key() + "'\n");
  Ran back = Shell(again);
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(Hostnames(), "h1\nh2\n");

  Ran all = Run({"unregister-host", "--all"}, "y\n");
  ASSERT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_THAT(all.out, HasSubstr("✓ Successfully unregistered 2 hosts\n"));
  EXPECT_EQ(Hostnames(), "");
  Ran both = Shell(lines_of(all.out));
  ASSERT_EQ(both.status, 0) << both.out << both.err;
  EXPECT_EQ(Run({"list-hosts", "--json"}).out, before);
}

TEST_F(ProgramOnHosts, RefusedPlanAndJsonWithoutYesStoreNothing) {
  Ran refused = Run(Register("trlogin", "h2", "h2", {"--skip-auto-config"}), "n\n");
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.out, AllOf(HasSubstr("Would you like to continue? [y/N]: "),
                                 EndsWith("✘ Changes aborted\n")));
  Ran json = Run(Register("trlogin", "h2", "h2", {"--skip-auto-config", "--json"}));
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.out,
            "{\n  \"message\": \"Changes aborted. --json must be used with --yes to skip user prompts "
            "and proceed with changes.\"\n}\n");
  EXPECT_EQ(Hostnames(), "");
}

TEST_F(ProgramOnHosts, RefusedOsConfigurationOnlyWarns) {
  // Yes to the registration, no to the configuration's own plan.
  Ran r = Run(Register("trsudo", "h2", "h2"), "y\nn\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("WARNING: Failed to configure some system settings. Please use the "
                               "following instructions in the documentation to manually configure "
                               "the host: https://"));
  EXPECT_THAT(r.out, HasSubstr("✓ Successfully registered host h2\n"));
  EXPECT_FALSE(Exists(SshHosts::Get()->HostFile("h2", "/etc/sysctl.conf")));
  EXPECT_EQ(Hostnames(), "h2\n");
}

// Under --json the configuration that sudo's password question stops is
// skipped with exit 0: the warning, with its cause, reaches standard error.
TEST_F(ProgramOnHosts, SkippedOsConfigurationIsReportedOnStderrUnderJson) {
  Ran r = Run(Register(tests::support::kSudoPwUser, "h3", "h3", {"--json", "--yes"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("WARNING: Failed to configure some system settings: "));
  EXPECT_THAT(r.err, HasSubstr("manually configure the host: https://"));
  EXPECT_EQ(nlohmann::json::parse(r.out)["hosts"][0]["host"], "h3") << "standard output holds the record alone";
  EXPECT_FALSE(Exists(SshHosts::Get()->HostFile("h3", "/etc/quarnelConfigOS")));

  Fresh();
  Ran text = Run(Register(tests::support::kSudoPwUser, "h3", "h3", {"--yes"}));
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_THAT(text.out, HasSubstr("WARNING: Failed to configure some system settings. "));
  // The way out that the cause names reaches a person reading the text.
  EXPECT_THAT(text.out, HasSubstr("WARNING: Host h3 is registered without its system settings: "));
  EXPECT_THAT(text.out, HasSubstr("run the command without --yes to type it.\n"));
  EXPECT_THAT(text.err, Not(HasSubstr("WARNING"))) << "in text the status line says it";
  EXPECT_THAT(r.err, Not(HasSubstr(".."))) << "one full stop after the cause";
}

TEST_F(ProgramOnHosts, DravikctlPathIsCheckedWhenGiven) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{"--dravikctl-path", "/nonexistent/dravikctl"}, 1,
       "unable to validate dravikctl paths (double-check the values for --dravikctl-path and "
       "--dravikctl-config-path, to skip this check re-run the command with --skip-validation): "},
      {{"--dravikctl-path", "/nonexistent/dravikctl", "--skip-validation"}, 0, ""},
      {{"--dravikctl-config-path", "/nonexistent/dravikctl.hcl"}, 0, ""},
      {{"--dravikctl-path", "/usr/bin/dravikctl"}, 0, ""},
  };
  for (const Case& c : cases) {
    Fresh();
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--skip-auto-config", "--yes"});
    Ran r = Run(Register("trlogin", "h2", "h2", flags));
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.flags) << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err_start));
    EXPECT_EQ(Hostnames(), c.status == 0 ? "h2\n" : "");
  }
}

TEST_F(ProgramOnHosts, SameHostKeysOrNameAreRefused) {
  // h3 and h4 share their host key; the hostname is the address that
  // ssh-keyscan reaches.
  auto by_address = [&](const char* host, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"register-host", "--host", "trlogin@" + Ip(host), "-i", Key(),
                                     "--skip-auto-config", "--yes"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  ASSERT_EQ(Run(by_address("h3")).status, 0);
  Ran twin = Run(by_address("h4"));
  EXPECT_EQ(twin.status, 1);
  EXPECT_THAT(twin.err, StartsWith("failed to register host: host already exists: host " + Ip("h4") +
                                   " has the same ssh host keys as " + Ip("h3") + ","));
  EXPECT_THAT(twin.out, HasSubstr("✘ Host check failed.\n"));

  Ran again = Run(by_address("h3"));
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "failed to register host: host already exists: duplicate hostname: " + Ip("h3") + "\n");

  EXPECT_EQ(Run(by_address("h4", {"--allow-duplicate-host-fingerprints"})).status, 0);
  EXPECT_EQ(Hostnames(), Ip("h3") + "\n" + Ip("h4") + "\n");
}

TEST_F(ProgramOnHosts, DeprecatedSshGivesTheAddress) {
  Ran r = Run({"register-host", "--ssh", "trlogin@" + Ip("h2") + ":22", "--host", "h2name", "-i", Key(),
               "--skip-auto-config", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Flag --ssh has been deprecated, Use --host and --cluster-hostname instead\n"));
  nlohmann::json listed = nlohmann::json::parse(Run({"list-hosts", "--json"}).out);
  EXPECT_EQ(listed["hosts"][0]["host"], "h2name");
  EXPECT_EQ(listed["hosts"][0]["ssh"]["host"], Ip("h2"));
  EXPECT_EQ(listed["hosts"][0]["ssh"]["port"], 22);
  EXPECT_EQ(listed["hosts"][0]["ssh"]["username"], "trlogin");
}

TEST_F(ProgramOnHosts, UnreachableHostIsNotStored) {
  Ran r = Run({"register-host", "--host", "trlogin@" + Ip("h2") + ":1", "--cluster-hostname", "h2",
               "--skip-auto-config", "--yes"});
  EXPECT_EQ(r.status, 1);
  // The text, then what ssh said once, in the error that ends the command,
  // its lines ended by line feeds alone.
  EXPECT_THAT(r.out, HasSubstr("Error connecting to host.\nPlease use --host if this is a remote host "
                               "or --localhost if this is the local host.\nSSH error output is "
                               "below:\n\n"));
  const std::string said = "ssh: connect to host " + Ip("h2") + " port 1: Connection refused\n";
  const std::string all = r.out + r.err;
  EXPECT_THAT(r.err, HasSubstr(said));
  EXPECT_EQ(all.find(said), all.rfind(said)) << all;
  EXPECT_THAT(all, Not(HasSubstr("\\r")));
  EXPECT_THAT(all, Not(HasSubstr("\r")));
  EXPECT_EQ(Hostnames(), "");
}

// An interrupt ends a command as interrupted: exit status 130, "interrupted"
// alone on standard error, no result printed as if complete, and no step
// begun or stored after it.
TEST_F(ProgramOnHosts, InterruptedRegisterHostStartsNoFurtherStepAndStoresNothing) {
  SshHosts& w = *SshHosts::Get();
  // The operating-system configuration waits in its service step.
  std::string settings = w.SystemctlDir("h1") + "/settings.json";
  std::string before;
  {
    std::ifstream in(settings);
    std::stringstream ss;
    ss << in.rdbuf();
    before = ss.str();
  }
  nlohmann::json rules = before.empty() ? nlohmann::json::object() : nlohmann::json::parse(before);
  if (!rules.contains("rules")) rules["rules"] = nlohmann::json::array();
  // One rule object (a braced list given to insert would add its three
  // pairs as three array elements).
  const nlohmann::json delay = {{"match", {{"command", "unmask"}}}, {"times", 1}, {"delaySeconds", 60}};
  rules["rules"].insert(rules["rules"].begin(), delay);
  std::ofstream(settings) << rules.dump();
  struct Restore {
    std::string path, text;
    ~Restore() { std::ofstream(path) << text; }
  } restore{settings, before};
  // The limits file as the run finds it: none, or an earlier registration's.
  const std::string limits = w.HostFile("h1", "/etc/security/limits.conf");
  auto limits_now = [&limits]() -> std::optional<std::pair<std::string, std::filesystem::file_time_type>> {
    if (!Exists(limits)) return std::nullopt;
    std::ifstream in(limits);
    std::stringstream ss;
    ss << in.rdbuf();
    return std::make_pair(ss.str(), std::filesystem::last_write_time(limits));
  };
  const auto limits_before = limits_now();

  tests::support::StartedProgram program(ProgramPath(), Register("trsudo", "h1", "h1", {"--yes"}), UserEnv(),
                                         dir_.path());
  ASSERT_TRUE(program.WaitForChildWith("unmask")) << program.Wait().out;
  program.Interrupt(/*group=*/false);
  tests::support::Finished f = program.Wait();
  Ran r{f.status, f.out, f.err};
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(r.err, "interrupted\n");
  EXPECT_THAT(r.out, Not(HasSubstr("Successfully registered")));
  EXPECT_THAT(r.out, Not(HasSubstr("Failed to set up")));
  EXPECT_THAT(r.out, Not(HasSubstr("Failed to configure some system settings")));
  // The limits are the step after the service's: never begun.
  EXPECT_TRUE(limits_now() == limits_before);
  EXPECT_EQ(Hostnames(), "");
}

// Where libcrypto cannot be loaded (hidden here by a private mount of
// /dev/null over it), the host-key check before a registration cannot
// compute a fingerprint: it says why and goes on, never ending the program.
TEST_F(Program, WithoutLibcryptoTheFingerprintCheckSaysWhyAndGoesOn) {
  // The file the loader finds under that name, as the program would.
  void* handle = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  link_map* map = nullptr;
  ASSERT_EQ(::dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
  const std::string libcrypto = std::filesystem::canonical(map->l_name);
  WriteState({fleet::system::NewLocalHost("adm", "", "", "", "")});
  // A host-key scan that answers at once, for any host.
  std::string bin = dir_ / "keyscan";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/ssh-keyscan") << "#!/bin/sh\nfor h; do :; done\necho \"$h ssh-ed25519 AAAAkey\"\n";
  std::filesystem::permissions(bin + "/ssh-keyscan", std::filesystem::perms(0755));
  const char* path = std::getenv("PATH");
  Ran r = Exec("/usr/bin/unshare",
               {"-Urm", "/bin/sh", "-c", "mount --bind /dev/null \"$1\" && shift && exec \"$@\"", "sh", libcrypto,
                ProgramPath(), "register-host", "--host", "trsudo@127.0.0.9"},
               "n\n", bin + ":" + (path ? path : "/usr/bin:/bin"));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith("failed to calculate unique fingerprint for host 127.0.0.9, skipping host-key "
                                "based uniqueness check; please ensure that all registered hosts are unique; "
                                "error = cannot compute the host key fingerprint of host 127.0.0.9: cannot load "
                                "libcrypto: "))
      << r.err;
  EXPECT_THAT(r.out, HasSubstr("Traskel is about to register the following host:"));
  EXPECT_EQ(Hostnames(), "adm\n");
}

}  // namespace
}  // namespace traskel::programs::traskel_config::world

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv,
                                                  {"h1", "h2:systemctl=no", "h3:keygroup=twin", "h4:keygroup=twin"});
}
