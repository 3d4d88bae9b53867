/*
 * Runs the lifecycle commands against a fake server host and an in-memory node state, and checks
 * both the saved entries and the files on disk. The tests follow a node through creation, start,
 * stop and deletion, then look at failed creates, interrupted work, directories shared by two
 * nodes, and the registration of a running node. Most expectations are about what must stay: files
 * that were there before, files of another node, and a server that is merely unregistered. Within
 * a test the steps build on each other, so their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "db/node_control/lowlevel/commands_testing.h"

namespace traskel::db::node_control::lowlevel {
namespace {

namespace cnf = dravik::cnf;
namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using tests::support::FakeDravikdHost;

class LifecycleTest : public testing::CommandsFixture {
 protected:
  // Gives a base directory named by a UUID under the default install directory. The default name
  // is the same at each call, so a test that uses it twice means the same place.
  std::string UuidBase(const char* uuid = "7f1c2a3e-1b2c-4d5e-8f90-123456789abc") {
    return env.Paths.DefaultInstallDir + "/" + uuid;
  }
  bool Exists(const std::string& p) { return base::fs::Exists(*fs, p); }
  // Makes a new context at each use, so the 20 seconds count for one call and not for the whole
  // test.
  auto Ctx() { return Timeout(std::chrono::seconds(20)); }
};

TEST_F(LifecycleTest, CreateStartStopDelete) {
  std::string base = UuidBase();
  cnf::ConfigFile conf = Conf(base + "/dravik.cnf", ServerCnf(FakeDravikdHost::FreePort()));
  ASSERT_FALSE(commands.CheckNodeCollision(env, conf));
  auto id = commands.CreateNode(Ctx(), env, conf);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The file holds the returned ID and a line break.
  EXPECT_EQ(*id + "\n", *base::fs::ReadFile(*fs, base + "/data/dravik_id"));
  auto node = state.Find(base + "/dravik.cnf");
  ASSERT_TRUE(node);
  // An empty marker shows that the last transaction of the create has run.
  EXPECT_EQ(node->GetTransactionMarker(), "");
  EXPECT_TRUE(Exists(base + "/plancache/template.plan"));
  EXPECT_EQ(*base::fs::ReadFile(*fs, base + "/data/dravik_role"), "UNKNOWN");
  EXPECT_EQ(fs->Stat(base + "/data")->uid, static_cast<uint32_t>(user.UID));
  // The same settings again collide.
  EXPECT_EQ(commands.CheckNodeCollision(env, conf).Message(), "colliding config path: " + base + "/dravik.cnf");

  ASSERT_FALSE(commands.StartNode(Ctx(), env, *node, false));
  EXPECT_EQ(*node->Status(), dravik::ProcessState::Running);
  ASSERT_FALSE(commands.StopNode(Ctx(), env, *node));

  ASSERT_FALSE(commands.DeleteNode(env, base + "/dravik.cnf"));
  EXPECT_TRUE(state.nodes.empty());
  // The base directory itself goes too, unlike the one with a plain name in the driver test.
  EXPECT_FALSE(Exists(base));
  // The second delete finds no entry to mark and fails in the first transaction, hence the wording
  // about preparation.
  EXPECT_EQ(commands.DeleteNode(env, base + "/dravik.cnf").Message(),
            "Error updating node metadata file in preparation to delete node: Node with config path " + base +
                "/dravik.cnf not found");
}

TEST_F(LifecycleTest, CreateFailures) {
  // A port that is no number: nothing is saved or written.
  cnf::ConfigFile bad = Conf(UuidBase() + "/dravik.cnf", "[server]\nport = x\n");
  EXPECT_EQ(commands.CreateNode(Ctx(), env, bad).error().Message(), "strconv.Atoi: parsing \"x\": invalid syntax");
  // The port is parsed before the entry is saved, so the store has seen no write.
  EXPECT_EQ(state.saves, 0);
  EXPECT_FALSE(Exists(UuidBase()));

  // A failed plan cache copy leaves no trace of the node.
  stdfs::create_directories(env.Paths.DefaultInstallDir);
  // Without the source directory the copy fails, after the directories, the role file and the .cnf
  // have been written. It stays away for the rest of the test, so the third create fails at the
  // same step.
  stdfs::rename(host->Root() + "/plancache", host->Root() + "/plancache.away");
  cnf::ConfigFile conf = Conf(UuidBase() + "/dravik.cnf", ServerCnf(FakeDravikdHost::FreePort()));
  auto id = commands.CreateNode(Ctx(), env, conf);
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().Message(), HasSubstr("Error creating node: "));
  EXPECT_FALSE(Exists(UuidBase()));
  EXPECT_TRUE(Exists(env.Paths.DefaultInstallDir));
  EXPECT_TRUE(state.nodes.empty());

  // What was there before the create stays: the data directory of a node
  // that is not registered, with its files.
  std::string old = host->Dir() + "/old";
  stdfs::create_directories(old + "/data");
  FakeDravikdHost::WriteFile(old + "/data/table.db", "rows");
  FakeDravikdHost::WriteFile(old + "/data/dravik_role", "LEAF");
  cnf::ConfigFile reuse = Conf(old + "/dravik.cnf", ServerCnf(FakeDravikdHost::FreePort()));
  // The base and data directories were there, so the clean-up may not remove them whole. The role
  // file existed and stays, the plan cache directory is new and goes, and the new .cnf, which lies
  // in no new directory, is removed by itself.
  ASSERT_FALSE(commands.CreateNode(Ctx(), env, reuse).ok());
  EXPECT_EQ(*base::fs::ReadFile(*fs, old + "/data/table.db"), "rows");
  EXPECT_TRUE(Exists(old + "/data/dravik_role"));
  EXPECT_FALSE(Exists(old + "/plancache"));
  EXPECT_FALSE(Exists(old + "/dravik.cnf"));
  EXPECT_TRUE(state.nodes.empty());
}

// Creates a whole node in each round and sets the marker by hand, which leaves the state that an
// interrupted program would have saved.
TEST_F(LifecycleTest, GarbageCollectionAfterAnInterruption) {
  struct Case {
    const char* marker;
    bool cnfGone;
  };
  for (Case c : {Case{"Creating", false}, Case{"Deleting", false}, Case{"Creating", true}}) {
    SCOPED_TRACE(std::string(c.marker) + (c.cnfGone ? " without .cnf" : ""));
    std::string base = UuidBase();
    ASSERT_TRUE(commands.CreateNode(Ctx(), env, Conf(base + "/dravik.cnf", ServerCnf(FakeDravikdHost::FreePort()))).ok());
    // The program ended while the marker was saved.
    auto node = state.Find(base + "/dravik.cnf");
    node->SetTransactionMarker(c.marker);
    // Without the .cnf the collection cannot learn the node's directories and takes its other
    // branch.
    if (c.cnfGone) stdfs::remove(base + "/dravik.cnf");
    auto pending = state.ReadPending();
    // The marker alone makes the node count as pending.
    ASSERT_EQ(pending->size(), 1u);
    ASSERT_FALSE(commands.CollectGarbage(env, *(*pending)[0]));
    EXPECT_TRUE(state.nodes.empty());
    EXPECT_FALSE(Exists(base + "/dravik.cnf"));
    // Checked only when the .cnf was there to name the directories; otherwise they are expected to
    // remain.
    if (!c.cnfGone) EXPECT_FALSE(Exists(base));
    // Each round uses the same base directory, so leftovers must not reach the next one.
    stdfs::remove_all(base);
  }
}

// The two nodes have separate base directories but one audit log directory. Deleting the first
// must remove its own base and spare the shared directory, because the second node's configuration
// still names it.
TEST_F(LifecycleTest, DeleteKeepsWhatAnotherNodeUses) {
  std::string shared = host->Dir() + "/shared-audit";
  std::string a = UuidBase(), b = UuidBase("0c2d7a10-5b6c-4d3e-9f01-abcdefabcdef");
  ASSERT_TRUE(commands.CreateNode(Ctx(), env, Conf(a + "/dravik.cnf", ServerCnf(FakeDravikdHost::FreePort(), "auditlogsdir = " + shared + "\n"))).ok());
  ASSERT_TRUE(commands.CreateNode(Ctx(), env, Conf(b + "/dravik.cnf", ServerCnf(FakeDravikdHost::FreePort(), "auditlogsdir = " + shared + "\n"))).ok());
  FakeDravikdHost::WriteFile(shared + "/audit.log", "b's too");
  ASSERT_FALSE(commands.DeleteNode(env, a + "/dravik.cnf"));
  EXPECT_FALSE(Exists(a));
  EXPECT_TRUE(Exists(shared + "/audit.log"));
  EXPECT_EQ(state.nodes.size(), 1u);
}

// Tries the refusals one after another on a running node, then registers and unregisters it. Each
// refusal is set up so that the checks before it pass.
TEST_F(LifecycleTest, RegisterAndUnregister) {
  // A node that runs but is not registered.
  auto running = MakeNode({.name = "running", .fakeJson = R"({"password": "pw"})", .password = "pw"});
  ASSERT_FALSE(running->Start(Ctx(), true));
  std::string cnfPath = running->GetConfigPath();
  std::string text = *base::fs::ReadFile(*fs, cnfPath);
  cnf::ConfigFile conf = Conf(cnfPath, text);
  std::string port = conf.GetManaged(cnf::Port);
  dravik::ConnectionInfo info{.Host = "127.0.0.1", .Port = std::stoi(port), .User = "root", .Password = "pw"};
  dravik::ConnectableNode endpoint(info, nullptr);
  dravik::ConnectionInfo wrongInfo = info;
  wrongInfo.Password = "wrong";
  dravik::ConnectableNode wrong(wrongInfo, nullptr);
  // Nothing listens on this free port, so the connection fails without an answer from a server.
  dravik::ConnectableNode offline({.Host = "127.0.0.1", .Port = FakeDravikdHost::FreePort(), .User = "root"}, nullptr);

  EXPECT_EQ(commands.RegisterNode(Ctx(), env, wrong, conf, "wrong", true, false).error().Message(),
            "dravikctl cannot connect to node on port " + port +
                " due to an authentication error. When registering a node, make sure to specify the node's current "
                "database root password.");
  EXPECT_TRUE(commands.RegisterNode(Ctx(), env, offline, conf, "pw", true, false).error().Is(ErrOfflineNode));
  std::string datadir = conf.GetManaged(cnf::DataDir);
  // The file is changed while the fake server runs, so that the server reports another data
  // directory than the .cnf.
  FakeDravikdHost::WriteFile(datadir + "/fake.json", R"({"password": "pw", "variables": {"datadir": "/elsewhere"}})");
  EXPECT_EQ(commands.RegisterNode(Ctx(), env, endpoint, conf, "pw", true, false).error().Message(),
            "dravikctl will not register a node on port " + port + " with datadir=" + datadir +
                " because it contradicts the node currently running on port " + port + " with datadir=/elsewhere.");
  // A file of another owner in the node's tree.
  FakeDravikdHost::WriteFile(datadir + "/fake.json", R"({"password": "pw", "variables": {"auditlogsdir": null}})");
  // Giving a file to root needs the right to do so. If the node's user is root as well, the owner
  // does not differ, and the expectation below is skipped.
  chown((datadir + "/fake.json").c_str(), 0, 0);
  if (user.UID != 0) {
    EXPECT_THAT(commands.RegisterNode(Ctx(), env, endpoint, conf, "pw", true, false).error().Message(),
                HasSubstr("Failed to verify that the directory tree at " + datadir + " is owned by uid="));
  }
  // The owner is put back, or the registration further down would be refused too.
  chown((datadir + "/fake.json").c_str(), user.UID, user.GID);
  // None of the refused attempts may have left an entry.
  EXPECT_TRUE(state.nodes.empty());

  // auditlogsdir unset on the server: registered, the .cnf left as it was.
  auto id = commands.RegisterNode(Ctx(), env, endpoint, conf, "pw", true, true);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, *running->DravikID(""));
  // The last argument asks for the .cnf to be left alone, so the text must be the same to the
  // byte.
  EXPECT_EQ(*base::fs::ReadFile(*fs, cnfPath), text);
  ASSERT_EQ(state.nodes.size(), 1u);
  EXPECT_EQ(state.nodes[0]->GetConnectionInfo().Password, "pw");
  // With the online checks off the server is not asked, and the collision with the entry just
  // saved is what stops the call.
  EXPECT_EQ(commands.RegisterNode(Ctx(), env, endpoint, conf, "pw", false, false).error().Message(),
            "colliding config path: " + cnfPath);

  // Makes the dry run of the store fail. The call asks for all nodes to be removed, so the check
  // below on the one entry also shows that nothing was dropped.
  state.readOnly = true;
  EXPECT_EQ(commands.UnregisterNode(env, nullptr, true).Message(),
            "user does not have permission to unregister node in dravikctl: open /var/lib/dravik/nodes.hcl: "
            "permission denied");
  state.readOnly = false;
  base::text::StringSet other;
  other.Add("/not/registered.cnf");
  // A path that is not registered is no error and removes nothing.
  ASSERT_FALSE(commands.UnregisterNode(env, &other, false));
  EXPECT_EQ(state.nodes.size(), 1u);
  ASSERT_FALSE(commands.UnregisterNode(env, nullptr, true));
  EXPECT_TRUE(state.nodes.empty());
  // Files and processes stay.
  EXPECT_EQ(*running->Status(), dravik::ProcessState::Running);
  EXPECT_TRUE(Exists(cnfPath));
  // The server was started by this test and outlives its entry, so it has to be stopped here.
  ASSERT_FALSE(running->Stop(Ctx()));
}

}  // namespace
}  // namespace traskel::db::node_control::lowlevel
