// The users of plenk-admin that the world tests of the built program are:
// per-user directories of their own, the world's hosts registered, nodes
// made and removed through the node-control client, and a high-availability
// cluster of three nodes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <random>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/core/context.h"
#include "base/core/stream.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "base/text/shellquote.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/connection_manager.h"
#include "model/config/state.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_testing.h"

namespace traskel::programs::admin::world {

using fleet::system::HostPtr;
using namespace tests::support::world_testing;

inline base::core::ContextPtr Long() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(90)).first;
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// A user of plenk-admin with per-user directories of its own.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tadmXXXXXX";  // short: the SSH control sockets live below it
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(runtime_); }

  Ran Run(const std::vector<std::string>& args, const std::string& input = "") {
    auto exec = base::proc::NewCommander({base::proc::Execer});
    auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(120));
    auto cmd = exec(ctx, tests::support::BinaryDir() + "/programs/plenk-admin", args);
    cmd->SetEnv("XDG_CONFIG_HOME", dir_ / "config");
    cmd->SetEnv("XDG_DATA_HOME", dir_ / "data");
    cmd->SetEnv("XDG_CACHE_HOME", dir_ / "cache");
    cmd->SetEnv("XDG_RUNTIME_DIR", runtime_);
    auto out = std::make_shared<base::core::StringWriter>();
    auto err = std::make_shared<base::core::StringWriter>();
    cmd->SetStdin(std::make_shared<base::core::StringReader>(input));
    cmd->SetStdout(out);
    cmd->SetStderr(err);
    base::proc::RunResult r = cmd->Run();
    cancel();
    return Ran{r.code, out->str(), err->str()};
  }

  // plenk-admin in a process group of its own, to be interrupted.
  std::unique_ptr<tests::support::StartedProgram> Start(const std::vector<std::string>& args) {
    return std::make_unique<tests::support::StartedProgram>(
        tests::support::BinaryDir() + "/programs/plenk-admin", args,
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (dir_ / "config"), "XDG_DATA_HOME=" + (dir_ / "data"),
                                 "XDG_CACHE_HOME=" + (dir_ / "cache"), "XDG_RUNTIME_DIR=" + runtime_},
        dir_.path());
  }

  void WriteState(const std::vector<HostPtr>& hosts) {
    std::string dir = dir_ / "data/quarneldb-traskel";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/traskel-state.hcl").close();
    std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
    model::config::StateManager state;
    state.LinkToDisk(fs.get(), dir + "/traskel-state.hcl", base::fs::UserInfo{::getuid(), ::getgid()});
    ASSERT_FALSE(state.Transaction([&](const auto&) { return hosts; }));
  }

  tests::support::TempDir dir_;
  std::string runtime_;
};

// Nodes on the world's hosts h1, h2 and h3, registered as the sudo user.
class OnHosts : public Program {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    Program::SetUp();
    if (!nodes_) {
      nodes_ = std::make_unique<Nodes>();
      model::env::Env& env = nodes_->env;
      env.Io = std::shared_ptr<base::io::Manager>(base::io::NewManager(std::make_shared<base::core::StringReader>(""),
                                                                       std::make_shared<base::core::StringWriter>(),
                                                                       std::make_shared<base::core::StringWriter>()));
      env.Io->SetInteractive(false);
      env.Fs = base::fs::NewOsFs();
      env.Exec = base::proc::NewCommander({base::proc::Execer});
      env.BackgroundCtx = base::core::Context::Background();
      env.ConnectionManager = fleet::connection_manager::NewConnectionManager(env.Fs, env.Exec, *env.Io, "/usr/bin/ssh",
                                                                              nodes_->sockets.path(), 10);
      for (const char* name : {"h1", "h2", "h3"}) nodes_->hosts[name] = Remote(name, 22);
    }
    WriteState({nodes_->hosts["h1"], nodes_->hosts["h2"], nodes_->hosts["h3"]});
  }
  void TearDown() override {
    if (!SshHosts::Get()) return;
    // Every node goes, and the cluster's members with them; the hosts are
    // cleared side by side.
    std::vector<std::thread> clearing;
    for (auto& [name, host] : nodes_->hosts) {
      clearing.emplace_back([this, name = name] {
        Sim("set", name, {"connectDelaySeconds=0"});
        Sim("clear-inject", name, {});
        auto client = Client(name);
        db::dravikctl::client::DeleteNodeArgs args;
        args.All = true;
        args.Stop = true;
        if (client) client->DeleteNode(Long(), args).Ignore();
      });
    }
    for (std::thread& t : clearing) t.join();
    Sim("cluster", "h1", {"patch", "{\"members\": []}"});
    Program::TearDown();
  }
  static void TearDownTestSuite() {
    if (!nodes_) return;
    nodes_->env.ConnectionManager->Close(Long()).Ignore();
    nodes_.reset();
  }

  static HostPtr Remote(const std::string& name, int port) {
    const tests::support::TestHost& h = SshHosts::Get()->Host(name);
    return fleet::system::NewRemoteHost(
        name, "", "", h.tar_install_dir, "",
        fleet::system::Credentials{port, tests::support::kSudoUser, h.ipv4, SshHosts::Get()->PrivateKey()});
  }

  // dravik-sim on a host's settings.
  static void Sim(const std::string& action, const std::string& host, const std::vector<std::string>& args) {
    std::string line = SshHosts::Get()->SimProgram() + " " + action + " --settings " +
                       SshHosts::Get()->SimSettings(host);
    for (const std::string& arg : args) line += " " + base::text::Shellquote(arg);
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  static nlohmann::json ClusterState() { return nlohmann::json::parse(SimOut("cluster", "h1", {"show"})); }
  static std::string SimOut(const std::string& action, const std::string& host,
                            const std::vector<std::string>& args) {
    std::string line = SshHosts::Get()->SimProgram() + " " + action + " --settings " +
                       SshHosts::Get()->SimSettings(host);
    for (const std::string& arg : args) line += " " + base::text::Shellquote(arg);
    std::string out;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    for (size_t n; (n = ::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
    return out;
  }

  // The undo journals left in the data directory: the files a next run
  // reads. A run killed while it wrote its first entry leaves only the
  // temporary file of that write, which is no journal (the change it was
  // to record was never made) and which the next run removes unsaid.
  std::vector<std::string> Journals() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "data/quarneldb-traskel/journal", ec)) {
      if (entry.path().filename().string().ends_with(".journal.hcl")) found.push_back(entry.path().filename());
    }
    return found;
  }
  // The SSH masters of this test's runs, known by their control sockets,
  // which lie in the runs' session directories under the runtime directory.
  int SshMasters() const { return tests::support::SshMastersUnder(runtime_); }

  std::shared_ptr<db::dravikctl::client::Client> Client(const std::string& host) {
    auto client = model::host_selection::ConnectPrivilegeClient(Long(), nodes_->env, nodes_->hosts[host],
                                                                host::privilege::UserDravik);
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.ok() ? *client : nullptr;
  }

  // A node with `id` on `host`, running unless `stopped`.
  void MakeNode(const std::string& host, const std::string& id, int port, bool stopped = false) {
    // The double takes the next unused entry of the list (counted over all
    // nodes the host made so far).
    std::string ids;
    for (int i = 0; i < 100; ++i) ids += (i ? ",\"" : "\"") + id + "\"";
    Sim("set", host, {"nextIds=[" + ids + "]"});
    auto client = Client(host);
    ASSERT_TRUE(client);
    db::dravikctl::client::CreateNodeArgs args;
    args.Port = port;
    args.Password = "pw";
    args.NoStart = stopped;
    auto made = client->CreateNode(Long(), args);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    ASSERT_EQ(*made, id);
  }

  static std::vector<std::string> Calls(const std::string& host, size_t from = 0) {
    return SshHosts::Get()->DravikctlCalls(host, from);
  }
  static size_t CallCount(const std::string& host) { return Calls(host).size(); }
  static std::vector<std::string> CallsOf(const std::string& host, size_t from, const std::string& sub) {
    std::vector<std::string> found;
    for (const std::string& call : Calls(host, from)) {
      if (call.rfind(sub, 0) == 0) found.push_back(call);
    }
    return found;
  }

  // The node as list-nodes --json reports it (null when not listed).
  nlohmann::json Listed(const std::string& id) {
    Ran r = Run({"list-nodes", "--json"});
    const nlohmann::json listed = nlohmann::json::parse(r.out);
    for (const auto& node : listed["nodes"]) {
      if (node["dravikId"] == id) return node;
    }
    return nullptr;
  }

  // The tests' own connections to the hosts, for making and removing
  // nodes: set up once for the program (only plenk-admin's runs set up
  // theirs anew, as users' runs do).
  struct Nodes {
    model::env::Env env;
    tests::support::TempDir sockets;
    std::map<std::string, HostPtr> hosts;
  };
  static inline std::unique_ptr<Nodes> nodes_;
};

inline const std::string kA = "A1B2C3D4E5F60718293A4B5C6D7E8F9011223344";
inline const std::string kB = "B1B2C3D4E5F60718293A4B5C6D7E8F9011223344";
inline const std::string kC = "C1B2C3D4E5F60718293A4B5C6D7E8F9011223344";

// A high-availability cluster: the master aggregator on h1 and a leaf in
// each availability group (h2, h3), a database with replicas on both, and
// the operator's settings that a rolling restart changes for a while.
class HaCluster : public OnHosts {
 protected:
  static constexpr const char* kMaster = "D1000000000000000000000000000000000000A1";
  static constexpr const char* kLeaf1 = "D2000000000000000000000000000000000000B2";
  static constexpr const char* kLeaf2 = "D3000000000000000000000000000000000000C3";

  void SetUp() override {
    OnHosts::SetUp();
    if (IsSkipped()) return;
    MakeNode("h1", kMaster, 3306);
    MakeNode("h2", kLeaf1, 3307);
    MakeNode("h3", kLeaf2, 3307);
    auto master = Client("h1");
    ASSERT_TRUE(master);
    ASSERT_FALSE(master->BootstrapAggregator(Long(), {"h1", kMaster}));
    ASSERT_FALSE(master->AddLeaf(Long(), {"h2", 3307, "", "pw", 1}));
    ASSERT_FALSE(master->AddLeaf(Long(), {"h3", 3307, "", "pw", 2}));
    for (const auto& [name, value] : kOperatorValues) Sim("cluster", "h1", {"set-var", name, value});
    Sim("cluster", "h1", {"set-var", "redundancy_level", "2"});
    Sim("cluster", "h1", {"add-database", "app", "--partitions", "4"});
    Ran restored = Run({"query", "--yes", "--dravik-id", kMaster, "--sql", "RESTORE REDUNDANCY on `app`"});
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  }
  void TearDown() override {
    if (SshHosts::Get()) {
      for (const char* host : {"h1", "h2", "h3"}) Sim("clear-inject", host, {});
      Sim("cluster", "h1",
          {"patch", R"({"upgradeLocked": false, "variables": {}, "nodeVariables": {}, "databases": []})"});
    }
    OnHosts::TearDown();
  }

  // What the cluster holds that a restart changes: the master's engine
  // variables, the upgrade lock and each leaf's attachment.
  static std::map<std::string, std::string> Held() {
    const nlohmann::json state = ClusterState();
    std::map<std::string, std::string> held;
    for (const auto& [name, value] : kOperatorValues) {
      std::string seen = "unset";
      if (state["nodeVariables"].contains("h1:3306") && state["nodeVariables"]["h1:3306"].contains(name)) {
        seen = state["nodeVariables"]["h1:3306"][name];
      } else if (state["variables"].contains(name)) {
        seen = state["variables"][name];
      }
      held[name] = seen;
    }
    held["upgradeLocked"] = state.value("upgradeLocked", false) ? "yes" : "no";
    for (const auto& member : state["members"]) {
      if (member["role"] != "LEAF") continue;
      held["leaf " + member["host"].get<std::string>()] = member.value("attached", true) ? "attached" : "detached";
    }
    return held;
  }
  static std::map<std::string, std::string> Untouched() {
    std::map<std::string, std::string> held(kOperatorValues.begin(), kOperatorValues.end());
    held["upgradeLocked"] = "no";
    held["leaf h2"] = "attached";
    held["leaf h3"] = "attached";
    return held;
  }

  std::map<std::string, std::string> ProcessStates() {
    std::map<std::string, std::string> states;
    Ran r = Run({"list-nodes", "--json"});
    const nlohmann::json listed = nlohmann::json::parse(r.out);
    for (const auto& node : listed["nodes"]) states[node["dravikId"]] = node["processState"];
    return states;
  }
  static std::map<std::string, std::string> AllRunning() {
    return {{kMaster, "Running"}, {kLeaf1, "Running"}, {kLeaf2, "Running"}};
  }

  static inline const std::vector<std::pair<std::string, std::string>> kOperatorValues = {
      {"auto_attach", "ON"}, {"attach_rebalance_delay_seconds", "120"}, {"distributed_connect_timeout", "10"}};
};

}  // namespace traskel::programs::admin::world
