// Discovery over the test world: real SSH masters through the connection
// manager, the simulated dravikctl on a package host, a tar host and a host
// without dravikctl. Which hosts were listed is read from the hosts' call logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "base/proc/logging.h"
#include "base/text/shellquote.h"
#include "fleet/connection_manager/connection_manager.h"
#include "host/privilege/privilege.h"
#include "model/cluster/discovery.h"
#include "model/cluster/world_testing.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/ssh_session.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::cluster {
namespace {

namespace cm = fleet::connection_manager;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAre;
using tests::support::SshHosts;
using world_testing::MakeNode;

base::core::ContextPtr Long() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(60)).first;
}

// How many `list-nodes` a host has run.
int Listings(const std::string& host) {
  return static_cast<int>(world_testing::CtlCalls(host, "list-nodes").size());
}

class SnapshotOverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    streams.io->SetInteractive(false);
    if (getenv("SNAPSHOT_DEBUG")) streams.io->SetVerbosity(3);
    manager = NewManager();
    // Registered out of hostname order; the group member lists without sudo.
    Register(tests::support::kDravikGroupUser);
    cache = cache_dir.path() + "/traskel-cache.hcl";
  }
  cm::ConnectionManagerPtr NewManager() {
    return cm::NewConnectionManager(base::fs::NewOsFs(),
                                    base::proc::NewCommander({base::proc::Logger(commands.Func()), base::proc::Execer}),
                                    *streams.io, "/usr/bin/ssh", sockets.path(), 10);
  }
  void Register(const char* login) {
    hosts.clear();
    for (const char* name : {"h4", "h2", "h1", "h3"}) {
      const tests::support::TestHost& h = SshHosts::Get()->Host(name);
      hosts.push_back(
          fleet::system::NewRemoteHost(name, "", "", h.tar_install_dir, "",
                                       fleet::system::Credentials{22, login, h.ipv4, SshHosts::Get()->PrivateKey()}));
    }
  }
  fleet::system::HostPtr Registered(const std::string& name) const {
    for (const auto& h : hosts) {
      if (h->Hostname() == name) return h;
    }
    return nullptr;
  }
  // The nodes a test made go with it: the next test lists only its own.
  void TearDown() override {
    if (manager) manager->Close(Long()).Ignore();
    if (SshHosts::Get()) {
      for (const char* name : {"h1", "h2", "h4"}) EXPECT_TRUE(world_testing::DeleteEveryNode(name)) << name;
    }
    if (getenv("SNAPSHOT_DEBUG")) fprintf(stderr, "%s", streams.log->str().c_str());
  }
  std::unique_ptr<SessionSnapshot> Load(int parallelism) {
    return LoadSnapshotFromDiskWith(*fs, cache, streams.io.get(), ListHostThrough(manager.get(), streams.io.get()),
                                    hosts, parallelism);
  }
  std::vector<int> AllListings() { return {Listings("h1"), Listings("h2"), Listings("h3"), Listings("h4")}; }
  // The remote commands run so far on `host` over its master (the master's
  // own start and stop not counted).
  int RemoteCommands(const std::string& host) const {
    const std::string address = " " + SshHosts::Get()->Host(host).ipv4 + " ";
    int n = 0;
    for (const auto& line : commands.Lines()) {
      if (line.starts_with("Running command") && line.find("-oControlPath=") != std::string::npos &&
          line.find("-oControlMaster=yes") == std::string::npos && line.find(" -O ") == std::string::npos &&
          line.find(address) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  base::io::testing::Streams streams;
  tests::support::LogLines commands;
  tests::support::TempDir sockets, cache_dir;
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
  cm::ConnectionManagerPtr manager;
  std::vector<fleet::system::HostPtr> hosts;
  std::string cache;
};

TEST_F(SnapshotOverSsh, LazyDiscoveryInOrderAndTheNodeCache) {
  world_testing::MakeNode("h1", "A1MASTER0000000000000000000000000000000", 3306, "Master");
  world_testing::MakeNode("h2", "B2LEAF00000000000000000000000000000000", 3307, "Leaf");
  world_testing::MakeNode("h4", "D4LEAF00000000000000000000000000000000", 3308, "Leaf");
  const std::vector<int> before = AllListings();
  auto listed = [&] {
    std::vector<int> now = AllListings();
    for (size_t i = 0; i < now.size(); ++i) now[i] -= before[i];
    return now;
  };

  // The master lookup goes by hostname and stops at h1.
  auto snapshot = Load(1);
  auto master = snapshot->LookupNodeByMaster(Long());
  ASSERT_TRUE(master.ok()) << master.error().Message();
  EXPECT_EQ(master->Host->Hostname(), "h1");
  EXPECT_EQ(listed(), (std::vector<int>{1, 0, 0, 0}));

  // Without a hint the ID lookup lists h2 next (the tar host) and stops.
  auto leaf = snapshot->LookupNodeByDravikID(Long(), "B2");
  ASSERT_TRUE(leaf.ok()) << leaf.error().Message();
  EXPECT_EQ(leaf->Port, 3307);
  EXPECT_EQ(listed(), (std::vector<int>{1, 1, 0, 0}));

  // Every host, in parallel: h3 has no dravikctl and no nodes, h1 and h2
  // answer from memory.
  std::vector<Node> nodes;
  base::core::Error err = snapshot->ListNodesAllHosts(Long(), &nodes);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> where;
  for (const auto& n : nodes) where.push_back(n.Host->Hostname() + " " + n.DravikID.substr(0, 2));
  EXPECT_THAT(where, UnorderedElementsAre("h1 A1", "h2 B2", "h4 D4"));
  EXPECT_EQ(listed(), (std::vector<int>{1, 1, 0, 1}));
  std::vector<std::string> order;
  for (const auto& h : hosts) order.push_back(h->Hostname());
  EXPECT_THAT(order, ElementsAre("h4", "h2", "h1", "h3"));  // the registered list keeps its order

  base::fs::UserInfo me = base::fs::GetCurrentUserInfo();
  ASSERT_FALSE(snapshot->SaveToDisk(*fs, cache, &me));

  // The next process lists the hinted host right away: h4 for D4, no other.
  auto next = Load(1);
  EXPECT_EQ(next->MasterHint(), "A1MASTER0000000000000000000000000000000");
  auto d4 = next->LookupHostByNode(Long(), "D4");
  ASSERT_TRUE(d4.ok()) << d4.error().Message();
  EXPECT_EQ((*d4)->Hostname(), "h4");
  EXPECT_EQ(listed(), (std::vector<int>{1, 1, 0, 2}));
}

// A package host that a listing reaches first answers in the login's own
// remote command: its test, dravikctl's environment record and the listing
// travel together, and dravikctl still sees each call once, in the order
// it always had. A later listing in the same process asks the listing alone.
TEST_F(SnapshotOverSsh, AFirstListingTakesOneRemoteCommandAHost) {
  world_testing::MakeNode("h1", "E1LEAF00000000000000000000000000000000", 3316, "Leaf");
  world_testing::MakeNode("h4", "E4LEAF00000000000000000000000000000000", 3318, "Leaf");
  const size_t h1_from = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog("h1")).size();
  auto snapshot = Load(4);
  std::vector<Node> nodes;
  base::core::Error err = snapshot->ListNodesAllHosts(Long(), &nodes);
  ASSERT_FALSE(err) << err.Message();
  auto where = [&nodes] {
    std::vector<std::string> found;
    for (const auto& n : nodes) {
      found.push_back(n.Host->Hostname() + " " + n.DravikID.substr(0, 2) + " " + std::to_string(n.Port));
    }
    return found;
  };
  EXPECT_THAT(where(), IsSupersetOf({"h1 E1 3316", "h4 E4 3318"}));
  EXPECT_EQ(RemoteCommands("h1"), 1) << commands.Joined();
  EXPECT_EQ(RemoteCommands("h4"), 1) << commands.Joined();
  EXPECT_THAT(SshHosts::Get()->DravikctlCalls("h1", h1_from), ElementsAre("env", "list-nodes"));

  snapshot->ClearCache();
  err = snapshot->ListNodesAllHosts(Long(), &nodes);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(where(), IsSupersetOf({"h1 E1 3316", "h4 E4 3318"}));
  EXPECT_EQ(RemoteCommands("h1"), 2) << commands.Joined();
}

// A login outside dravikctl's group is raised to root for its listing. Root
// lists in the remote command of the raise's test of sudo, with the
// questions that the raise asks once of root, so a later raise that root
// satisfies (to the dravikctl user, as the upgrade's checks ask) asks
// nothing more: a host answers in the login's test and that one command. dravikctl sees
// the login's record and refused listing, then root's listing. A listing
// that root is refused stands as root's one listing: the host's failure is
// the one that listing alone gives, and it is not asked again.
TEST_F(SnapshotOverSsh, ARaisedListingGoesWithTheRaisesOwnQuestions) {
  world_testing::MakeNode("h1", "F1LEAF00000000000000000000000000000000", 3326, "Leaf");
  world_testing::MakeNode("h4", "F4LEAF00000000000000000000000000000000", 3328, "Leaf");
  Register(tests::support::kSudoUser);
  auto sim = [](const std::string& args) {
    ASSERT_EQ(std::system((SshHosts::Get()->SimProgram() + " " + args).c_str()), 0) << args;
  };
  const std::string settings = " --settings " + SshHosts::Get()->SimSettings("h4");
  const std::string refused =
      R"({"match": {"subcommand": "list-nodes", "user": "root"}, "exitStatus": 1, "stderr": "Error: refused\n"})";
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "root is refused on h4" : "root lists");
    const std::vector<int> commands_before = {RemoteCommands("h1"), RemoteCommands("h4")};
    const size_t h1_from = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog("h1")).size();
    const size_t h4_from = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog("h4")).size();
    if (refuse) sim("inject" + settings + " " + base::text::Shellquote(refused));
    auto snapshot = Load(4);
    std::vector<Node> nodes;
    base::core::Error err = snapshot->ListNodesAllHosts(Long(), &nodes);
    if (refuse) sim("clear-inject" + settings);
    std::vector<std::string> where;
    for (const auto& n : nodes) where.push_back(n.Host->Hostname() + " " + n.DravikID.substr(0, 2));
    EXPECT_THAT(where, IsSupersetOf({"h1 F1"}));
    if (refuse) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(),
                "failed to list nodes on host h4: error running dravikctl: Error: refused (dravikctl list-nodes on "
                "h4: exit status 1)");
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_THAT(where, IsSupersetOf({"h4 F4"}));
    }
    EXPECT_THAT(SshHosts::Get()->DravikctlCalls("h4", h4_from), ElementsAre("env", "list-nodes", "list-nodes"));
    EXPECT_THAT(SshHosts::Get()->DravikctlCalls("h1", h1_from), ElementsAre("env", "list-nodes", "list-nodes"));
    const auto users = world_testing::CtlCalls("h1", "list-nodes");
    ASSERT_GE(users.size(), 2u);
    EXPECT_THAT(users[users.size() - 2], ::testing::StartsWith(std::string(tests::support::kSudoUser) + ":"));
    EXPECT_THAT(users.back(), ::testing::StartsWith("root:"));
    auto no_prompt = [](std::string_view) -> base::core::Result<std::string> {
      return base::core::MakeError("no prompt");
    };
    ASSERT_FALSE(manager->SetPrivilege(Long(), Registered("h1"), host::privilege::UserDravik, no_prompt));
    EXPECT_EQ(RemoteCommands("h1") - commands_before[0], 2) << commands.Joined();
    if (!refuse) {
      ASSERT_FALSE(manager->SetPrivilege(Long(), Registered("h4"), host::privilege::UserDravik, no_prompt));
      EXPECT_EQ(RemoteCommands("h4") - commands_before[1], 2) << commands.Joined();
    }
    // The next round starts new masters.
    snapshot.reset();
    ASSERT_FALSE(manager->Close(Long()));
    manager = NewManager();
  }
}

}  // namespace
}  // namespace traskel::model::cluster
