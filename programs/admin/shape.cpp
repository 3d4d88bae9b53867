#include "programs/admin/shape.h"

#include <CLI/CLI.hpp>

#include "base/flags/value.h"

namespace admin::cmd {

void AddDravikIDFlag(CLI::App& cmd, util::PflagDravikID& value, std::string_view verb) {
  util::AddFlag(cmd, "--dravik-id", value, "The node ID of the node to " + std::string(verb));
}

void AddCtlHostFlag(CLI::App& cmd, std::string& value) {
  cmd.add_option("--ctl-host", value, "The host on which to run the dravikctl command")->group("");
}

void AddRoleFlag(CLI::App& cmd, RoleOption& value) {
  util::AddFlag(cmd, "-r,--role", value.Flag, "Filter the nodes using this role");
}

void AddAllFlag(CLI::App& cmd, bool& value, const std::string& help) {
  cmd.add_flag("-a,--all", value, help);
}

const util::SemVer& MinVersionForMonitoring() {
  static const util::SemVer v{7, 1, 8};
  return v;
}
const util::SemVer& MinVersionForDump() {
  static const util::SemVer v{7, 0, 15};
  return v;
}
const util::SemVer& MinVersionForLeafFailoverFanout() {
  static const util::SemVer v{7, 1, 0};
  return v;
}
const util::SemVer& MinVersionForRestartLeafMessage() {
  static const util::SemVer v{7, 0, 0};
  return v;
}
const util::SemVer& MinVersionForParallelRestore() {
  static const util::SemVer v{7, 1, 0};
  return v;
}

}  // namespace admin::cmd
