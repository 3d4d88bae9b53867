// A node's whole life through a small front end of node-control
// subcommands over the command layer, as a node-control program would
// assemble it (tests only; such a front end is not part of the system).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/node_control/lowlevel/commands_testing.h"

namespace traskel::db::node_control::lowlevel {
namespace {

using ::testing::HasSubstr;
using tests::support::FakeDravikdHost;

// Subcommand words and flags onto Commands; the node is found by its .cnf.
class Driver {
 public:
  // Keeps references, so the environment and the state must outlive the driver.
  Driver(system::Env& env, testing::MemoryNodeState& state) : env_(env), state_(state) {}

  // The first word picks the subcommand and must be there; an empty list would be read out of
  // bounds.
  base::core::Error Run(const std::vector<std::string>& words) {
    auto ctx = base::core::Context::Background();
    const std::string& cmd = words[0];
    std::map<std::string, std::string> flags;
    // Flags are read as pairs, so a last word without a partner is dropped. With four words, the
    // pair at 1 and 2 is kept and word 3 is lost. A switch such as --set-global therefore needs
    // some value after it.
    for (size_t i = 1; i + 1 < words.size(); i += 2) flags[words[i]] = words[i + 1];
    // Looks the node up anew at each call and may give null. A missing --cnf is looked up as an
    // empty path.
    auto node = [&]() { return state_.Find(flags["--cnf"]); };
    // Handled before the lookup below, since the node does not exist yet.
    if (cmd == "create-node") {
      auto conf = dravik::cnf::Unmarshal(flags["--cnf"], "[server]\nport = " + flags["--port"] +
                                                             "\nbind_address = 127.0.0.1\n");
      if (!conf.ok()) return conf.error();
      // CreateNode does not look for collisions itself, so the check has to come first.
      if (base::core::Error err = commands_.CheckNodeCollision(env_, *conf)) return err;
      auto id = commands_.CreateNode(ctx, env_, *conf);
      return id.ok() ? base::core::Error() : id.error();
    }
    // Guards the later *node() calls against a null pointer.
    if (!node()) return base::core::Errorf("no node with config {}", flags["--cnf"]);
    // The presence of the flag counts and not its value, so "0" would switch it on too.
    if (cmd == "start-node") return commands_.StartNode(ctx, env_, *node(), flags.count("--disable-auto-restart") > 0);
    if (cmd == "stop-node") return commands_.StopNode(ctx, env_, *node());
    if (cmd == "delete-node") return commands_.DeleteNode(env_, flags["--cnf"]);
    if (cmd == "update-config") {
      // One call changes either the running server or the .cnf. Changing both takes two calls, as
      // the test below makes them.
      if (flags.count("--set-global")) return commands_.SetGlobal(ctx, env_, *node(), flags["--key"], flags["--value"]);
      return commands_.SetInConfig(ctx, env_, *node(), flags["--key"], flags["--value"]);
    }
    if (cmd == "update-node-basedir") {
      return commands_.UpdateNodeBasedir(env_, *node(), flags["--rename-to"], flags["--target-path"], false,
                                         flags.count("--force") > 0);
    }
    if (cmd == "set-numa") {
      std::vector<int64_t> nodes;
      // Each digit is a node number of its own: "0,1" gives 0 and 1, while "12" gives 1 and 2 and
      // not twelve.
      for (char c : flags["--nodes"]) {
        if (c >= '0' && c <= '9') nodes.push_back(c - '0');
      }
      return commands_.UpdateNumaAssignment(env_, *node(), nodes);
    }
    // Reached only with a registered node; otherwise the lookup error above comes first.
    return base::core::Errorf("unknown subcommand {}", cmd);
  }

 private:
  system::Env& env_;
  testing::MemoryNodeState& state_;
  Commands commands_;
};

class DriverTest : public testing::CommandsFixture {};

// Drives one node from creation through a move to deletion. The steps build on each other, so
// their order matters, and ASSERT_FALSE on an error means that the step succeeded.
TEST_F(DriverTest, ANodesLife) {
  Driver d(env, state);
  std::string cnf = env.Paths.DefaultInstallDir + "/5d0c6f7e-8a9b-4c1d-9e2f-0a1b2c3d4e5f/dravik.cnf";
  std::string port = std::to_string(FakeDravikdHost::FreePort());
  ASSERT_FALSE(d.Run({"create-node", "--cnf", cnf, "--port", port}));
  // The second attempt is stopped by the collision check, so no second entry is saved.
  EXPECT_THAT(d.Run({"create-node", "--cnf", cnf, "--port", port}).Message(), HasSubstr("colliding config path"));
  ASSERT_FALSE(d.Run({"start-node", "--cnf", cnf}));
  ASSERT_FALSE(d.Run({"update-config", "--cnf", cnf, "--key", "max_connections", "--value", "10", "--set-global", "1"}));
  // This call, and not the one with --set-global, puts the setting in the file that is read after
  // the move.
  ASSERT_FALSE(d.Run({"update-config", "--cnf", cnf, "--key", "max_connections", "--value", "10"}));
  ASSERT_FALSE(d.Run({"set-numa", "--cnf", cnf, "--nodes", "0"}));
  std::string moved = host->Dir() + "/moved/dravik.cnf";
  // The refusal must leave the node where it is, since the next step still finds it by its old
  // path.
  EXPECT_THAT(d.Run({"update-node-basedir", "--cnf", cnf, "--rename-to", ".."}).Message(),
              HasSubstr("must be a single path element"));
  // The node is running when it is moved, and the checks below expect it to be running under the
  // new path, with its settings and NUMA file moved along.
  ASSERT_FALSE(d.Run({"update-node-basedir", "--cnf", cnf, "--target-path", host->Dir(), "--rename-to", "moved"}));
  auto node = state.Find(moved);
  ASSERT_TRUE(node);
  EXPECT_EQ(*node->Status(), dravik::ProcessState::Running);
  EXPECT_THAT(*base::fs::ReadFile(*fs, moved), HasSubstr("max_connections = 10"));
  EXPECT_EQ(*base::fs::ReadFile(*fs, host->Dir() + "/moved/data/numactl.cnf"), "--cpunodebind=0 --membind=0");
  // DeleteNode does not stop the server by itself, so the stop comes first.
  ASSERT_FALSE(d.Run({"stop-node", "--cnf", moved}));
  ASSERT_FALSE(d.Run({"delete-node", "--cnf", moved}));
  // Only the emptied base directory stays: its name is not a node's own.
  EXPECT_FALSE(base::fs::Exists(*fs, moved));
  EXPECT_FALSE(base::fs::Exists(*fs, host->Dir() + "/moved/data"));
  EXPECT_TRUE(state.nodes.empty());
}

}  // namespace
}  // namespace traskel::db::node_control::lowlevel
