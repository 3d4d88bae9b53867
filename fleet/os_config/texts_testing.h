// What the tests expect a configured host to hold, and readers of what a run
// printed and wrote.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace traskel::fleet::os_config::testing {

// The network settings of the defaults, as the merge writes them.
inline const std::string kNetDefaults =
    "net.core.rmem_max=8388608\n"
    "net.core.wmem_max=8388608\n"
    "net.ipv4.tcp_rmem=4096 1048576 6291456\n"
    "net.ipv4.tcp_wmem=4096 1048576 4194304\n";
// All six defaults, in name order.
inline const std::string kSixDefaults = kNetDefaults + "vm.overcommit_memory=0\nvm.swappiness=10\n";

inline const std::string kLimitsLines =
    "dravik    soft    NOFILE    1024000\n"
    "dravik    hard    NOFILE    1024000\n"
    "dravik    soft    nproc     128000\n"
    "dravik    hard    nproc     128000\n"
    "dravik    -       nice      -10\n";

// The packed boot unit and script without their empty lines.
inline const std::string kUnit =
    "[Unit]\n"
    "Description=Sets up the initial cluster configuration of this host for Quarnel DB\n"
    "ConditionPathExists=/etc/quarnelConfigOS\n"
    "[Service]\n"
    "ExecStart=/etc/quarnelConfigOS\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";
inline const std::string kScript =
    "#!/bin/sh\n"
    "# Settings of the kernel's memory management that Quarnel DB needs, applied at\n"
    "# every boot.\n"
    "set -e\n"
    "echo never > /sys/kernel/mm/transparent_hugepage/enabled\n"
    "echo never > /sys/kernel/mm/transparent_hugepage/defrag\n"
    "echo 0 > /sys/kernel/mm/ksm/merge_across_nodes\n"
    "echo 2 > /sys/kernel/mm/ksm/run\n"
    "exit 0\n";

// The first line of each warning in a text output.
inline std::vector<std::string> WarningLines(const std::string& out) {
  std::vector<std::string> warnings;
  for (size_t at = out.find("WARNING: "); at != std::string::npos;
       at = out.find("WARNING: ", at + 1)) {
    warnings.push_back(out.substr(at + 9, out.find('\n', at) - at - 9));
  }
  return warnings;
}

// A file's whole content; none when it cannot be read.
inline std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace traskel::fleet::os_config::testing
