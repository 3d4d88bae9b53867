// Tests only: nodes of the fake server (tests/world/dravikd) laid down in a
// FakeDravikdHost, run under the dravik user.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/fs/fs.h"
#include "base/proc/exec.h"
#include "db/node_control/system/local_node.h"
#include "db/node_control/system/node_files.h"
#include "db/node_control/system/process.h"
#include "tests/support/fake_dravikd.h"

namespace traskel::db::node_control::system::testing {

struct NodeSpec {
  std::string name = "node1";
  int port = 0;                // 0: a free one
  std::string extraCnf;        // more lines of the server section
  std::string fakeJson;        // DATADIR/fake.json, when not empty
  std::string password;        // root's password
};

class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tests::support::FakeDravikdHost::DravikUser(&user.UID, &user.GID)) {
      GTEST_SKIP() << "needs root and the dravik user";
    }
    host = std::make_unique<tests::support::FakeDravikdHost>();
  }
  void TearDown() override {
    nodes_.clear();
    host.reset();
  }

  std::string CnfPath(const std::string& name) const { return host->Dir() + "/" + name + "/dravik.cnf"; }

  // The node's .cnf text.
  static std::string CnfText(const NodeSpec& spec, int port) {
    return "[server]\nport = " + std::to_string(port) + "\nbind_address = 127.0.0.1\n" + spec.extraCnf;
  }

  // Lays a node down as creating one would: directories, role file, .cnf,
  // and the node ID that the server program writes when asked its version.
  std::shared_ptr<LocalNode> MakeNode(NodeSpec spec = {}) {
    int port = spec.port != 0 ? spec.port : tests::support::FakeDravikdHost::FreePort();
    std::string cnfPath = CnfPath(spec.name);
    auto conf = dravik::cnf::Unmarshal(cnfPath, CnfText(spec, port));
    EXPECT_TRUE(conf.ok()) << conf.error().Message();
    EXPECT_TRUE(CreateNodeDirectories(*fs, *conf, &user).ok());
    EXPECT_TRUE(WriteNodeRoleFile(*fs, *conf, &user).ok());
    EXPECT_TRUE(WriteDravikCnf(*fs, *conf, &user).ok());
    std::string datadir = conf->GetManaged(dravik::cnf::DataDir);
    if (!spec.fakeJson.empty()) tests::support::FakeDravikdHost::WriteFile(datadir + "/fake.json", spec.fakeJson);
    auto node = NewNode(cnfPath, port, spec.password);
    auto version = Version(base::core::Context::Background(), exec, &user, host->Root() + "/dravikd", cnfPath);
    EXPECT_TRUE(version.ok()) << version.error().Message();
    nodes_.push_back(node);
    return node;
  }

  std::shared_ptr<LocalNode> NewNode(const std::string& cnfPath, int port, const std::string& password = "") {
    LocalNodeOptions o;
    o.Endpoint.Host = "127.0.0.1";
    o.Endpoint.Port = port;
    o.Endpoint.User = "root";
    o.Endpoint.Password = password;
    o.Exec = exec;
    o.Fs = fs.get();
    o.User = user;
    o.ConfigPath = cnfPath;
    o.BinaryPath = host->Root() + "/dravikd";
    return std::make_shared<LocalNode>(o);
  }

  static std::string Datadir(LocalNode& node) {
    auto conf = node.Config();
    return conf.ok() ? conf->GetManaged(dravik::cnf::DataDir) : "";
  }

  // Waits up to two seconds for `pred`.
  template <class F>
  static bool Eventually(F pred) {
    for (int i = 0; i < 100; ++i) {
      if (pred()) return true;
      usleep(20000);
    }
    return pred();
  }

  static base::core::ContextPtr Timeout(std::chrono::milliseconds d) {
    auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), d);
    cancels_.push_back(cancel);
    return ctx;
  }

  base::fs::UserInfo user;
  std::unique_ptr<tests::support::FakeDravikdHost> host;
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
  base::proc::Commander exec = base::proc::NewCommander({base::proc::Execer});

 private:
  std::vector<std::shared_ptr<LocalNode>> nodes_;
  static inline std::vector<base::core::CancelFunc> cancels_;
};

}  // namespace traskel::db::node_control::system::testing
