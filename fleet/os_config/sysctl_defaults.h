// The kernel settings that a prepared database host gets.
#pragma once

#include <map>
#include <string>

namespace traskel::fleet::os_config {

// sysctl key -> value text: vm.swappiness 10, vm.overcommit_memory 0, the
// network buffer sizes. A fresh copy per call: the operating-system
// configuration of a host merges that host's own settings into its copy.
std::map<std::string, std::string> ConfigureSysctlValuesMap();

}  // namespace traskel::fleet::os_config
