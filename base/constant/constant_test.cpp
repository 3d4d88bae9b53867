/*
 * Pins the complete table, so that an added, dropped or changed entry fails the test.
 */
#include "base/constant/constant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace traskel::base::constant {
namespace {

TEST(StrictModeParamsTest, HoldsExactlyTheFiveSessionDefaults) {
  // ElementsAre also checks order, so the pairs stand in key order, as the map iterates:
  // compile_only comes second here.
  EXPECT_THAT(StrictModeParams(),
              ::testing::ElementsAre(
                  ::testing::Pair("collation_server", "utf8_general_ci"),
                  ::testing::Pair("compile_only", "false"),
                  ::testing::Pair("enable_auto_profile", "false"),
                  ::testing::Pair("sql_mode", "'STRICT_ALL_TABLES,ONLY_FULL_GROUP_BY'"),
                  ::testing::Pair("sql_select_limit", std::to_string(UINT64_MAX))));
}

}  // namespace
}  // namespace traskel::base::constant
