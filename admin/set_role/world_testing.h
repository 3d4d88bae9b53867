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
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"
#include "traskel/config/connection_manager/connection_manager.h"
#include "traskel/config/env/env.h"
#include "util/commander/exec.h"
#include "util/core/stream.h"

namespace admin::testing {

inline util::ContextPtr Long() {
  return util::WithTimeout(util::Context::Background(), std::chrono::seconds(60)).first;
}

// An environment in which every confirmation is answered yes (as with
// --yes); `out` collects standard output.
struct World {
  World(const char* login, const std::vector<std::string>& names) {
    env.Io = std::shared_ptr<io::Manager>(
        io::NewManager(std::make_shared<util::StringReader>(""), out, log));
    env.Io->SetInteractive(false);
    env.Io->SetCommitChanges(true);
    env.Io->SetDisableSpinner(true);
    env.Fs = util::fs::NewOsFs();
    env.Exec = commander::NewCommander({commander::Execer});
    env.BackgroundCtx = util::Context::Background();
    env.Parallelism = 4;
    env.ConnectionManager = traskel::config::connection_manager::NewConnectionManager(
        env.Fs, env.Exec, *env.Io, "/usr/bin/ssh", sockets.path(), 10);
    for (const std::string& name : names) hosts.push_back(Remote(name, login));
    env.Snapshot = traskel::cluster::LoadSnapshotFromDisk(
        *env.Fs, cache.path() + "/cache.hcl", env.Io.get(), env.ConnectionManager.get(), hosts, 4);
  }
  ~World() {
    env.Snapshot.reset();
    env.ConnectionManager->Close(Long()).Ignore();
  }
  static traskel::system::HostPtr Remote(const std::string& name, const char* login) {
    const testsupport::TestHost& h = testsupport::SshHosts::Get()->Host(name);
    return traskel::system::NewRemoteHost(
        name, "", "", h.tar_install_dir, "",
        traskel::system::Credentials{22, login, h.ipv4, testsupport::SshHosts::Get()->PrivateKey()});
  }
  traskel::system::HostPtr Host(const std::string& name) const {
    for (const auto& h : hosts) {
      if (h->Hostname() == name) return h;
    }
    return nullptr;
  }
  std::string Out() const { return out->str(); }

  std::shared_ptr<util::StringWriter> out = std::make_shared<util::StringWriter>();
  std::shared_ptr<util::StringWriter> log = std::make_shared<util::StringWriter>();
  testsupport::TempDir sockets, cache;
  std::vector<traskel::system::HostPtr> hosts;
  traskel::config::Env env;
};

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
