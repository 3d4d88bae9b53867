// Tests only: plenk-admin command lines run in process as the entry point
// runs them, each against a fresh environment over the test world's hosts,
// and the simulated dravikctl steered from the test.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admin/cmd/root.h"
#include "admin/set_role/world_testing.h"
#include "traskel/cmd/root.h"
#include "traskel/config/state.h"

namespace admin::testing {

struct Ran {
  util::Error err;
  std::string out;
  std::string log;  // standard error: log lines at the verbosity of -v
};

// Runs `args` with the world hosts `names` registered, then `extra` (hosts
// of other addresses, say one that cannot be reached). The environment's I/O
// settings come from --yes, --json and -v.
inline Ran Admin(const std::vector<std::string>& names, const std::vector<std::string>& args,
                 const std::vector<traskel::system::HostPtr>& extra = {}) {
  World w(testsupport::kSudoUser, names);
  if (!extra.empty()) {
    w.hosts.insert(w.hosts.end(), extra.begin(), extra.end());
    w.env.Snapshot = traskel::cluster::LoadSnapshotFromDisk(*w.env.Fs, w.cache.path() + "/cache.hcl",
                                                            w.env.Io.get(), w.env.ConnectionManager.get(),
                                                            w.hosts, w.env.Parallelism);
  }
  auto state = std::make_shared<traskel::config::StateManager>();
  const std::vector<traskel::system::HostPtr> hosts = w.hosts;
  EXPECT_FALSE(state->Transaction([&](const auto&) { return hosts; }));
  w.env.State = state;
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
