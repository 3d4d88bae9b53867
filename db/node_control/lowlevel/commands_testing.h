// Tests only: the node-control commands over an in-memory node state store,
// with nodes of the fake server.
#pragma once

#include <algorithm>

#include "db/node_control/lowlevel/stream_query.h"
#include "db/node_control/system/node_testing.h"

namespace traskel::db::node_control::lowlevel::testing {

using system::NodeList;

// The host's node list in memory; a transaction hands over every node, a
// pending transaction the nodes with a marker.
class MemoryNodeState final : public system::NodeState {
 public:
  base::core::Result<NodeList> Read() override { return Select(false); }
  base::core::Result<NodeList> ReadPending() override { return Select(true); }
  // The change gets the whole list, and its result replaces the stored one only after the save.
  // The list holds pointers, so edits made to a node in place show at once.
  base::core::Error Transaction(const system::NodeListChange& change) override {
    auto next = change(nodes);
    if (!next.ok()) return next.error();
    if (base::core::Error err = Save()) return err;
    nodes = *next;
    return {};
  }
  // Only nodes with a marker go to the change. The others are kept aside and put in front of the
  // result, so the order of the list can differ afterwards.
  base::core::Error TransactionPending(const system::NodeListChange& change) override {
    NodeList pending = Select(true);
    NodeList kept = Select(false);
    auto next = change(pending);
    if (!next.ok()) return next.error();
    if (base::core::Error err = Save()) return err;
    kept.insert(kept.end(), next->begin(), next->end());
    nodes = kept;
    return {};
  }
  // Gives the error that a save would give, without counting one.
  base::core::Error WriteDryRun() override {
    return readOnly ? base::core::MakeError("open /var/lib/dravik/nodes.hcl: permission denied") : base::core::Error();
  }

  std::shared_ptr<system::ConnectableDaemon> Find(const std::string& cnfPath) {
    for (auto& n : nodes) {
      if (n->GetConfigPath() == cnfPath) return n;
    }
    return nullptr;
  }

  // Open to the tests: readOnly makes saves and dry runs fail, and saves counts the successful
  // ones.
  NodeList nodes;
  bool readOnly = false;
  int saves = 0;

 private:
  base::core::Error Save() {
    if (readOnly) return base::core::MakeError("open /var/lib/dravik/nodes.hcl: permission denied");
    ++saves;
    return {};
  }
  NodeList Select(bool pending) {
    NodeList out;
    for (auto& n : nodes) {
      // An empty marker means not pending, so a node is taken when the two values differ.
      if (n->GetTransactionMarker().empty() != pending) out.push_back(n);
    }
    return out;
  }
};

class CommandsFixture : public system::testing::NodeFixture {
 protected:
  void SetUp() override {
    system::testing::NodeFixture::SetUp();
    // A skip in the base class only ends its own SetUp, so without this return the lines below
    // could use a host that was never set up.
    if (IsSkipped()) return;
    env.Paths.RootPath = host->Root();
    env.Paths.DefaultInstallDir = host->Dir() + "/install";
    // The environment borrows the file system and the store; the fixture owns both.
    env.Fs = fs.get();
    env.State = &state;
    env.Exec = exec;
    env.User = user;
  }

  // A node's configuration as the .cnf text would give it.
  dravik::cnf::ConfigFile Conf(const std::string& cnfPath, const std::string& text) {
    auto conf = dravik::cnf::Unmarshal(cnfPath, text);
    EXPECT_TRUE(conf.ok());
    return *conf;
  }
  // The extra lines land in the [server] section unless they open one of their own.
  std::string ServerCnf(int port, const std::string& extra = "") {
    return "[server]\nport = " + std::to_string(port) + "\nbind_address = 127.0.0.1\n" + extra;
  }

  Commands commands;
  MemoryNodeState state;
  system::Env env;
};

}  // namespace traskel::db::node_control::lowlevel::testing
