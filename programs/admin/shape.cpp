/*
 * Registers the options that several commands take on a CLI11 command and holds the lowest server
 * versions their features accept. The Add functions bind an option to a variable the caller owns,
 * which parsing fills in later, so that variable must outlive the parse.
 */
#include "programs/admin/shape.h"

#include <CLI/CLI.hpp>

#include "base/flags/value.h"

namespace traskel::programs::admin {

void AddDravikIDFlag(CLI::App& cmd, base::flags::PflagDravikID& value, std::string_view verb) {
  base::flags::AddFlag(cmd, "--dravik-id", value, "The node ID of the node to " + std::string(verb));
}

void AddCtlHostFlag(CLI::App& cmd, std::string& value) {
  cmd.add_option("--ctl-host", value, "The host on which to run the dravikctl command")->group("");
}

void AddRoleFlag(CLI::App& cmd, RoleOption& value) {
  // Parsing writes through value.Flag and value.Target into value.Role, which is what IsSet() and
  // the command read afterwards.
  base::flags::AddFlag(cmd, "-r,--role", value.Flag, "Filter the nodes using this role");
}

void AddAllFlag(CLI::App& cmd, bool& value, const std::string& help) {
  cmd.add_flag("-a,--all", value, help);
}

const base::text::SemVer& MinVersionForMonitoring() {
  static const base::text::SemVer v{7, 1, 8};
  return v;
}
const base::text::SemVer& MinVersionForDump() {
  static const base::text::SemVer v{7, 0, 15};
  return v;
}
const base::text::SemVer& MinVersionForLeafFailoverFanout() {
  static const base::text::SemVer v{7, 1, 0};
  return v;
}
const base::text::SemVer& MinVersionForRestartLeafMessage() {
  static const base::text::SemVer v{7, 0, 0};
  return v;
}
const base::text::SemVer& MinVersionForParallelRestore() {
  static const base::text::SemVer v{7, 1, 0};
  return v;
}

}  // namespace traskel::programs::admin
