/*
 * Pins the exact default settings and checks that callers cannot affect each other through the
 * returned table.
 */
#include "fleet/os_config/sysctl_defaults.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace traskel::fleet::os_config {
namespace {

TEST(SysctlDefaultsTest, SixSettings) {
  std::map<std::string, std::string> want = {
      {"vm.swappiness", "10"},
      {"vm.overcommit_memory", "0"},
      {"net.core.rmem_max", "8388608"},
      {"net.core.wmem_max", "8388608"},
      {"net.ipv4.tcp_rmem", "4096 1048576 6291456"},
      {"net.ipv4.tcp_wmem", "4096 1048576 4194304"},
  };
  auto table = ConfigureSysctlValuesMap();
  EXPECT_EQ(table, want);
  // Changes this copy only; a table shared between calls would make the next comparison see "1"
  // instead of "10".
  table["vm.swappiness"] = "1";
  EXPECT_EQ(ConfigureSysctlValuesMap(), want) << "each caller merges into its own copy";
}

}  // namespace
}  // namespace traskel::fleet::os_config
