// Tests only: an environment whose hosts are answered by scripted command
// runners (one per host) over in-memory file systems.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "io/testing.h"
#include "traskel/config/connection_manager/connection_manager.h"
#include "traskel/config/env/env.h"
#include "traskel/system/connection/connection.h"
#include "util/proc/fake_commander.h"

namespace traskel::package_utils::testing {

// Stands in for real connections: lookups are answered from a map the test fills, and connecting
// or raising privilege gives whatever result the test has set. TestEnv builds an environment
// around this manager, and its AddHost registers a scripted commander and an in-memory file system
// under the host's name. Code under test then reaches both through the environment's manager. The
// map has no lock, so hosts are to be added before other threads use it.
class FakeConnectionManager final : public config::connection_manager::ConnectionManager {
 public:
  std::map<std::string, system::connection::ConnectionPtr> connections;  // by hostname
  util::Error privilege_error;  // what raising any host's privilege gives
  // What connecting a host gives (called from any thread); none: success.
  std::function<util::Error(const util::ContextPtr&, const system::HostPtr&)> on_connect;
  // What raising a host's privilege gives (called from any thread); none:
  // `privilege_error`.
  std::function<util::Error(const util::ContextPtr&, const system::HostPtr&)> on_set_privilege;

  util::Error Close(const util::ContextPtr&) override { return {}; }
  // Does not look at the connections map: a host that was never added connects too, and only
  // Connection() reports it as missing.
  util::Error Connect(const util::ContextPtr& ctx, const system::HostPtr& host) override {
    return on_connect ? on_connect(ctx, host) : util::Error();
  }
  util::Result<system::connection::ConnectionPtr> Connection(
      const system::HostPtr& host) override {
    auto it = connections.find(host->Hostname());
    if (it == connections.end()) return util::Errorf("host {} is not connected", host->Hostname());
    return it->second;
  }
  util::Result<std::string> ControlPath(const system::HostPtr&) override { return std::string(); }
  util::Error SetPrivilege(const util::ContextPtr& ctx, const system::HostPtr& host,
                           config::privilege::Privilege level,
                           const config::connection_manager::PromptFunc& prompt) override {
    return SetPrivilegeForReason(ctx, host, level, prompt, {});
  }
  // The level, the prompt and the reason are ignored, so the prompt is never called. SetPrivilege
  // ends here as well, which lets one hook serve both.
  util::Error SetPrivilegeForReason(
      const util::ContextPtr& ctx, const system::HostPtr& host, config::privilege::Privilege,
      const config::connection_manager::PromptFunc&,
      const config::privilege_reason::PrivilegeReason&) override {
    return on_set_privilege ? on_set_privilege(ctx, host) : privilege_error;
  }
};

struct TestEnv {
  // The io manager is moved out of streams into the environment, while the out and log buffers
  // stay behind for Out() and Log(). The manager is shared, so hooks set on it later are seen
  // through the environment.
  explicit TestEnv(std::string input = "") : streams(std::move(input)), manager(std::make_shared<FakeConnectionManager>()) {
    env.Io = std::shared_ptr<io::Manager>(std::move(streams.io));
    env.Parallelism = 4;
    env.ConnectionManager = manager;
    env.Fs = std::shared_ptr<util::fs::Fs>(util::fs::NewMemFs());
  }

  // A remote host `name` whose commands `handler` answers.
  system::HostPtr AddHost(const std::string& name, commander::FakeCommander::Handler handler,
                          std::string tar_install_dir = "") {
    // Use each name once: emplace keeps an earlier commander, and with it the old handler, while
    // the file system and connection below are replaced.
    fakes.emplace(name, commander::FakeCommander(std::move(handler)));
    files[name] = std::shared_ptr<util::fs::Fs>(util::fs::NewMemFs());
    // The connection shares the file system kept in files, so a test can prepare or inspect a
    // host's files there.
    manager->connections[name] = system::connection::Local(fakes.at(name).Get(), files[name]);
    // The host holds no connection itself; the manager finds it by hostname, which has to equal
    // the key used above.
    return system::NewRemoteHost(name, "", "", std::move(tar_install_dir), "", std::nullopt);
  }

  std::string Out() const { return streams.out->str(); }
  std::string Log() const { return streams.log->str(); }

  io::testing::Streams streams;
  std::shared_ptr<FakeConnectionManager> manager;
  std::map<std::string, commander::FakeCommander> fakes;
  std::map<std::string, std::shared_ptr<util::fs::Fs>> files;  // each host's file system
  // Declared last and so destroyed first, before the streams, commanders and file systems that its
  // members may still use.
  config::Env env;
};

}  // namespace traskel::package_utils::testing
