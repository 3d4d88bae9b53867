/*
 * Plugs the flag targets of the node enumerations into the command-line enum flag and checks type
 * text, parsing and stored value. Setting a flag writes through its target into the caller's
 * variable, and the flag's text is read back from that same variable.
 */
#include "db/dravik/node_enum_flags.h"

#include <gtest/gtest.h>

namespace traskel::db::dravik {
namespace {

TEST(NodeEnumFlagsTest, PlugIntoTheEnumFlag) {
  Role role{};
  RoleFlag role_target(&role);
  base::flags::PflagEnum role_flag = base::flags::NewPflagEnum(&role_target);
  EXPECT_EQ(role_flag.Type(), "{master, aggregator, leaf, unknown}");
  EXPECT_EQ(role_flag.String(), "Unspecified");
  ASSERT_FALSE(role_flag.Set("LEAF"));
  EXPECT_EQ(role, Role::Leaf);
  EXPECT_EQ(role_flag.Set("Foo").Message(),
            "foo must be a valid role: master, aggregator, leaf, unknown");
  // A refused word leaves the variable at what the earlier Set stored.
  EXPECT_EQ(role, Role::Leaf);

  ProcessState state{};
  ProcessStateFlag state_target(&state);
  base::flags::PflagEnum state_flag = base::flags::NewPflagEnum(&state_target);
  EXPECT_EQ(state_flag.Type(), "{running, stopped, unknown}");
  ASSERT_FALSE(state_flag.Set("Running"));
  EXPECT_EQ(state, ProcessState::Running);

  AutoRestart restart{};
  AutoRestartFlag restart_target(&restart);
  base::flags::PflagEnum restart_flag = base::flags::NewPflagEnum(&restart_target);
  EXPECT_EQ(restart_flag.Type(), "{enable, disable, stagedenable}");
  ASSERT_FALSE(restart_flag.Set("stagedenable"));
  EXPECT_EQ(restart, AutoRestart::StagedEnable);

  PropertyWrapper property;
  PropertyFlag property_target(&property);
  base::flags::PflagEnum property_flag = base::flags::NewPflagEnum(&property_target);
  // The type text is long, so only its ends are compared: the first 24 characters and, closing
  // brace included, the last 54.
  EXPECT_EQ(property_flag.Type().substr(0, 24), "{DravikID, Role, Process");
  EXPECT_EQ(property_flag.Type().substr(property_flag.Type().size() - 54),
            "Config[.${CONFIG_NAME}], Variables[.${VARIABLE_NAME}]}");
  ASSERT_FALSE(property_flag.Set("Config.Max_Connections"));
  EXPECT_EQ(property_flag.String(), "Config.max_connections");
}

}  // namespace
}  // namespace traskel::db::dravik
