#include "ops/setup_cluster/current_cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/cluster/fixed_snapshot_testing.h"
#include "model/config/state.h"
#include "ops/package_utils/hosts_testing.h"

namespace traskel::ops::setup_cluster {
namespace {

using package_utils::testing::TestEnv;
using ::testing::HasSubstr;

// A registered host that cannot be reached now, whose nodes the model still
// knows: it is described with its registered values and no nodes, after its
// failure line, and the hosts after it are described too.
TEST(GetClusterConfig, GoesOnPastAHostItCannotReach) {
  TestEnv t;
  auto gone = fleet::system::NewRemoteHost("gone", "", "", "", "", std::nullopt);  // never connected
  auto also = fleet::system::NewRemoteHost("also", "", "", "", "", std::nullopt);
  auto state = std::make_shared<model::config::StateManager>();
  ASSERT_FALSE(state->Transaction([&](const std::vector<fleet::system::HostPtr>&) {
    return base::core::Result<std::vector<fleet::system::HostPtr>>(std::vector<fleet::system::HostPtr>{gone, also});
  }));
  t.env.State = state;
  model::cluster::Node leaf;
  leaf.DravikID = "L1";
  leaf.Role = db::dravik::Role::Leaf;
  leaf.Host = gone;
  t.env.Snapshot = std::make_unique<model::cluster::testing::FixedSnapshot>(std::vector<model::cluster::Node>{leaf});
  auto got = GetClusterConfig(base::core::Context::Background(), t.env, false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->Hosts.size(), 2u);
  EXPECT_EQ(got->Hosts[0].Hostname, "gone");
  EXPECT_TRUE(got->Hosts[0].Nodes.empty());
  EXPECT_EQ(got->Hosts[1].Hostname, "also");
  EXPECT_THAT(t.Out(), HasSubstr("Failed to connnect to host gone: host gone is not connected"));
  EXPECT_THAT(t.Out(), HasSubstr("Failed to connnect to host also: host also is not connected"));
}

}  // namespace
}  // namespace traskel::ops::setup_cluster
