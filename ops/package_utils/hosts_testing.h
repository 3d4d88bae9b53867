// Tests only: an environment whose hosts are answered by scripted command
// runners (one per host) over in-memory file systems.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/io/io_testing.h"
#include "base/proc/fake_commander_testing.h"
#include "fleet/connection_manager/connection_manager_testing.h"
#include "host/connection/connection.h"
#include "model/env/env.h"

namespace traskel::package_utils::testing {

using config::connection_manager::testing::FakeConnectionManager;

struct TestEnv {
  explicit TestEnv(std::string input = "") : streams(std::move(input)), manager(std::make_shared<FakeConnectionManager>()) {
    env.Io = std::shared_ptr<io::Manager>(std::move(streams.io));
    env.Parallelism = 4;
    env.ConnectionManager = manager;
    env.Fs = std::shared_ptr<util::fs::Fs>(util::fs::NewMemFs());
  }

  // A remote host `name` whose commands `handler` answers.
  system::HostPtr AddHost(const std::string& name, commander::FakeCommander::Handler handler,
                          std::string tar_install_dir = "") {
    fakes.emplace(name, commander::FakeCommander(std::move(handler)));
    files[name] = std::shared_ptr<util::fs::Fs>(util::fs::NewMemFs());
    manager->connections[name] = system::connection::Local(fakes.at(name).Get(), files[name]);
    return system::NewRemoteHost(name, "", "", std::move(tar_install_dir), "", std::nullopt);
  }

  std::string Out() const { return streams.out->str(); }
  std::string Log() const { return streams.log->str(); }

  io::testing::Streams streams;
  std::shared_ptr<FakeConnectionManager> manager;
  std::map<std::string, commander::FakeCommander> fakes;
  std::map<std::string, std::shared_ptr<util::fs::Fs>> files;  // each host's file system
  config::Env env;
};

}  // namespace traskel::package_utils::testing
