// Start and stop over the test world: the systemd client in two hosts' tar
// install directories over the systemctl double (one host escalated to
// root, one only to the dravik user, where the client exits 4), and a host
// without a client; the dravikctl road on both of the latter.
#include <pwd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "base/text/shellquote.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/connection_manager.h"
#include "fleet/system/service.h"
#include "model/cluster/world_testing.h"
#include "ops/start_stop/start_stop.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::start_stop {
namespace {

namespace cm = fleet::connection_manager;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using tests::support::SshHosts;

base::core::ContextPtr Long() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(90)).first;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Ssh(const std::string& host, const std::string& command, const std::string& input = "") {
  return model::cluster::world_testing::Ssh(host, tests::support::kSudoUser, command, input);
}

// The calls a log of JSON lines records: user, then the arguments.
std::vector<std::string> Calls(const std::string& log, const std::string& program = "") {
  std::vector<std::string> calls;
  for (const auto& line : SshHosts::ReadLines(log)) {
    auto call = nlohmann::json::parse(line);
    if (!program.empty() && call.value("program", "") != program) continue;
    std::string text = call["user"].get<std::string>() + ":";
    for (size_t i = 1; i < call["argv"].size(); ++i) text += " " + call["argv"][i].get<std::string>();
    calls.push_back(text);
  }
  return calls;
}

std::vector<std::string> Ctl(const std::string& host, const std::string& subcommand) {
  return model::cluster::world_testing::CtlCalls(host, subcommand);
}

class StartStopOverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    streams.io->SetInteractive(false);
    streams.io->SetVerbosity(1);
    manager = cm::NewConnectionManager(base::fs::NewOsFs(), base::proc::NewCommander({base::proc::Execer}), *streams.io,
                                       "/usr/bin/ssh", sockets.path(), 10);
    for (const char* name : {"h1", "h2", "h3"}) {
      const tests::support::TestHost& h = SshHosts::Get()->Host(name);
      hosts[name] = fleet::system::NewRemoteHost(
          name, "", "", h.tar_install_dir, "",
          fleet::system::Credentials{22, tests::support::kSudoUser, h.ipv4, SshHosts::Get()->PrivateKey()});
    }
  }
  // The nodes a test made go with it: the next test makes its own on the
  // same ports.
  void TearDown() override {
    if (manager) manager->Close(Long()).Ignore();
    if (SshHosts::Get()) {
      for (const char* name : {"h1", "h2", "h3"}) model::cluster::world_testing::RemoveNodes(name);
    }
    if (getenv("START_STOP_DEBUG")) fprintf(stderr, "%s%s", streams.out->str().c_str(), streams.log->str().c_str());
  }

  // The systemd client in the host's tar install directory, owned by root,
  // and the template unit that runs the host's dravikctl as the dravik user.
  void InstallClient(const std::string& name) {
    const tests::support::TestHost& h = SshHosts::Get()->Host(name);
    std::string source = ReadFile(tests::support::SourceDir() + "/resources/systemd_client/systemd_client.sh");
    ASSERT_FALSE(source.empty());
    ASSERT_EQ(Ssh(name, "sudo -n install -o root -g root -m 0755 /dev/stdin " + h.tar_install_dir +
                            "/plenk-systemd-client",
                  source),
              0);
    passwd* dravik = getpwnam(tests::support::kDravikUser);
    ASSERT_NE(dravik, nullptr);
    auto units = fleet::system::GetDravikServiceFileContent(
        {h.dravikctl, h.tar_install_dir + "/dravikctl.hcl", std::to_string(dravik->pw_uid)});
    ASSERT_TRUE(units.ok()) << units.error().Message();
    ASSERT_EQ(Ssh(name, "sudo -n tee /lib/systemd/system/dravik@.service", units->template_unit), 0);
  }
  void MakeNode(const std::string& name, const std::string& id, int port, const std::string& role) {
    model::cluster::world_testing::MakeNode(name, id, port, role);
  }
  void Escalate(const std::string& name, host::privilege::Privilege level) {
    ASSERT_FALSE(manager->Connect(Long(), hosts[name]));
    base::core::Error err = manager->SetPrivilegeForReason(
        Long(), hosts[name], level,
        [](std::string_view) -> base::core::Result<std::string> {
          return base::core::Errorf("no prompt in this test");
        },
        host::privilege_reason::kExecuteSystemctl);
    ASSERT_FALSE(err) << err.Message();
  }
  std::string ProcessState(const std::string& name, const std::string& id) {
    tests::support::TempDir dir;
    SshHosts* world = SshHosts::Get();
    std::system(("ssh -F /dev/null -i " + world->PrivateKey() +
                 " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " +
                 tests::support::kDravikGroupUser + "@" + world->Host(name).ipv4 + " " + world->Host(name).dravikctl +
                 " --json --yes list-nodes >" + dir.path() + "/out")
                    .c_str());
    auto nodes = nlohmann::json::parse(ReadFile(dir.path() + "/out"), nullptr, false);
    if (nodes.is_discarded()) return "unreadable";
    for (const auto& n : nodes["nodes"]) {
      if (n["dravikId"] == id) return n["processState"];
    }
    return "missing";
  }

  base::io::testing::Streams streams;
  tests::support::TempDir sockets;
  cm::ConnectionManagerPtr manager;
  std::map<std::string, fleet::system::HostPtr> hosts;
};

const std::string kL1 = "L1AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kL2 = "L2BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kM3 = "M3CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

TEST_F(StartStopOverSsh, SystemdClientAndItsDravikctlFallbacks) {
  InstallClient("h1");
  InstallClient("h2");
  MakeNode("h1", kL1, 3401, "Leaf");
  MakeNode("h2", kL2, 3402, "Leaf");
  MakeNode("h3", kM3, 3403, "Master");
  // The world's tar directories belong to the dravik user, so a client there
  // is not trusted; hand them to root, as a root-run tar install would.
  // They go back to the dravik user, without the client, when the test ends:
  // its nodes can then be deleted, and the next test finds the world's hosts.
  struct GivesBack {
    ~GivesBack() {
      for (const char* name : {"h1", "h2"}) {
        const std::string& dir = SshHosts::Get()->Host(name).tar_install_dir;
        EXPECT_EQ(Ssh(name, "sudo -n rm -f " + dir + "/plenk-systemd-client && sudo -n chown dravik: " + dir), 0)
            << name;
      }
    }
  } gives_back;
  for (const char* name : {"h1", "h2"}) {
    ASSERT_EQ(Ssh(name, "sudo -n chown root:root " + SshHosts::Get()->Host(name).tar_install_dir), 0);
  }
  Escalate("h1", host::privilege::Root);             // may run the client
  Escalate("h2", host::privilege::UserExactDravik);  // as dravik the client refuses: exit 4
  Escalate("h3", host::privilege::UserExactDravik);  // no client at all

  model::cluster::RoleMap roles{{db::dravik::Role::Master, {{hosts["h3"], {kM3}}}},
                                {db::dravik::Role::Aggregator, {}},
                                {db::dravik::Role::Leaf, {{hosts["h1"], {"L1"}}, {hosts["h2"], {kL2}}}},
                                {db::dravik::Role::Unknown, {}}};
  base::core::Error started = StartCluster(Long(), streams.io.get(), manager.get(), roles, 3, false);
  ASSERT_FALSE(started) << started.Message() << "\n" << streams.out->str() << streams.log->str();
  for (const auto& [host, id] : {std::pair{"h1", kL1}, {"h2", kL2}, {"h3", kM3}}) {
    EXPECT_EQ(ProcessState(host, id), "Running") << host;
  }
  const std::string out = streams.out->str();
  EXPECT_THAT(out, HasSubstr("✓ Successfully started Leaf nodes on 2 hosts\n"));
  EXPECT_THAT(out, HasSubstr("✓ Successfully connected to Master node\n"));
  EXPECT_THAT(out, HasSubstr("WARNING: Failed to stop nodes via plenk-systemd-client. Retrying the operation by "
                             "running dravikctl directly.\n"));
  EXPECT_THAT(streams.log->str(), HasSubstr("Failed to find plenk-systemd-client: "));

  // h1 through systemd as root (the prefix resolved to the full ID); h2 and
  // h3 through dravikctl as the dravik user.
  EXPECT_THAT(Calls(SshHosts::Get()->SystemctlDir("h1") + "/calls.jsonl", "systemctl"),
              Contains("root: start dravik@" + kL1));
  // The unit's own dravikctl line, as the unit's user.
  EXPECT_THAT(Ctl("h1", "start-node"),
              Contains("dravik: start-node --config " + SshHosts::Get()->Host("h1").tar_install_dir +
                       "/dravikctl.hcl --yes --dravik-id " + kL1));
  EXPECT_THAT(Ctl("h2", "start-node"), Contains(HasSubstr("dravik: start-node")));
  EXPECT_THAT(Calls(SshHosts::Get()->SystemctlDir("h2") + "/calls.jsonl", "systemctl"),
              Not(Contains(HasSubstr("start dravik@"))));
  EXPECT_THAT(Ctl("h3", "start-node"), Contains(HasSubstr("dravik: start-node")));

  streams.out->clear();
  base::core::Error stopped = StopCluster(Long(), streams.io.get(), manager.get(), roles, 3);
  ASSERT_FALSE(stopped) << stopped.Message() << "\n" << streams.out->str();
  for (const auto& [host, id] : {std::pair{"h1", kL1}, {"h2", kL2}, {"h3", kM3}}) {
    EXPECT_EQ(ProcessState(host, id), "Stopped") << host;
  }
  EXPECT_THAT(Calls(SshHosts::Get()->SystemctlDir("h1") + "/calls.jsonl", "systemctl"),
              Contains("root: stop dravik@" + kL1));
  EXPECT_THAT(streams.out->str(), HasSubstr("✓ Stopped Master node\n"));
}

TEST_F(StartStopOverSsh, WaitEndsWithTheContext) {
  const std::string id = "W3EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE";
  MakeNode("h3", id, 3404, "Master");
  Escalate("h3", host::privilege::UserDravik);
  // A node that never accepts connections.
  ASSERT_EQ(Ssh("h3", "sudo -n -u dravik " + SshHosts::Get()->SimProgram() + " set-node --settings " +
                          SshHosts::Get()->SimSettings("h3") + " --dravik-id " + id + " isConnectable=false"),
            0);
  auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(3));
  auto begun = base::core::Clock::now();
  base::core::Error err = WaitForNodesConnectable(ctx, manager.get(), {{hosts["h3"], {id}}}, streams.io.get());
  cancel();
  EXPECT_TRUE(err.Is(base::core::ErrDeadlineExceeded)) << err.Message();
  EXPECT_LT(base::core::Clock::now() - begun, std::chrono::seconds(10));
  EXPECT_GE(model::cluster::world_testing::CtlCalls("h3", "list-nodes").size(), 1u);  // it polled meanwhile
}

// The version stamp against the simulated dravikctl: a 7.0.5 server is left
// alone, a 7.0.6 one gets the variable.
TEST_F(StartStopOverSsh, TraskelVersionFrom706) {
  const std::string id = "V3DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";
  MakeNode("h3", id, 3405, "Leaf");
  Escalate("h3", host::privilege::UserExactDravik);
  auto conn = manager->Connection(hosts["h3"]);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // A client keeps what dravikctl said of its version: each run gets a new
  // one, as each command of a program would.
  auto client = [&] {
    return db::dravikctl::client::New(**conn,
                                      {.BinaryPath = SshHosts::Get()->Host("h3").dravikctl, .Io = streams.io.get()});
  };
  const std::string sim = SshHosts::Get()->SimProgram() + " set --settings " + SshHosts::Get()->SimSettings("h3");
  auto updates = [] { return Ctl("h3", "update-config").size(); };
  // The host reports the world's version again when the test ends.
  std::string world_version = "null";
  {
    std::ifstream in(SshHosts::Get()->SimSettings("h3"));
    auto settings = nlohmann::json::parse(in, nullptr, false);
    if (settings.is_object() && settings.contains("version")) world_version = settings["version"].dump();
  }
  struct Restores {
    std::string command;
    ~Restores() { EXPECT_EQ(std::system(command.c_str()), 0) << command; }
  } restores{sim + " " + base::text::Shellquote("version=" + world_version)};

  ASSERT_EQ(std::system((sim + " 'version=\"7.0.5\"'").c_str()), 0);
  const size_t before = updates();
  db::dravikctl::client::Client at_705 = client();
  base::core::Error old = WriteTraskelVersionToCnf(Long(), at_705, {id}, "8.0.0");
  EXPECT_FALSE(old) << old.Message();
  EXPECT_EQ(updates(), before);

  ASSERT_EQ(std::system((sim + " 'version=\"7.0.6\"'").c_str()), 0);
  db::dravikctl::client::Client at_706 = client();
  base::core::Error written = WriteTraskelVersionToCnf(Long(), at_706, {id}, "8.0.0");
  EXPECT_FALSE(written) << written.Message();
  EXPECT_THAT(Ctl("h3", "update-config"),
              Contains("dravik: update-config --dravik-id " + id + " --key traskel_version --value 8.0.0"));
}

}  // namespace
}  // namespace traskel::ops::start_stop
