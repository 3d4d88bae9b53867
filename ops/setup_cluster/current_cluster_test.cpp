#include "ops/setup_cluster/current_cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/cluster/fixed_snapshot_testing.h"
#include "model/config/state.h"
#include "ops/package_utils/hosts_testing.h"

namespace deploy::setup_cluster {
namespace {

using ::testing::HasSubstr;
using traskel::package_utils::testing::TestEnv;

// A registered host that cannot be reached now, whose nodes the model still
// knows: it is described with its registered values and no nodes, after its
// failure line, and the hosts after it are described too.
TEST(GetClusterConfig, GoesOnPastAHostItCannotReach) {
  TestEnv t;
  auto gone = traskel::system::NewRemoteHost("gone", "", "", "", "", std::nullopt);  // never connected
  auto also = traskel::system::NewRemoteHost("also", "", "", "", "", std::nullopt);
  auto state = std::make_shared<traskel::config::StateManager>();
  ASSERT_FALSE(state->Transaction([&](const std::vector<traskel::system::HostPtr>&) {
    return util::Result<std::vector<traskel::system::HostPtr>>(std::vector<traskel::system::HostPtr>{gone, also});
  }));
  t.env.State = state;
  traskel::cluster::Node leaf;
  leaf.DravikID = "L1";
  leaf.Role = dravik::Role::Leaf;
  leaf.Host = gone;
  t.env.Snapshot = std::make_unique<traskel::cluster::testing::FixedSnapshot>(std::vector<traskel::cluster::Node>{leaf});
  auto got = GetClusterConfig(util::Context::Background(), t.env, false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->Hosts.size(), 2u);
  EXPECT_EQ(got->Hosts[0].Hostname, "gone");
  EXPECT_TRUE(got->Hosts[0].Nodes.empty());
  EXPECT_EQ(got->Hosts[1].Hostname, "also");
  EXPECT_THAT(t.Out(), HasSubstr("Failed to connnect to host gone: host gone is not connected"));
  EXPECT_THAT(t.Out(), HasSubstr("Failed to connnect to host also: host also is not connected"));
}

}  // namespace
}  // namespace deploy::setup_cluster
