// Connectors over the test world: real SSH masters, the simulated dravikctl
// on package hosts (h1, h3, h4) and a tar host (h2), nodes made through the
// node-control client itself.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "fleet/connection_manager/connection_manager.h"
#include "host/ssh/ssh_cmd.h"
#include "model/cluster/world_testing.h"
#include "model/host_selection/connectors.h"
#include "tests/support/processes.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::host_selection {
namespace {

namespace config = env;
namespace system = fleet::system;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tests::support::SshHosts;

base::core::ContextPtr Long() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(60)).first;
}

// An environment over the world's hosts as `login` sees them.
struct World {
  World(const char* login, const std::vector<std::string>& names) {
    env.Io = std::shared_ptr<base::io::Manager>(
        base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, log));
    env.Io->SetInteractive(false);
    if (getenv("CONNECTORS_DEBUG")) env.Io->SetVerbosity(3);
    env.Fs = base::fs::NewOsFs();
    env.Exec = base::proc::NewCommander({base::proc::Execer});
    env.BackgroundCtx = base::core::Context::Background();
    env.Parallelism = 4;
    env.ConnectionManager =
        fleet::connection_manager::NewConnectionManager(env.Fs, env.Exec, *env.Io, "/usr/bin/ssh", sockets.path(), 10);
    for (const std::string& name : names) hosts.push_back(Remote(name, login));
    env.Snapshot = cluster::LoadSnapshotFromDisk(*env.Fs, cache.path() + "/cache.hcl", env.Io.get(),
                                                 env.ConnectionManager.get(), hosts, 4);
  }
  ~World() {
    if (getenv("CONNECTORS_DEBUG")) fprintf(stderr, "%s", log->str().c_str());
    env.Snapshot.reset();
    env.ConnectionManager->Close(Long()).Ignore();
  }
  static system::HostPtr Remote(const std::string& name, const char* login,
                                std::string tar_dir = "") {
    const tests::support::TestHost& h = SshHosts::Get()->Host(name);
    if (tar_dir.empty()) tar_dir = h.tar_install_dir;
    return system::NewRemoteHost(name, "", "", tar_dir, "",
                                 system::Credentials{22, login, h.ipv4, SshHosts::Get()->PrivateKey()});
  }
  system::HostPtr Host(const std::string& name) const {
    for (const auto& h : hosts) {
      if (h->Hostname() == name) return h;
    }
    return nullptr;
  }

  std::shared_ptr<base::core::StringWriter> out = std::make_shared<base::core::StringWriter>();
  std::shared_ptr<base::core::StringWriter> log = std::make_shared<base::core::StringWriter>();
  tests::support::TempDir sockets, cache;
  std::vector<system::HostPtr> hosts;
  config::Env env;
};

// Makes a node with `id` on `host` as the dravikctl user and gives it `role`.
void MakeNode(World& admin, const std::string& host, const std::string& id, int port,
              const std::string& role) {
  SshHosts* world = SshHosts::Get();
  std::string settings = world->SimSettings(host);
  // The double hands out the entry at its count of IDs given so far on the
  // host: the one ID, for every node a run of the program makes there.
  std::string ids = "nextIds=[";
  for (int i = 0; i < 32; ++i) ids += (i ? ",\"" : "\"") + id + "\"";
  auto local = admin.env.Exec(Long(), world->SimProgram(), {"set", "--settings", settings, ids + "]"});
  ASSERT_TRUE(local->Run().ok());
  auto client = ConnectPrivilegeClient(Long(), admin.env, admin.Host(host), host::privilege::UserDravik);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  db::dravikctl::client::CreateNodeArgs args;
  args.NoStart = true;
  args.Port = port;
  auto made = (*client)->CreateNode(Long(), args);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  ASSERT_EQ(*made, id);
  auto conn = admin.env.ConnectionManager->Connection(admin.Host(host));
  ASSERT_TRUE(conn.ok());
  auto set = (*conn)->Commander()(Long(), world->SimProgram(),
                                  {"set-node", "--settings", settings, "--dravik-id", id,
                                   "role=\"" + role + "\""});
  ASSERT_TRUE(set->Run().ok());
}

class ConnectorsSsh : public ::testing::Test {
 protected:
  // The nodes a test made go with it, so that the next one finds the hosts
  // without nodes, its ports and IDs free.
  void TearDown() override {
    if (!SshHosts::Get()) return;
    for (const char* name : {"h1", "h2", "h3", "h4"}) cluster::world_testing::RemoveNodes(name);
  }
};

TEST_F(ConnectorsSsh, MasterConnectorOverTheSimulatedCluster) {
  REQUIRE_SSH_HOSTS();
  World admin(tests::support::kSudoUser, {"h2", "h3", "h4"});

  {  // No node anywhere: the model finds no master host.
    World w(tests::support::kDravikGroupUser, {"h3"});
    auto none = NewMasterConnector(Long(), w.env, host::privilege::GroupDravik);
    ASSERT_FALSE(none.ok());
    EXPECT_THAT(none.error().Message(), StartsWith("failed to find host with master: "));
  }

  MakeNode(admin, "h3", "C3MASTER00000000000000000000000000000000", 3306, "Master");
  MakeNode(admin, "h2", "B2LEAF0000000000000000000000000000000000", 3307, "Leaf");
  {
    World w(tests::support::kDravikGroupUser, {"h2", "h3"});
    auto master = NewMasterConnector(Long(), w.env, host::privilege::GroupDravik);
    ASSERT_TRUE(master.ok()) << master.error().Message();
    EXPECT_EQ(master->DravikID, "C3MASTER00000000000000000000000000000000");
    // The client lists the master's host: the plain program name on a
    // package host, no password asked (the login user is in the group).
    EXPECT_EQ(master->Ctl->GetConfig().BinaryPath, "dravikctl");
    auto listed = master->Ctl->ListNodes(Long());
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].DravikID, master->DravikID);

    // A node connector on the tar host resolves dravikctl from its package list.
    cluster::Node leaf;
    leaf.DravikID = "B2LEAF0000000000000000000000000000000000";
    leaf.Host = w.Host("h2");
    auto connector = NewNodeConnector(Long(), w.env, leaf);
    ASSERT_TRUE(connector.ok()) << connector.error().Message();
    EXPECT_THAT(connector->Ctl->GetConfig().BinaryPath, HasSubstr(SshHosts::Get()->Host("h2").tar_install_dir));
    EXPECT_EQ(connector->DravikID, leaf.DravikID);
  }

  MakeNode(admin, "h4", "D4MASTER00000000000000000000000000000000", 3308, "Master");
  {
    World w(tests::support::kDravikGroupUser, {"h3", "h4"});
    auto two = NewMasterConnector(Long(), w.env, host::privilege::GroupDravik);
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().Message(), "found several master aggregators in this cluster");
  }
}

// Kills the SSH master that `w`'s connection manager started with the
// control socket `socket` (a name in its socket directory), as a master ends
// that gives up on a host that stopped answering; back once it no longer
// listens.
void KillMaster(World& w, const std::string& socket) {
  const std::string path = w.sockets.path() + "/" + socket;
  const std::string option = "-oControlPath=" + path;
  const int killed = tests::support::KillSshMasters([&](const std::vector<std::string>& words) {
    return std::find(words.begin(), words.end(), option) != words.end();
  });
  ASSERT_EQ(killed, 1) << "no master of " << path;
  for (int i = 0; i < 500 && host::ssh::MasterListens(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(host::ssh::MasterListens(path));
}

// A leaf host that stopped answering keeps nobody from the master: the
// connection needs the master's host alone. The silent host is asked once
// and reported by every listing after, never taken for a host without nodes.
TEST_F(ConnectorsSsh, AMasterConnectorNeedsOnlyTheMastersHost) {
  REQUIRE_SSH_HOSTS();
  World admin(tests::support::kSudoUser, {"h1"});
  MakeNode(admin, "h1", "A1MASTER00000000000000000000000000000000", 3309, "Master");
  World w(tests::support::kDravikGroupUser, {"h1", "h2"});
  ASSERT_FALSE(w.env.ConnectionManager->Connect(Long(), w.Host("h2")));
  KillMaster(w, "1.socket");

  for (int i = 0; i < 2; ++i) {
    auto master = NewMasterConnector(Long(), w.env, host::privilege::GroupDravik);
    ASSERT_TRUE(master.ok()) << master.error().Message();
    EXPECT_EQ(master->DravikID, "A1MASTER00000000000000000000000000000000");
  }
  std::vector<cluster::Node> nodes;
  base::core::Error err = w.env.Snapshot->ListNodesAllHosts(Long(), &nodes);
  EXPECT_THAT(err.Message(), StartsWith("failed to list nodes on host h2: "));
  EXPECT_THAT(err.Message(), HasSubstr("host " + SshHosts::Get()->Host("h2").ipv4 +
                                       " stopped answering: its SSH connection has ended"));
  EXPECT_THAT(err.Message(), Not(HasSubstr("--ssh-max-sessions")));
}

TEST_F(ConnectorsSsh, UnresolvablePathsOfATarHost) {
  REQUIRE_SSH_HOSTS();
  World w(tests::support::kDravikGroupUser, {"h1"});
  // A tar install directory without a package list: no package is current.
  system::HostPtr broken = World::Remote("h1", tests::support::kDravikGroupUser, "/nonexistent/tar");
  auto client = ConnectPrivilegeClient(Long(), w.env, broken, host::privilege::Unprivileged);
  ASSERT_FALSE(client.ok());
  // The host is named, and what makes a version current there.
  const std::string none =
      "no package marked current on host h1: an install there ('plenk-deploy install --host h1 --file-path "
      "TARBALL') makes the version it installs current";
  EXPECT_EQ(client.error().Message(), "could not resolve dravikctl paths: " + none);

  cluster::Node node;
  node.DravikID = "X";
  node.Host = broken;
  auto connector = NewNodeConnector(Long(), w.env, node);
  ASSERT_FALSE(connector.ok());
  EXPECT_THAT(connector.error().Message(), StartsWith("failed to connect to host h1: "));
  EXPECT_THAT(connector.error().Message(), HasSubstr("could not resolve dravikctl paths: " + none));
}

}  // namespace
}  // namespace traskel::model::host_selection
