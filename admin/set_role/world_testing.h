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

#include "host_connector/connectors.h"
#include "io/manager.h"
#include "tests/support/program_session.h"
#include "tests/support/ssh_hosts.h"
#include "util/commander/exec.h"
#include "util/core/stream.h"

namespace admin::testing {

inline util::ContextPtr Long() { return testsupport::LongContext(); }

// An environment in which every confirmation is answered yes (as with
// --yes); `out` collects standard output.
using World = testsupport::WorldEnv;

// Creates a node with `id` and `port` on `host`, through the admin world's
// client as the dravikctl user: running with root password `password`, or
// stopped without one.
inline void MakeNode(World& admin, const std::string& host, const std::string& id, int port,
                     const std::string& password = "pw", bool start = true) {
  testsupport::SshHosts* world = testsupport::SshHosts::Get();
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
  auto client = host_connector::ConnectPrivilegeClient(Long(), admin.env, admin.Host(host),
                                                       traskel::config::privilege::UserDravik);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  dravikctl::client::CreateNodeArgs args;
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
  return testsupport::SshHosts::Get()->DravikctlCalls(host, from);
}

inline size_t CallCount(const std::string& host) { return Calls(host).size(); }

}  // namespace admin::testing
