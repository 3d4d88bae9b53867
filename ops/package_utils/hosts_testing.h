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

namespace traskel::ops::package_utils::testing {

using fleet::connection_manager::testing::FakeConnectionManager;

// Every host added here shares one `FakeConnectionManager`, which both `manager` and
// `env.ConnectionManager` point to, so a test can change connections after the environment is
// built.
struct TestEnv {
  explicit TestEnv(std::string input = "") : streams(std::move(input)), manager(std::make_shared<FakeConnectionManager>()) {
    // The manager moves out of `streams` into `env.Io`, so tests reach it through `env.Io`;
    // `streams` keeps the buffers that `Out` and `Log` read.
    env.Io = std::shared_ptr<base::io::Manager>(std::move(streams.io));
    env.Parallelism = 4;
    env.ConnectionManager = manager;
    env.Fs = std::shared_ptr<base::fs::Fs>(base::fs::NewMemFs());
  }

  // A remote host `name` whose commands `handler` answers.
  fleet::system::HostPtr AddHost(const std::string& name, base::proc::FakeCommander::Handler handler,
                                 std::string tar_install_dir = "") {
    // `emplace` keeps an entry that is already there, so each host needs a name of its own: a
    // repeated name would keep the first handler but get a new file system.
    fakes.emplace(name, base::proc::FakeCommander(std::move(handler)));
    files[name] = std::shared_ptr<base::fs::Fs>(base::fs::NewMemFs());
    // Connections are keyed by host name. A host made without this entry counts as unreachable,
    // which is how tests get a connection error.
    manager->connections[name] = host::connection::Local(fakes.at(name).Get(), files[name]);
    return fleet::system::NewRemoteHost(name, "", "", std::move(tar_install_dir), "", std::nullopt);
  }

  std::string Out() const { return streams.out->str(); }
  std::string Log() const { return streams.log->str(); }

  base::io::testing::Streams streams;
  std::shared_ptr<FakeConnectionManager> manager;
  std::map<std::string, base::proc::FakeCommander> fakes;
  std::map<std::string, std::shared_ptr<base::fs::Fs>> files;  // each host's file system
  model::env::Env env;
};

}  // namespace traskel::ops::package_utils::testing
