// Tests only: an environment over the test world's hosts as one login user
// sees them, nodes made there through the node-control client, and the
// simulated dravikctl's call log read back as command lines.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "db/dravikctl/client/client.h"
#include "model/host_selection/connectors.h"
#include "tests/support/program_session.h"
#include "tests/support/world_testing.h"

namespace traskel::ops::set_role {

inline base::core::ContextPtr Long() { return tests::support::LongContext(); }

// An environment in which every confirmation is answered yes (as with
// --yes); `out` collects standard output.
using World = tests::support::WorldEnv;

// Creates a node with `id` and `port` on `host`, through the admin world's
// client as the dravikctl user: running with root password `password`, or
// stopped without one.
inline void MakeNode(World& admin, const std::string& host, const std::string& id, int port,
                     const std::string& password = "pw", bool start = true) {
  tests::support::SshHosts* world = tests::support::SshHosts::Get();
  // The simulation takes the IDs of nextIds in order, counting those used.
  nlohmann::json ids = nlohmann::json::array();
  {
    std::ifstream in(world->SimSettings(host));
    nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
    if (settings.is_object() && settings.contains("nextIds")) ids = settings["nextIds"];
  }
  ids.push_back(id);
  auto set = admin.env.Exec(Long(), world->SimProgram(),
                            {"set", "--settings", world->SimSettings(host), "nextIds=" + ids.dump()});
  ASSERT_TRUE(set->Run().ok());
  auto client =
      model::host_selection::ConnectPrivilegeClient(Long(), admin.env, admin.Host(host), host::privilege::UserDravik);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  db::dravikctl::client::CreateNodeArgs args;
  args.Port = port;
  if (start) {
    args.Password = password;
  } else {
    args.NoStart = true;
  }
  auto made = (*client)->CreateNode(Long(), args);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  ASSERT_EQ(*made, id);
}

// The dravikctl subcommands with their flags that `host` ran since the log
// had `from` lines.
inline std::vector<std::string> Calls(const std::string& host, size_t from = 0) {
  return tests::support::SshHosts::Get()->DravikctlCalls(host, from);
}

inline size_t CallCount(const std::string& host) { return Calls(host).size(); }

// Runs dravik-sim `action` on `host`'s settings with `args`; its standard
// output.
inline std::string Sim(const std::string& action, const std::string& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {action, "--settings", tests::support::SshHosts::Get()->SimSettings(host)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd =
      base::proc::NewCommander({base::proc::Execer})(Long(), tests::support::SshHosts::Get()->SimProgram(), argv);
  auto out = std::make_shared<base::core::StringWriter>();
  auto err = std::make_shared<base::core::StringWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  EXPECT_TRUE(cmd->Run().ok()) << action << ": " << err->str();
  // New settings may give the host's dravikctl other versions.
  if (action == "set") db::dravikctl::client::ForgetAllVersions();
  return out->str();
}

// Runs dravik-sim `action` with `args` on `host` itself, over its
// connection: an action that reads the host's own dravikctl files (set-node
// publishes the node again) must see them where the host has them.
inline void SimOnHost(World& w, const std::string& host, const std::string& action,
                      const std::vector<std::string>& args) {
  auto conn = w.env.ConnectionManager->Connection(w.Host(host));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  std::vector<std::string> argv = {action, "--settings", tests::support::SshHosts::Get()->SimSettings(host)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = (*conn)->Commander()(Long(), tests::support::SshHosts::Get()->SimProgram(), argv);
  auto err = std::make_shared<base::core::StringWriter>();
  cmd->SetStderr(err);
  auto ran = cmd->Run();
  ASSERT_TRUE(ran.ok()) << action << " on " << host << ": " << err->str() << ran.err.Message();
}

// The next node that `host` creates or registers gets `id`. The simulation
// takes the listed IDs in order, counting those it used, so the ID is
// appended to the list.
inline void NextID(const std::string& host, const std::string& id) {
  nlohmann::json ids = nlohmann::json::array();
  {
    std::ifstream in(tests::support::SshHosts::Get()->SimSettings(host));
    nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
    if (settings.is_object() && settings.contains("nextIds")) ids = settings["nextIds"];
  }
  ids.push_back(id);
  Sim("set", host, {"nextIds=" + ids.dump()});
}

// The statements that `host`'s dravikctl was given with --sql since its call
// log had `from` lines, exactly as they were sent.
inline std::vector<std::string> SentStatements(const std::string& host, size_t from = 0) {
  std::vector<std::string> out;
  const auto lines = tests::support::SshHosts::ReadLines(tests::support::SshHosts::Get()->DravikctlCallLog(host));
  for (size_t i = from; i < lines.size(); ++i) {
    const nlohmann::json argv = nlohmann::json::parse(lines[i], nullptr, false)["argv"];
    for (size_t a = 0; a + 1 < argv.size(); ++a) {
      if (argv[a] == "--sql") out.push_back(argv[a + 1]);
    }
  }
  return out;
}

// Deletes every node on `hosts`, stopping it first, and empties the
// simulated cluster's members and databases: what a test that made a
// cluster does when it ends, so that the next one finds the world as it did.
inline void RemoveEveryNode(const std::vector<std::string>& hosts) {
  World w(tests::support::kSudoUser, hosts);
  for (const std::string& host : hosts) {
    Sim("clear-inject", host, {});
    auto client =
        model::host_selection::ConnectPrivilegeClient(Long(), w.env, w.Host(host), host::privilege::UserDravik);
    if (!client.ok()) {
      ADD_FAILURE() << host << ": " << client.error().Message();
      continue;
    }
    db::dravikctl::client::DeleteNodeArgs all;
    all.All = true;
    all.Stop = true;
    (*client)->DeleteNode(Long(), all).Ignore();
  }
  Sim("cluster", hosts.front(), {"patch", R"({"members": [], "databases": []})"});
}

// What the world tests of a cluster name unqualified: the tools above, and
// the world's hosts and matchers. A test brings them in with one
// `using namespace ops::set_role::world_testing;`.
namespace world_testing {
using namespace tests::support::world_testing;
using set_role::CallCount;
using set_role::Calls;
using set_role::Long;
using set_role::MakeNode;
using set_role::NextID;
using set_role::SentStatements;
using set_role::Sim;
using set_role::World;
}  // namespace world_testing

}  // namespace traskel::ops::set_role
