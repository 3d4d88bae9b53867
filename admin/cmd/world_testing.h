// Tests only: plenk-admin command lines run in process as the entry point
// runs them, over an environment of the test world's hosts, and the
// simulated dravikctl steered from the test.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admin/cmd/root.h"
#include "admin/set_role/world_testing.h"
#include "io/manager.h"
#include "traskel/cmd/root.h"
#include "traskel/config/state.h"

namespace admin::testing {

// What one command line left behind.
struct Ran {
  util::Error err;
  std::string out;
  std::string log;  // standard error: log lines at the verbosity of -v
};

// How the hosts are reached and registered.
struct AdminOptions {
  const char* login = testsupport::kSudoUser;  // the SSH login user on every host
  // Registered after the world's hosts (say one that cannot be reached).
  std::vector<traskel::system::HostPtr> extra;
};

// The registered hosts as one process after the other sees them. Each
// command line gets a root command, an I/O manager and a cluster snapshot
// of its own, as in a new process: --yes makes it non-interactive and
// committing, without it every question is answered from `input`; --json
// and -v set the format and verbosity. The SSH connections are kept across
// command lines, only to spare their start-up.
class AdminSession {
 public:
  explicit AdminSession(const std::vector<std::string>& names, AdminOptions options = {})
      : world_(std::make_unique<World>(options.login, names)) {
    connections_io_ = world_->env.Io;
    world_->hosts.insert(world_->hosts.end(), options.extra.begin(), options.extra.end());
    auto state = std::make_shared<traskel::config::StateManager>();
    const std::vector<traskel::system::HostPtr> hosts = world_->hosts;
    EXPECT_FALSE(state->Transaction([&](const auto&) { return hosts; }));
    world_->env.State = state;
  }

  Ran Run(const std::vector<std::string>& args, const std::string& input = "") {
    World& w = *world_;
    // Both this run's manager and the connection manager's write to the
    // world's streams, as both write to one process's.
    w.out->clear();
    w.log->clear();
    auto io = std::shared_ptr<io::Manager>(io::NewManager(std::make_shared<util::StringReader>(input), w.out, w.log));
    io->SetInteractive(false);
    io->SetCommitChanges(true);
    io->SetDisableSpinner(true);
    w.env.Io = io;
    w.env.Snapshot = traskel::cluster::LoadSnapshotFromDisk(*w.env.Fs, w.cache.path() + "/cache.hcl", io.get(),
                                                            w.env.ConnectionManager.get(), w.hosts,
                                                            w.env.Parallelism);
    traskel::cmd::Root root = traskel::cmd::MakeRootCmd({"plenk-admin", "test", ""})(
        w.env, [](traskel::config::Env& env, traskel::config::EnvOptions& options, const std::string&) {
          env.Io->SetInteractive(!options.Yes);
          env.Io->SetCommitChanges(options.Yes);
          env.Io->SetFormat(options.JSON ? output::JSONFormat : output::TextFormat);
          env.Io->SetVerbosity(static_cast<int>(options.Verbosity.Value()));
          return util::Error();
        });
    admin::cmd::AddCommands(w.env, root);
    util::Error err = root.Execute(args);
    return Ran{err, w.Out(), w.log->str()};
  }

  World& world() { return *world_; }

 private:
  // The connection manager's own I/O manager: it must outlive the
  // connections, which the world closes.
  std::shared_ptr<io::Manager> connections_io_;
  std::unique_ptr<World> world_;
};

// One command line over fresh connections to the world hosts `names`.
inline Ran Admin(const std::vector<std::string>& names, const std::vector<std::string>& args,
                 AdminOptions options = {}, const std::string& input = "") {
  AdminSession session(names, std::move(options));
  return session.Run(args, input);
}

// A registered host that no SSH connection reaches.
inline traskel::system::HostPtr DeadHost() {
  return traskel::system::NewRemoteHost("dead", "", "", "", "",
                                        traskel::system::Credentials{1, testsupport::kSudoUser, "127.0.0.1", ""});
}

// Runs dravik-sim `action` on `host`'s settings with `args`; its standard
// output.
inline std::string Sim(const std::string& action, const std::string& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {action, "--settings", testsupport::SshHosts::Get()->SimSettings(host)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = commander::NewCommander({commander::Execer})(Long(), testsupport::SshHosts::Get()->SimProgram(), argv);
  auto out = std::make_shared<util::StringWriter>();
  cmd->SetStdout(out);
  EXPECT_TRUE(cmd->Run().ok()) << action;
  return out->str();
}

// The next node that `host` creates or registers gets `id`. The simulation
// takes the listed IDs in order, counting those it used, so the ID is
// appended to the list.
inline void NextID(const std::string& host, const std::string& id) {
  nlohmann::json ids = nlohmann::json::array();
  {
    std::ifstream in(testsupport::SshHosts::Get()->SimSettings(host));
    nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
    if (settings.is_object() && settings.contains("nextIds")) ids = settings["nextIds"];
  }
  ids.push_back(id);
  Sim("set", host, {"nextIds=" + ids.dump()});
}

}  // namespace admin::testing
