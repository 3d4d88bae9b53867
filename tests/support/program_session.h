// Tests only: any of the four programs' command lines run in process as its
// entry point runs them, over an environment of the test world's hosts.
//
//   tests::support::ProgramSession s("plenk-deploy", programs::deploy::AddCommands, {"h1", "h2"});
//   tests::support::Ran ran = s.Run({"--yes", "install", "--host", "h1"});
//   EXPECT_FALSE(ran.err) << ran.err.Message();
//
// Header-only, so that only the test programs that use it link the command
// tree, the environment and the connection manager. With no host names no
// world is needed (the session runs over no hosts).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "base/net/downloader.h"
#include "base/proc/exec.h"
#include "cli/root.h"
#include "db/dravikctl/client/client.h"
#include "fleet/brisel/release_service.h"
#include "fleet/connection_manager/connection_manager.h"
#include "model/cluster/snapshot.h"
#include "model/config/state.h"
#include "model/env/env.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

#ifndef TRASKEL_TEST_VERSION
#define TRASKEL_TEST_VERSION "0.0.0"
#endif

namespace traskel::tests::support {

// The version and commit hash that in-process programs report.
inline constexpr const char* kProgramVersion = TRASKEL_TEST_VERSION;
inline constexpr const char* kProgramCommitHash = "0123456789abcdef0123456789abcdef01234567";

inline base::core::ContextPtr LongContext() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(60)).first;
}

// An environment over the world hosts `names` as the login user `login` sees
// them, in which every confirmation is answered yes (as with --yes); `out`
// collects standard output, `log` standard error.
struct WorldEnv {
  WorldEnv(const char* login, const std::vector<std::string>& names,
           fleet::connection_manager::ConnectionManagerPtr connections = nullptr) {
    // What the hosts' dravikctl said of its versions is kept for a process:
    // this environment starts as a new one would.
    db::dravikctl::client::ForgetAllVersions();
    env.Io = std::shared_ptr<base::io::Manager>(
        base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, log));
    env.Io->SetInteractive(false);
    env.Io->SetCommitChanges(true);
    env.Io->SetDisableSpinner(true);
    env.Fs = base::fs::NewOsFs();
    env.Exec = base::proc::NewCommander({base::proc::Execer});
    env.BackgroundCtx = base::core::Context::Background();
    env.JournalDir = cache.path() + "/journal";
    env.Parallelism = 4;
    env.ConnectionManager = connections ? std::move(connections)
                                        : fleet::connection_manager::NewConnectionManager(
                                              env.Fs, env.Exec, *env.Io, "/usr/bin/ssh", sockets.path(), 10);
    for (const std::string& name : names) hosts.push_back(Remote(name, login));
    env.Snapshot = model::cluster::LoadSnapshotFromDisk(*env.Fs, cache.path() + "/cache.hcl", env.Io.get(),
                                                        env.ConnectionManager.get(), hosts, 4);
  }
  // A later run over the SSH connections of `connected` (its connection
  // manager), with output, cache and snapshot of its own, as a new process
  // would have them: spares the connections' start-up. `connected` must
  // outlive it.
  WorldEnv(const WorldEnv& connected, const char* login, const std::vector<std::string>& names)
      : WorldEnv(login, names, connected.env.ConnectionManager) {
    connections_io_ = connected.env.Io;
  }
  ~WorldEnv() {
    env.Snapshot.reset();
    if (!connections_io_) env.ConnectionManager->Close(LongContext()).Ignore();
  }
  WorldEnv(const WorldEnv&) = delete;
  WorldEnv& operator=(const WorldEnv&) = delete;

  static fleet::system::HostPtr Remote(const std::string& name, const char* login) {
    const TestHost& h = SshHosts::Get()->Host(name);
    return fleet::system::NewRemoteHost(name, "", "", h.tar_install_dir, "",
                                        fleet::system::Credentials{22, login, h.ipv4, SshHosts::Get()->PrivateKey()});
  }
  fleet::system::HostPtr Host(const std::string& name) const {
    for (const auto& h : hosts) {
      if (h->Hostname() == name) return h;
    }
    return nullptr;
  }
  std::string Out() const { return out->str(); }

  std::shared_ptr<base::core::StringWriter> out = std::make_shared<base::core::StringWriter>();
  std::shared_ptr<base::core::StringWriter> log = std::make_shared<base::core::StringWriter>();
  TempDir sockets, cache;
  std::vector<fleet::system::HostPtr> hosts;
  model::env::Env env;

 private:
  // The I/O manager that the borrowed connection manager writes to (set only
  // on a later run, which leaves the connections open).
  std::shared_ptr<base::io::Manager> connections_io_;
};

// A program's own commands, added below the root after the shared ones
// (programs::admin::AddCommands, programs::report::AddCommands, ...).
using AddCommandsFunc = std::function<void(model::env::Env&, const cli::Root&)>;

// What one command line left behind.
struct Ran {
  base::core::Error err;
  std::string out;
  std::string log;  // standard error: log lines at the verbosity of -v
};

// How the hosts are reached and registered.
struct SessionOptions {
  const char* login = kSudoUser;  // the SSH login user on every host
  // Registered after the world's hosts (say one that cannot be reached).
  std::vector<fleet::system::HostPtr> extra;
  // The environment's downloader; unset: the program's own (trusting the
  // release service's CA file of TRASKEL_RELEASE_SERVICE_CA_FILE).
  base::net::URLDownloader downloader;
};

// The registered hosts as one process after the other sees them. Each
// command line gets a root command (with the shared commands and the
// program's), an I/O manager and a cluster snapshot of its own, as in a new
// process: --yes makes it non-interactive and committing, without it every
// question is answered from `input`; --json and -v set the format and
// verbosity. The SSH connections are kept across command lines, only to
// spare their start-up.
class ProgramSession {
 public:
  ProgramSession(std::string program, AddCommandsFunc add_commands, const std::vector<std::string>& names,
                 SessionOptions options = {})
      : program_(std::move(program)),
        add_commands_(std::move(add_commands)),
        world_(std::make_unique<WorldEnv>(options.login, names)) {
    connections_io_ = world_->env.Io;
    world_->hosts.insert(world_->hosts.end(), options.extra.begin(), options.extra.end());
    auto state = std::make_shared<model::config::StateManager>();
    const std::vector<fleet::system::HostPtr> hosts = world_->hosts;
    EXPECT_FALSE(state->Transaction([&](const auto&) { return hosts; }));
    world_->env.State = state;
    world_->env.Version = kProgramVersion;
    world_->env.CommitHash = kProgramCommitHash;
    if (options.downloader) {
      world_->env.Downloader = std::move(options.downloader);
    } else {
      auto release = fleet::brisel::ReleaseServiceFromEnv();
      world_->env.Downloader = release.ok() && !release->CAFile.empty()
                                   ? base::net::NewDownloader({.extra_ca_file = release->CAFile})
                                   : base::net::URLDownloader(base::net::DefaultDownloader);
    }
  }

  Ran Run(const std::vector<std::string>& args, const std::string& input = "") {
    WorldEnv& w = *world_;
    db::dravikctl::client::ForgetAllVersions();
    // Both this run's manager and the connection manager's write to the
    // world's streams, as both write to one process's.
    w.out->clear();
    w.log->clear();
    auto io = std::shared_ptr<base::io::Manager>(
        base::io::NewManager(std::make_shared<base::core::StringReader>(input), w.out, w.log));
    io->SetInteractive(false);
    io->SetCommitChanges(true);
    io->SetDisableSpinner(true);
    w.env.Io = io;
    w.env.Snapshot = model::cluster::LoadSnapshotFromDisk(*w.env.Fs, w.cache.path() + "/cache.hcl", io.get(),
                                                          w.env.ConnectionManager.get(), w.hosts, w.env.Parallelism);
    cli::Root root = cli::MakeRootCmd({program_, "test", ""})(
        w.env, [](model::env::Env& env, model::env::EnvOptions& options, const std::string&) {
          env.Io->SetInteractive(!options.Yes);
          env.Io->SetCommitChanges(options.Yes);
          env.Io->SetFormat(options.JSON ? base::io::output::JSONFormat : base::io::output::TextFormat);
          env.Io->SetVerbosity(static_cast<int>(options.Verbosity.Value()));
          return base::core::Error();
        });
    cli::AddCommonCommands(w.env, root);
    if (add_commands_) add_commands_(w.env, root);
    base::core::Error err = root.Execute(args);
    return Ran{err, w.Out(), w.log->str()};
  }

  WorldEnv& world() { return *world_; }

 private:
  std::string program_;
  AddCommandsFunc add_commands_;
  // The connection manager's own I/O manager: it must outlive the
  // connections, which the world closes.
  std::shared_ptr<base::io::Manager> connections_io_;
  std::unique_ptr<WorldEnv> world_;
};

// One command line of `program` over fresh connections to the world hosts
// `names`.
inline Ran RunOnce(std::string program, AddCommandsFunc add_commands, const std::vector<std::string>& names,
                   const std::vector<std::string>& args, SessionOptions options = {}, const std::string& input = "") {
  ProgramSession session(std::move(program), std::move(add_commands), names, std::move(options));
  return session.Run(args, input);
}

}  // namespace traskel::tests::support
