/*
 * Drives the commands against a real connection manager and a host state that the test can read.
 * One remote host is refused, one local host is stored, and the same state is then emptied through
 * the removal, so the steps of the test build on each other.
 */
#include "ops/host_registration/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "model/env/env.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::host_registration {
namespace {

using fleet::system::Credentials;
using fleet::system::HostPtr;

// An environment with a host state in memory and the process's connection
// manager, which has connected no host.
struct CommandsEnv {
  CommandsEnv() {
    env.Io = std::shared_ptr<base::io::Manager>(std::move(streams.io));
    env.Fs = base::fs::NewOsFs();
    env.Exec = base::proc::NewCommander({base::proc::Execer});
    env.State = state;
    // Fs, Exec and Io must be set by now, because the connection manager is built from them.
    env.ConnectionManager =
        fleet::connection_manager::NewConnectionManager(env.Fs, env.Exec, *env.Io, "", dir.path(), 10);
    env.BackgroundCtx = base::core::Context::Background();
  }
  base::io::testing::Streams streams;
  tests::support::TempDir dir;
  std::shared_ptr<model::config::StateManager> state = std::make_shared<model::config::StateManager>();
  // Declared last and so destroyed first, while the streams, directory and state it was built on
  // still exist.
  model::env::Env env;
};

TEST(Commands, RegisterHostStoresOnlyAHostWithAConnection) {
  CommandsEnv e;
  Commands commands;
  HostPtr remote = fleet::system::NewRemoteHost("h1", "", "", "", "", Credentials{22, "", "h1", ""});
  auto refused = commands.RegisterHost(e.env, remote);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("no connection available for host"));
  EXPECT_TRUE(e.state->Read().empty());

  // The local host passes the connection check although the test has made no connection.
  HostPtr local = fleet::system::NewLocalHost("adm", "", "", "", "");
  auto stored = commands.RegisterHost(e.env, local);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(*stored, local);
  ASSERT_EQ(e.state->Read().size(), 1u);
  EXPECT_EQ(e.state->Read()[0]->Hostname(), "adm");

  // A newly built host is enough here: removal compares identities, not pointers.
  ASSERT_FALSE(commands.UnregisterHosts(e.env, {fleet::system::NewLocalHost("adm", "", "", "", "")}));
  EXPECT_TRUE(e.state->Read().empty());
}

}  // namespace
}  // namespace traskel::ops::host_registration
