#include "ops/host_registration/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "model/env/env.h"
#include "tests/support/temp_dir.h"

namespace traskel_config::lowlevel {
namespace {

using traskel::system::Credentials;
using traskel::system::HostPtr;

// An environment with a host state in memory and the process's connection
// manager, which has connected no host.
struct CommandsEnv {
  CommandsEnv() {
    env.Io = std::shared_ptr<io::Manager>(std::move(streams.io));
    env.Fs = util::fs::NewOsFs();
    env.Exec = commander::NewCommander({commander::Execer});
    env.State = state;
    env.ConnectionManager = traskel::config::connection_manager::NewConnectionManager(
        env.Fs, env.Exec, *env.Io, "", dir.path(), 10);
    env.BackgroundCtx = util::Context::Background();
  }
  io::testing::Streams streams;
  testsupport::TempDir dir;
  std::shared_ptr<traskel::config::StateManager> state =
      std::make_shared<traskel::config::StateManager>();
  traskel::config::Env env;
};

TEST(Commands, RegisterHostStoresOnlyAHostWithAConnection) {
  CommandsEnv e;
  Commands commands;
  HostPtr remote = traskel::system::NewRemoteHost("h1", "", "", "", "", Credentials{22, "", "h1", ""});
  auto refused = commands.RegisterHost(e.env, remote);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("no connection available for host"));
  EXPECT_TRUE(e.state->Read().empty());

  HostPtr local = traskel::system::NewLocalHost("adm", "", "", "", "");
  auto stored = commands.RegisterHost(e.env, local);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(*stored, local);
  ASSERT_EQ(e.state->Read().size(), 1u);
  EXPECT_EQ(e.state->Read()[0]->Hostname(), "adm");

  ASSERT_FALSE(commands.UnregisterHosts(e.env, {traskel::system::NewLocalHost("adm", "", "", "", "")}));
  EXPECT_TRUE(e.state->Read().empty());
}

}  // namespace
}  // namespace traskel_config::lowlevel
