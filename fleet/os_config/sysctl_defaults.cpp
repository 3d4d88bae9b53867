/*
 * Builds the table of default kernel settings from literals on each call; std::map keeps it in key
 * order, net before vm.
 */
#include "fleet/os_config/sysctl_defaults.h"

namespace traskel::fleet::os_config {

std::map<std::string, std::string> ConfigureSysctlValuesMap() {
  return {
      {"vm.swappiness", "10"},
      {"vm.overcommit_memory", "0"},
      {"net.core.rmem_max", "8388608"},
      {"net.core.wmem_max", "8388608"},
      {"net.ipv4.tcp_rmem", "4096 1048576 6291456"},
      {"net.ipv4.tcp_wmem", "4096 1048576 4194304"},
  };
}

}  // namespace traskel::fleet::os_config
