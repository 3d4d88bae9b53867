// The parts of host selection that need no host: the --host flag, repeats,
// the host list's text and the node-state-control privilege of a local
// host. Connecting, lookups and the --force paths run against the test world
// in the host commands' world programs.
#include "model/host_selection/host_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/core/stream.h"
#include "base/fs/fs.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "db/sql/ctl_querier_testing.h"
#include "fleet/connection_manager/connection_manager.h"
#include "model/host_selection/queriers.h"
#include "tests/support/mariadb_server.h"

namespace traskel::model::host_selection {
namespace {

using ::testing::ElementsAre;

HostPtr Host(const std::string& name) {
  return fleet::system::NewRemoteHost(name, "", "", "", "", fleet::system::Credentials{22, "u", name, ""});
}

// Queriers made from the tool environment work under its background context
// (which an interrupt ends) and run as many statements at once as its
// parallelism allows.
TEST(Queriers, TakeTheEnvironmentsContextAndParallelism) {
  env::Env env;
  env.BackgroundCtx = base::core::WithCancel(base::core::Context::Background()).first;
  env.Parallelism = 7;
  const db::dravikctl::client::NodeConnector connector{"ID", nullptr};
  for (const db::sql::Querier& q :
       {host_selection::NewQuerier(env, connector, "u", std::nullopt),
        host_selection::NewQuerierWithRowTimeout(env, connector, "u", std::nullopt, std::chrono::seconds(30))}) {
    EXPECT_EQ(q.context(), env.BackgroundCtx);
    EXPECT_EQ(q.parallelism(), 7);
  }
}

// The querier that asks the host's API version once takes the environment's
// context and parallelism, and passes the version the host gave (18 here:
// the password and strict mode go with each statement).
TEST(Queriers, TheVersionAskingFormTakesTheEnvironmentAndTheHostsVersion) {
  env::Env env;
  env.BackgroundCtx = base::core::WithCancel(base::core::Context::Background()).first;
  env.Parallelism = 7;
  db::sql::ScriptedCtl ctl(18);
  db::sql::Querier q =
      host_selection::NewQuerierWithCtlAPIVersion(env, ctl.conn, "admin", std::string("pw"), std::chrono::seconds(30));
  EXPECT_EQ(q.context(), env.BackgroundCtx);
  EXPECT_EQ(q.parallelism(), 7);
  auto one = q.ExecuteOne("select 1");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_THAT(ctl.Lines(),
              ElementsAre("api-version",
                          "query --dravik-id AB12 --sql select 1 --password pw --user admin --row-timeout 30s "
                          "--strict-mode"));
}

// The direct querier connects under the environment's context (which an
// interrupt ends) and runs as many statements at once as its parallelism.
TEST(Queriers, TheDirectFormTakesTheEnvironmentsContextAndParallelism) {
  tests::support::MariaDBServer* db = nullptr;
  REQUIRE_MARIADB_SERVER(db);
  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  env::Env env;
  env.BackgroundCtx = ctx;
  env.Parallelism = 7;
  db::dravik::ConnectionInfo info{"127.0.0.1", db->port(), tests::support::MariaDBServer::kUser,
                                  tests::support::MariaDBServer::kPassword};
  info.DisableStrictMode = true;
  db::dravik::ConnectableNode node(info, nullptr);
  auto q = host_selection::NewDirectQuerier(env, node);
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q->context(), env.BackgroundCtx);
  EXPECT_EQ(q->parallelism(), 7);
  ASSERT_TRUE(q->ExecuteOne("SELECT 1").ok());
  cancel();
  EXPECT_FALSE(q->ExecuteOne("SELECT 1").ok()) << "the environment's context ended";
}

TEST(HostNamesFlag, RepeatedAndCommaSeparated) {
  std::vector<std::string> names;
  HostNamesFlag flag(&names);
  ASSERT_FALSE(flag.Set("h1"));
  ASSERT_FALSE(flag.Set("h2, h3 ,h4"));
  EXPECT_THAT(names, ElementsAre("h1", "h2", "h3", "h4"));
  EXPECT_EQ(flag.String(), "h1,h2,h3,h4");

  // Looked up, a name given twice is the same host: one target.
  HostPtr h1 = Host("h1"), h2 = Host("h2");
  EXPECT_THAT(UniqueHosts({h1, h2, h1, h2, h1}), ElementsAre(h1, h2));
}

TEST(HostListString, OneLinePerHostWithoutAFinalLineFeed) {
  EXPECT_EQ(HostListString({}), "");
  EXPECT_EQ(HostListString(
                {fleet::system::NewLocalHost("a", "", "", "", ""), fleet::system::NewLocalHost("b", "", "", "", "")}),
            "  · a\n  · b");
}

TEST(RemoveLocalHosts, KeepsTheOrderOfTheRemoteOnes) {
  HostPtr local = fleet::system::NewLocalHost("here", "", "", "", "");
  HostPtr a = Host("a"), b = Host("b");
  EXPECT_THAT(RemoveLocalHosts({a, local, b}), ElementsAre(a, b));
}

// Root "to execute systemctl" only where the systemd client lies: the tar
// install directory, or /usr/bin without one; anything else, an unconnected
// host too, gets the dravikctl user.
TEST(NodeStateControlPrivilege, RootOnlyWhereTheSystemdClientIs) {
  namespace privilege = host::privilege;
  namespace reasons = host::privilege_reason;
  std::shared_ptr<base::fs::Fs> fs(base::fs::NewMemFs());
  for (const char* dir : {"/usr/bin", "/opt/tar", "/opt/bare"}) ASSERT_FALSE(fs->MkdirAll(dir, 0755));
  for (const char* client : {"/usr/bin/plenk-systemd-client", "/opt/tar/plenk-systemd-client"}) {
    ASSERT_FALSE(base::fs::WriteFile(*fs, client, "#!/bin/sh\n", 0755));
  }
  env::Env env;
  env.Io = std::shared_ptr<base::io::Manager>(base::io::NewManager(std::make_shared<base::core::StringReader>(""),
                                                                   std::make_shared<base::core::StringWriter>(),
                                                                   std::make_shared<base::core::StringWriter>()));
  env.BackgroundCtx = base::core::Context::Background();
  env.ConnectionManager = fleet::connection_manager::NewConnectionManager(
      fs, base::proc::NewCommander({base::proc::Execer}), *env.Io, "", "/nonexistent", 10);

  struct Case {
    const char* name;
    HostPtr host;
    privilege::Privilege level;
    reasons::PrivilegeReason reason;
  };
  const std::vector<Case> cases = {
      {"no tar install: /usr/bin", fleet::system::NewLocalHost("a", "", "", "", ""), privilege::Root,
       reasons::kExecuteSystemctl},
      {"tar install with the client", fleet::system::NewLocalHost("b", "", "", "/opt/tar", ""), privilege::Root,
       reasons::kExecuteSystemctl},
      {"tar install without it, whatever /usr/bin holds", fleet::system::NewLocalHost("c", "", "", "/opt/bare", ""),
       privilege::UserDravik, reasons::kExecuteDravikdSafe},
      {"not connected", Host("remote"), privilege::UserDravik, reasons::kExecuteDravikdSafe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetNodeStateControlPrivilege(env, c.host);
    EXPECT_EQ(got.Level, c.level);
    EXPECT_EQ(got.Reason, c.reason);
  }
  ASSERT_FALSE(fs->Remove("/usr/bin/plenk-systemd-client"));
  EXPECT_EQ(GetNodeStateControlPrivilege(env, cases[0].host).Level, privilege::UserDravik);
}

// The hosts without a connection are listed with their errors; without
// --force that ends the command, with it the connected hosts go on.
TEST(FilterConnections, UnavailableConnectionsAreListedAndNeedForce) {
  std::shared_ptr<base::fs::Fs> fs(base::fs::NewMemFs());
  auto out = std::make_shared<base::core::StringWriter>();
  env::Env env;
  env.Io = std::shared_ptr<base::io::Manager>(base::io::NewManager(std::make_shared<base::core::StringReader>(""), out,
                                                                   std::make_shared<base::core::StringWriter>()));
  env.BackgroundCtx = base::core::Context::Background();
  env.ConnectionManager = fleet::connection_manager::NewConnectionManager(
      fs, base::proc::NewCommander({base::proc::Execer}), *env.Io, "", "/nonexistent", 10);
  const HostPtr local = fleet::system::NewLocalHost("here", "", "", "", "");
  const HostPtr remote = Host("far");
  auto refused = FilterConnections(env, {local, remote}, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "to ignore unavailable connections and continue, rerun the command with the --force flag");
  EXPECT_THAT(out->str(), ::testing::StartsWith("The following connections are unavailable:\n  · far: "));
  EXPECT_THAT(out->str(), ::testing::Not(::testing::HasSubstr("here")));

  auto forced = FilterConnections(env, {local, remote}, true);
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  ASSERT_EQ(forced->size(), 1u);
  EXPECT_EQ((*forced)[0].first, local);
}

}  // namespace
}  // namespace traskel::model::host_selection
